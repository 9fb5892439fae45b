#include "command/managers.h"

#include <algorithm>
#include <utility>

namespace freeport::freeing {

using containers::Forwarder;

namespace {

// What a manager needs after a grace period to kill what did not end and
// answer: the grace it is given leaves this much of the wait.
constexpr std::chrono::seconds kManagerKills{1};

// Not asked to stop yet (a dry run, a list, or not reached): shown as what
// holds the port.
constexpr Result kNotAskedYet = Result::Listed;

std::string keyOf(const Managed& managed) {
    return std::to_string(static_cast<int>(managed.kind)) + ":" +
           (managed.id.empty() ? managed.name : managed.id);
}

// How a user finds and stops the container by hand, with the engine that
// runs it.
OwnerOutcome::ByHand byHand(unsigned port, const ManagedLookup& lookup, Forwarder forwarder) {
    using Engines = OwnerOutcome::ByHand::Engines;
    Engines engines = lookup.kind == Answer::Kind::Denied                    ? Engines::Refused
                      : lookup.kind == Answer::Kind::Absent && !lookup.asked ? Engines::Absent
                                                                             : Engines::Failed;
    return {engines, containers::podmanForwarder(forwarder), false, port};
}

}  // namespace

// The user freeport runs as, where the system says.
std::optional<unsigned long> Managers::ownUser() {
    if (!ownUser_) {
        ownUser_ = run_.system.executable(run_.self).uid;
    }
    return *ownUser_;
}

bool Managers::manage(Owner& owner, ManagedLookup lookup) {
    if (!lookup.managed) {
        return false;
    }
    std::string key = track(std::move(*lookup.managed));
    owner.managedKey = key;
    if (lookup.kind != Answer::Kind::Found) {
        // A manager keeps it (its container is named where it runs),
        // but could not be asked to stop it: ending the process would
        // only have it started again. Nothing is done to it.
        KeptByManager& entry = kept_.at(key);
        if (!entry.result && !run_.showOnly()) {
            entry.result = Result::Failed;
            entry.why = Why::Manager;
            entry.error = lookup.detail;
            entry.fact = lookup.fact;
        }
    }
    return true;
}

std::string Managers::track(Managed managed) {
    std::string key = keyOf(managed);
    kept_.try_emplace(key, KeptByManager{std::move(managed), std::nullopt, Why::None, {}, {}});
    return key;
}

std::optional<std::string> Managers::servedBy(const PortSocket& socket, Owner& owner) {
    if (owner.forwarder == Forwarder::DockerDesktop || owner.forwarder == Forwarder::Wsl ||
        (owner.rootless && *owner.rootless != ownUser())) {
        return std::nullopt;
    }
    if (!owner.served) {
        owner.served = containers::publisherFor(
            run_.system.findContainer(socket.port, socket.protocol, socket.local, owner.forwarder,
                                      run_.askBy),
            owner.forwarder);
        run_.interrupted |= owner.served->kind == Answer::Kind::Interrupted;
    }
    if (owner.served->kind != Answer::Kind::Found || !owner.served->managed) {
        return std::nullopt;
    }
    return owner.served->managed->name;
}

std::optional<std::string> Managers::containerOf(
    const PortSocket& socket, Owner* forwarder, std::optional<OwnerOutcome::ByHand>* hiddenByHand) {
    if (forwarder && forwarder->rootless && *forwarder->rootless != ownUser()) {
        // A rootless engine's forwarder serves its own user's containers
        // alone, and the engines asked here are ours and the system's:
        // what they say, either way, is not of its containers.
        ManagedLookup unasked{Answer::Kind::Failed, std::nullopt};
        forwarder->outcome.byHand = byHand(socket.port, unasked, forwarder->forwarder);
        forwarder->outcome.byHand->rootlessUser = *forwarder->rootless;
        return std::nullopt;
    }
    std::optional<ManagedLookup> served =
        forwarder ? std::exchange(forwarder->served, std::nullopt) : std::nullopt;
    Forwarder kind = forwarder ? forwarder->forwarder : Forwarder::None;
    ManagedLookup lookup =
        served ? std::move(*served)
               : containers::publisherFor(run_.system.findContainer(socket.port, socket.protocol,
                                                                    socket.local, kind, run_.askBy),
                                          kind);
    if (lookup.kind == Answer::Kind::Interrupted) {
        run_.interrupted = true;
    }
    if (lookup.kind != Answer::Kind::Found || !lookup.managed) {
        if (forwarder && lookup.kind == Answer::Kind::Absent && lookup.asked) {
            orphan(*forwarder);
        } else if (forwarder) {
            forwarder->outcome.byHand = byHand(socket.port, lookup, forwarder->forwarder);
            forwarder->outcome.toolError =
                forwarder->outcome.byHand->engines == OwnerOutcome::ByHand::Engines::Failed
                    ? lookup.detail
                    : "";
        }
        if (hiddenByHand && lookup.kind == Answer::Kind::Denied) {
            *hiddenByHand = byHand(socket.port, lookup, Forwarder::None);
            (*hiddenByHand)->ifAny = true;
        }
        return std::nullopt;
    }
    if (forwarder) {
        if (auto doubt = unconfirmed(*forwarder, socket, *lookup.managed)) {
            ManagedLookup doubted{Answer::Kind::Failed, std::nullopt};
            forwarder->outcome.byHand = byHand(socket.port, doubted, forwarder->forwarder);
            forwarder->outcome.byHand->doubt = std::move(doubt);
            return std::nullopt;
        }
    }
    std::string key = track(std::move(*lookup.managed));
    if (forwarder) {
        forwarder->managedKey = key;
    }
    return key;
}

// Why the container the engine names for the port is not the one that
// the forwarder's own command line says it serves; nothing where it is,
// or where the command line says nothing.
std::optional<OwnerOutcome::ByHand::Doubt> Managers::unconfirmed(const Owner& forwarder,
                                                                 const PortSocket& socket,
                                                                 const Managed& container) {
    std::vector<std::string> argv = run_.system.commandLine(*forwarder.outcome.pid);
    std::string id = containers::monitoredContainer(forwarder.forwarder, argv);
    if (!id.empty() && (container.id.empty() || !id.starts_with(container.id))) {
        return OwnerOutcome::ByHand::Doubt{container.name, id.substr(0, 12), std::nullopt};
    }
    std::optional<unsigned> port = containers::proxiedPort(forwarder.forwarder, argv);
    if (port && *port != socket.port) {
        return OwnerOutcome::ByHand::Doubt{container.name, "", port};
    }
    return std::nullopt;
}

// The whole seconds of grace a manager has: what the request gives, as
// far as the wait leaves time for its kill after them.
unsigned Managers::graceLeft() {
    if (!run_.request.graceful) {
        return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(run_.deadline - run_.system.now() -
                                                                 Clock::duration(kManagerKills));
    double most = std::max<double>(0, static_cast<double>(left.count()));
    return static_cast<unsigned>(std::min(*run_.request.graceful, most));
}

bool Managers::stopAll() {
    bool any = false;
    for (auto& [key, entry] : kept_) {
        if (run_.showOnly() || entry.result) {
            continue;
        }
        any = true;
        if (run_.interruptCame()) {
            entry.result = Result::Failed;
            entry.why = Why::Interrupted;
            continue;
        }
        ManagerStop stop = run_.system.stop(entry.ref, graceLeft(), run_.askBy);
        entry.result = stop.kind == Answer::Kind::Found     ? Result::Ended
                       : stop.kind == Answer::Kind::Refused ? Result::Refused
                                                            : Result::Failed;
        entry.why = stop.kind == Answer::Kind::Found         ? Why::None
                    : stop.kind == Answer::Kind::Interrupted ? Why::Interrupted
                                                             : Why::Manager;
        entry.error = stop.detail;
        entry.fact = stop.fact;
        run_.interrupted |= stop.kind == Answer::Kind::Interrupted;
        stoppedAny_ |= stop.kind == Answer::Kind::Found;
    }
    return any;
}

void Managers::interruptUnasked() {
    for (auto& [key, kept] : kept_) {
        if (run_.interrupted && !kept.result) {
            kept.result = Result::Failed;
            kept.why = Why::Interrupted;
        }
    }
}

void Managers::applyTo(OwnerOutcome& outcome, const std::string& key) const {
    const KeptByManager& kept = kept_.at(key);
    outcome.managed = kept.ref;
    outcome.result = kept.result.value_or(kNotAskedYet);
    outcome.why = kept.why;
    outcome.toolError = kept.error;
    outcome.managerFact = kept.fact;
    if (kept.result == Result::Ended && outcome.pid && run_.holdsSomething(*outcome.pid)) {
        outcome.result = Result::Failed;
        outcome.why = run_.interrupted ? Why::Interrupted : Why::StillRunning;
    }
}

// Every engine answered, and none publishes the port: the forwarder
// serves no container, and ending it is what frees the port. One that
// came after the first look is left alone, as any newcomer.
void Managers::orphan(Owner& forwarder) {
    OwnerOutcome& outcome = forwarder.outcome;
    if (!run_.existedAtFirstLook(*outcome.pid, forwarder.view)) {
        run_.refuse(outcome, Why::StartedLater);
        return;
    }
    forwarder.forwarder = Forwarder::None;
    outcome.why = Why::None;
    outcome.toolError.clear();
    outcome.byHand.reset();
    outcome.result = run_.showOnly() ? Result::Listed : Result::Refused;
    forwarder.target = !run_.showOnly();
}

void Managers::findRestarting() {
    PortSet unheld = run_.ports;
    for (const PortSocket& socket : run_.last) {
        unheld.reset(socket.port);
    }
    if (unheld.none()) {
        return;
    }
    ReturningLookup lookup =
        run_.system.restarting(unheld, run_.request.tcp, run_.request.udp, run_.askBy);
    using Kind = Answer::Kind;
    if (lookup.kind == Kind::Failed || lookup.kind == Kind::Interrupted) {
        run_.interrupted |= lookup.kind == Kind::Interrupted;
        enginesUnasked_ = lookup.detail;
        unasked_ = unheld;
    }
    for (Returning& found : lookup.found) {
        std::string key = track(std::move(found.managed));
        restarting_.emplace(found.port, key);
        run_.addRow({found.port, found.protocol, found.local, nullptr, Why::Restarting, key});
    }
}

bool Managers::restartingBindsAgain(unsigned port) const {
    auto [first, end] = restarting_.equal_range(port);
    return std::any_of(first, end, [this](const auto& entry) {
        return kept_.at(entry.second).result != Result::Ended;
    });
}

std::optional<std::string> Managers::enginesNotAsked(unsigned port) const {
    if (enginesUnasked_ && unasked_.test(port)) {
        return enginesUnasked_;
    }
    return std::nullopt;
}

}  // namespace freeport::freeing
