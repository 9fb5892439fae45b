#pragma once

// A system of the tests' own for Freeing: processes with their sockets, a
// clock that moves only when something waits, managers and engines that
// answer as a test says. A test sets only what its case needs; the rest is
// an empty machine where freeport (PID 1000) runs under a parent (999).

#include "command/freeing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace freeport::fake {

using Clock = System::Clock;
using std::chrono::milliseconds;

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
    bool closed = false;            // the system will not let us open it
    Clock::duration dying{};        // from a request it heeds to its end
    Clock::duration lingers{};      // its sockets' teardown, after its end
    Clock::duration killTakes{};    // from a force to its end
    std::function<void()> onExit{};
    std::function<void()> onAsked{};
    int forced = 0;
    int asked = 0;
    std::optional<Clock::time_point> askedAt{};
    std::optional<Clock::time_point> forcedAt{};
    // What its executable is, where not the engine's own file for its name.
    std::optional<containers::Executable> exe{};
    std::vector<std::string> argv{};
    ProcessFacts facts{};  // where it works, whose it is, when it started
};

// Time, the fake's own: sleeps and waits move it on at once, and what was
// due meanwhile happens in its order.
struct FakeClock : virtual SystemWaits {
    Clock::time_point time{std::chrono::hours(1)};
    std::multimap<Clock::time_point, std::function<void()>> due;
    bool interrupt = false;  // as the real flag: once set, every sleep is cut short
    std::int64_t wallNow = 1'800'000'000;

    Clock::time_point now() override { return time; }
    std::int64_t wallClock() override { return wallNow; }
    bool await(const std::vector<ProcessHandle*>& handles, Clock::time_point deadline) override {
        advance(deadline, [this, &handles] {
            return interrupt || std::all_of(handles.begin(), handles.end(),
                                            [](ProcessHandle* h) { return h->exited(); });
        });
        return !interrupt;
    }
    bool sleepUntil(Clock::time_point deadline) override {
        advance(deadline, [this] { return interrupt; });
        return !interrupt;
    }
    bool interrupted() override { return interrupt; }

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
};

// The managers (units, services) that keep processes, and the container
// engines: what each is asked, and what it answers. Stopping is the whole
// system's: it ends processes.
struct FakeManagers : virtual SystemManagers {
    // What keeps each process: by default a unit where `units` names one.
    std::map<unsigned long, std::string> units;
    std::map<unsigned long, ManagedLookup> managers;
    std::vector<Clock::time_point> lookupDeadlines;
    ManagedLookup managerAnswer(unsigned long pid, Clock::time_point deadline) {
        lookupDeadlines.push_back(deadline);
        if (auto it = managers.find(pid); it != managers.end()) {
            return it->second;
        }
        if (auto it = units.find(pid); it != units.end()) {
            return {Answer::Kind::Found, Managed{Managed::Kind::Unit, it->second, "", "", "", ""}};
        }
        return ManagedLookup::keptByNone();
    }

    std::map<std::string, Managed> published;  // by local address
    // Where not Found, what every question of the engines is answered.
    ManagedLookup engine{Answer::Kind::Found, std::nullopt};
    std::vector<containers::Forwarder> askedFor;  // the forwarder of each lookup
    ManagedLookup containerAnswer(const std::string& local, containers::Forwarder forwarder) {
        askedFor.push_back(forwarder);
        auto it = published.find(local);
        if (engine.kind != Answer::Kind::Found) {
            ManagedLookup answer = engine;
            answer.detail = "denied";
            return answer;
        }
        if (it == published.end()) {
            return ManagedLookup::keptByNone();
        }
        return {Answer::Kind::Found, it->second};
    }

    // The containers the engines are restarting, and what became of asking.
    ReturningLookup returning{};          // no engine there
    std::vector<PortSet> returningAsked;  // the ports of each question
    std::function<void()> whileReturningAsked;
    ReturningLookup restartingAnswer(const PortSet& ports) {
        returningAsked.push_back(ports);
        if (whileReturningAsked) {
            whileReturningAsked();
        }
        ReturningLookup answer = returning;
        std::erase_if(answer.found, [&ports](const Returning& r) { return !ports.test(r.port); });
        return answer;
    }

    ManagedLookup managerOf(unsigned long pid, const PortSocket&,
                            Clock::time_point deadline) override {
        return managerAnswer(pid, deadline);
    }
    containers::PublisherLookup findContainer(unsigned, Protocol, const std::string& local,
                                              containers::Forwarder forwarder,
                                              Clock::time_point) override {
        return {containerAnswer(local, forwarder), true, true};
    }
    ReturningLookup restarting(const PortSet& ports, bool, bool, Clock::time_point) override {
        return restartingAnswer(ports);
    }
};

// What binding a port says, and a closed server's lingering connections.
// The looks at sockets are the whole system's: processes hold them.
struct FakePorts : virtual SystemSockets {
    std::map<unsigned, Probe> probes;
    std::map<unsigned, int> briefly;  // probes that meet another's bind first
    int probesMade = 0;
    // A closed server's connections, by port: they keep the port from being
    // bound while any is left.
    struct Lingers {
        unsigned left = 2;
        bool denied = false;      // ending them needs a privilege we lack
        std::string error{};      // the system will not end them
        int looksUntilGone = -1;  // they go by themselves after so many looks
    };
    std::map<unsigned, Lingers> lingers;
    int lingerEnds = 0;
    Probe probeAnswer(unsigned port, Protocol protocol) {
        if (auto linger = lingers.find(port);
            protocol == Protocol::Tcp && linger != lingers.end() && linger->second.left) {
            return Probe::InUse;
        }
        if (auto brief = briefly.find(port); brief != briefly.end() && brief->second > 0) {
            --brief->second;
            return Probe::InUse;
        }
        ++probesMade;
        auto it = probes.find(port);
        return it == probes.end() ? Probe::Free : it->second;
    }
    Lingering lingeringAnswer(unsigned port) {
        auto it = lingers.find(port);
        if (it == lingers.end()) {
            return {};
        }
        Lingers& linger = it->second;
        if (linger.looksUntilGone >= 0 && linger.looksUntilGone-- == 0) {
            linger.left = 0;
        }
        return {linger.left, std::chrono::seconds(59)};
    }
    LingeringEnd endLingeringAnswer(unsigned port) {
        auto it = lingers.find(port);
        if (it == lingers.end() || it->second.left == 0) {
            return {};
        }
        Lingers& linger = it->second;
        if (linger.denied || !linger.error.empty()) {
            return {linger.denied, linger.denied ? "Operation not permitted" : linger.error};
        }
        lingerEnds += 1;
        linger.left = 0;
        return {};
    }

    Probe probe(unsigned port, Protocol protocol) override { return probeAnswer(port, protocol); }
    Lingering lingering(unsigned port) override { return lingeringAnswer(port); }
    LingeringEnd endLingering(unsigned port) override { return endLingeringAnswer(port); }
};

// The whole system, on the parts above: the processes with their sockets,
// the looks, a hold on a process, the turns at ports and the managers' stops.
// A test of something that takes one concern alone (SystemWaits, SystemManagers) may
// use that part alone.
class FakeSystem : public System, public FakeClock, public FakeManagers, public FakePorts {
public:
    std::map<unsigned long, FakeProcess> procs;
    std::vector<PortSocket> unseen;  // sockets no process here holds
    unsigned long selfPid = 1000;
    std::uint64_t clock = 100;  // start times
    std::function<void()> beforeOpen;
    std::function<void()> afterFirstLook;   // once the first listing is out
    std::function<void()> afterFirstTable;  // once the first read of the table or its PIDs is out
    std::function<void()> afterEachLook;    // once each listing is out
    std::optional<ListingFailure> laterLooksFail;  // why a look after the first fails
    int fullLooks = 0;
    int looks = 0;
    int listings = 0;
    Clock::duration lookTakes = milliseconds(1);  // each look's share of the time

    FakeSystem() { procs[selfPid] = {.parent = 999, .started = 99, .name = "freeport"}; }

    // A new process with a start time after everything so far.
    void spawn(unsigned long pid, FakeProcess process) {
        process.started = ++clock;
        procs[pid] = std::move(process);
    }

    // A new process that holds TCP `port` through a socket of its own (the
    // socket's key is its PID), and is whatever else `process` says.
    FakeProcess& holding(unsigned long pid, unsigned port, FakeProcess process = {}) {
        process.sockets.push_back({port, Protocol::Tcp, pid});
        spawn(pid, std::move(process));
        return procs.at(pid);
    }

    void end(unsigned long pid) {
        FakeProcess& process = procs.at(pid);
        if (!process.alive) {
            return;
        }
        process.alive = false;
        // Its descriptors are closed; the kernel may take a while longer
        // to tear its sockets down, and no process holds them meanwhile.
        if (process.lingers > Clock::duration{}) {
            for (const Held& held : process.sockets) {
                unseen.push_back({held.port,
                                  held.protocol,
                                  "127.0.0.1:" + std::to_string(held.port),
                                  held.key,
                                  {},
                                  Unseen::Outside});
                after(process.lingers, [this, key = held.key] {
                    std::erase_if(unseen, [key](const PortSocket& s) { return s.key == key; });
                });
            }
        }
        if (process.onExit) {
            // What it does as it goes may replace it: call a copy.
            std::function<void()> onExit = process.onExit;
            onExit();
        }
    }

    std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp,
                                    bool complete) override {
        if (listings++ > 0 && laterLooksFail) {
            throw ListingFailed(*laterLooksFail);
        }
        auto found = look(ports, tcp, udp, complete);
        if (listings == 1 && afterFirstLook) {
            afterFirstLook();
        }
        if (afterEachLook) {
            afterEachLook();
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
            throw ListingFailed(*laterLooksFail);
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
        return {true, it->second.name,
                it->second.exe ? it->second.exe->path : "/usr/bin/" + it->second.name,
                it->second.opaque ? std::nullopt : std::optional(it->second.started),
                it->second.parent};
    }
    int executableLooks = 0;
    containers::Executable executable(unsigned long pid) override {
        ++executableLooks;
        ProcessView view = inspect(pid);
        const FakeProcess& process = procs.at(pid);
        if (process.exe) {
            return *process.exe;
        }
        // Root's own file, where its package put it, run by root.
        containers::Executable exe;
        exe.windows = process.name.ends_with(".exe");
        exe.path = view.path.value_or("");
        exe.file = {0, 0100755};
        exe.folders.assign(3, {0, 040755});
        exe.samePath = true;
        exe.ownMounts = true;
        exe.uid = 0;
        return exe;
    }
    std::vector<std::string> commandLine(unsigned long pid) override {
        auto it = procs.find(pid);
        return it == procs.end() ? std::vector<std::string>{} : it->second.argv;
    }
    ProcessFacts facts(unsigned long pid) override {
        auto it = procs.find(pid);
        return it == procs.end() || !it->second.alive ? ProcessFacts{} : it->second.facts;
    }
    std::map<unsigned long, std::string> users{{0, "root"}};
    std::optional<std::string> userName(unsigned long uid) override {
        auto it = users.find(uid);
        return it == users.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<unsigned long> userId(const std::string& name) override {
        for (const auto& [uid, user] : users) {
            if (user == name) {
                return uid;
            }
        }
        return std::nullopt;
    }
    int tableReads = 0;
    std::vector<ProcessLink> processes() override {
        ++tableReads;
        std::vector<ProcessLink> links;
        for (auto& [pid, process] : procs) {
            if (process.alive && !process.unseen) {
                links.push_back({pid, process.parent, process.opaque ? 0 : process.started});
            }
        }
        if (afterFirstTable) {
            std::exchange(afterFirstTable, nullptr)();
        }
        return links;
    }
    int childReads = 0;
    std::vector<ProcessLink> childrenOf(unsigned long pid, std::uint64_t since) override {
        ++childReads;
        std::vector<ProcessLink> links;
        for (auto& [child, process] : procs) {
            if (process.alive && !process.unseen && process.parent == pid) {
                links.push_back({child, process.parent, process.opaque ? 0 : process.started});
            }
        }
        return childrenIn(std::move(links), pid, since);
    }
    std::vector<unsigned long> pids() override {
        std::vector<unsigned long> pids;  // no read of the table: no stat of each
        for (auto& [pid, process] : procs) {
            if (process.alive && !process.unseen) {
                pids.push_back(pid);
            }
        }
        if (afterFirstTable) {
            std::exchange(afterFirstTable, nullptr)();
        }
        return pids;
    }
    // A moment after every start so far: a process spawned later starts after it.
    std::uint64_t stamp() override { return ++clock; }
    unsigned long self() override { return selfPid; }
    SystemFacts systemFacts(unsigned long pid) override { return {.first = pid == 1}; }

    class Handle : public ProcessHandle {
    public:
        Handle(FakeSystem& system, unsigned long pid, std::uint64_t started)
            : system_(system), pid_(pid), started_(started) {}
        Sent signal(bool force) override {
            if (exited()) {
                return {false, true, {}};
            }
            FakeProcess& process = system_.procs.at(pid_);
            if (process.protectedProcess) {
                return {false, false, "Operation not permitted"};
            }
            if (process.forceOnly && !force) {
                return {false, false, "can only be terminated forcefully"};
            }
            ++(force ? process.forced : process.asked);
            (force ? process.forcedAt : process.askedAt) = system_.time;
            if (!force && process.onAsked) {
                process.onAsked();
            }
            if (process.frozen || (!force && process.deaf)) {
                return {true, false, {}};
            }
            if (force && process.killTakes > Clock::duration{}) {
                system_.after(process.killTakes, [this] { system_.end(pid_); });
            } else if (force || process.dying == Clock::duration{}) {
                system_.end(pid_);
            } else {
                system_.after(process.dying, [this] { system_.end(pid_); });
            }
            return {true, false, {}};
        }
        // The process it was opened on, even where its PID is another's now.
        bool exited() override {
            const FakeProcess& process = system_.procs.at(pid_);
            return !process.alive || process.started != started_;
        }

    private:
        FakeSystem& system_;
        unsigned long pid_;
        std::uint64_t started_;
    };

    std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) override {
        if (beforeOpen) {
            std::exchange(beforeOpen, nullptr)();
        }
        auto it = procs.find(pid);
        if (it == procs.end() || !it->second.alive || it->second.opaque || it->second.closed ||
            it->second.started != started) {
            return nullptr;
        }
        return std::make_unique<Handle>(*this, pid, started);
    }

    // Another run's turn at some ports, until it ends; the turns asked for.
    std::map<unsigned, Clock::time_point> othersTurn;
    std::vector<std::vector<unsigned>> turnsAsked;
    std::vector<Clock::time_point> turnDeadlines;
    bool holdsTurn = false;
    struct Turn : PortTurn {
        explicit Turn(bool& held) : held_(held) { held_ = true; }
        ~Turn() override { held_ = false; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool& held_;
    };
    std::unique_ptr<PortTurn> takeTurn(const std::vector<unsigned>& ports,
                                       Clock::time_point deadline) override {
        turnsAsked.push_back(ports);
        turnDeadlines.push_back(deadline);
        for (unsigned port : ports) {
            auto other = othersTurn.find(port);
            if (other == othersTurn.end()) {
                continue;
            }
            advance(std::min(other->second, deadline), [this] { return interrupt; });
            if (interrupt || time < other->second) {
                return nullptr;
            }
        }
        return std::make_unique<Turn>(holdsTurn);
    }

    // What each stop was asked, by the id or name of what it stopped.
    std::vector<std::string> stops;
    std::vector<unsigned> stopSeconds;
    std::vector<Clock::time_point> stopDeadlines;
    ManagerStop stopAnswer{{Answer::Kind::Found}};
    Clock::duration forwardersLinger{};  // after their container has stopped
    // What the manager does when it stops: by default it ends the processes
    // it keeps (a container's forwarders among them), never init.
    std::function<void(const Managed&)> onStop;
    ManagerStop stop(const Managed& managed, unsigned seconds,
                     Clock::time_point deadline) override {
        stops.push_back(managed.kind == Managed::Kind::Container ? managed.id : managed.name);
        stopSeconds.push_back(seconds);
        stopDeadlines.push_back(deadline);
        if (stopAnswer.kind != Answer::Kind::Found) {
            return stopAnswer;
        }
        if (onStop) {
            onStop(managed);
            return stopAnswer;
        }
        for (auto& [pid, process] : procs) {
            bool forwarder =
                managed.kind == Managed::Kind::Container && process.name == "docker-proxy";
            bool kept = (units.contains(pid) && units[pid] == managed.name) ||
                        (managers.contains(pid) && managers[pid].managed &&
                         managers[pid].managed->name == managed.name);
            if (forwarder) {
                // The engine ends the container's forwarders with it.
                after(forwardersLinger, [this, forwarder = pid] { end(forwarder); });
            } else if (kept && pid != 1) {
                end(pid);
            }
        }
        advance(time);
        return stopAnswer;
    }
};

inline Request requestFor(std::vector<unsigned> ports) {
    Request request;
    request.ports = std::move(ports);
    request.wait = 0.2;
    return request;
}

inline Managed unit(std::string name) {
    return {Managed::Kind::Unit,
            std::move(name),
            "",
            "",
            "",
            "system",
            {Managed::ByHand::Tool::Systemctl, true}};
}

inline ManagedLookup found(Managed managed) {
    return {Answer::Kind::Found, std::move(managed)};
}

// What a manager answers that keeps nothing a case names: `kind`, or
// Absent where none is there to ask (the old NoEngine) or where the
// managers that answered keep no such thing (NotFound).
inline ManagedLookup said(Answer::Kind kind) {
    return {kind, std::nullopt};
}
inline ManagedLookup noManager() {
    return {};
}
inline ManagedLookup keptByNone() {
    return ManagedLookup::keptByNone();
}

inline std::string namesOf(const std::vector<OwnerOutcome::Process>& processes) {
    std::string names;
    for (const auto& process : processes) {
        names += (names.empty() ? "" : ", ") + process.name + " " + std::to_string(process.pid);
    }
    return names;
}

inline const OwnerOutcome* ownerOf(const Freed& freed, unsigned long pid) {
    for (const PortOutcome& port : freed.ports) {
        for (const OwnerOutcome& owner : port.owners) {
            if (owner.pid == pid) {
                return &owner;
            }
        }
    }
    return nullptr;
}

}  // namespace freeport::fake
