#pragma once

// What a manager keeps (a container, a unit, a service), found behind a
// holder, a forwarder or a port in a crash loop: stopped through its manager
// with the targets, never ended itself.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "command/run_context.h"

namespace freeport::freeing {

// Something a manager keeps, and what became of it.
struct KeptByManager {
    Managed ref;
    std::optional<Result> result;  // none until its manager is asked to stop it, or cannot be
    Why why = Why::None;
    std::string error;
    ManagerFact fact = ManagerFact::None;
};

class Managers {
public:
    explicit Managers(RunContext& run) : run_(run) {}

    // Whether anything a manager keeps was found.
    bool any() const { return !kept_.empty(); }
    // Some manager stopped what it keeps.
    bool stoppedAny() const { return stoppedAny_; }
    // Whether its manager stopped what `key` names.
    bool hasStopped(const std::string& key) const { return kept_.at(key).result == Result::Ended; }
    // Not to be stopped after all: the guards keep its port.
    void forget(const std::string& key) { kept_.erase(key); }

    // A socket held by what a manager keeps, by its key.
    void holdsSocket(std::uint64_t key) { managedSockets_.insert(key); }
    bool heldSocket(std::uint64_t key) const { return managedSockets_.contains(key); }

    // Where a manager keeps the owner, it is stopped through the manager
    // with the targets, never ended itself; false where none keeps it.
    bool manage(Owner& owner, ManagedLookup lookup);

    // The container behind `socket`: its id, or nothing where none was
    // found. It is stopped with the targets, once everyone has been judged.
    // For a holder out of sight, `hiddenByHand` says how to stop a container
    // by hand where an engine is there but refused us: it may be the one.
    std::optional<std::string> containerOf(
        const PortSocket& socket, Owner* forwarder,
        std::optional<OwnerOutcome::ByHand>* hiddenByHand = nullptr);
    // The name of the container that forwarder `owner` serves on `socket`,
    // as its engines say; nothing where they cannot say it. containerOf
    // takes the answer on.
    std::optional<std::string> servedBy(const PortSocket& socket, Owner& owner);

    // A port that no socket holds may be between two runs of a container in
    // a crash loop, which its engine binds again a moment later: such a
    // container is stopped as any other. Where an engine cannot be asked,
    // the port is still free as far as can be seen, and the report says so.
    void findRestarting();
    // Whether a restarting container was found at `port` at the first look.
    bool restartingAt(unsigned port) const { return restarting_.contains(port); }
    // Whether a restarting container found at the first look binds `port`
    // again: not stopped (or not yet, or only shown).
    bool restartingBindsAgain(unsigned port) const;
    // Why the engines could not be asked of a restarting container at `port`.
    std::optional<std::string> enginesNotAsked(unsigned port) const;

    // Stops through their managers what they keep of the holders found so
    // far; false when there was nothing to stop.
    bool stopAll();
    // What was never asked to stop by the time the run was interrupted.
    void interruptUnasked();

    // What became of the manager's part, for a holder it keeps: a stopped
    // holder still holding its socket at the end has not gone.
    void applyTo(OwnerOutcome& outcome, const std::string& key) const;

private:
    std::string track(Managed managed);
    std::optional<OwnerOutcome::ByHand::Doubt> unconfirmed(const Owner& forwarder,
                                                           const PortSocket& socket,
                                                           const Managed& container);
    unsigned graceLeft();
    void orphan(Owner& forwarder);
    std::optional<unsigned long> ownUser();

    RunContext& run_;
    std::map<std::string, KeptByManager> kept_;  // by keyOf()
    bool stoppedAny_ = false;
    std::set<std::uint64_t> managedSockets_;  // held by what a manager keeps, by key
    // Restarting containers' ports, each with its container's key.
    std::multimap<unsigned, std::string> restarting_;
    std::optional<std::string> enginesUnasked_;  // why they could not be asked of unasked_
    PortSet unasked_;
    std::optional<std::optional<unsigned long>> ownUser_;
};

}  // namespace freeport::freeing
