// The command line's rules, driven through a fake system: who is judged how,
// refused, ended and waited for.
#include "command/freeing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace freeport {
namespace {

using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;
using Clock = System::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Held {
    unsigned port;
    Protocol protocol;
    std::uint64_t key;
};

struct FakeProcess {
    unsigned long parent = 1;
    std::uint64_t started = 1;
    std::string name = "server";
    std::vector<Held> sockets{};
    bool alive = true;
    bool frozen = false;            // signals land, and it runs on
    bool deaf = false;              // asking does nothing
    bool protectedProcess = false;  // signals are refused
    bool forceOnly = false;         // a request to end is refused; force works
    bool unseen = false;            // holds its sockets, but no process table shows it
    bool opaque = false;            // its start time cannot be read
    Clock::duration dying{};        // from a request it heeds to its end
    std::function<void()> onExit{};
    int forced = 0;
    int asked = 0;
    std::optional<Clock::time_point> forcedAt{};
};

class FakeSystem : public System {
public:
    std::map<unsigned long, FakeProcess> procs;
    std::vector<PortSocket> unseen;  // sockets no process here holds
    std::map<unsigned, Probe> probes;
    std::map<unsigned long, std::string> units;
    unsigned long selfPid = 1000;
    std::uint64_t clock = 100;  // start times
    std::function<void()> beforeOpen;
    std::function<void()> afterFirstLook;       // once the first listing is out
    std::optional<std::string> laterLooksFail;  // what a look after the first says
    int fullLooks = 0;
    int looks = 0;
    int listings = 0;

    // Time is the fake's own: sleeps and waits move it on at once, and what
    // was due meanwhile happens in its order. A look takes a little of it.
    Clock::time_point time{std::chrono::hours(1)};
    Clock::duration lookTakes = milliseconds(1);
    std::multimap<Clock::time_point, std::function<void()>> due;
    bool interrupted = false;  // as the real flag: once set, every sleep is cut short

    void after(Clock::duration delay, std::function<void()> event) {
        due.emplace(time + delay, std::move(event));
    }
    // Moves time on to `until`, doing what falls due by then; stops at the
    // first moment `stop` holds.
    void advance(Clock::time_point until, const std::function<bool()>& stop = {}) {
        while (!(stop && stop()) && !due.empty() && due.begin()->first <= until) {
            auto next = due.begin();
            time = std::max(time, next->first);
            std::function<void()> event = std::move(next->second);
            due.erase(next);
            event();
        }
        if (!(stop && stop())) {
            time = std::max(time, until);
        }
    }
    // The time since `start`, in milliseconds.
    long long msSince(Clock::time_point start) const {
        return std::chrono::duration_cast<milliseconds>(time - start).count();
    }

    FakeSystem() { procs[selfPid] = {.parent = 999, .started = 99, .name = "freeport"}; }

    // A new process with a start time after everything so far.
    void spawn(unsigned long pid, FakeProcess process) {
        process.started = ++clock;
        procs[pid] = std::move(process);
    }

    void end(unsigned long pid) {
        FakeProcess& process = procs.at(pid);
        if (!process.alive) {
            return;
        }
        process.alive = false;
        if (process.onExit) {
            process.onExit();
        }
    }

    std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp,
                                    bool complete) override {
        if (listings++ > 0 && laterLooksFail) {
            throw ListingFailed{*laterLooksFail};
        }
        auto found = look(ports, tcp, udp, complete);
        if (listings == 1 && afterFirstLook) {
            afterFirstLook();
        }
        return found;
    }
    std::vector<PortSocket> look(const PortSet& ports, bool tcp, bool udp, bool complete) {
        fullLooks += complete;
        ++looks;
        advance(time + lookTakes);
        return table(ports, tcp, udp, complete);
    }
    std::vector<PortSocket> table(const PortSet& ports, bool tcp, bool udp, bool complete) {
        std::map<std::uint64_t, PortSocket> byKey;
        for (auto& [pid, process] : procs) {
            for (const Held& held : process.sockets) {
                if (!process.alive || !ports[held.port] ||
                    (held.protocol == Protocol::Tcp ? !tcp : !udp)) {
                    continue;
                }
                PortSocket& socket = byKey[held.key];
                socket.port = held.port;
                socket.protocol = held.protocol;
                socket.local = "127.0.0.1:" + std::to_string(held.port);
                socket.key = held.key;
                // An incomplete look may stop at the first holder.
                if (complete || socket.holders.empty()) {
                    socket.holders.push_back(pid);
                }
            }
        }
        std::vector<PortSocket> out;
        for (auto& [key, socket] : byKey) {
            out.push_back(socket);
        }
        for (const PortSocket& socket : unseen) {
            if (ports[socket.port]) {
                out.push_back(socket);
            }
        }
        return out;
    }
    std::function<void()> onHeld;
    bool held(const PortSet& ports, bool tcp, bool udp) override {
        if (onHeld) {
            onHeld();
        }
        if (laterLooksFail) {
            throw ListingFailed{*laterLooksFail};
        }
        ++looks;
        advance(time + lookTakes);
        return !table(ports, tcp, udp, false).empty();
    }
    ProcessView inspect(unsigned long pid) override {
        auto it = procs.find(pid);
        if (it == procs.end() || !it->second.alive || it->second.unseen) {
            return {};
        }
        return {true, it->second.name, "/usr/bin/" + it->second.name,
                it->second.opaque ? std::nullopt : std::optional(it->second.started),
                it->second.parent};
    }
    std::vector<ProcessLink> processes() override {
        std::vector<ProcessLink> links;
        for (auto& [pid, process] : procs) {
            if (process.alive && !process.unseen) {
                links.push_back({pid, process.parent, process.opaque ? 0 : process.started});
            }
        }
        return links;
    }
    std::vector<unsigned long> pids() override {
        std::vector<unsigned long> pids;
        for (const ProcessLink& link : processes()) {
            pids.push_back(link.pid);
        }
        return pids;
    }
    std::uint64_t stamp() override { return clock; }
    Clock::time_point now() override { return time; }
    unsigned long self() override { return selfPid; }
    bool isSystem(unsigned long pid) override { return pid == 1; }
    // What keeps each process: by default a unit where `units` names one.
    std::map<unsigned long, ManagedLookup> managers;
    std::vector<Clock::time_point> lookupDeadlines;
    ManagedLookup managerOf(unsigned long pid, const PortSocket&,
                            Clock::time_point deadline) override {
        lookupDeadlines.push_back(deadline);
        if (auto it = managers.find(pid); it != managers.end()) {
            return it->second;
        }
        if (auto it = units.find(pid); it != units.end()) {
            return {ManagedLookup::Status::Found,
                    Managed{Managed::Kind::Unit, it->second, "", "", "", "", ""},
                    {}};
        }
        return {ManagedLookup::Status::NotFound, std::nullopt, {}};
    }

    class Handle : public ProcessHandle {
    public:
        Handle(FakeSystem& system, unsigned long pid) : system_(system), pid_(pid) {}
        Sent signal(bool force) override {
            FakeProcess& process = system_.procs.at(pid_);
            if (!process.alive) {
                return {false, true, {}};
            }
            if (process.protectedProcess) {
                return {false, false, "Operation not permitted"};
            }
            if (process.forceOnly && !force) {
                return {false, false, "can only be terminated forcefully"};
            }
            ++(force ? process.forced : process.asked);
            if (force) {
                process.forcedAt = system_.time;
            }
            if (process.frozen || (!force && process.deaf)) {
                return {true, false, {}};
            }
            if (force || process.dying == Clock::duration{}) {
                system_.end(pid_);
            } else {
                system_.after(process.dying, [this] { system_.end(pid_); });
            }
            return {true, false, {}};
        }
        bool exited() override { return !system_.procs.at(pid_).alive; }

    private:
        FakeSystem& system_;
        unsigned long pid_;
    };

    std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) override {
        if (beforeOpen) {
            std::exchange(beforeOpen, nullptr)();
        }
        auto it = procs.find(pid);
        if (it == procs.end() || !it->second.alive || it->second.opaque ||
            it->second.started != started) {
            return nullptr;
        }
        return std::make_unique<Handle>(*this, pid);
    }
    bool await(const std::vector<ProcessHandle*>& handles, Clock::time_point deadline) override {
        advance(deadline, [this, &handles] {
            return interrupted || std::all_of(handles.begin(), handles.end(),
                                              [](ProcessHandle* h) { return h->exited(); });
        });
        return !interrupted;
    }
    bool sleepUntil(Clock::time_point deadline) override {
        advance(deadline, [this] { return interrupted; });
        return !interrupted;
    }
    std::map<std::string, Managed> published;  // by local address
    ManagedLookup::Status engine = ManagedLookup::Status::Found;
    ManagedLookup findContainer(unsigned, Protocol, const std::string& local,
                                Clock::time_point) override {
        auto it = published.find(local);
        if (engine != ManagedLookup::Status::Found) {
            return {engine, std::nullopt, "denied"};
        }
        if (it == published.end()) {
            return {ManagedLookup::Status::NotFound, std::nullopt, {}};
        }
        return {ManagedLookup::Status::Found, it->second, {}};
    }

    // What each stop was asked, by the id or name of what it stopped.
    std::vector<std::string> stops;
    std::vector<unsigned> stopSeconds;
    std::vector<Clock::time_point> stopDeadlines;
    ManagerStop stopAnswer{ManagerStop::Status::Stopped, {}};
    Clock::duration forwardersLinger{};  // after their container has stopped
    // What the manager does when it stops: by default it ends the processes
    // it keeps (a container's forwarders among them), never init.
    std::function<void(const Managed&)> onStop;
    ManagerStop stop(const Managed& managed, unsigned seconds,
                     Clock::time_point deadline) override {
        stops.push_back(managed.kind == Managed::Kind::Container ? managed.id : managed.name);
        stopSeconds.push_back(seconds);
        stopDeadlines.push_back(deadline);
        if (stopAnswer.status != ManagerStop::Status::Stopped) {
            return stopAnswer;
        }
        if (onStop) {
            onStop(managed);
            return stopAnswer;
        }
        for (auto& [pid, process] : procs) {
            if (managed.kind == Managed::Kind::Container && process.name == "docker-proxy") {
                after(forwardersLinger, [this, forwarder = pid] { end(forwarder); });
            }
            bool kept = (units.contains(pid) && units[pid] == managed.name) ||
                        (managers.contains(pid) && managers[pid].managed &&
                         managers[pid].managed->name == managed.name);
            if (kept && pid != 1) {
                end(pid);
            }
        }
        advance(time);
        return stopAnswer;
    }
    Probe probe(unsigned port, Protocol) override {
        auto it = probes.find(port);
        return it == probes.end() ? Probe::Free : it->second;
    }
};

Request requestFor(std::vector<unsigned> ports) {
    Request request;
    request.ports = std::move(ports);
    request.wait = 0.2;
    return request;
}

const OwnerOutcome* ownerOf(const Freed& freed, unsigned long pid) {
    for (const PortOutcome& port : freed.ports) {
        for (const OwnerOutcome& owner : port.owners) {
            if (owner.pid == pid) {
                return &owner;
            }
        }
    }
    return nullptr;
}

TEST(Freeing, EndsTheHolderAndCallsThePortFreeOnlyOnceItsSocketIsGone) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    Freed freed = freePorts(system, requestFor({8080}));
    ASSERT_EQ(freed.ports.size(), 1u);
    EXPECT_TRUE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 1u);
    EXPECT_EQ(freed.ports[0].owners[0].result, Result::Ended);
    EXPECT_EQ(system.procs[50].forced, 1);
    EXPECT_EQ(system.procs[50].asked, 0);
}

TEST(Freeing, SharersFoundAfterTheFirstLookAreEndedToo) {
    FakeSystem system;
    for (unsigned long pid = 60; pid < 66; ++pid) {
        system.spawn(pid, {.sockets = {{3000, Protocol::Tcp, 7}}});
    }
    Freed freed = freePorts(system, requestFor({3000}));
    EXPECT_TRUE(freed.ports[0].free);
    EXPECT_EQ(freed.ports[0].owners.size(), 6u);
    for (unsigned long pid = 60; pid < 66; ++pid) {
        EXPECT_FALSE(system.procs[pid].alive) << pid;
        ASSERT_NE(ownerOf(freed, pid), nullptr);
        EXPECT_EQ(ownerOf(freed, pid)->result, Result::Ended);
    }
}

TEST(Freeing, AReusedPidIsNeverSignalled) {
    FakeSystem system;
    system.spawn(70, {.sockets = {{8080, Protocol::Tcp, 1}}});
    // Between the look and the termination the holder ends and a newcomer
    // gets its PID.
    system.beforeOpen = [&system] {
        system.procs[70].alive = false;
        system.spawn(70, {.name = "newcomer"});
    };
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_TRUE(system.procs[70].alive);
    EXPECT_EQ(system.procs[70].forced, 0);
    EXPECT_TRUE(freed.ports[0].free);
}

TEST(Freeing, APidReusedAfterTheListingNamesNoOneToEnd) {
    // The listed owner exits once the listing is out, and a newcomer gets its
    // PID before anything is done: it is neither ended, named nor listed.
    for (bool dryRun : {false, true}) {
        FakeSystem system;
        system.spawn(70, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.afterFirstLook = [&system] {
            system.procs[70].alive = false;
            system.spawn(70, {.name = "innocent"});
            system.spawn(71, {.parent = 70, .name = "its-child"});
        };
        Request request = requestFor({8080});
        request.dryRun = dryRun;
        request.tree = true;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(system.procs[70].alive && system.procs[71].alive);
        EXPECT_EQ(system.procs[70].forced + system.procs[71].forced, 0);
        const OwnerOutcome* owner = ownerOf(freed, 70);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, Result::Exited) << dryRun;
        EXPECT_EQ(owner->why, Why::PidReused);
        EXPECT_EQ(owner->name, std::nullopt);
        // Looked for again: the socket went with the listed owner.
        EXPECT_EQ(freed.ports[0].free, !dryRun);
    }
}

struct GoneCase {
    const char* name;
    bool secondPort;  // another port in the same call, whose holder is ended
};

TEST(Freeing, AnOwnerGoneByItselfWithItsSocketLeavesThePortFree) {
    for (GoneCase c : {GoneCase{"alone", false}, GoneCase{"beside another port", true}}) {
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}});
        system.afterFirstLook = [&system] { system.end(50); };
        Freed freed = freePorts(system, requestFor(c.secondPort ? std::vector<unsigned>{8080, 8081}
                                                                : std::vector<unsigned>{8080}));
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr) << c.name;
        EXPECT_EQ(owner->result, Result::Exited) << c.name;
        EXPECT_EQ(owner->why, Why::None) << c.name;
        EXPECT_EQ(exitStatus(freed.ports), 0) << c.name;
        EXPECT_EQ(system.procs[51].alive, !c.secondPort) << c.name;
    }
}

TEST(Freeing, ALaterLookThatFailsKeepsTheReportAndFailsTheUnknown) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}, .frozen = true});
    system.spawn(52, {.sockets = {{8082, Protocol::Tcp, 3}}});
    system.afterFirstLook = [&system] {
        system.end(52);
        system.laterLooksFail = "the listing tool exited with status 1";
    };
    Freed freed = freePorts(system, requestFor({8080, 8081, 8082}));
    EXPECT_EQ(freed.lookFailed, "the listing tool exited with status 1");
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    for (unsigned long unknown : {51ul, 52ul}) {
        const OwnerOutcome* owner = ownerOf(freed, unknown);
        EXPECT_EQ(owner->result, Result::Failed) << unknown;
        EXPECT_EQ(owner->why, Why::ListingFailed) << unknown;
        EXPECT_EQ(owner->toolError, "the listing tool exited with status 1") << unknown;
    }
    for (const PortOutcome& port : freed.ports) {
        EXPECT_FALSE(port.free) << port.port;
    }
}

TEST(Freeing, TheLastLookBindsAsTheFirstDoes) {
    // A socket no table shows (bound on another address, not listening) is
    // left once the listener is ended.
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.probes[8080] = Probe::InUse;
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(system.procs[50].alive);
    EXPECT_FALSE(freed.ports[0].free);
    const auto& owners = freed.ports[0].owners;
    ASSERT_GE(owners.size(), 2u);
    EXPECT_EQ(owners[0].result, Result::Ended);
    for (std::size_t i = 1; i < owners.size(); ++i) {
        EXPECT_EQ(owners[i].why, Why::Unlisted);
    }
}

TEST(Freeing, AHolderWhoseStartCannotBeReadIsNeverCalledRestarted) {
    // A sharer seen at a later look whose start time is out of reach, and a
    // successor whose parent is process 0: neither is said to be restarted
    // by anyone it is not.
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.parent = 0, .sockets = {{8080, Protocol::Tcp, 1}}, .opaque = true});
    system.procs[50].onExit = [&system] {
        system.spawn(52, {.parent = 0, .sockets = {{8081, Protocol::Tcp, 2}}});
    };
    Freed freed = freePorts(system, requestFor({8080, 8081}));
    const OwnerOutcome* opaque = ownerOf(freed, 51);
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque->result, Result::Failed);
    EXPECT_EQ(opaque->toolError, "the process cannot be opened");
    EXPECT_FALSE(opaque->startedBy);
    const OwnerOutcome* successor = ownerOf(freed, 52);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(successor->why, Why::StartedLater);
    ASSERT_TRUE(successor->startedBy);
    EXPECT_EQ(successor->startedBy->pid, std::nullopt);
    EXPECT_TRUE(system.procs[51].alive && system.procs[52].alive);
}

TEST(Freeing, AnEndedCreatorWhoseChildKeepsTheSocketNamesTheChild) {
    // Windows lists the socket under its creator while a child it handed the
    // socket to lives on.
    class Creator : public FakeSystem {
    public:
        std::vector<PortSocket> sockets(const PortSet&, bool, bool, bool) override {
            if (!procs[41].alive) {
                return {};
            }
            return {{8080, Protocol::Tcp, "0.0.0.0:8080", 0, {40}, Unseen::None}};
        }
        bool held(const PortSet& ports, bool tcp, bool udp) override {
            return !sockets(ports, tcp, udp, false).empty();
        }
    };
    Creator system;
    system.spawn(40, {.name = "creator"});
    system.spawn(41, {.parent = 40, .name = "worker"});
    system.spawn(42, {.name = "stranger"});
    Freed freed = freePorts(system, requestFor({8080}));
    const OwnerOutcome* owner = ownerOf(freed, 40);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->result, Result::Ended);
    EXPECT_EQ(owner->why, Why::ChildrenHold);
    EXPECT_EQ(owner->toolError, "worker (41)");
    EXPECT_TRUE(system.procs[41].alive);
    EXPECT_FALSE(freed.ports[0].free);
}

TEST(Freeing, AHolderRestartedBySupervisorIsReportedNotFought) {
    FakeSystem system;
    system.spawn(80, {.name = "supervisor"});
    system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
    system.procs[81].onExit = [&system] {
        system.spawn(82, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 2}}});
        system.units[82] = "web.service";
    };
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 81)->result, Result::Ended);
    const OwnerOutcome* successor = ownerOf(freed, 82);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(successor->result, Result::Refused);
    EXPECT_EQ(successor->why, Why::StartedLater);
    ASSERT_TRUE(successor->startedBy);
    EXPECT_EQ(successor->startedBy->pid, 80ul);
    EXPECT_EQ(successor->startedBy->name, "supervisor");
    EXPECT_EQ(successor->startedBy->unit, "web.service");
    EXPECT_TRUE(system.procs[82].alive);
    EXPECT_EQ(exitStatus(freed.ports), 1);
}

TEST(Freeing, AHolderThatComesBackWhileThePortSettlesIsCaught) {
    // The successor binds on the third look after the port came free; a
    // holder whose parent is freeport's own is not watched for a return.
    for (unsigned long parent : {80ul, 999ul}) {
        FakeSystem system;
        system.procs[999] = {.parent = 1, .started = 98, .name = "sh"};
        system.spawn(80, {.name = "nodemon"});
        system.spawn(81, {.parent = parent, .sockets = {{8080, Protocol::Tcp, 1}}});
        system.procs[81].onExit = [&system, parent] { system.spawn(82, {.parent = parent}); };
        int looks = 0;
        system.onHeld = [&] {
            if (system.procs.contains(82) && ++looks == 3) {
                system.procs[82].sockets = {{8080, Protocol::Tcp, 2}};
            }
        };
        Request request = requestFor({8080});
        request.wait = 2;
        Freed freed = freePorts(system, request);
        if (parent == 80) {
            EXPECT_FALSE(freed.ports[0].free);
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
            EXPECT_EQ(ownerOf(freed, 82)->startedBy->name, "nodemon");
        } else {
            EXPECT_TRUE(freed.ports[0].free);
            EXPECT_LT(looks, 3);
        }
    }
}

TEST(Freeing, ASupervisorPausingBeforeTheRestartIsWatchedWhileItWaits) {
    // A shell loop: the holder dies, the loop sleeps (a new child), then the
    // server binds again, well after the first settle window.
    for (bool pauses : {true, false}) {
        FakeSystem system;
        system.spawn(80, {.name = "bash"});
        system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
        system.procs[81].onExit = [&system, pauses] {
            if (pauses) {
                system.spawn(83, {.parent = 80, .name = "sleep"});
            }
        };
        int looks = 0;
        system.onHeld = [&] {
            if (++looks == 30) {
                system.spawn(82, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 2}}});
            }
        };
        Request request = requestFor({8080});
        request.wait = 5;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, !pauses);
        if (pauses) {
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
        }
    }
}

TEST(Freeing, AncestorsAndFreeportItselfAreRefused) {
    struct Case {
        unsigned long pid;
        Why why;
    };
    for (Case c : {Case{1000, Why::Self}, Case{999, Why::Parent}, Case{998, Why::Ancestor},
                   Case{1, Why::System}}) {
        FakeSystem system;
        system.procs[1] = {.parent = 0, .started = 0, .name = "init"};
        system.procs[998] = {.parent = 1, .started = 97, .name = "make"};
        system.procs[999] = {.parent = 998, .started = 98, .name = "sh"};
        system.procs[c.pid].sockets = {{9000, Protocol::Tcp, 1}};
        Freed freed = freePorts(system, requestFor({9000}));
        const OwnerOutcome* owner = ownerOf(freed, c.pid);
        ASSERT_NE(owner, nullptr) << c.pid;
        EXPECT_EQ(owner->result, Result::Refused) << c.pid;
        EXPECT_EQ(owner->why, c.why) << c.pid;
        EXPECT_EQ(system.procs[c.pid].forced, 0);
        EXPECT_FALSE(freed.ports[0].free);
    }
}

TEST(Freeing, WithNothingToEndTheFirstLookIsTheAnswer) {
    // The tables may lag behind the listing: nothing ended, nothing looked
    // at again.
    class Lagging : public FakeSystem {
    public:
        bool held(const PortSet&, bool, bool) override { return false; }
    };
    Lagging system;
    system.procs[1] = {.parent = 0, .started = 0, .name = "System"};
    system.procs[1].sockets = {{80, Protocol::Tcp, 1}};
    Freed freed = freePorts(system, requestFor({80}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(freed.ports[0].owners[0].why, Why::System);
}

TEST(Freeing, AStaleParentLinkIsNoAncestor) {
    FakeSystem system;
    // Our parent PID names a process that started after us: the real parent
    // has gone and its PID was given to this one.
    system.procs[999] = {.parent = 1, .started = 500, .sockets = {{9000, Protocol::Tcp, 1}}};
    system.clock = 600;
    Freed freed = freePorts(system, requestFor({9000}));
    EXPECT_EQ(ownerOf(freed, 999)->result, Result::Ended);
}

TEST(Freeing, TreeEndsDescendantsButNotStaleChildren) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.parent = 50});
    system.spawn(52, {.parent = 51});
    // Its parent PID says 50, but it started before 50: that parent was another.
    system.procs[49] = {.parent = 50, .started = 0};
    Request request = requestFor({8080});
    request.tree = true;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(system.procs[50].alive);
    EXPECT_FALSE(system.procs[51].alive);
    EXPECT_FALSE(system.procs[52].alive);
    EXPECT_TRUE(system.procs[49].alive);
    EXPECT_TRUE(freed.ports[0].free);
}

TEST(Freeing, AFrozenHolderIsNotCalledEnded) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
    Request request = requestFor({8080});
    request.wait = 0.05;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::StillRunning);
}

TEST(Freeing, GracefulAsksFirstAndForcesOnlyThoseStillRunning) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}, .deaf = true});
    Request request = requestFor({8080, 8081});
    request.graceful = 0.01;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(system.procs[50].asked, 1);
    EXPECT_EQ(system.procs[50].forced, 0);
    EXPECT_EQ(system.procs[51].asked, 1);
    EXPECT_EQ(system.procs[51].forced, 1);
    EXPECT_TRUE(freed.ports[0].free && freed.ports[1].free);
}

TEST(Freeing, ARefusedRequestIsNoFailureTheForceFollowsWithoutTheWait) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .forceOnly = true});
    Request request = requestFor({8080});
    request.graceful = 3600;
    request.wait = 3600;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(system.procs[50].forced, 1);
    EXPECT_TRUE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::None);
}

TEST(Freeing, TheSystemProcessIsRefusedThoughNoProcessTableShowsIt) {
    FakeSystem system;
    system.procs[1] = {.parent = 0, .sockets = {{445, Protocol::Tcp, 1}}, .unseen = true};
    Freed freed = freePorts(system, requestFor({445}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 1)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 1)->why, Why::System);
}

TEST(Freeing, HoldersWithoutAProcessAreNeverFree) {
    struct Case {
        Unseen unseen;
        Why why;
    };
    for (Case c :
         {Case{Unseen::NotAllowed, Why::Hidden}, Case{Unseen::NotAllowedAsRoot, Why::HiddenAsRoot},
          Case{Unseen::Outside, Why::Outside}}) {
        FakeSystem system;
        system.unseen.push_back({4789, Protocol::Udp, "0.0.0.0:4789", 5, {}, c.unseen});
        for (bool dryRun : {false, true}) {
            Request request = requestFor({4789});
            request.dryRun = dryRun;
            Freed freed = freePorts(system, request);
            EXPECT_FALSE(freed.ports[0].free);
            ASSERT_EQ(freed.ports[0].owners.size(), 1u);
            EXPECT_FALSE(freed.ports[0].owners[0].pid);
            EXPECT_EQ(freed.ports[0].owners[0].result, Result::Failed);
            EXPECT_EQ(freed.ports[0].owners[0].why, c.why);
        }
    }
}

TEST(Freeing, APortNoOneListsIsProbed) {
    struct Case {
        Probe probe;
        bool free;
        Why why;
    };
    for (Case c : {Case{Probe::Free, true, Why::None}, Case{Probe::Reserved, false, Why::Reserved},
                   Case{Probe::InUse, false, Why::Unlisted}}) {
        FakeSystem system;
        system.probes[5000] = c.probe;
        Freed freed = freePorts(system, requestFor({5000}));
        EXPECT_EQ(freed.ports[0].free, c.free);
        if (!c.free) {
            ASSERT_FALSE(freed.ports[0].owners.empty());
            EXPECT_EQ(freed.ports[0].owners[0].why, c.why);
        }
    }
}

TEST(Freeing, OneRowPerSocketOfAnOwner) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{53, Protocol::Tcp, 1}, {53, Protocol::Udp, 2}}});
    Freed freed = freePorts(system, requestFor({53}));
    ASSERT_EQ(freed.ports[0].owners.size(), 2u);
    EXPECT_EQ(freed.ports[0].owners[0].protocol, "TCP");
    EXPECT_EQ(freed.ports[0].owners[1].protocol, "UDP");
    EXPECT_EQ(freed.ports[0].owners[1].result, Result::Ended);
}

TEST(Freeing, ARefusedSignalIsAFailureInTheSystemsWords) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .protectedProcess = true});
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
    EXPECT_EQ(ownerOf(freed, 50)->toolError, "Operation not permitted");
}

TEST(Freeing, AnInterruptedWaitSaysSo) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
    system.interrupted = true;
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_TRUE(freed.interrupted);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::Interrupted);
}

TEST(Freeing, DryRunListsEverySharerAndEndsNothing) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8080, Protocol::Tcp, 1}}});
    Request request = requestFor({8080});
    request.dryRun = true;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(freed.ports[0].owners.size(), 2u);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_TRUE(system.procs[50].alive && system.procs[51].alive);
    EXPECT_EQ(ownerOf(freed, 51)->result, Result::Listed);
}

TEST(Freeing, AListedCreatorThatHasExitedNamesItsChildren) {
    FakeSystem system;
    // The listing names 40, which has gone; its child holds the socket on.
    system.procs[40] = {.started = 2, .sockets = {{8080, Protocol::Tcp, 1}}};
    system.spawn(41, {.parent = 40, .name = "worker"});
    system.procs[40].alive = false;
    // The fake lists sockets of live processes only: list 40 by hand.
    class Creator : public FakeSystem {
    public:
        std::vector<PortSocket> sockets(const PortSet&, bool, bool, bool) override {
            return {{8080, Protocol::Tcp, "0.0.0.0:8080", 0, {40}, Unseen::None}};
        }
        bool held(const PortSet&, bool, bool) override { return true; }
    };
    Creator creator;
    creator.procs = system.procs;
    creator.clock = system.clock;
    Freed freed = freePorts(creator, requestFor({8080}));
    const OwnerOutcome* owner = ownerOf(freed, 40);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->result, Result::Failed);
    EXPECT_EQ(owner->why, Why::CreatorExited);
    EXPECT_EQ(owner->toolError, "worker (41)");
    EXPECT_TRUE(creator.procs[41].alive);
    EXPECT_FALSE(freed.ports[0].free);
}

TEST(Freeing, AContainersForwarderIsNeverKilledItsContainerIsStopped) {
    struct Case {
        ManagedLookup::Status engine;
        bool dryRun;
        Result result;
        bool stopped;
    };
    using Status = ManagedLookup::Status;
    for (Case c : {Case{Status::Found, false, Result::Ended, true},
                   Case{Status::Found, true, Result::Listed, false},
                   Case{Status::Denied, false, Result::Failed, false},
                   Case{Status::NoEngine, false, Result::Failed, false}}) {
        SCOPED_TRACE(static_cast<int>(c.engine) * 10 + c.dryRun);
        FakeSystem system;
        system.engine = c.engine;
        // One forwarder per family, one container behind both.
        system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
        system.spawn(31, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 2}}});
        system.published["127.0.0.1:18080"] = {
            Managed::Kind::Container, "web", "", "3f2a9c1b7d4e", "busybox:1", "docker", ""};
        Request request = requestFor({18080});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[30].forced + system.procs[31].forced, 0);
        EXPECT_EQ(system.stops.size(), c.stopped ? 1u : 0u);
        EXPECT_EQ(freed.ports[0].free, c.stopped);
        for (const OwnerOutcome& owner : freed.ports[0].owners) {
            EXPECT_EQ(owner.result, c.result);
            EXPECT_EQ(owner.managed.has_value(), c.engine == Status::Found);
            if (c.result == Result::Failed) {
                EXPECT_EQ(owner.why, Why::Forwarder);
                EXPECT_NE(owner.toolError.find("docker stop"), std::string::npos);
            }
        }
    }
}

TEST(Freeing, AHiddenHolderIsToldHowToStopAContainerOnlyWhereAnEngineRefusedUs) {
    using Status = ManagedLookup::Status;
    for (Status engine : {Status::Denied, Status::NoEngine, Status::NotFound}) {
        SCOPED_TRACE(static_cast<int>(engine));
        FakeSystem system;
        system.engine = engine;
        system.unseen.push_back({18080, Protocol::Tcp, "0.0.0.0:18080", 5, {}, Unseen::NotAllowed});
        Freed freed = freePorts(system, requestFor({18080}));
        EXPECT_FALSE(freed.ports[0].free);
        ASSERT_EQ(freed.ports[0].owners.size(), 1u);
        const OwnerOutcome& owner = freed.ports[0].owners[0];
        EXPECT_EQ(owner.result, Result::Failed);
        EXPECT_EQ(owner.why, Why::Hidden);
        EXPECT_FALSE(owner.managed);
        bool advised = owner.toolError.find("docker stop") != std::string::npos &&
                       owner.toolError.find("publish=18080") != std::string::npos;
        EXPECT_EQ(advised, engine == Status::Denied) << owner.toolError;
        EXPECT_TRUE(system.stops.empty());
    }
}

TEST(Freeing, DockerDesktopsForwardersAreRefused) {
    FakeSystem system;
    system.spawn(30, {.name = "wslrelay.exe", .sockets = {{3000, Protocol::Tcp, 1}}});
    Freed freed = freePorts(system, requestFor({3000}));
    EXPECT_EQ(ownerOf(freed, 30)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 30)->why, Why::DesktopForwarder);
    EXPECT_TRUE(system.procs[30].alive);
}

TEST(Freeing, ListShowsEveryHeldPortInOrderAndEndsNothing) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{53, Protocol::Udp, 2}}});
    system.unseen.push_back({4789, Protocol::Udp, "0.0.0.0:4789", 5, {}, Unseen::Outside});
    Request request;
    request.list = true;
    Freed freed = freePorts(system, request);
    ASSERT_EQ(freed.ports.size(), 3u);
    EXPECT_EQ(freed.ports[0].port, 53u);
    EXPECT_EQ(freed.ports[1].port, 4789u);
    EXPECT_EQ(freed.ports[2].port, 8080u);
    EXPECT_EQ(freed.ports[2].owners[0].result, Result::Listed);
    EXPECT_EQ(freed.ports[1].owners[0].why, Why::Outside);
    EXPECT_TRUE(system.procs[50].alive && system.procs[51].alive);
}

Managed unit(std::string name) {
    return {Managed::Kind::Unit, std::move(name), "", "", "", "system", "sudo systemctl stop X"};
}

ManagedLookup found(Managed managed) {
    return {ManagedLookup::Status::Found, std::move(managed), {}};
}

// A holder that a manager keeps (a unit, a service, a container it runs in)
// is stopped through the manager, never signalled; a manager that will not
// stop it leaves everything running and the port held.
TEST(Freeing, AManagedHolderIsStoppedThroughItsManagerNeverSignalled) {
    using Kind = Managed::Kind;
    using Stop = ManagerStop::Status;
    struct Case {
        const char* what;
        Kind kind;
        bool dryRun;
        Stop answer;
        bool manages;  // the manager's stop does end the holder
        Result result;
        Why why;
        bool free;
    };
    for (Case c : {
             Case{"unit", Kind::Unit, false, Stop::Stopped, true, Result::Ended, Why::None, true},
             Case{"service", Kind::Service, false, Stop::Stopped, true, Result::Ended, Why::None,
                  true},
             Case{"container", Kind::Container, false, Stop::Stopped, true, Result::Ended,
                  Why::None, true},
             Case{"dry run", Kind::Unit, true, Stop::Stopped, true, Result::Listed, Why::None,
                  false},
             Case{"refused", Kind::Unit, false, Stop::Failed, true, Result::Failed, Why::Manager,
                  false},
             Case{"interrupted", Kind::Service, false, Stop::Interrupted, true, Result::Failed,
                  Why::Interrupted, false},
             Case{"says stopped, runs on", Kind::Unit, false, Stop::Stopped, false, Result::Failed,
                  Why::StillRunning, false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.name = "nginx", .sockets = {{80, Protocol::Tcp, 1}}});
        Managed managed = unit("nginx.service");
        managed.kind = c.kind;
        managed.id = c.kind == Kind::Container ? "3f2a9c1b7d4e" : "";
        system.managers[50] = found(managed);
        system.stopAnswer = {c.answer, c.answer == Stop::Stopped ? "" : "Access denied"};
        if (!c.manages) {
            system.onStop = [](const Managed&) {};
        }
        Request request = requestFor({80});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[50].forced + system.procs[50].asked, 0);
        EXPECT_EQ(system.stops.size(), c.dryRun ? 0u : 1u);
        EXPECT_EQ(freed.ports[0].free, c.free);
        EXPECT_EQ(freed.interrupted, c.answer == Stop::Interrupted);
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.result);
        EXPECT_EQ(owner->why, c.why);
        ASSERT_TRUE(owner->managed);
        EXPECT_EQ(owner->managed->kind, c.kind);
        if (c.why == Why::Manager) {
            EXPECT_EQ(owner->toolError, "Access denied");
            EXPECT_EQ(owner->managed->stopCommand, "sudo systemctl stop X");
        }
    }
}

// The manager has the graceful seconds; every exchange with it ends within
// the wait.
TEST(Freeing, TheManagerGetsTheGracefulSecondsWithinTheWait) {
    for (std::optional<double> graceful : {std::optional<double>(), std::optional<double>(3.0)}) {
        FakeSystem system;
        system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
        system.managers[50] = found(unit("web.service"));
        Request request = requestFor({80});
        request.graceful = graceful;
        request.wait = 7;
        auto start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.ports[0].free);
        ASSERT_EQ(system.stopSeconds.size(), 1u);
        EXPECT_EQ(system.stopSeconds[0], graceful ? 3u : 0u);
        for (auto deadline : system.stopDeadlines) {
            EXPECT_EQ(deadline, start + std::chrono::seconds(7));
        }
        ASSERT_FALSE(system.lookupDeadlines.empty());
        EXPECT_EQ(system.lookupDeadlines[0], system.stopDeadlines[0]);
    }
}

// While a stopped unit's processes exit, their socket may be seen with its
// holders out of sight: the port is watched until it goes, and the stopped
// unit is the only row.
TEST(Freeing, AStoppedUnitsSocketOutOfSightWhileItGoesIsWaitedFor) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.managers[50] = found(unit("web.service"));
    system.onStop = [&system](const Managed&) {
        system.end(50);
        system.unseen.push_back(
            {80, Protocol::Tcp, "127.0.0.1:80", 1, {}, Unseen::NotAllowedAsRoot});
        system.after(milliseconds(300), [&system] { system.unseen.clear(); });
    };
    Request request = requestFor({80});
    request.wait = 2;
    Freed freed = freePorts(system, request);
    EXPECT_TRUE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 1u);
    EXPECT_EQ(freed.ports[0].owners[0].result, Result::Ended);
    EXPECT_EQ(freed.ports[0].owners[0].managed->name, "web.service");
}

// Several services in one process: ending it takes them all down. Nothing
// is ended or stopped, and every service is named.
TEST(Freeing, ASharedServiceHostIsRefusedNamingItsServices) {
    FakeSystem system;
    system.spawn(50, {.name = "svchost.exe", .sockets = {{135, Protocol::Tcp, 1}}});
    system.managers[50] = {ManagedLookup::Status::Shared, std::nullopt, "RpcSs, RpcEptMapper"};
    Freed freed = freePorts(system, requestFor({135}));
    EXPECT_TRUE(system.procs[50].alive);
    EXPECT_TRUE(system.stops.empty());
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::SharedHost);
    EXPECT_EQ(ownerOf(freed, 50)->toolError, "RpcSs, RpcEptMapper");
    EXPECT_FALSE(freed.ports[0].free);
}

// Init holds a socket unit's socket: the unit is stopped, init is never
// signalled; with no unit behind it, init is refused as before.
TEST(Freeing, InitsSocketIsFreedByStoppingItsSocketUnit) {
    for (bool socketUnit : {true, false}) {
        SCOPED_TRACE(socketUnit);
        FakeSystem system;
        system.procs[1] = {
            .parent = 0, .started = 0, .name = "systemd", .sockets = {{22, Protocol::Tcp, 1}}};
        if (socketUnit) {
            system.managers[1] = found(unit("ssh.socket"));
            system.onStop = [&system](const Managed&) { system.procs[1].sockets.clear(); };
        }
        Freed freed = freePorts(system, requestFor({22}));
        EXPECT_TRUE(system.procs[1].alive);
        EXPECT_EQ(system.procs[1].forced + system.procs[1].asked, 0);
        EXPECT_EQ(freed.ports[0].free, socketUnit);
        EXPECT_EQ(ownerOf(freed, 1)->result, socketUnit ? Result::Ended : Result::Refused);
        EXPECT_EQ(ownerOf(freed, 1)->why, socketUnit ? Why::None : Why::System);
        EXPECT_EQ(system.stops,
                  socketUnit ? std::vector<std::string>{"ssh.socket"} : std::vector<std::string>{});
    }
}

// After a stop the port is watched as after a kill: what the manager brings
// back a moment later is caught, not called free.
TEST(Freeing, WhatAManagerBringsBackAfterItsStopIsCaught) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.managers[50] = found(unit("web.service"));
    int looks = 0;
    system.onHeld = [&] {
        if (!system.procs[50].alive && ++looks == 3) {
            system.spawn(51, {.sockets = {{80, Protocol::Tcp, 2}}});
        }
    };
    Request request = requestFor({80});
    request.wait = 2;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(freed.ports[0].free);
    ASSERT_NE(ownerOf(freed, 51), nullptr);
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::StartedLater);
    EXPECT_TRUE(system.procs[51].alive);
}

// A holder that a manager started after the first look is refused like any
// process started then, and its manager is left alone.
TEST(Freeing, AManagedHolderStartedAfterTheFirstLookIsRefused) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.procs[50].onExit = [&system] {
        system.spawn(51, {.sockets = {{80, Protocol::Tcp, 2}}});
        system.managers[51] = found(unit("web.service"));
    };
    Freed freed = freePorts(system, requestFor({80}));
    EXPECT_TRUE(system.stops.empty());
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::StartedLater);
    EXPECT_EQ(ownerOf(freed, 51)->startedBy->unit, "web.service");
    EXPECT_FALSE(freed.ports[0].free);
}

// The rules about time, on the fake's clock: rows of a holder, a request and
// when things happen, with when the run was over.

TEST(FreeingTime, TheGracePeriodAsksFirstAndForcesOnlyWhenItIsOver) {
    struct Case {
        const char* what;
        std::optional<milliseconds> heeds;  // from the request to its end; none: it never does
        double graceful;
        double wait;
        std::optional<long long> forcedAt;  // ms after the start
        long long over;                     // the run is over by then, ms
    };
    for (const Case& c : {
             Case{"heeds within its grace", milliseconds(500), 3, 10, std::nullopt, 505},
             Case{"deaf: forced once its grace is over", std::nullopt, 3, 10, 3000, 3005},
             Case{"slow: forced once its grace is over", milliseconds(5000), 1, 10, 1000, 1005},
             Case{"a grace beyond the wait: the deadline holds", std::nullopt, 30, 2, 2000, 2005},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}},
                          .deaf = !c.heeds,
                          .dying = c.heeds.value_or(milliseconds(0))});
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.wait = c.wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[50].asked, 1);
        EXPECT_EQ(system.procs[50].forced, c.forcedAt ? 1 : 0);
        if (c.forcedAt) {
            ASSERT_TRUE(system.procs[50].forcedAt);
            EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*system.procs[50].forcedAt - start)
                          .count(),
                      *c.forcedAt);
        }
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
        EXPECT_LE(system.msSince(start), c.over);
    }
}

TEST(FreeingTime, TheDeadlineHoldsAgainstAHolderThatWillNotEnd) {
    for (double wait : {0.0, 0.3, 2.0}) {
        SCOPED_TRACE(wait);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
        Request request = requestFor({8080});
        request.wait = wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->why, Why::StillRunning);
        EXPECT_GE(system.msSince(start), static_cast<long long>(wait * 1000));
        EXPECT_LE(system.msSince(start), static_cast<long long>(wait * 1000) + 10);
    }
}

TEST(FreeingTime, LooksStartQuickAndSlowDownSoThatALongWaitCostsLittle) {
    // A stopped container's forwarder lingers a while: the port is watched
    // until it goes, quickly at first, at most a quarter second apart later.
    for (milliseconds lingers : {milliseconds(30), milliseconds(1000), milliseconds(4000)}) {
        SCOPED_TRACE(lingers.count());
        FakeSystem system;
        system.forwardersLinger = lingers;
        system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
        system.published["127.0.0.1:18080"] = {
            Managed::Kind::Container, "web", "", "3f2a9c1b7d4e", "busybox:1", "docker", ""};
        Request request = requestFor({18080});
        request.wait = 10;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_GE(system.msSince(start), lingers.count());
        EXPECT_LE(system.msSince(start), lingers.count() + 250 + 10);
        // Two looks a round: 10, 20, 40, 80, 160 ms apart, then 250 ms; then,
        // the port free, the settle after a stop: a look every 15 ms.
        EXPECT_LE(system.looks, 2 * (6 + lingers.count() / 250) + 2 + kSettle / milliseconds(15));
    }
}

TEST(FreeingTime, AnInterruptMidWaitSignalsNothingMoreAndSaysWhatWasLeft) {
    struct Case {
        const char* what;
        bool frozen;
        std::optional<double> graceful;
        milliseconds at;
        int forced;
    };
    for (const Case& c : {
             Case{"during the grace period", false, 3, milliseconds(500), 0},
             Case{"after the force", true, std::nullopt, milliseconds(500), 1},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = c.frozen, .deaf = true});
        system.after(c.at, [&system] { system.interrupted = true; });
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.wait = 10;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.interrupted);
        EXPECT_EQ(system.procs[50].forced, c.forced);
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
        EXPECT_EQ(ownerOf(freed, 50)->why, Why::Interrupted);
        EXPECT_EQ(system.msSince(start), c.at.count());
    }
}

TEST(FreeingTime, AnInterruptWhileTheLooksArePacedEndsTheWatch) {
    FakeSystem system;
    system.forwardersLinger = seconds(5);
    system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
    system.published["127.0.0.1:18080"] = {
        Managed::Kind::Container, "web", "", "3f2a9c1b7d4e", "busybox:1", "docker", ""};
    system.after(milliseconds(700), [&system] { system.interrupted = true; });
    Request request = requestFor({18080});
    request.wait = 10;
    Clock::time_point start = system.time;
    Freed freed = freePorts(system, request);
    EXPECT_TRUE(freed.interrupted);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(system.msSince(start), 700);
}

TEST(FreeingTime, TheSettleWatchCatchesAQuickRestartAndEndsSoonWithoutOne) {
    struct Case {
        const char* what;
        unsigned long parent;                  // of the holder
        std::optional<milliseconds> restarts;  // after the holder's end
        bool caught;
        long long over;  // the run is over by then, ms
    };
    for (const Case& c : {
             Case{"at once", 80, milliseconds(0), true, 20},
             Case{"after 50 ms", 80, milliseconds(50), true, 70},
             Case{"after 100 ms", 80, milliseconds(100), true, 120},
             Case{"no restart: watched briefly", 80, std::nullopt, false, 170},
             Case{"freeport's own parent waits for it, not to restart", 999, milliseconds(50),
                  false, 10},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.procs[999] = {.parent = 1, .started = 98, .name = "sh"};
        system.spawn(80, {.name = "supervisor"});
        system.spawn(81, {.parent = c.parent, .sockets = {{8080, Protocol::Tcp, 1}}});
        if (c.restarts) {
            system.procs[81].onExit = [&system, &c] {
                system.after(*c.restarts, [&system, &c] {
                    system.spawn(82, {.parent = c.parent, .sockets = {{8080, Protocol::Tcp, 2}}});
                });
            };
        }
        Request request = requestFor({8080});
        request.wait = 5;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, !c.caught);
        EXPECT_EQ(ownerOf(freed, 81)->result, Result::Ended);
        if (c.caught) {
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
            EXPECT_EQ(ownerOf(freed, 82)->startedBy->name, "supervisor");
        }
        EXPECT_LE(system.msSince(start), c.over);
    }
}

}  // namespace
}  // namespace freeport
