#pragma once

// What the command line asks of the operating system, by concern: the
// kernel's sockets, the processes, time and interrupts, the managers. Each
// answers facts; the rules (who is judged how, refused, ended, waited for)
// live above it, in Freeing and the rules' table, and talk to the system only
// through these interfaces: one real implementation per platform, and a fake
// in the unit tests built from parts of the same shape.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/listing_failed.h"
#include "containers/forwarder.h"
#include "managed.h"
#include "owners/owner.h"
#include "ports.h"

namespace freeport {

// Why a live socket's holder is not named.
enum class Unseen {
    None,
    NotAllowed,        // some processes are not ours to look into; run as root
    NotAllowedAsRoot,  // the same as root without CAP_SYS_PTRACE
    Unreadable,        // the same with it: a security module, or a user namespace above ours
    Outside,           // no process here holds it: another PID namespace, the kernel, or in flight
    NotAProcessId,     // the listing names an owner, but not by a process ID
};

// One live socket of a port asked about: one that some process holds
// (TIME_WAIT and other orphaned connections are never listed).
struct PortSocket {
    unsigned port = 0;
    Protocol protocol = Protocol::Tcp;
    std::string local;                   // the local address with its port, as shown
    std::uint64_t key = 0;               // the same socket in a later look (Linux: inode); 0: none
    std::vector<unsigned long> holders;  // the processes seen holding it, lowest first
    Unseen unseen = Unseen::None;        // holders is empty unless None
    // Where root could not read some processes' descriptors: a few of them,
    // lowest first, which may hold it.
    std::vector<unsigned long> unreadable{};
    // A TCP listener seen by a look that may stop early, which left out the
    // other sockets of its port (connections): a complete look shows them.
    bool connectionsLeftOut = false;
};

// What can be seen of a process at one moment. A PID and a start time
// together name a process even after the PID has gone to another one.
struct ProcessView {
    bool exists = false;                   // running (a zombie has ended, unless its threads live)
    std::optional<std::string> name;       // its executable's file name
    std::optional<std::string> path;       // its executable's full path
    std::optional<std::uint64_t> started;  // on System::stamp()'s scale
    std::optional<unsigned long> parent;
};

// What a report says of a process beside its name.
struct ProcessFacts {
    std::optional<std::string> cwd;         // its working folder
    std::optional<unsigned long> uid;       // its real user
    std::optional<std::int64_t> startedAt;  // seconds since 1970 UTC
    std::optional<std::string> sid{};       // Windows: its token's user, as text (S-1-5-...)
    std::optional<std::string> account{};   // Windows: that user's name
};

// One entry of the process table.
struct ProcessLink {
    unsigned long pid = 0;
    unsigned long parent = 0;
    std::uint64_t started = 0;
};

// A process we have a hold on: a signal through it reaches that process or
// none, never one that got its PID later.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    struct Sent {
        bool ok = false;
        bool gone = false;  // it had ended already
        std::string error;  // the system's words, where it refused
    };
    // force: end it now (SIGKILL, TerminateProcess); otherwise ask it to end
    // (SIGTERM; on Windows the close request that taskkill without /f sends).
    virtual Sent signal(bool force) = 0;
    virtual bool exited() = 0;
};

// A turn at some ports, for as long as it lives: no other run of freeport on
// this machine (on Linux, in this network namespace) works on them meanwhile,
// so that one run's bind probe is never taken for another's holder.
class PortTurn {
public:
    virtual ~PortTurn() = default;
};

// A turn at every one of `ports`, taken in their order by `Turn::take`
// (each platform's lock), by `deadline`; none where one did not come, or
// where there are more than `Turn::kMostPorts`, each a descriptor or handle
// for the whole run, which the looks need more.
template <class Turn>
std::unique_ptr<PortTurn> takeEach(const std::vector<unsigned>& ports,
                                   std::chrono::steady_clock::time_point deadline) {
    if (ports.size() > Turn::kMostPorts) {
        return nullptr;
    }
    auto turn = std::make_unique<Turn>();
    for (unsigned port : ports) {
        if (!turn->take(port, deadline)) {
            return nullptr;
        }
    }
    return turn;
}

// What binding a port on the wildcard address says where no socket was seen.
enum class Probe { Free, InUse, Reserved, Unknown };

// The TCP connections of a port that no process holds any more (a closed
// server's, lingering in FIN-WAIT or TIME-WAIT): where that server had not
// set SO_REUSEADDR, no server can bind the port until they go.
struct Lingering {
    unsigned left = 0;
    std::chrono::milliseconds lastGoes{0};  // until the last of them goes
};

// What asking the system to end them came to: those it ended are gone, and
// a later look shows those it would not end.
struct LingeringEnd {
    bool denied = false;  // ending them takes a privilege we lack
    std::string error;    // the system's words, where it would not end them
};

// Every wait and deadline is on this clock.
using SystemClock = std::chrono::steady_clock;

// The kernel's sockets: who holds a port, what a bind says, the connections
// that linger, and the turns that runs take at ports.
class SystemSockets {
public:
    using Clock = SystemClock;
    virtual ~SystemSockets() = default;

    // The live sockets of `ports` (only TCP or UDP where asked) with their
    // holders. `complete`: every holder of every socket; otherwise the look
    // may stop once each socket has one, and where it finds a TCP listener
    // it may leave out the port's other TCP sockets (the listener says so):
    // those still held once its holders are gone show in later looks.
    // Throws ListingFailed.
    virtual std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp,
                                            bool complete) = 0;
    // Whether some live socket of `ports` is left; may be cheaper than
    // sockets(). Throws ListingFailed.
    virtual bool held(const PortSet& ports, bool tcp, bool udp) = 0;

    // Waits for a turn at `ports`, taken one port at a time in the order
    // given (ascending, each once: two runs never wait on each other), until
    // `deadline` or an interrupt; nothing where it did not come by then.
    virtual std::unique_ptr<PortTurn> takeTurn(const std::vector<unsigned>& ports,
                                               Clock::time_point deadline) = 0;
    virtual Probe probe(unsigned port, Protocol protocol) = 0;
    // Those of TCP port `port`. None where the system keeps no such thing
    // apart.
    virtual Lingering lingering(unsigned /*port*/) { return {}; }
    // Ends those of TCP port `port` where the system lets us.
    virtual LingeringEnd endLingering(unsigned /*port*/) { return {}; }
};

// The processes: what can be seen of each, the table, and a hold on one to
// end it.
class SystemProcesses {
public:
    using Clock = SystemClock;
    virtual ~SystemProcesses() = default;

    virtual ProcessView inspect(unsigned long pid) = 0;
    // What can be seen of process `pid`'s executable: whose file it is and
    // who may change it, for telling an engine's own from a copy that only
    // bears its name.
    virtual containers::Executable executable(unsigned long pid) = 0;
    // Its command line, as it was started; empty where it cannot be read
    // (or the system keeps none apart).
    virtual std::vector<std::string> commandLine(unsigned long /*pid*/) { return {}; }
    // Where it works, whose it is and when it started, for people: each
    // nothing where it cannot be read.
    virtual ProcessFacts facts(unsigned long /*pid*/) { return {}; }
    // The name of user `uid` in the system's own user database; nothing
    // where it has none.
    virtual std::optional<std::string> userName(unsigned long /*uid*/) { return std::nullopt; }
    // The uid of user `name` there; nothing where it has no such user.
    virtual std::optional<unsigned long> userId(const std::string& /*name*/) {
        return std::nullopt;
    }
    // Where users are told apart by SID, not by uid (Windows): the SID of
    // account `name` (or of a SID given as text), as text, and "" where it
    // names no account; nothing elsewhere.
    virtual std::optional<std::string> accountSid(const std::string& /*name*/) {
        return std::nullopt;
    }
    // Every process there is now, with its parent.
    virtual std::vector<ProcessLink> processes() = 0;
    // The same, of the processes there now, read while the caller goes on
    // where the system can: get() waits for it.
    virtual std::future<std::vector<ProcessLink>> processesMeanwhile() {
        std::promise<std::vector<ProcessLink>> now;
        now.set_value(processes());
        return now.get_future();
    }
    // The running processes that process `pid` started (or adopted), each
    // with its start, but for those that started before `since` (a start
    // that cannot be read, 0, is kept): what a parent had, or has started
    // since, without a read of every process where the system can.
    virtual std::vector<ProcessLink> childrenOf(unsigned long pid, std::uint64_t since) = 0;
    // The PIDs there are now: cheaper than processes().
    virtual std::vector<unsigned long> pids() = 0;
    // Now, on the scale of ProcessView::started: what a process that
    // started at this moment would show.
    virtual std::uint64_t stamp() = 0;
    virtual unsigned long self() = 0;
    // What tells whether process `pid` is one of the system's own, which
    // are never ended: isSystemProcess (owners/owner.h) decides.
    virtual SystemFacts systemFacts(unsigned long pid) = 0;
    // A hold on process `pid` if it is still the one that started at
    // `started`; nothing if it has gone or its PID names another now.
    virtual std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) = 0;
    // Asks each of `processes` to end (signal(false)), their answers in the
    // same order; where an answer takes long (Windows: a tool per process),
    // the requests go out together.
    virtual std::vector<ProcessHandle::Sent> askAll(const std::vector<ProcessHandle*>& processes) {
        std::vector<ProcessHandle::Sent> answers;
        answers.reserve(processes.size());
        for (ProcessHandle* process : processes) {
            answers.push_back(process->signal(false));
        }
        return answers;
    }
    // Has every later request to end (ProcessHandle::signal(false)) sent by
    // `signal`, as Linux numbers it; false where the system has no such
    // request (Windows' close request is SIGTERM's only).
    virtual bool askWith(int signal) { return signal == 15; }
};

// Time and interrupts: the clocks, the sleeps and waits they cut short.
class SystemWaits {
public:
    using Clock = SystemClock;
    virtual ~SystemWaits() = default;

    // The clock that every wait and deadline is on; the sleeps below wake
    // by it.
    virtual Clock::time_point now() = 0;
    // Now, as ProcessFacts::startedAt counts.
    virtual std::int64_t wallClock() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Sleeps until every one of `processes` has exited or `deadline` has
    // come; false when an interrupt (Ctrl+C, SIGTERM) cut it short.
    virtual bool await(const std::vector<ProcessHandle*>& processes,
                       Clock::time_point deadline) = 0;
    // Sleeps until `deadline`; false when an interrupt cut it short.
    virtual bool sleepUntil(Clock::time_point deadline) = 0;
    // Whether an interrupt has come since the start, whatever was being
    // done then.
    virtual bool interrupted() = 0;
};

// The managers that keep processes running: systemd, the Windows service
// control manager, the container engines.
class SystemManagers {
public:
    using Clock = SystemClock;
    virtual ~SystemManagers() = default;

    // What keeps process `pid`, a holder of `socket`, running: the systemd
    // unit or Windows service it serves, the container it runs in; for a
    // system process, the socket unit it listens for. NotFound for a process
    // that no manager keeps; Shared for one that serves several at once.
    // Asks no longer than `deadline`, or an interrupt.
    virtual ManagedLookup managerOf(unsigned long pid, const PortSocket& socket,
                                    Clock::time_point deadline) = 0;

    // The container that publishes `port` on the local address `local`
    // ("0.0.0.0:8080", "[::]:8080"), asked of the container engines for a
    // holder that is `forwarder`, and which kinds of engine answered.
    virtual containers::PublisherLookup findContainer(unsigned port, Protocol protocol,
                                                      const std::string& local,
                                                      containers::Forwarder forwarder,
                                                      Clock::time_point deadline) = 0;
    // The containers that the engines are restarting, which bind some of
    // `ports` (TCP, UDP, as asked) at their next run. Asks no longer than
    // `deadline`, or an interrupt. Absent where none can be reached
    // (Windows: Docker Desktop's engine is in its own machine).
    virtual ReturningLookup restarting(const PortSet& /*ports*/, bool /*tcp*/, bool /*udp*/,
                                       Clock::time_point /*deadline*/) {
        return {};
    }
    // Stops it through its manager, which has `seconds` to let it end before
    // it kills it; gives up at `deadline` or an interrupt.
    virtual ManagerStop stop(const Managed& managed, unsigned seconds,
                             Clock::time_point deadline) = 0;
};

// The whole of what the command line asks of the operating system. Virtual
// bases: an implementation may be built of parts that each implement one.
class System : public virtual SystemSockets,
               public virtual SystemProcesses,
               public virtual SystemWaits,
               public virtual SystemManagers {
public:
    using Clock = SystemClock;
};

// Those of `links` that process `pid` started, but for those that started
// before `since` (0, unreadable, kept): SystemProcesses::childrenOf from a whole table.
inline std::vector<ProcessLink> childrenIn(std::vector<ProcessLink> links, unsigned long pid,
                                           std::uint64_t since) {
    std::erase_if(links, [pid, since](const ProcessLink& link) {
        return link.parent != pid || link.pid == pid || (link.started != 0 && link.started < since);
    });
    return links;
}

// The real one for this platform; with `endWithParent`, the end of the
// process that started this one comes as an interrupt.
std::unique_ptr<System> makeSystem(bool endWithParent = false);

// What binding `port` on the wildcard addresses, as a server does, says of
// it; System::probe, for those that need no more of the system.
Probe probePort(unsigned port, Protocol protocol);

// How many of `port`'s TCP connections linger with no process (TIME-WAIT,
// FIN-WAIT...), ending none; System::lingering, for the same.
unsigned lingeringAt(unsigned port);

}  // namespace freeport
