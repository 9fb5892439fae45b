#include "command/freeing.h"

#include "command/guards.h"
#include "command/rules.h"
#include "containers/forwarder.h"
#include "oserror.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace freeport {

using containers::Forwarder;

namespace {

using Clock = System::Clock;
using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

// Looks while nothing else can be waited on start at this pace and slow
// down to the next, so that a long wait costs little.
constexpr std::chrono::milliseconds kFirstPace{10};
constexpr std::chrono::milliseconds kLastPace{250};
// How often a settling port is looked at.
constexpr std::chrono::milliseconds kSettlePace{15};
// A manager is given this long at least to answer, even where the wait is
// shorter (-w 0: no wait for the ports, but a container is still stopped).
constexpr std::chrono::seconds kManagerAtLeast{1};
// What a manager needs after a grace period to kill what did not end and
// answer: the grace it is given leaves this much of the wait.
constexpr std::chrono::seconds kManagerKills{1};
// What a force (SIGKILL, TerminateProcess) needs to show its effect: a grace
// period leaves this much of the wait, and the wait after a force lasts this
// long at least, so that the report says what the force did.
constexpr std::chrono::milliseconds kForceTakes{250};
// A bind probe that fails is tried again for this long, or for as much of
// the wait as is left, but never less than the shortest of these: another
// run, or anything, may hold the port for a moment.
constexpr std::chrono::milliseconds kProbeAgain{200};
constexpr std::chrono::milliseconds kProbeAgainAtLeast{20};
constexpr std::chrono::milliseconds kProbePace{2};

std::string protocolName(Protocol protocol) {
    return protocol == Protocol::Tcp ? "TCP" : "UDP";
}

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// One process that held a port, whatever ports it held.
struct Owner {
    ProcessView view;                       // as first seen
    OwnerOutcome outcome;                   // port-neutral: protocol and local stay empty
    std::unique_ptr<ProcessHandle> handle;  // once it is to be ended
    struct Descendant {
        unsigned long pid = 0;
        std::unique_ptr<ProcessHandle> handle;
    };
    std::vector<Descendant> tree;           // its descendants, with --tree
    std::vector<unsigned long> unreached;   // descendants that could not be opened
    bool target = false;                    // to be ended
    bool gone = false;                      // listed, but exited by the time it was looked into
    bool signalled = false;                 // signalled by us, not yet seen to exit
    bool exitedBeforeLook = false;          // seen to have exited before the latest look
    Forwarder forwarder = Forwarder::None;  // a container runtime's port forwarder
    bool askedEngine = false;               // for its container
    std::optional<unsigned long> rootless;  // the user whose rootless engine it serves
    std::optional<std::string> managedKey;  // what keeps it: a container, a unit, a service
    bool outsideGuards = false;             // refused by --only, --within or --user
    bool passesGuards = false;              // set, and it is inside all of them
};

// Something a manager keeps, found behind a holder or a port, and what
// became of it.
struct Stopped {
    Managed ref;
    std::optional<Result> result;  // none until its manager is asked to stop it, or cannot be
    Why why = Why::None;
    std::string error;
};

std::string keyOf(const Managed& managed) {
    return std::to_string(static_cast<int>(managed.kind)) + ":" +
           (managed.id.empty() ? managed.name : managed.id);
}

// One socket of a port and one of its holders, or none where it has none to name.
struct Row {
    unsigned port = 0;
    Protocol protocol = Protocol::Tcp;
    std::string local;
    const Owner* owner = nullptr;
    Why why = Why::None;                           // for a row without a holder
    std::optional<std::string> managed{};          // a container's key, where one stands behind it
    std::string error{};                           // the system's words, where it refused
    std::optional<OwnerOutcome::ByHand> byHand{};  // for a hidden holder: its container, by hand
    std::vector<OwnerOutcome::Process> mayHold{};  // for a hidden holder
    std::optional<unsigned> lingering{};           // lingering connections: seconds until they go
    std::uint64_t key = 0;                         // the socket of a hidden holder, where known
};

// What the engines said of a socket whose holder is out of sight.
struct HiddenLookup {
    std::optional<std::string> container;        // the key of the container behind it
    std::optional<OwnerOutcome::ByHand> byHand;  // where the engine refused us
};

Why unseenWhy(Unseen unseen) {
    switch (unseen) {
        case Unseen::NotAllowed:
            return Why::Hidden;
        case Unseen::NotAllowedAsRoot:
            return Why::HiddenAsRoot;
        case Unseen::Unreadable:
            return Why::Unreadable;
        case Unseen::NotAProcessId:
            return Why::NotAPid;
        case Unseen::Outside:
        case Unseen::None:
            break;
    }
    return Why::Outside;
}

class Freeing {
public:
    Freeing(System& system, const Request& request) : system_(system), request_(request) {
        for (unsigned port : request.ports) {
            ports_.set(port);
        }
        if (request.list) {
            ports_.set();
            ports_.reset(0);
        }
    }

    Freed run() {
        start_ = system_.now();
        deadline_ = start_ + seconds(request_.wait);
        askBy_ = std::max(deadline_, start_ + Clock::duration(kManagerAtLeast));
        if (!request_.list) {
            // Another run on the same ports would meet our probes and we its.
            // Where the turn does not come within the wait, the run goes on
            // without it: its probes look again before they say anything.
            std::vector<unsigned> ports = request_.ports;
            std::sort(ports.begin(), ports.end());
            ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
            turn_ = system_.takeTurn(ports, deadline_);
        }
        self_ = system_.self();
        findAncestors();
        // Who existed at the first look: a holder that later shows up is
        // ended only if it started before this, or within its tick as the
        // process the first look's table lists under its PID.
        firstLook_ = system_.stamp();
        // The table also tells a supervisor from a script once something is
        // ended; it is waited for only where either is asked.
        if (showOnly()) {
            for (unsigned long pid : system_.pids()) {
                startedAtFirstLook_.emplace(pid, firstLook_);
            }
            firstTaken_ = true;
        } else {
            firstTable_ = system_.processesMeanwhile();
        }
        // Asked politely, every sharer is asked at once, not as later looks
        // happen to find them.
        last_ = system_.sockets(ports_, request_.tcp, request_.udp,
                                showOnly() || request_.graceful.has_value());
        recordHolders(last_, true);
        keepGuardedPorts();
        findReturning();
        if (request_.list) {
            return {outcomes(), false, std::nullopt};
        }
        probeUnheld();
        if (!showOnly()) {
            // Where nothing is to be done, nothing changes by our hand: the
            // first look is the answer.
            // An owner gone since the listing is no answer: its socket is
            // looked for again.
            bool anything = somethingToDo();
            if (!anything && std::any_of(last_.begin(), last_.end(), [](const PortSocket& s) {
                    return s.connectionsLeftOut;
                })) {
                // The look left a listener's connections out, to be found
                // once its holders are gone; with nothing to end, whoever
                // holds them is part of the answer now.
                last_ = system_.sockets(ports_, request_.tcp, request_.udp, true);
                recordHolders(last_, true);
                keepGuardedPorts();
                anything = somethingToDo();
            }
            if (anything && !interruptCame()) {
                try {
                    endTargets();
                    watch();
                } catch (const ListingFailed& failed) {
                    lookFailed_ = failed.failure();
                } catch (const OsError& error) {
                    lookFailed_ = {ListingFailure::What::System, error.code()};
                }
            }
        }
        endLingering();
        if (!showOnly()) {
            settleOutcomes();
        }
        return {outcomes(), interrupted_, lookFailed_};
    }

private:
    bool somethingToDo() const {
        return !managed_.empty() ||
               std::any_of(owners_.begin(), owners_.end(),
                           [](const auto& owner) { return owner->target || owner->gone; });
    }

    // Freeing's own ancestors, each link checked by start time: a parent
    // PID may name a process that came after the real parent had gone.
    void findAncestors() {
        ProcessView view = system_.inspect(self_);
        for (int depth = 0; depth < 4096 && view.parent && *view.parent != 0; ++depth) {
            unsigned long parent = *view.parent;
            ProcessView up = system_.inspect(parent);
            if (!up.exists || parent == self_ || ancestors_.contains(parent) ||
                (up.started && view.started && *up.started > *view.started)) {
                break;
            }
            if (depth == 0) {
                parent_ = parent;
            }
            ancestors_.insert(parent);
            view = std::move(up);
        }
    }

    // A port with a holder outside the guards cannot be freed: ending the
    // others would only break what the user meant to keep. Nothing that
    // holds it is ended or stopped, and each says who stood in the way.
    void keepGuardedPorts() {
        if (!request_.guards.any() || showOnly()) {
            return;
        }
        std::map<unsigned, const Owner*> inTheWay;
        for (const Row& row : rows_) {
            if (row.owner && row.owner->outsideGuards) {
                inTheWay.try_emplace(row.port, row.owner);
            }
        }
        std::set<std::string> keep;
        std::map<const Owner*, std::vector<OwnerOutcome::Process>> held;
        for (Row& row : rows_) {
            auto blocker = inTheWay.find(row.port);
            if (blocker == inTheWay.end()) {
                continue;
            }
            const Owner& other = *blocker->second;
            std::vector<OwnerOutcome::Process> named{
                {other.outcome.pid.value_or(0), other.outcome.name.value_or("?")}};
            if (row.managed) {
                keep.insert(*row.managed);
                row.managed.reset();
                row.why = Why::GuardedPort;
                row.mayHold = named;
            }
            if (row.owner && !row.owner->outsideGuards) {
                held.try_emplace(row.owner, named);
                if (row.owner->managedKey) {
                    keep.insert(*row.owner->managedKey);
                }
            }
        }
        for (const auto& owner : owners_) {
            auto by = held.find(owner.get());
            bool kept = owner->managedKey && keep.contains(*owner->managedKey);
            if ((by != held.end() && owner->target) || kept) {
                owner->target = false;
                owner->managedKey.reset();
                refuse(owner->outcome, Why::GuardedPort);
                if (by != held.end()) {
                    owner->outcome.mayHold = by->second;
                }
            }
        }
        for (Row& row : rows_) {
            if (row.managed && keep.contains(*row.managed)) {
                row.managed.reset();
                row.why = Why::GuardedPort;
            }
        }
        for (const std::string& key : keep) {
            managed_.erase(key);
        }
    }

    std::string tilde(const std::string& path) const {
        const char* home = std::getenv("HOME");
        return withTilde(path, home ? home : "");
    }

    // Records the holders of `sockets`, judging each new one before anything
    // is done to it.
    void recordHolders(const std::vector<PortSocket>& sockets, bool first) {
        for (const PortSocket& socket : sockets) {
            if (!first && socket.key != 0 && managedSockets_.contains(socket.key)) {
                // A socket of what a manager keeps, going with it: its
                // holders may be out of sight while they exit.
                if (socket.unseen != Unseen::None || socket.holders.empty()) {
                    continue;
                }
            }
            if (socket.unseen != Unseen::None || socket.holders.empty()) {
                if (goingWithItsHolders(socket)) {
                    // Its holders are gone and the kernel is tearing it down.
                    continue;
                }
                // To a member of the docker group, Docker's proxy (root's)
                // is out of sight, and even to root a container's runtime
                // may be while it starts the container (it makes itself
                // unreadable): the container may still be found.
                HiddenLookup hidden;
                if (socket.unseen == Unseen::NotAllowed || socket.unseen == Unseen::Unreadable) {
                    std::string where = protocolName(socket.protocol) + socket.local;
                    auto [asked, isNew] = hiddenContainers_.try_emplace(where);
                    if (isNew) {
                        asked->second.container =
                            containerOf(socket, nullptr, &asked->second.byHand);
                    }
                    hidden = asked->second;
                }
                Row row{socket.port,
                        socket.protocol,
                        socket.local,
                        nullptr,
                        unseenWhy(socket.unseen),
                        hidden.container,
                        {},
                        hidden.byHand};
                row.mayHold = withNames(socket.unreadable);
                row.key = socket.key;
                addRow(std::move(row));
                continue;
            }
            for (unsigned long pid : socket.holders) {
                Owner& owner = ownerOf(pid, socket, first);
                if (owner.forwarder != Forwarder::None && !owner.askedEngine &&
                    owner.outcome.why == Why::Forwarder) {
                    owner.askedEngine = true;
                    containerOf(socket, &owner);
                }
                if (owner.managedKey && socket.key != 0) {
                    managedSockets_.insert(socket.key);
                }
                if (socket.key != 0) {
                    heldBy_[socket.key].insert(&owner);
                }
                addRow({socket.port, socket.protocol, socket.local, &owner, Why::None});
            }
        }
    }

    // The owner that `pid` names now: the one seen before under it, unless
    // that has gone and another process has the PID. One that is going
    // (its PID not yet free) is still that one.
    Owner& ownerOf(unsigned long pid, const PortSocket& socket, bool first) {
        auto known = byPid_.find(pid);
        if (known != byPid_.end()) {
            Owner& before = *known->second;
            if (first || !before.view.started) {
                return before;
            }
            ProcessView now = system_.inspect(pid);
            if (!now.exists || now.started == before.view.started) {
                return before;
            }
        }
        Owner& owner = *owners_.emplace_back(std::make_unique<Owner>());
        byPid_[pid] = &owner;
        judge(pid, owner, socket, first);
        return owner;
    }

    // A socket without a holder to name that was seen held only by
    // processes we ended, or that went by themselves: theirs until it is
    // gone.
    bool goingWithItsHolders(const PortSocket& socket) const {
        auto holders = heldBy_.find(socket.key);
        return socket.key != 0 && holders != heldBy_.end() &&
               std::all_of(holders->second.begin(), holders->second.end(), [](const Owner* owner) {
                   return (owner->signalled && owner->outcome.result != Result::Failed) ||
                          owner->outcome.result == Result::Ended;
               });
    }

    void addRow(Row row) {
        // A list of every port makes thousands of rows: a set says which are
        // there.
        if (rowKeys_.emplace(row.port, row.protocol, row.local, row.owner).second) {
            rows_.push_back(std::move(row));
        }
    }

    // What the rules ask of a holder, read from the system as they ask, each
    // once.
    class HolderFacts : public rules::Facts {
    public:
        HolderFacts(Freeing& run, unsigned long pid, Owner& owner, const PortSocket& socket,
                    bool first)
            : run_(run), pid_(pid), owner_(owner), socket_(socket), first_(first) {}
        bool systemProcess() override {
            if (!systemProcess_) {
                systemProcess_ = run_.system_.isSystem(pid_);
            }
            return *systemProcess_;
        }
        bool running() override { return owner_.view.exists; }
        bool firstLook() override { return first_; }
        bool startKnown() override { return owner_.view.started.has_value(); }
        bool thereAtFirstLook() override { return run_.existedAtFirstLook(pid_, owner_.view); }
        bool inFirstLookTick() override {
            return owner_.view.started && *owner_.view.started == run_.firstLook_ &&
                   !thereAtFirstLook();
        }
        bool freeportItself() override { return pid_ == run_.self_; }
        bool freeportsParent() override { return run_.parent_ == pid_; }
        bool freeportsAncestor() override { return run_.ancestors_.contains(pid_); }
        bool outsideUser() override {
            const Guards& guards = run_.request_.guards;
            const auto& who = owner_.outcome.who;
            return guards.uid && (!who || who->uid != guards.uid);
        }
        bool outsideWithin() override {
            const Guards& guards = run_.request_.guards;
            const auto& who = owner_.outcome.who;
            return guards.within && (!who || !who->cwd || !isWithin(*who->cwd, *guards.within));
        }
        bool outsideOnly() override {
            const std::vector<std::string>& only = run_.request_.guards.only;
            if (only.empty()) {
                return false;
            }
            const auto& who = owner_.outcome.who;
            std::vector<std::string> none;
            const std::vector<std::string>& argv = who ? who->commandLine : none;
            std::string name = owner_.view.name.value_or("");
            for (const std::string& pattern : only) {
                if (onlyMatches(pattern, name, argv, {})) {
                    return false;
                }
            }
            // By what keeps it, asked only where its own names did not match.
            const ManagedLookup& lookup = manager();
            if (lookup.managed) {
                for (const std::string& pattern : only) {
                    if (onlyMatches(pattern, {}, {}, lookup.managed->name)) {
                        return false;
                    }
                }
            }
            return true;
        }
        Forwarder forwarder() override {
            if (!forwarderRead_) {
                forwarderRead_ = true;
                owner_.forwarder = run_.forwarderOf(pid_, owner_);
            }
            return owner_.forwarder;
        }
        const ManagedLookup& manager() override {
            if (!manager_) {
                manager_ = run_.system_.managerOf(pid_, socket_, run_.askBy_);
            }
            return *manager_;
        }

    private:
        Freeing& run_;
        unsigned long pid_;
        Owner& owner_;
        const PortSocket& socket_;
        bool first_;
        std::optional<bool> systemProcess_;
        bool forwarderRead_ = false;
        std::optional<ManagedLookup> manager_;
    };

    // The first rule that holds decides (src/command/rules.cpp); what its
    // reason needs beside the words is gathered here.
    void judge(unsigned long pid, Owner& owner, const PortSocket& socket, bool first) {
        owner.view = system_.inspect(pid);
        OwnerOutcome& outcome = owner.outcome;
        outcome.pid = pid;
        outcome.name = owner.view.name;
        outcome.result = showOnly() ? Result::Listed : Result::Refused;
        if (owner.view.exists) {
            outcome.who = whoIs(pid, owner.view);
        }
        HolderFacts facts(*this, pid, owner, socket, first);
        const rules::Rule& rule = rules::judge(facts);
        switch (rule.verdict) {
            case rules::Verdict::Refuse:
                refuse(outcome, rule.why);
                break;
            case rules::Verdict::Fail:
                fail(outcome, rule.why);
                break;
            case rules::Verdict::Vanish:
                if (showOnly()) {
                    outcome.result = Result::Exited;
                    outcome.why = rule.why;
                } else {
                    fail(outcome, rule.why);
                }
                break;
            case rules::Verdict::StopThroughManager:
                manage(owner, facts.manager());
                break;
            case rules::Verdict::End:
                owner.target = !showOnly();
                break;
        }
        const Guards& guards = request_.guards;
        // What a list under guards shows: the same questions as the rows',
        // whatever row decided.
        owner.passesGuards = guards.any() && owner.view.exists && !facts.outsideUser() &&
                             !facts.outsideWithin() && !facts.outsideOnly();
        switch (rule.why) {
            case Why::NotOnly:
                owner.outsideGuards = true;
                outcome.guard = guards.only;
                break;
            case Why::NotWithin:
                owner.outsideGuards = true;
                outcome.guard = {outcome.who && outcome.who->cwd ? tilde(*outcome.who->cwd) : "",
                                 tilde(*guards.within)};
                break;
            case Why::NotUser:
                owner.outsideGuards = true;
                if (outcome.who && outcome.who->uid) {
                    outcome.guard = {outcome.who->user.value_or(std::to_string(*outcome.who->uid))};
                }
                break;
            case Why::SharedHost:
                // Each service named.
                outcome.toolError = facts.manager().detail;
                break;
            case Why::CreatorExited:
                owner.gone = first;
                outcome.mayHold = childrenOf(pid);
                break;
            case Why::PidReused:
                // Nothing of the newcomer is ours to touch or name.
                owner.view = {};
                owner.gone = true;
                outcome.name.reset();
                outcome.who.reset();
                break;
            case Why::StartedLater:
                outcome.startedBy = starterOf(pid, owner.view, socket);
                break;
            case Why::Interrupted:
                interrupted_ = true;
                break;
            default:
                break;
        }
    }

    // A runtime's forwarder only where the file it runs is the engine's:
    // a copy with the name is any process. The name alone says whether the
    // file is worth a look.
    Forwarder forwarderOf(unsigned long pid, Owner& owner) {
        const ProcessView& view = owner.view;
        std::string path = view.path.value_or(view.name.value_or(""));
        if (containers::forwarderNamed(path, false) == Forwarder::None &&
            containers::forwarderNamed(path, true) == Forwarder::None) {
            return Forwarder::None;
        }
        containers::Executable exe = system_.executable(pid);
        // Another process that took the PID since is not the one judged.
        if (view.path && exe.path != *view.path) {
            return Forwarder::None;
        }
        Forwarder forwarder = containers::recogniseForwarder(exe);
        if (forwarder != Forwarder::None && exe.uid && *exe.uid != 0) {
            owner.rootless = exe.uid;
        }
        return forwarder;
    }

    // The user freeport runs as, where the system says.
    std::optional<unsigned long> ownUser() {
        if (!ownUser_) {
            ownUser_ = system_.executable(self_).uid;
        }
        return *ownUser_;
    }

    // Where a manager keeps the owner, it is stopped through the manager
    // with the targets, never ended itself; false where none keeps it.
    bool manage(Owner& owner, ManagedLookup lookup) {
        if (!lookup.managed) {
            return false;
        }
        std::string key = trackManaged(std::move(*lookup.managed));
        owner.managedKey = key;
        if (lookup.status != ManagedLookup::Status::Found) {
            // A manager keeps it (its container is named where it runs),
            // but could not be asked to stop it: ending the process would
            // only have it started again. Nothing is done to it.
            Stopped& entry = managed_.at(key);
            if (!entry.result && !showOnly()) {
                entry.result = Result::Failed;
                entry.why = Why::Manager;
                entry.error = lookup.detail;
            }
        }
        return true;
    }

    std::string trackManaged(Managed managed) {
        std::string key = keyOf(managed);
        managed_.try_emplace(key, Stopped{std::move(managed), std::nullopt, Why::None, {}});
        return key;
    }

    // The container behind `socket`: its id, or nothing where none was
    // found. It is stopped with the targets, once everyone has been judged.
    // For a holder out of sight, `hiddenByHand` says how to stop a container
    // by hand where an engine is there but refused us: it may be the one.
    std::optional<std::string> containerOf(
        const PortSocket& socket, Owner* forwarder,
        std::optional<OwnerOutcome::ByHand>* hiddenByHand = nullptr) {
        if (forwarder && forwarder->rootless && *forwarder->rootless != ownUser()) {
            // A rootless engine's forwarder serves its own user's containers
            // alone, and the engines asked here are ours and the system's:
            // what they say, either way, is not of its containers.
            std::string user = std::to_string(*forwarder->rootless);
            ManagedLookup unasked{ManagedLookup::Status::Failed, std::nullopt,
                                  "it serves the rootless engine of user " + user +
                                      ", which only that user asks: as user " + user};
            forwarder->outcome.byHand = byHand(socket.port, unasked, forwarder->forwarder);
            forwarder->outcome.toolError = unasked.detail;
            return std::nullopt;
        }
        ManagedLookup lookup =
            system_.findContainer(socket.port, socket.protocol, socket.local,
                                  forwarder ? forwarder->forwarder : Forwarder::None, askBy_);
        if (lookup.status == ManagedLookup::Status::Interrupted) {
            interrupted_ = true;
        }
        if (lookup.status != ManagedLookup::Status::Found || !lookup.managed) {
            if (forwarder && lookup.status == ManagedLookup::Status::NotFound) {
                orphan(*forwarder);
            } else if (forwarder) {
                forwarder->outcome.byHand = byHand(socket.port, lookup, forwarder->forwarder);
                forwarder->outcome.toolError =
                    forwarder->outcome.byHand->engines == OwnerOutcome::ByHand::Engines::Failed
                        ? lookup.detail
                        : "";
            }
            if (hiddenByHand && lookup.status == ManagedLookup::Status::Denied) {
                *hiddenByHand = byHand(socket.port, lookup, Forwarder::None);
                (*hiddenByHand)->ifAny = true;
            }
            return std::nullopt;
        }
        if (forwarder) {
            if (std::string doubt = unconfirmed(*forwarder, socket, *lookup.managed);
                !doubt.empty()) {
                ManagedLookup doubted{ManagedLookup::Status::Failed, std::nullopt, doubt};
                forwarder->outcome.byHand = byHand(socket.port, doubted, forwarder->forwarder);
                forwarder->outcome.toolError = doubt;
                return std::nullopt;
            }
        }
        std::string key = trackManaged(std::move(*lookup.managed));
        if (forwarder) {
            forwarder->managedKey = key;
        }
        return key;
    }

    // Why the container the engine names for the port is not the one that
    // the forwarder's own command line says it serves; empty where it is,
    // or where the command line says nothing.
    std::string unconfirmed(const Owner& forwarder, const PortSocket& socket,
                            const Managed& container) {
        std::vector<std::string> argv = system_.commandLine(*forwarder.outcome.pid);
        std::string claim = "the engine names container " + container.name + " for the port, but ";
        std::string id = containers::monitoredContainer(forwarder.forwarder, argv);
        if (!id.empty() && (container.id.empty() || !id.starts_with(container.id))) {
            return claim + "conmon monitors container " + id.substr(0, 12);
        }
        std::optional<unsigned> port = containers::proxiedPort(forwarder.forwarder, argv);
        if (port && *port != socket.port) {
            return claim + "docker-proxy forwards port " + std::to_string(*port);
        }
        return {};
    }

    // The whole seconds of grace a manager has: what the request gives, as
    // far as the wait leaves time for its kill after them.
    unsigned graceLeft() {
        if (!request_.graceful) {
            return 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline_ - system_.now() - Clock::duration(kManagerKills));
        double most = std::max<double>(0, static_cast<double>(left.count()));
        return static_cast<unsigned>(std::min(*request_.graceful, most));
    }

    // Stops through their managers what they keep of the holders found so
    // far; false when there was nothing to stop.
    bool stopManaged() {
        bool any = false;
        for (auto& [key, entry] : managed_) {
            if (showOnly() || entry.result) {
                continue;
            }
            any = true;
            if (interruptCame()) {
                entry.result = Result::Failed;
                entry.why = Why::Interrupted;
                continue;
            }
            ManagerStop stop = system_.stop(entry.ref, graceLeft(), askBy_);
            entry.result = stop.status == ManagerStop::Status::Stopped   ? Result::Ended
                           : stop.status == ManagerStop::Status::Refused ? Result::Refused
                                                                         : Result::Failed;
            entry.why = stop.status == ManagerStop::Status::Stopped       ? Why::None
                        : stop.status == ManagerStop::Status::Interrupted ? Why::Interrupted
                                                                          : Why::Manager;
            entry.error = stop.detail;
            interrupted_ |= stop.status == ManagerStop::Status::Interrupted;
            stoppedAny_ |= stop.status == ManagerStop::Status::Stopped;
        }
        return any;
    }

    // What became of the manager's part, for a holder it keeps: a stopped
    // holder still holding its socket at the end has not gone.
    void applyManaged(OwnerOutcome& outcome, const Stopped& stopped) const {
        outcome.managed = stopped.ref;
        outcome.result = stopped.result.value_or(Result::Listed);
        outcome.why = stopped.why;
        outcome.toolError = stopped.error;
        if (stopped.result == Result::Ended && outcome.pid && holdsSomething(*outcome.pid)) {
            outcome.result = Result::Failed;
            outcome.why = interrupted_ ? Why::Interrupted : Why::StillRunning;
        }
    }

    // Every engine answered, and none publishes the port: the forwarder
    // serves no container, and ending it is what frees the port. One that
    // came after the first look is left alone, as any newcomer.
    void orphan(Owner& forwarder) {
        OwnerOutcome& outcome = forwarder.outcome;
        if (!existedAtFirstLook(*outcome.pid, forwarder.view)) {
            refuse(outcome, Why::StartedLater);
            return;
        }
        forwarder.forwarder = Forwarder::None;
        outcome.why = Why::None;
        outcome.toolError.clear();
        outcome.byHand.reset();
        outcome.result = showOnly() ? Result::Listed : Result::Refused;
        forwarder.target = !showOnly();
    }

    // How a user finds and stops the container by hand, with the engine that
    // runs it.
    static OwnerOutcome::ByHand byHand(unsigned port, const ManagedLookup& lookup,
                                       Forwarder forwarder) {
        using Engines = OwnerOutcome::ByHand::Engines;
        Engines engines = lookup.status == ManagedLookup::Status::Denied     ? Engines::Refused
                          : lookup.status == ManagedLookup::Status::NoEngine ? Engines::Absent
                                                                             : Engines::Failed;
        return {engines, containers::podmanForwarder(forwarder), false, port};
    }

    // Start times count clock ticks: one that started in the first look's
    // own tick is told from a later one under the same PID by what the first
    // look's table read for that PID.
    bool existedAtFirstLook(unsigned long pid, const ProcessView& view) {
        if (!view.started || *view.started > firstLook_) {
            return false;
        }
        if (*view.started < firstLook_) {
            return true;
        }
        takeFirstTable();
        auto seen = startedAtFirstLook_.find(pid);
        return seen != startedAtFirstLook_.end() && (showOnly() || seen->second == *view.started);
    }

    void takeFirstTable() {
        if (firstTaken_) {
            return;
        }
        firstTaken_ = true;
        if (firstTable_.valid()) {
            atFirstLook_ = firstTable_.get();
            for (const ProcessLink& link : atFirstLook_) {
                startedAtFirstLook_.emplace(link.pid, link.started);
            }
        }
    }

    // What started a holder again: its parent where that is known to start
    // them, the parent of one we ended or one we ended itself, there still
    // and started before it. Any other parent may only have adopted it when
    // the process that started it ended (init, a subreaper), or got a gone
    // parent's PID: then nothing is named. Never process 0.
    // What a holder is, for the report: each fact as the system gives it.
    OwnerOutcome::Who whoIs(unsigned long pid, const ProcessView& view) {
        OwnerOutcome::Who who;
        who.commandLine = system_.commandLine(pid);
        ProcessFacts facts = system_.facts(pid);
        who.cwd = std::move(facts.cwd);
        who.uid = facts.uid;
        if (who.uid) {
            who.user = system_.userName(*who.uid);
        }
        who.started = facts.startedAt;
        if (who.started) {
            who.up = std::max<std::int64_t>(0, system_.wallClock() - *who.started);
        }
        // Up to freeport's own line or init, each link checked by start
        // time as the ancestors are.
        ProcessView below = view;
        for (int depth = 0; depth < 64 && below.parent && *below.parent != 0; ++depth) {
            unsigned long parent = *below.parent;
            ProcessView up = system_.inspect(parent);
            if (!up.exists || parent == pid ||
                (up.started && below.started && *up.started > *below.started)) {
                break;
            }
            who.parents.push_back({parent, up.name.value_or("?"), system_.commandLine(parent)});
            if (parent == self_ || ancestors_.contains(parent)) {
                break;
            }
            below = std::move(up);
        }
        return who;
    }

    OwnerOutcome::Starter starterOf(unsigned long pid, const ProcessView& view,
                                    const PortSocket& socket) {
        OwnerOutcome::Starter starter;
        ManagedLookup lookup = system_.managerOf(pid, socket, askBy_);
        if (lookup.status == ManagedLookup::Status::Found && lookup.managed &&
            lookup.managed->kind != Managed::Kind::Container) {
            starter.unit = lookup.managed->name;
        } else if (lookup.status == ManagedLookup::Status::Shared) {
            starter.unit = lookup.detail;
        }
        if (!view.parent || *view.parent == 0 || *view.parent == pid ||
            system_.isSystem(*view.parent)) {
            return starter;
        }
        unsigned long parent = *view.parent;
        // One we ended, which forked it as it went: named as we saw it.
        for (const auto& owner : owners_) {
            if (owner->signalled && owner->outcome.pid == parent && owner->view.started &&
                view.started && *owner->view.started <= *view.started) {
                starter.pid = parent;
                starter.name = owner->view.name;
                return starter;
            }
        }
        bool starts = std::any_of(owners_.begin(), owners_.end(), [parent](const auto& owner) {
            return owner->signalled && owner->view.parent == parent;
        });
        ProcessView up = system_.inspect(parent);
        if (starts && up.exists && up.started && view.started && *up.started <= *view.started) {
            starter.pid = parent;
            starter.name = up.name;
        }
        return starter;
    }

    // Each once, in the order given: a socket's listing may name one process
    // for every family and table it looked in.
    std::vector<OwnerOutcome::Process> withNames(const std::vector<unsigned long>& pids) {
        std::vector<OwnerOutcome::Process> processes;
        std::set<unsigned long> seen;
        for (unsigned long pid : pids) {
            if (seen.insert(pid).second) {
                processes.push_back({pid, system_.inspect(pid).name.value_or("?")});
            }
        }
        return processes;
    }

    // The running processes whose parent is `pid` and that started between
    // `from` and `until`: a child of a process that got the PID later is
    // none of its.
    std::vector<OwnerOutcome::Process> childrenOf(
        unsigned long pid, std::uint64_t from = 0,
        std::optional<std::uint64_t> until = std::nullopt) {
        std::uint64_t last = until.value_or(firstLook_);
        std::vector<unsigned long> children;
        for (const ProcessLink& link : system_.processes()) {
            // 0: a start that cannot be read.
            bool inTime = link.started == 0 || (link.started >= from && link.started <= last);
            if (link.parent == pid && link.pid != pid && inTime) {
                children.push_back(link.pid);
            }
        }
        return withNames(children);
    }

    // A dry run or a list only shows: it changes nothing and judges nothing.
    bool showOnly() const { return request_.dryRun || request_.list; }

    void refuse(OwnerOutcome& outcome, Why why) {
        if (!showOnly()) {
            outcome.result = Result::Refused;
            outcome.why = why;
        }
    }

    static void fail(OwnerOutcome& outcome, Why why, std::string detail = {}) {
        outcome.result = Result::Failed;
        outcome.why = why;
        outcome.toolError = std::move(detail);
    }

    // A port that no socket holds may be between two runs of a container in
    // a crash loop, which its engine binds again a moment later: such a
    // container is stopped as any other. Where an engine cannot be asked,
    // the port is still free as far as can be seen, and the report says so.
    void findReturning() {
        PortSet unheld = ports_;
        for (const PortSocket& socket : last_) {
            unheld.reset(socket.port);
        }
        if (unheld.none()) {
            return;
        }
        ReturningLookup lookup = system_.restarting(unheld, request_.tcp, request_.udp, askBy_);
        using Status = ReturningLookup::Status;
        if (lookup.status == Status::Failed || lookup.status == Status::Interrupted) {
            interrupted_ |= lookup.status == Status::Interrupted;
            enginesUnasked_ = lookup.detail;
            unasked_ = unheld;
        }
        for (Returning& found : lookup.found) {
            std::string key = trackManaged(std::move(found.managed));
            returning_.emplace(found.port, key);
            addRow({found.port, found.protocol, found.local, nullptr, Why::Restarting, key});
        }
    }

    // Whether a restarting container found at the first look binds `port`
    // again: not stopped (or not yet, or only shown).
    bool restartingBindsAgain(unsigned port) const {
        auto [first, end] = returning_.equal_range(port);
        return std::any_of(first, end, [this](const auto& entry) {
            return managed_.at(entry.second).result != Result::Ended;
        });
    }

    // What became of it is not known: the look that would have said failed.
    void failedLook(OwnerOutcome& outcome) const {
        fail(outcome, Why::ListingFailed);
        outcome.lookFailure = lookFailed_;
    }

    // A port with no socket to be seen may still not be bindable: a range
    // the system reserves, or a holder no listing shows.
    void probeUnheld() {
        for (unsigned port : request_.ports) {
            bool seen = std::any_of(last_.begin(), last_.end(),
                                    [port](const PortSocket& s) { return s.port == port; });
            // A restarting container's port is probed once it is stopped.
            if (seen || (returning_.contains(port) && !stoppedAny_)) {
                continue;
            }
            for (Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
                if ((protocol == Protocol::Tcp && !request_.tcp) ||
                    (protocol == Protocol::Udp && !request_.udp)) {
                    continue;
                }
                Probe probe = system_.probe(port, protocol);
                if (probe == Probe::InUse && protocol == Protocol::Tcp &&
                    system_.lingering(port, false).left) {
                    lingering_.insert(port);
                    continue;
                }
                if (probe == Probe::InUse) {
                    probe = probeAgain(port, protocol);
                }
                if (probe == Probe::InUse || probe == Probe::Reserved) {
                    addRow({port, protocol, "*:" + std::to_string(port), nullptr,
                            probe == Probe::Reserved ? Why::Reserved : Why::Unlisted});
                    blocked_.insert(port);
                }
            }
        }
    }

    // A port that will not bind may be held for a moment only, as another
    // run's probe holds it: it is in use once it stays so.
    Probe probeAgain(unsigned port, Protocol protocol) {
        Clock::time_point now = system_.now();
        Clock::time_point until = std::max(std::min(deadline_, now + Clock::duration(kProbeAgain)),
                                           now + Clock::duration(kProbeAgainAtLeast));
        auto pace = Clock::duration(kProbePace);
        Probe probe = Probe::InUse;
        while (probe == Probe::InUse && system_.now() < until && !interruptCame()) {
            if (!system_.sleepUntil(std::min(system_.now() + pace, until))) {
                interrupted_ = true;
                break;
            }
            probe = system_.probe(port, protocol);
            pace *= 2;
        }
        return probe;
    }

    // Whether an interrupt (Ctrl+C, SIGTERM) has come: from then on nothing
    // more is signalled, and what was not reached is reported so.
    bool interruptCame() {
        interrupted_ = interrupted_ || system_.interrupted();
        return interrupted_;
    }

    // Ends every owner marked as a target, asking first where the request
    // says so, and waits for them; false when nothing was to be ended.
    bool endTargets() {
        if (interruptCame()) {
            return false;
        }
        rememberBefore();
        bool stoppedAny = stopManaged();
        // After an interrupt nothing more is ended; the targets say so.
        if (interrupted_) {
            return stoppedAny;
        }
        std::vector<Owner*> targets;
        for (auto& owner : owners_) {
            if (owner->target && open(*owner)) {
                targets.push_back(owner.get());
            }
        }
        if (targets.empty()) {
            return stoppedAny;
        }
        if (request_.tree) {
            openTrees(targets);
        }
        if (request_.graceful) {
            // Each is given its grace from when it was asked, whichever
            // look found it; the deadline holds for all, less the moment
            // the force that follows needs to show.
            std::vector<Owner*> asked = askAll(targets);
            auto polite = std::min(system_.now() + seconds(*request_.graceful),
                                   deadline_ - Clock::duration(kForceTakes));
            if (!system_.await(handlesOf(asked), polite) || interruptCame()) {
                interrupted_ = true;
                return true;
            }
        }
        forceAll(targets);
        // A forced process ends a moment later: the report waits for it,
        // past the wait if need be, rather than call it still running.
        auto forced = std::max(deadline_, system_.now() + Clock::duration(kForceTakes));
        if (!system_.await(handlesOf(targets), forced)) {
            interrupted_ = true;
        }
        return true;
    }

    // The processes before anything is ended, which tell a supervisor from
    // a script busy with children of its own: which there are is read now,
    // what each is while the holders are ended, where the system can. Only
    // a parent that may be watched for a restart needs them: not freeport's
    // own ancestors (init among them), which adopt daemons and start the
    // servers of scripts.
    void rememberBefore() {
        if (beforeTaken_) {
            return;
        }
        bool watched = std::any_of(owners_.begin(), owners_.end(), [this](const auto& owner) {
            return owner->target && mayRestart(owner->view.parent);
        });
        if (watched) {
            beforeTaken_ = true;
            beforeTable_ = system_.processesMeanwhile();
        }
    }

    // A hold on the owner as it was first seen; false, with its outcome
    // settled, where there is none to be had.
    bool open(Owner& owner) {
        owner.target = false;
        unsigned long pid = *owner.outcome.pid;
        if (owner.view.started) {
            owner.handle = system_.open(pid, *owner.view.started);
        }
        if (owner.handle) {
            owner.target = true;
            return true;
        }
        ProcessView now = system_.inspect(pid);
        if (now.exists && now.started == owner.view.started) {
            fail(owner.outcome, Why::CannotOpen);
        } else {
            // It went by itself meanwhile; its PID may be another's by now.
            owner.outcome.result = Result::Ended;
        }
        return false;
    }

    // With --tree, each owner's descendants as they are now: a child's
    // parent PID counts only where the child started after the parent.
    void openTrees(const std::vector<Owner*>& targets) {
        std::vector<ProcessLink> links = system_.processes();
        std::map<unsigned long, const ProcessLink*> byPid;
        for (const ProcessLink& link : links) {
            byPid[link.pid] = &link;
        }
        for (Owner* owner : targets) {
            std::vector<const ProcessLink*> todo{byPid[*owner->outcome.pid]};
            std::set<unsigned long> seen{*owner->outcome.pid};
            while (!todo.empty()) {
                const ProcessLink* up = todo.back();
                todo.pop_back();
                if (up == nullptr) {
                    continue;
                }
                for (const ProcessLink& link : links) {
                    if (link.parent != up->pid || link.started < up->started ||
                        !seen.insert(link.pid).second || link.pid == self_ ||
                        ancestors_.contains(link.pid) || system_.isSystem(link.pid)) {
                        continue;
                    }
                    if (auto handle = system_.open(link.pid, link.started)) {
                        owner->tree.push_back({link.pid, std::move(handle)});
                    } else if (system_.inspect(link.pid).exists) {
                        owner->unreached.push_back(link.pid);
                    }
                    todo.push_back(&link);
                }
            }
        }
    }

    // Asks every target to end; those the request reached. One that could
    // not be asked (Windows' taskkill without /f refuses console programs) is
    // no failure: the force follows, without waiting on it first.
    std::vector<Owner*> askAll(const std::vector<Owner*>& targets) {
        std::vector<ProcessHandle*> handles;
        if (interruptCame()) {
            return {};
        }
        for (Owner* owner : targets) {
            for (auto& child : owner->tree) {
                if (!child.handle->exited()) {
                    handles.push_back(child.handle.get());
                }
            }
            handles.push_back(owner->handle.get());
        }
        // All at once, so that the grace period is one period however many.
        std::vector<ProcessHandle::Sent> answers = system_.askAll(handles);
        std::map<ProcessHandle*, ProcessHandle::Sent> answerOf;
        for (std::size_t i = 0; i < handles.size() && i < answers.size(); ++i) {
            answerOf[handles[i]] = answers[i];
        }
        std::vector<Owner*> asked;
        for (Owner* owner : targets) {
            const ProcessHandle::Sent& sent = answerOf[owner->handle.get()];
            if (sent.ok || sent.gone || owner->handle->exited()) {
                owner->signalled = true;
                owner->target = false;
                asked.push_back(owner);
            }
        }
        return asked;
    }

    void forceAll(const std::vector<Owner*>& targets) {
        for (Owner* owner : targets) {
            if (interruptCame()) {
                break;
            }
            owner->target = false;
            // Children first, so that none is left to a dying parent's care.
            for (auto& child : owner->tree) {
                if (!child.handle->exited()) {
                    child.handle->signal(true);
                }
            }
            if (owner->handle->exited()) {
                owner->signalled = true;
                continue;
            }
            ProcessHandle::Sent sent = owner->handle->signal(true);
            if (sent.ok || sent.gone || owner->handle->exited()) {
                owner->signalled = true;
            } else {
                fail(owner->outcome, Why::Tool, sent.error);
            }
        }
    }

    std::vector<ProcessHandle*> handlesOf(const std::vector<Owner*>& targets) {
        std::vector<ProcessHandle*> handles;
        for (Owner* owner : targets) {
            if (owner->outcome.result != Result::Failed && owner->signalled) {
                handles.push_back(owner->handle.get());
            }
            for (auto& child : owner->tree) {
                handles.push_back(child.handle.get());
            }
        }
        return handles;
    }

    // Looks again until the ports are free, nothing more can be done, or
    // the wait is over.
    void watch() {
        auto pace = std::chrono::duration_cast<Clock::duration>(kFirstPace);
        bool lookedAgain = false;
        while (!interruptCame()) {
            if (!system_.held(ports_, request_.tcp, request_.udp)) {
                last_.clear();
                if (settled()) {
                    // Free as at the first look: the tables and a bind agree.
                    probeUnheld();
                    return;
                }
                continue;
            }
            for (auto& owner : owners_) {
                owner->exitedBeforeLook = owner->signalled && owner->handle->exited();
            }
            last_ = system_.sockets(ports_, request_.tcp, request_.udp, true);
            recordHolders(last_, false);
            if (endTargets()) {
                pace = kFirstPace;
                continue;
            }
            std::vector<ProcessHandle*> dying = stillDying();
            if (system_.now() >= deadline_ || (dying.empty() && nothingLeftToDo())) {
                // A holder that exited after this look took its sockets
                // with it or handed them on: one more look says which.
                if (!lookedAgain && outlivedLook()) {
                    lookedAgain = true;
                    continue;
                }
                return;
            }
            bool slept = dying.empty()
                             ? system_.sleepUntil(std::min(system_.now() + pace, deadline_))
                             : system_.await(dying, deadline_);
            interrupted_ = interrupted_ || !slept;
            pace = std::min<Clock::duration>(pace * 2, kLastPace);
        }
    }

    // Whether a holder we signalled has exited since the latest look, which
    // still shows it holding a socket.
    bool outlivedLook() {
        return std::any_of(owners_.begin(), owners_.end(), [this](const auto& owner) {
            return owner->signalled && owner->outcome.result != Result::Failed &&
                   !owner->exitedBeforeLook && holdsSomething(owner.get()) &&
                   owner->handle->exited();
        });
    }

    // The processes we signalled that have not been seen to exit.
    std::vector<ProcessHandle*> stillDying() {
        std::vector<ProcessHandle*> dying;
        for (auto& owner : owners_) {
            if (owner->signalled && owner->outcome.result != Result::Failed &&
                !owner->handle->exited()) {
                dying.push_back(owner->handle.get());
            }
        }
        return dying;
    }

    // Every socket left is held by someone refused or failed, or by no one
    // we can name: waiting longer changes nothing. One that the processes we
    // ended leave behind goes by itself.
    bool nothingLeftToDo() {
        for (const PortSocket& socket : last_) {
            if (stoppedAny_ && managedSockets_.contains(socket.key)) {
                return false;  // it goes with what its manager stopped
            }
            if ((socket.unseen != Unseen::None || socket.holders.empty()) &&
                goingWithItsHolders(socket)) {
                return false;
            }
            for (unsigned long pid : socket.holders) {
                const Owner& owner = ownerOf(pid, socket, false);
                if (owner.managedKey && managed_.at(*owner.managedKey).result == Result::Ended) {
                    return false;  // it goes with what its manager stopped
                }
                if (owner.target || (owner.outcome.result != Result::Refused &&
                                     owner.outcome.result != Result::Failed)) {
                    return false;
                }
            }
        }
        return true;
    }

    // The ports are free now. Where a holder's parent lives on, it may be a
    // supervisor about to start it again: the ports are watched a little
    // longer before they are called free. Whatever else the parent does, the
    // watch lasts as long only after the last sign of a restart, which a busy
    // machine may slow down: the server's program running again as its
    // child, or any new child of a parent that had none but the holders (a
    // pause before the restart). False when a socket came back.
    bool settled() {
        // What a manager stopped is watched too: an engine or a socket unit
        // may still bring it back.
        bool managed = stoppedAny_ && !watchedForReturn_;
        std::set<unsigned long> parents = livingParents();
        if (parents.empty() && !managed) {
            return true;
        }
        takeFirstTable();
        if (beforeTable_.valid()) {
            before_ = beforeTable_.get();
        }
        std::set<unsigned long> lone = loneParents(parents);
        auto until = std::min(system_.now() + kSettle, deadline_);
        for (;;) {
            if (restartSign(system_.processes(), parents, lone)) {
                until = std::max(until, std::min(system_.now() + kSettle, deadline_));
            }
            if (system_.now() >= until) {
                return true;
            }
            if (!system_.sleepUntil(std::min(system_.now() + kSettlePace, until)) ||
                interruptCame()) {
                interrupted_ = true;
                return true;
            }
            if (system_.held(ports_, request_.tcp, request_.udp)) {
                return false;
            }
        }
    }

    // A server that had clients and had not set SO_REUSEADDR leaves its
    // connections lingering when it ends (FIN-WAIT, TIME-WAIT, up to a
    // minute or so), and no server can bind its port until they go: free
    // means bindable. They belong to no process; they are ended where the
    // system lets us, and otherwise waited for within the wait.
    void endLingering() {
        if (lookFailed_) {
            return;  // no port is called free after a failed look
        }
        std::set<unsigned> ports = lingering_;
        if (request_.tcp && !interrupted_) {
            for (const Row& row : rows_) {
                bool gone = std::none_of(last_.begin(), last_.end(), [&row](const PortSocket& s) {
                    return s.port == row.port;
                });
                if (row.owner && row.protocol == Protocol::Tcp && row.owner->signalled && gone &&
                    !blocked_.contains(row.port) && !ports.contains(row.port) &&
                    system_.probe(row.port, Protocol::Tcp) == Probe::InUse) {
                    ports.insert(row.port);
                }
            }
        }
        std::map<unsigned, Lingering> left;
        bool mayEnd = !showOnly();
        Lingering refusal;  // the first refusal to end them
        auto pace = std::chrono::duration_cast<Clock::duration>(kFirstPace);
        while (!ports.empty()) {
            for (auto port = ports.begin(); port != ports.end();) {
                Lingering found = system_.lingering(*port, mayEnd);
                if (mayEnd && (found.denied || !found.error.empty())) {
                    mayEnd = false;
                    refusal = found;
                }
                if (system_.probe(*port, Protocol::Tcp) != Probe::InUse) {
                    left.erase(*port);
                    port = ports.erase(port);
                } else {
                    left[*port] = found;
                    ++port;
                }
            }
            if (ports.empty() || showOnly() || interrupted_ || system_.now() >= deadline_) {
                break;
            }
            if (!system_.sleepUntil(std::min(system_.now() + pace, deadline_))) {
                interrupted_ = true;
            }
            pace = std::min<Clock::duration>(pace * 2, kLastPace);
        }
        bool kept = !refusal.denied && !refusal.error.empty();
        for (const auto& entry : left) {
            unsigned port = entry.first;
            const Lingering& found = entry.second;
            auto held = std::find_if(rows_.begin(), rows_.end(), [port](const Row& row) {
                return row.port == port && row.protocol == Protocol::Tcp;
            });
            Row row{port, Protocol::Tcp,
                    held == rows_.end() ? "*:" + std::to_string(port) : held->local, nullptr,
                    found.left == 0 ? Why::Unlisted
                    : kept          ? Why::LingeringKept
                                    : Why::Lingering};
            if (found.left) {
                row.error = kept ? refusal.error : "";
                row.lingering = static_cast<unsigned>((found.lastGoes.count() + 999) / 1000);
            }
            addRow(std::move(row));
            blocked_.insert(port);
        }
    }

    // Whether a holder's parent may start it again: not freeport, nor those
    // that started freeport, which wait for its answer.
    bool mayRestart(std::optional<unsigned long> parent) const {
        return parent && *parent != self_ && !ancestors_.contains(*parent);
    }

    // The parents, still alive, of the holders we ended that may start them
    // again.
    std::set<unsigned long> livingParents() {
        std::set<unsigned long> parents;
        if (watchedForReturn_) {
            return parents;
        }
        watchedForReturn_ = true;
        for (auto& owner : owners_) {
            if (!owner->signalled || !mayRestart(owner->view.parent)) {
                continue;
            }
            unsigned long parent = *owner->view.parent;
            if (system_.inspect(parent).exists) {
                parents.insert(parent);
                serverOf_.emplace(parent, owner->view.path ? owner->view.path : owner->view.name);
            }
        }
        return parents;
    }

    // Those of `parents` whose every child, before anything was ended, was a
    // holder we ended: a supervisor waiting on its server, not a script busy
    // with children of its own.
    std::set<unsigned long> loneParents(const std::set<unsigned long>& parents) const {
        // Seen twice: a script between two children at one moment is
        // unlikely to be between two at the other.
        std::set<unsigned long> lone = parents;
        for (const auto* links : {&atFirstLook_, &before_}) {
            for (const ProcessLink& link : *links) {
                if (lone.contains(link.parent) && !isEnded(link)) {
                    lone.erase(link.parent);
                }
            }
        }
        return lone;
    }

    bool isEnded(const ProcessLink& link) const {
        auto known = byPid_.find(link.pid);
        return known != byPid_.end() && known->second->signalled &&
               known->second->view.started == link.started;
    }

    // A process that came after the first look and is no owner we know.
    bool isNew(const ProcessLink& link) const {
        auto known = byPid_.find(link.pid);
        return link.started >= firstLook_ &&
               (known == byPid_.end() || known->second->view.started != link.started);
    }

    // Whether a new child of `parents` runs now that is a sign of a
    // restart: any, for a lone parent; one that runs the program one of its
    // ended children ran, for the others.
    bool restartSign(const std::vector<ProcessLink>& links, const std::set<unsigned long>& parents,
                     const std::set<unsigned long>& lone) {
        for (const ProcessLink& link : links) {
            if (!parents.contains(link.parent) || !isNew(link)) {
                continue;
            }
            if (lone.contains(link.parent)) {
                return true;
            }
            ProcessView child = system_.inspect(link.pid);
            auto [first, end] = serverOf_.equal_range(link.parent);
            for (auto it = first; it != end; ++it) {
                if (it->second && (child.path ? child.path : child.name) == it->second) {
                    return true;
                }
            }
        }
        return false;
    }

    // What became of each owner we signalled: ended only once it has exited.
    void settleOutcomes() {
        for (auto& owner : owners_) {
            if (!owner->signalled || owner->outcome.result == Result::Failed) {
                continue;
            }
            if (owner->handle->exited()) {
                owner->outcome.result = Result::Ended;
                owner->outcome.why = Why::None;
                if (!lookFailed_ && owner->exitedBeforeLook && holdsSomething(owner.get())) {
                    // Windows lists a socket under its creator: ended, the
                    // creator leaves it to the children it handed it to. A
                    // look from before its end says nothing of that.
                    owner->outcome.why = Why::ChildrenHold;
                    owner->outcome.mayHold = childrenOf(
                        *owner->outcome.pid, owner->view.started.value_or(0), system_.stamp());
                } else if (std::vector<unsigned long> left = survivors(*owner); !left.empty()) {
                    owner->outcome.why = Why::DescendantsLeft;
                    owner->outcome.mayHold = withNames(left);
                }
            } else if (lookFailed_) {
                failedLook(owner->outcome);
            } else {
                fail(owner->outcome, interrupted_ ? Why::Interrupted : Why::StillRunning);
            }
        }
        for (auto& [key, stopped] : managed_) {
            if (interrupted_ && !stopped.result) {
                stopped.result = Result::Failed;
                stopped.why = Why::Interrupted;
            }
        }
        for (auto& owner : owners_) {
            if (owner->target || (lookFailed_ && owner->gone)) {
                // Never reached, or gone with no later look to tell where its socket went.
                if (lookFailed_) {
                    failedLook(owner->outcome);
                } else {
                    fail(owner->outcome, Why::Interrupted);
                }
                continue;
            }
            // Listed, gone by itself, and its sockets went too.
            bool goneBefore =
                owner->outcome.why == Why::CreatorExited || owner->outcome.why == Why::PidReused;
            if (goneBefore && !holdsSomething(owner.get())) {
                owner->outcome.result = Result::Exited;
                if (owner->outcome.why == Why::CreatorExited) {
                    owner->outcome.why = Why::None;
                }
                owner->outcome.toolError.clear();
            }
        }
    }

    // With --tree, the descendants that run on after the wait: not ended,
    // or never reached.
    std::vector<unsigned long> survivors(const Owner& owner) {
        std::vector<unsigned long> left;
        for (const auto& child : owner.tree) {
            if (!child.handle->exited()) {
                left.push_back(child.pid);
            }
        }
        for (unsigned long pid : owner.unreached) {
            if (system_.inspect(pid).exists) {
                left.push_back(pid);
            }
        }
        return left;
    }

    bool holdsSomething(const Owner* owner) const { return holdsSomething(*owner->outcome.pid); }

    bool holdsSomething(unsigned long pid) const {
        return std::any_of(last_.begin(), last_.end(), [pid](const PortSocket& socket) {
            return std::find(socket.holders.begin(), socket.holders.end(), pid) !=
                   socket.holders.end();
        });
    }

    // A socket that no one could be seen to hold, gone by the latest look:
    // its holder was on its way out as the listing named it (another run
    // may have ended it), and nothing of it is left to report.
    bool gone(const Row& row) const {
        return !row.owner && row.key != 0 && !row.managed && !row.byHand && !lookFailed_ &&
               std::none_of(last_.begin(), last_.end(),
                            [&row](const PortSocket& s) { return s.key == row.key; });
    }

    // What a list or a dry run leaves out under guards: holders outside
    // them, and those it cannot tell to be inside.
    bool filteredOut(const Row& row) const {
        return showOnly() && request_.guards.any() && (!row.owner || !row.owner->passesGuards);
    }

    std::vector<PortOutcome> outcomes() const {
        std::vector<PortOutcome> outcomes;
        std::vector<unsigned> ports = request_.ports;
        if (request_.list) {
            ports.clear();
            for (const Row& row : rows_) {
                if (!filteredOut(row)) {
                    ports.push_back(row.port);
                }
            }
            std::sort(ports.begin(), ports.end());
            ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
        }
        // Each holder's sockets together, in the order the holders were seen.
        std::vector<const Row*> rows;
        std::map<const Owner*, std::size_t> firstSeen;
        for (const Row& row : rows_) {
            rows.push_back(&row);
            if (row.owner) {
                firstSeen.try_emplace(row.owner, firstSeen.size());
            }
        }
        std::stable_sort(rows.begin(), rows.end(), [&firstSeen](const Row* a, const Row* b) {
            auto rank = [&firstSeen](const Row* row) {
                return row->owner ? firstSeen.at(row->owner) : firstSeen.size();
            };
            return rank(a) < rank(b);
        });
        // By port, each port's in that order: a list has thousands of both.
        std::map<unsigned, std::vector<const Row*>> byPort;
        for (const Row* row : rows) {
            byPort[row->port].push_back(row);
        }
        PortSet seen;
        for (const PortSocket& socket : last_) {
            seen.set(socket.port);
        }
        for (unsigned port : ports) {
            PortOutcome& outcome = outcomes.emplace_back();
            outcome.port = port;
            outcome.judged = !showOnly();
            outcome.free = !lookFailed_ && !blocked_.contains(port) && !seen.test(port) &&
                           !restartingBindsAgain(port);
            if (outcome.free && enginesUnasked_ && unasked_.test(port)) {
                outcome.enginesNotAsked = enginesUnasked_;
            }
            for (const Row* each : byPort[port]) {
                const Row& row = *each;
                if (gone(row) || filteredOut(row)) {
                    continue;
                }
                OwnerOutcome owner;
                if (row.owner) {
                    const Owner& holder = *row.owner;
                    owner = holder.outcome;
                    if (holder.managedKey) {
                        applyManaged(owner, managed_.at(*holder.managedKey));
                    }
                } else if (row.managed) {
                    applyManaged(owner, managed_.at(*row.managed));
                    if (row.why == Why::Restarting && owner.why == Why::None) {
                        owner.why = Why::Restarting;
                    }
                } else {
                    // A list judges nothing: what cannot be seen is shown so.
                    owner.result = showOnly() ? Result::Listed : Result::Failed;
                    owner.why = row.why;
                    owner.toolError = row.error;
                    owner.byHand = row.byHand;
                    owner.mayHold = row.mayHold;
                    owner.goesWithin = row.lingering;
                }
                owner.protocol = protocolName(row.protocol);
                owner.local = row.local;
                outcome.owners.push_back(std::move(owner));
            }
        }
        return outcomes;
    }

    System& system_;
    const Request& request_;
    PortSet ports_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    Clock::time_point askBy_;  // every exchange with a manager ends by then
    unsigned long self_ = 0;
    std::optional<std::optional<unsigned long>> ownUser_;
    std::optional<unsigned long> parent_;
    std::set<unsigned long> ancestors_;
    std::uint64_t firstLook_ = 0;
    std::future<std::vector<ProcessLink>> firstTable_;
    bool firstTaken_ = false;
    std::map<unsigned long, std::uint64_t> startedAtFirstLook_;
    std::vector<ProcessLink> atFirstLook_;  // the processes at the first look
    std::vector<ProcessLink> before_;       // and before anything was ended
    bool beforeTaken_ = false;
    std::future<std::vector<ProcessLink>> beforeTable_;
    std::vector<PortSocket> last_;                // the latest look
    std::vector<std::unique_ptr<Owner>> owners_;  // in the order first seen
    std::map<unsigned long, Owner*> byPid_;       // the latest under each PID
    // The owners seen holding each socket, by its key.
    std::map<std::uint64_t, std::set<const Owner*>> heldBy_;
    // The program each ended holder ran, by its parent.
    std::multimap<unsigned long, std::optional<std::string>> serverOf_;
    std::map<std::string, Stopped> managed_;  // by keyOf()
    // Sockets with a hidden holder: the container behind each, if any.
    std::map<std::string, HiddenLookup> hiddenContainers_;
    std::vector<Row> rows_;  // in the order first seen
    std::set<std::tuple<unsigned, Protocol, std::string, const Owner*>> rowKeys_;
    std::set<unsigned> blocked_;    // no socket seen, yet not bindable
    std::set<unsigned> lingering_;  // no socket seen, but lingering connections
    bool watchedForReturn_ = false;
    bool interrupted_ = false;
    bool stoppedAny_ = false;                 // some manager stopped what it keeps
    std::set<std::uint64_t> managedSockets_;  // held by what a manager keeps, by key
    // Restarting containers' ports, each with its container's key.
    std::multimap<unsigned, std::string> returning_;
    std::optional<std::string> enginesUnasked_;  // why they could not be asked of unasked_
    PortSet unasked_;
    std::optional<ListingFailure> lookFailed_;  // why a look after the first failed
    std::unique_ptr<PortTurn> turn_;            // at the ports asked, for the whole run
};

}  // namespace

Freed freePorts(System& system, const Request& request) {
    return Freeing(system, request).run();
}

}  // namespace freeport
