#include "command/freeing.h"

#include "command/ending.h"
#include "command/guards.h"
#include "command/lingering.h"
#include "command/managers.h"
#include "command/rules.h"
#include "command/run_context.h"
#include "command/settle.h"
#include "containers/forwarder.h"
#include "oserror.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace freeport {

using containers::Forwarder;

namespace {

using namespace freeing;

// A manager is given this long at least to answer, even where the wait is
// shorter (-w 0: no wait for the ports, but a container is still stopped).
constexpr std::chrono::seconds kManagerAtLeast{1};
// A bind probe that fails is tried again for this long, or for as much of
// the wait as is left, but never less than the shortest of these: another
// run, or anything, may hold the port for a moment.
constexpr std::chrono::milliseconds kProbeAgain{200};
constexpr std::chrono::milliseconds kProbeAgainAtLeast{20};
constexpr std::chrono::milliseconds kProbePace{2};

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
    Freeing(System& system, const Request& request)
        : run_(system, request), managers_(run_), ending_(run_), settle_(run_), lingering_(run_) {}

    Freed run() {
        Clock::time_point start = run_.system.now();
        run_.deadline = start + seconds(run_.request.wait);
        run_.askBy = std::max(run_.deadline, start + Clock::duration(kManagerAtLeast));
        if (!run_.request.list) {
            // Another run on the same ports would meet our probes and we its.
            // Where the turn does not come within the wait, the run goes on
            // without it: its probes look again before they say anything.
            std::vector<unsigned> ports = run_.request.ports;
            std::sort(ports.begin(), ports.end());
            ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
            turn_ = run_.system.takeTurn(ports, run_.deadline);
        }
        run_.self = run_.system.self();
        findAncestors();
        // Who existed at the first look: a holder that later shows up is
        // ended only if it started before this, or within its tick as the
        // process the first look's table lists under its PID.
        run_.firstLook = run_.system.stamp();
        // The table also tells a supervisor from a script once something is
        // ended; it is waited for only where either is asked.
        if (run_.showOnly()) {
            for (unsigned long pid : run_.system.pids()) {
                run_.startedAtFirstLook.emplace(pid, run_.firstLook);
            }
            run_.firstTableRead = true;
        } else {
            run_.firstTable = run_.system.processesMeanwhile();
        }
        // Asked politely, every sharer is asked at once, not as later looks
        // happen to find them.
        run_.last = run_.system.sockets(run_.ports, run_.request.tcp, run_.request.udp,
                                        run_.showOnly() || run_.request.graceful.has_value());
        recordHolders(run_.last, true);
        keepGuardedPorts();
        managers_.findRestarting();
        if (run_.request.list) {
            return {outcomes(), false, std::nullopt};
        }
        probeUnheld();
        if (!run_.showOnly()) {
            // Where nothing is to be done, nothing changes by our hand: the
            // first look is the answer.
            // An owner gone since the listing is no answer: its socket is
            // looked for again.
            bool anything = somethingToDo();
            if (!anything &&
                std::any_of(run_.last.begin(), run_.last.end(),
                            [](const PortSocket& s) { return s.connectionsLeftOut; })) {
                // The look left a listener's connections out, to be found
                // once its holders are gone; with nothing to end, whoever
                // holds them is part of the answer now.
                run_.last =
                    run_.system.sockets(run_.ports, run_.request.tcp, run_.request.udp, true);
                recordHolders(run_.last, true);
                keepGuardedPorts();
                anything = somethingToDo();
            }
            if (anything && !run_.interruptCame()) {
                try {
                    endTargets();
                    watch();
                } catch (const ListingFailed& failed) {
                    run_.lookFailed = failed.failure();
                } catch (const OsError& error) {
                    run_.lookFailed = {ListingFailure::What::System, error.code()};
                }
            }
        }
        lingering_.end();
        if (!run_.showOnly()) {
            ending_.settleOutcomes();
            managers_.interruptUnasked();
        }
        return {outcomes(), run_.interrupted, run_.lookFailed};
    }

private:
    bool somethingToDo() const {
        return managers_.any() ||
               std::any_of(run_.owners.begin(), run_.owners.end(),
                           [](const auto& owner) { return owner->target || owner->gone; });
    }

    // Freeing's own ancestors, each link checked by start time: a parent
    // PID may name a process that came after the real parent had gone.
    void findAncestors() {
        ProcessView view = run_.system.inspect(run_.self);
        for (int depth = 0; depth < 4096 && view.parent && *view.parent != 0; ++depth) {
            unsigned long parent = *view.parent;
            ProcessView up = run_.system.inspect(parent);
            if (!up.exists || parent == run_.self || run_.ancestors.contains(parent) ||
                (up.started && view.started && *up.started > *view.started)) {
                break;
            }
            if (depth == 0) {
                run_.parent = parent;
            }
            run_.ancestors.insert(parent);
            view = std::move(up);
        }
    }

    // A port with a holder outside the guards cannot be freed: ending the
    // others would only break what the user meant to keep. Nothing that
    // holds it is ended or stopped, and each says who stood in the way.
    void keepGuardedPorts() {
        if (!run_.request.guards.any() || run_.showOnly()) {
            return;
        }
        std::map<unsigned, const Owner*> inTheWay;
        for (const Row& row : run_.rows) {
            if (row.owner && row.owner->outsideGuards) {
                inTheWay.try_emplace(row.port, row.owner);
            }
        }
        std::set<std::string> notToStop;
        std::map<const Owner*, std::vector<OwnerOutcome::Process>> refusedFor;
        for (Row& row : run_.rows) {
            auto blocker = inTheWay.find(row.port);
            if (blocker == inTheWay.end()) {
                continue;
            }
            const Owner& other = *blocker->second;
            std::vector<OwnerOutcome::Process> whoIsInTheWay{
                {other.outcome.pid.value_or(0), other.outcome.name.value_or("?")}};
            if (row.managed) {
                notToStop.insert(*row.managed);
                row.managed.reset();
                row.why = Why::GuardedPort;
                row.mayHold = whoIsInTheWay;
            }
            if (row.owner && !row.owner->outsideGuards) {
                refusedFor.try_emplace(row.owner, whoIsInTheWay);
                if (row.owner->managedKey) {
                    notToStop.insert(*row.owner->managedKey);
                }
            }
        }
        for (const auto& owner : run_.owners) {
            auto refused = refusedFor.find(owner.get());
            bool managerNotToStop = owner->managedKey && notToStop.contains(*owner->managedKey);
            if ((refused != refusedFor.end() && owner->target) || managerNotToStop) {
                owner->target = false;
                owner->managedKey.reset();
                run_.refuse(owner->outcome, Why::GuardedPort);
                if (refused != refusedFor.end()) {
                    owner->outcome.mayHold = refused->second;
                }
            }
        }
        for (Row& row : run_.rows) {
            if (row.managed && notToStop.contains(*row.managed)) {
                row.managed.reset();
                row.why = Why::GuardedPort;
            }
        }
        for (const std::string& key : notToStop) {
            managers_.forget(key);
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
            if (!first && socket.key != 0 && managers_.heldSocket(socket.key)) {
                // A socket of what a manager keeps, going with it: its
                // holders may be out of sight while they exit.
                if (socket.unseen != Unseen::None || socket.holders.empty()) {
                    continue;
                }
            }
            if (socket.unseen != Unseen::None || socket.holders.empty()) {
                if (closingWithItsHolders(socket)) {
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
                            managers_.containerOf(socket, nullptr, &asked->second.byHand);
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
                row.mayHold = run_.withNames(socket.unreadable);
                row.key = socket.key;
                run_.addRow(std::move(row));
                continue;
            }
            for (unsigned long pid : socket.holders) {
                Owner& owner = ownerOf(pid, socket, first);
                if (owner.forwarder != Forwarder::None && !owner.askedEngine &&
                    owner.outcome.why == Why::Forwarder) {
                    owner.askedEngine = true;
                    managers_.containerOf(socket, &owner);
                }
                if (owner.managedKey && socket.key != 0) {
                    managers_.holdsSocket(socket.key);
                }
                if (socket.key != 0) {
                    heldBy_[socket.key].insert(&owner);
                }
                run_.addRow({socket.port, socket.protocol, socket.local, &owner, Why::None});
            }
        }
    }

    // The owner that `pid` names now: the one seen before under it, unless
    // that has gone and another process has the PID. One that is going
    // (its PID not yet free) is still that one.
    Owner& ownerOf(unsigned long pid, const PortSocket& socket, bool first) {
        auto known = run_.byPid.find(pid);
        if (known != run_.byPid.end()) {
            Owner& before = *known->second;
            if (first || !before.view.started) {
                return before;
            }
            ProcessView now = run_.system.inspect(pid);
            if (!now.exists || now.started == before.view.started) {
                return before;
            }
        }
        Owner& owner = *run_.owners.emplace_back(std::make_unique<Owner>());
        run_.byPid[pid] = &owner;
        judge(pid, owner, socket, first);
        return owner;
    }

    // A socket without a holder to name that was seen held only by
    // processes we ended, or that went by themselves: theirs until it is
    // gone.
    bool closingWithItsHolders(const PortSocket& socket) const {
        auto holders = heldBy_.find(socket.key);
        return socket.key != 0 && holders != heldBy_.end() &&
               std::all_of(holders->second.begin(), holders->second.end(), [](const Owner* owner) {
                   return (owner->signalled && owner->outcome.result != Result::Failed) ||
                          owner->outcome.result == Result::Ended;
               });
    }

    // What the rules ask of a holder, read from the system as they ask, each
    // once.
    class HolderFacts : public rules::Facts {
    public:
        HolderFacts(Freeing& freeing, unsigned long pid, Owner& owner, const PortSocket& socket,
                    bool first)
            : freeing_(freeing),
              run_(freeing.run_),
              pid_(pid),
              owner_(owner),
              socket_(socket),
              first_(first) {}
        bool systemProcess() override {
            if (!systemProcess_) {
                systemProcess_ = isSystemProcess(run_.system.systemFacts(pid_));
            }
            return *systemProcess_;
        }
        bool running() override { return owner_.view.exists; }
        bool firstLook() override { return first_; }
        bool startKnown() override { return owner_.view.started.has_value(); }
        bool thereAtFirstLook() override { return run_.existedAtFirstLook(pid_, owner_.view); }
        bool inFirstLookTick() override {
            return owner_.view.started && *owner_.view.started == run_.firstLook &&
                   !thereAtFirstLook();
        }
        bool freeportItself() override { return pid_ == run_.self; }
        bool freeportsParent() override { return run_.parent == pid_; }
        bool freeportsAncestor() override { return run_.ancestors.contains(pid_); }
        bool outsideUser() override {
            const Guards& guards = run_.request.guards;
            const auto& who = owner_.outcome.who;
            return (guards.uid && (!who || who->uid != guards.uid)) ||
                   (guards.sid && (!who || who->sid != guards.sid));
        }
        bool outsideWithin() override {
            const Guards& guards = run_.request.guards;
            const auto& who = owner_.outcome.who;
            // A forwarder works where its engine was started, which says
            // nothing of the container it serves.
            return guards.within && (forwarder() != Forwarder::None || !who || !who->cwd ||
                                     !isWithin(*who->cwd, *guards.within));
        }
        bool outsideOnly() override {
            const std::vector<std::string>& only = run_.request.guards.only;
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
            // By what keeps it, asked only where its own names did not match:
            // a forwarder's manager is its engine's, and what it serves is
            // the container its engine names for the port.
            std::optional<std::string> keeper;
            if (forwarder() != Forwarder::None) {
                keeper = freeing_.managers_.servedBy(socket_, owner_);
            } else if (const ManagedLookup& lookup = manager(); lookup.managed) {
                keeper = lookup.managed->name;
            }
            return !keeper || std::none_of(only.begin(), only.end(), [&](const std::string& p) {
                return onlyMatches(p, {}, {}, *keeper);
            });
        }
        Forwarder forwarder() override {
            if (!forwarderRead_) {
                forwarderRead_ = true;
                owner_.forwarder = freeing_.forwarderOf(pid_, owner_);
            }
            return owner_.forwarder;
        }
        const ManagedLookup& manager() override {
            if (!manager_) {
                manager_ = run_.system.managerOf(pid_, socket_, run_.askBy);
            }
            return *manager_;
        }

    private:
        Freeing& freeing_;
        RunContext& run_;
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
        owner.view = run_.system.inspect(pid);
        OwnerOutcome& outcome = owner.outcome;
        outcome.pid = pid;
        outcome.name = owner.view.name;
        outcome.result = run_.showOnly() ? Result::Listed : Result::Refused;
        if (owner.view.exists) {
            outcome.who = whoIs(pid, owner.view);
        }
        HolderFacts facts(*this, pid, owner, socket, first);
        const rules::Rule& rule = rules::judge(facts);
        switch (rule.verdict) {
            case rules::Verdict::Refuse:
                run_.refuse(outcome, rule.why);
                break;
            case rules::Verdict::Fail:
                RunContext::fail(outcome, rule.why);
                break;
            case rules::Verdict::Vanish:
                if (run_.showOnly()) {
                    outcome.result = Result::Exited;
                    outcome.why = rule.why;
                } else {
                    RunContext::fail(outcome, rule.why);
                }
                break;
            case rules::Verdict::StopThroughManager:
                managers_.manage(owner, facts.manager());
                break;
            case rules::Verdict::End:
                owner.target = !run_.showOnly();
                break;
        }
        const Guards& guards = run_.request.guards;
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
                if (owner.forwarder != Forwarder::None) {
                    outcome.guard = {tilde(*guards.within)};
                }
                break;
            case Why::NotUser:
                owner.outsideGuards = true;
                if (outcome.who && outcome.who->uid) {
                    outcome.guard = {outcome.who->user.value_or(std::to_string(*outcome.who->uid))};
                } else if (outcome.who && outcome.who->sid) {
                    outcome.guard = {outcome.who->user.value_or(*outcome.who->sid)};
                }
                break;
            case Why::SharedHost:
                // Each service named.
                outcome.toolError = facts.manager().detail;
                break;
            case Why::CreatorExited:
                owner.gone = first;
                outcome.mayHold = run_.childrenOf(pid);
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
                run_.interrupted = true;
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
        containers::Executable exe = run_.system.executable(pid);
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

    // What a holder is, for the report: each fact as the system gives it.
    OwnerOutcome::Who whoIs(unsigned long pid, const ProcessView& view) {
        OwnerOutcome::Who who;
        who.commandLine = run_.system.commandLine(pid);
        ProcessFacts facts = run_.system.facts(pid);
        who.cwd = std::move(facts.cwd);
        who.uid = facts.uid;
        if (who.uid) {
            who.user = run_.system.userName(*who.uid);
        }
        who.sid = std::move(facts.sid);
        if (who.sid) {
            who.user = std::move(facts.account);
        }
        who.started = facts.startedAt;
        if (who.started) {
            who.up = std::max<std::int64_t>(0, run_.system.wallClock() - *who.started);
        }
        // Up to freeport's own line or init, each link checked by start
        // time as the ancestors are.
        ProcessView below = view;
        for (int depth = 0; depth < 64 && below.parent && *below.parent != 0; ++depth) {
            unsigned long parent = *below.parent;
            ProcessView up = run_.system.inspect(parent);
            if (!up.exists || parent == pid ||
                (up.started && below.started && *up.started > *below.started)) {
                break;
            }
            who.parents.push_back({parent, up.name.value_or("?"), run_.system.commandLine(parent)});
            if (parent == run_.self || run_.ancestors.contains(parent)) {
                break;
            }
            below = std::move(up);
        }
        return who;
    }

    // What started a holder again: its parent where that is known to start
    // them, the parent of one we ended or one we ended itself, there still
    // and started before it. Any other parent may only have adopted it when
    // the process that started it ended (init, a subreaper), or got a gone
    // parent's PID: then nothing is named. Never process 0.
    OwnerOutcome::Starter starterOf(unsigned long pid, const ProcessView& view,
                                    const PortSocket& socket) {
        OwnerOutcome::Starter starter;
        ManagedLookup lookup = run_.system.managerOf(pid, socket, run_.askBy);
        if (lookup.kind == Answer::Kind::Found && lookup.managed &&
            lookup.managed->kind != Managed::Kind::Container) {
            starter.unit = lookup.managed->name;
        } else if (lookup.shared) {
            starter.unit = lookup.detail;
        }
        if (!view.parent || *view.parent == 0 || *view.parent == pid ||
            isSystemProcess(run_.system.systemFacts(*view.parent))) {
            return starter;
        }
        unsigned long parent = *view.parent;
        // One we ended, which forked it as it went: named as we saw it.
        for (const auto& owner : run_.owners) {
            if (owner->signalled && owner->outcome.pid == parent && owner->view.started &&
                view.started && *owner->view.started <= *view.started) {
                starter.pid = parent;
                starter.name = owner->view.name;
                return starter;
            }
        }
        bool starts =
            std::any_of(run_.owners.begin(), run_.owners.end(), [parent](const auto& owner) {
                return owner->signalled && owner->view.parent == parent;
            });
        ProcessView up = run_.system.inspect(parent);
        if (starts && up.exists && up.started && view.started && *up.started <= *view.started) {
            starter.pid = parent;
            starter.name = up.name;
        }
        return starter;
    }

    // A port with no socket to be seen may still not be bindable: a range
    // the system reserves, or a holder no listing shows.
    void probeUnheld() {
        for (unsigned port : run_.request.ports) {
            bool seen = std::any_of(run_.last.begin(), run_.last.end(),
                                    [port](const PortSocket& s) { return s.port == port; });
            // A restarting container's port is probed once it is stopped.
            if (seen || (managers_.restartingAt(port) && !managers_.stoppedAny())) {
                continue;
            }
            for (Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
                if ((protocol == Protocol::Tcp && !run_.request.tcp) ||
                    (protocol == Protocol::Udp && !run_.request.udp)) {
                    continue;
                }
                Probe probe = run_.system.probe(port, protocol);
                if (probe == Probe::InUse && protocol == Protocol::Tcp &&
                    lingering_.foundAt(port)) {
                    continue;
                }
                if (probe == Probe::InUse) {
                    probe = probeAgain(port, protocol);
                }
                if (probe == Probe::InUse || probe == Probe::Reserved) {
                    run_.addRow({port, protocol, "*:" + std::to_string(port), nullptr,
                                 probe == Probe::Reserved ? Why::Reserved : Why::Unlisted});
                    run_.blocked.insert(port);
                }
            }
        }
    }

    // A port that will not bind may be held for a moment only, as another
    // run's probe holds it: it is in use once it stays so.
    Probe probeAgain(unsigned port, Protocol protocol) {
        Clock::time_point now = run_.system.now();
        Clock::time_point until =
            std::max(std::min(run_.deadline, now + Clock::duration(kProbeAgain)),
                     now + Clock::duration(kProbeAgainAtLeast));
        auto pace = Clock::duration(kProbePace);
        Probe probe = Probe::InUse;
        while (probe == Probe::InUse && run_.system.now() < until && !run_.interruptCame()) {
            if (!run_.system.sleepUntil(std::min(run_.system.now() + pace, until))) {
                run_.interrupted = true;
                break;
            }
            probe = run_.system.probe(port, protocol);
            pace *= 2;
        }
        return probe;
    }

    // Ends every owner marked as a target, and stops through their managers
    // what they keep; false when nothing was to be ended or stopped.
    bool endTargets() {
        if (run_.interruptCame()) {
            return false;
        }
        settle_.rememberBefore();
        bool stoppedAny = managers_.stopAll();
        // After an interrupt nothing more is ended; the targets say so.
        if (run_.interrupted) {
            return stoppedAny;
        }
        return ending_.endTargets() || stoppedAny;
    }

    // Looks again until the ports are free, nothing more can be done, or
    // the wait is over.
    void watch() {
        auto pace = std::chrono::duration_cast<Clock::duration>(kFirstPace);
        bool lookedAgain = false;
        while (!run_.interruptCame()) {
            if (!run_.system.held(run_.ports, run_.request.tcp, run_.request.udp)) {
                run_.last.clear();
                if (settle_.settled(managers_.stoppedAny())) {
                    // Free as at the first look: the tables and a bind agree.
                    probeUnheld();
                    return;
                }
                continue;
            }
            for (auto& owner : run_.owners) {
                owner->exitedBeforeLook = owner->signalled && owner->handle->exited();
            }
            run_.last = run_.system.sockets(run_.ports, run_.request.tcp, run_.request.udp, true);
            recordHolders(run_.last, false);
            if (endTargets()) {
                pace = kFirstPace;
                continue;
            }
            std::vector<ProcessHandle*> dying = ending_.stillDying();
            if (run_.system.now() >= run_.deadline || (dying.empty() && nothingLeftToDo())) {
                // A holder that exited after this look took its sockets
                // with it or handed them on: one more look says which.
                if (!lookedAgain && ending_.outlivedLook()) {
                    lookedAgain = true;
                    continue;
                }
                return;
            }
            bool slept =
                dying.empty()
                    ? run_.system.sleepUntil(std::min(run_.system.now() + pace, run_.deadline))
                    : run_.system.await(dying, run_.deadline);
            run_.interrupted = run_.interrupted || !slept;
            pace = std::min<Clock::duration>(pace * 2, kLastPace);
        }
    }

    // Every socket left is held by someone refused or failed, or by no one
    // we can name: waiting longer changes nothing. One that the processes we
    // ended leave behind goes by itself.
    bool nothingLeftToDo() {
        for (const PortSocket& socket : run_.last) {
            if (managers_.stoppedAny() && managers_.heldSocket(socket.key)) {
                return false;  // it goes with what its manager stopped
            }
            if ((socket.unseen != Unseen::None || socket.holders.empty()) &&
                closingWithItsHolders(socket)) {
                return false;
            }
            for (unsigned long pid : socket.holders) {
                const Owner& owner = ownerOf(pid, socket, false);
                if (owner.managedKey && managers_.hasStopped(*owner.managedKey)) {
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

    // A socket that no one could be seen to hold, gone by the latest look:
    // its holder was on its way out as the listing named it (another run
    // may have ended it), and nothing of it is left to report.
    bool gone(const Row& row) const {
        return !row.owner && row.key != 0 && !row.managed && !row.byHand && !run_.lookFailed &&
               std::none_of(run_.last.begin(), run_.last.end(),
                            [&row](const PortSocket& s) { return s.key == row.key; });
    }

    // What a list or a dry run leaves out under guards: holders outside
    // them, and those it cannot tell to be inside.
    bool filteredOut(const Row& row) const {
        return run_.showOnly() && run_.request.guards.any() &&
               (!row.owner || !row.owner->passesGuards);
    }

    std::vector<PortOutcome> outcomes() const {
        std::vector<PortOutcome> outcomes;
        std::vector<unsigned> ports = run_.request.ports;
        if (run_.request.list) {
            ports.clear();
            for (const Row& row : run_.rows) {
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
        for (const Row& row : run_.rows) {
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
        for (const PortSocket& socket : run_.last) {
            seen.set(socket.port);
        }
        for (unsigned port : ports) {
            PortOutcome& outcome = outcomes.emplace_back();
            outcome.port = port;
            outcome.judged = !run_.showOnly();
            outcome.free = !run_.lookFailed && !run_.blocked.contains(port) && !seen.test(port) &&
                           !managers_.restartingBindsAgain(port);
            if (outcome.free) {
                outcome.enginesNotAsked = managers_.enginesNotAsked(port);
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
                        managers_.applyTo(owner, *holder.managedKey);
                    }
                } else if (row.managed) {
                    managers_.applyTo(owner, *row.managed);
                    if (row.why == Why::Restarting && owner.why == Why::None) {
                        owner.why = Why::Restarting;
                    }
                } else {
                    // A list judges nothing: what cannot be seen is shown so.
                    owner.result = run_.showOnly() ? Result::Listed : Result::Failed;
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

    RunContext run_;
    Managers managers_;
    Ending ending_;
    SettleWatch settle_;
    LingeringConnections lingering_;
    // The owners seen holding each socket, by its key.
    std::map<std::uint64_t, std::set<const Owner*>> heldBy_;
    // Sockets with a hidden holder: the container behind each, if any.
    std::map<std::string, HiddenLookup> hiddenContainers_;
    std::unique_ptr<PortTurn> turn_;  // at the ports asked, for the whole run
};

}  // namespace

Freed freePorts(System& system, const Request& request) {
    return Freeing(system, request).run();
}

}  // namespace freeport
