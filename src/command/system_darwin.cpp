// The command line's system on macOS: libproc for the sockets and their
// holders, kill() after a look at the start time, kqueue for the waits.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "command/options.h"
#include "command/probe.h"
#include "command/system.h"
#include "containers/engine.h"
#include "darwin/libproc.h"
#include "darwin/rules.h"
#include "linux/fd.h"
#include "linux/listing.h"
#include "linux/stream.h"
#include "oserror.h"
#include "owners/sysproc.h"

namespace freeport {

namespace {

using Clock = System::Clock;

volatile std::sig_atomic_t interruptCame = 0;

// What asks a process to end (--signal), in this system's numbers.
int askSignal = SIGTERM;

extern "C" void onInterrupt(int) {
    interruptCame = 1;
}

// Whether process `pid` runs now and is still the one started at `started`.
bool runningSince(unsigned long pid, std::uint64_t started) {
    auto info = darwin::processInfo(static_cast<long>(pid));
    return info && !info->zombie && info->started == started;
}

// macOS has no process descriptor: the start time is looked at before each
// signal, and the PID can go to another process between that look and
// kill(), as with every tool that signals by PID.
class DarwinHandle final : public ProcessHandle {
public:
    DarwinHandle(unsigned long pid, std::uint64_t started) : pid_(pid), started_(started) {}

    Sent signal(bool force) override {
        if (darwin::neverSignalled(static_cast<long>(pid_))) {
            return {false, false, "the kernel and launchd are never signalled"};
        }
        if (exited()) {
            return {false, true, {}};
        }
        if (::kill(static_cast<pid_t>(pid_), force ? SIGKILL : askSignal) == 0) {
            return {true, false, {}};
        }
        if (errno == ESRCH) {
            return {false, true, {}};
        }
        return {false, false, std::strerror(errno)};
    }
    bool exited() override { return !runningSince(pid_, started_); }
    unsigned long pid() const { return pid_; }

private:
    unsigned long pid_;
    std::uint64_t started_;
};

// The kernel's own limit on how long one sleep may be, and more than any
// deadline here.
constexpr std::chrono::hours kLongest(24);

// A sleep on a kqueue of its own that also wakes on SIGINT and SIGTERM:
// registered before the flag is read, so that one that comes after the
// read is in the queue.
class Sleep {
public:
    Sleep() : queue_(::kqueue()) {
        if (queue_.get() < 0) {
            throw OsError(static_cast<unsigned long>(errno));
        }
        struct kevent signals[2];
        EV_SET(&signals[0], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
        EV_SET(&signals[1], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
        ::kevent(queue_.get(), signals, 2, nullptr, 0, nullptr);
    }

    // Watches process `pid` for its end; false where it cannot be watched
    // (gone already, or not ours to watch).
    bool watch(unsigned long pid) {
        struct kevent exit {};
        EV_SET(&exit, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
               nullptr);
        return ::kevent(queue_.get(), &exit, 1, nullptr, 0, nullptr) == 0;
    }

    // Until something comes, `deadline` or `most`.
    void until(Clock::time_point deadline, std::chrono::nanoseconds most) {
        auto left = std::min<std::chrono::nanoseconds>(deadline - Clock::now(), most);
        left = std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0));
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        struct kevent got[8];
        ::kevent(queue_.get(), nullptr, 0, got, 8, &timeout);
    }

private:
    Fd queue_;
};

// A run's turn at a port is an exclusive lock on a file of its own in /tmp,
// the one folder every user shares: the kernel lets the lock go with the
// last descriptor, however the run ends. macOS has no abstract socket names,
// which Linux's turns are; the files stay until /tmp is emptied at the next
// start.
#ifndef FREEPORT_TURNS
#define FREEPORT_TURNS "/tmp"  // the simulation's runs keep theirs in its build tree
#endif
// Where the container engines' applications are; the simulation's in a
// folder of its own.
#ifndef FREEPORT_APPLICATIONS
#define FREEPORT_APPLICATIONS darwin::kApplications
#endif

class DarwinTurn final : public PortTurn {
public:
    // A run on more ports takes no turn, as on Linux.
    static constexpr std::size_t kMostPorts = 256;

    // Waits for `port`'s lock until `deadline` or an interrupt; false where
    // it did not come. One that no run of ours can hold is not waited for.
    bool take(unsigned port, Clock::time_point deadline) {
        std::string path = FREEPORT_TURNS "/freeport-port-" + std::to_string(port);
        Fd file(
            ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        // Any user may make the name first: only root's file or our own, by
        // its one name, is waited on, or a user's squatter (a link to
        // another file included) would hold root's run for its whole wait.
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
            return true;
        }
        for (;;) {
            if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
                held_.emplace_back(file.release());
                return true;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return true;
            }
            Sleep sleep;
            if (interruptCame || Clock::now() >= deadline) {
                return false;
            }
            // flock has no deadline: the lock is tried again now and then.
            sleep.until(deadline, std::chrono::milliseconds(5));
        }
    }

private:
    std::deque<Fd> held_;
};

class DarwinSystem final : public System {
public:
    explicit DarwinSystem(bool endWithParent) {
        // A flag only: the sleeps wake on their kqueue. A signal the shell
        // told us to ignore stays ignored.
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);  // a macro on macOS
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction was {};
            if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
                ::sigaction(sig, &action, nullptr);
            }
        }
        ::signal(SIGPIPE, SIG_IGN);
        if (endWithParent) {
            watchParent();
        }
    }

    std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp, bool) override {
        // One pass over every process finds every holder: there is no
        // cheaper look that stops early.
        darwin::Scan scan;
        try {
            scan = darwin::scanSockets([&](Protocol protocol, unsigned port) {
                return port < ports.size() && ports.test(port) &&
                       (protocol == Protocol::Tcp ? tcp : udp);
            });
        } catch (const OsError& error) {
            throw ListingFailed({ListingFailure::What::Holders, error.code(),
                                 std::strerror(static_cast<int>(error.code()))});
        }
        std::map<std::uint64_t, std::set<unsigned long>> byHandle;
        for (auto [handle, pid] : scan.holders) {
            byHandle[handle].insert(static_cast<unsigned long>(pid));
        }
        std::vector<PortSocket> result;
        PortSet seen;
        for (const kernel::Socket& s : scan.sockets) {
            PortSocket& socket = result.emplace_back();
            socket.port = s.local.port;
            socket.protocol = s.protocol;
            socket.local = kernel::formatEndpoint(s.local, s.v6);
            socket.key = s.inode;
            const auto& holders = byHandle[s.inode];
            socket.holders.assign(holders.begin(), holders.end());
            seen.set(s.local.port);
        }
        if (scan.refused && ::geteuid() != 0 && ports.count() <= kFewPorts) {
            addRefused(ports, seen, tcp, udp, result);
        }
        return result;
    }

    bool held(const PortSet& ports, bool tcp, bool udp) override {
        return !sockets(ports, tcp, udp, false).empty();
    }

    ProcessView inspect(unsigned long pid) override {
        ProcessView view;
        auto info = darwin::processInfo(static_cast<long>(pid));
        if (!info) {
            return view;
        }
        view.exists = !info->zombie;
        view.name = info->name;
        view.started = info->started;
        view.parent = static_cast<unsigned long>(info->parent);
        if (auto path = darwin::executablePath(static_cast<long>(pid))) {
            view.path = *path;
            // The kernel keeps a short name; the file's is the whole one.
            view.name = path->substr(path->rfind('/') + 1);
        }
        return view;
    }

    containers::Executable executable(unsigned long pid) override {
        containers::Executable exe;
        auto path = darwin::executablePath(static_cast<long>(pid));
        if (!path) {
            return exe;
        }
        exe.path = *path;
        struct stat running {};
        if (::stat(exe.path.c_str(), &running) != 0) {
            return exe;
        }
        exe.file = {running.st_uid, running.st_mode};
        // The kernel's path is that of the file it runs; macOS has one view
        // of the mounts.
        exe.samePath = true;
        exe.ownMounts = true;
        for (std::string folder = exe.path; folder.size() > 1;) {
            std::size_t slash = folder.rfind('/');
            if (slash == std::string::npos) {
                break;
            }
            folder.resize(slash == 0 ? 1 : slash);
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0) {
                break;
            }
            exe.folders.push_back({st.st_uid, st.st_mode});
        }
        if (auto info = darwin::processInfo(static_cast<long>(pid))) {
            exe.uid = info->uid;
        }
        return exe;
    }

    std::vector<std::string> commandLine(unsigned long pid) override {
        return darwin::commandLine(static_cast<long>(pid));
    }

    ProcessFacts facts(unsigned long pid) override {
        ProcessFacts facts;
        facts.cwd = darwin::workingFolder(static_cast<long>(pid));
        if (auto info = darwin::processInfo(static_cast<long>(pid))) {
            facts.uid = info->ruid;
            facts.startedAt = static_cast<std::int64_t>(info->started / 1000000u);
        }
        return facts;
    }

    // macOS keeps its users in Directory Services, which only the system's
    // library reads; /etc/passwd holds the system's own accounts alone.
    std::optional<std::string> userName(unsigned long uid) override {
        std::string room(16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, room.data(), room.size(), &found) != 0 ||
            found == nullptr || found->pw_name == nullptr) {
            return std::nullopt;
        }
        return std::string(found->pw_name);
    }

    std::optional<unsigned long> userId(const std::string& name) override {
        std::string room(16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        if (name.empty() ||
            ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found) != 0 ||
            found == nullptr) {
            return std::nullopt;
        }
        return static_cast<unsigned long>(found->pw_uid);
    }

    bool askWith(int signal) override {
        // Linux's numbers, as the option takes them: macOS numbers the two
        // users' signals otherwise.
        constexpr std::pair<int, int> kByLinuxNumber[] = {
            {1, SIGHUP}, {2, SIGINT}, {3, SIGQUIT}, {10, SIGUSR1}, {12, SIGUSR2}, {15, SIGTERM}};
        for (auto [number, ours] : kByLinuxNumber) {
            if (signal == number) {
                askSignal = ours;
                return true;
            }
        }
        return false;
    }

    std::vector<ProcessLink> processes() override {
        std::vector<ProcessLink> links;
        for (long pid : listed()) {
            if (auto info = darwin::processInfo(pid)) {
                links.push_back({static_cast<unsigned long>(pid),
                                 static_cast<unsigned long>(info->parent), info->started});
            }
        }
        return links;
    }

    std::vector<ProcessLink> childrenOf(unsigned long pid, std::uint64_t since) override {
        std::optional<std::vector<long>> children = darwin::childPids(static_cast<long>(pid));
        if (!children) {
            return childrenIn(processes(), pid, since);
        }
        std::vector<ProcessLink> links;
        for (long child : *children) {
            if (auto info = darwin::processInfo(child)) {
                links.push_back({static_cast<unsigned long>(child),
                                 static_cast<unsigned long>(info->parent), info->started});
            }
        }
        return childrenIn(std::move(links), pid, since);
    }

    std::vector<unsigned long> pids() override {
        std::vector<long> found = listed();
        return {found.begin(), found.end()};
    }

    std::uint64_t stamp() override {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
               static_cast<std::uint64_t>(now.tv_usec);
    }
    Clock::time_point now() override { return Clock::now(); }
    unsigned long self() override { return static_cast<unsigned long>(::getpid()); }
    SystemFacts systemFacts(unsigned long pid) override { return freeport::systemFacts(pid); }

    ManagedLookup managerOf(unsigned long pid, const PortSocket& socket,
                            Clock::time_point deadline) override {
        // launchd's jobs are not asked yet. AirPlay Receiver is turned off
        // by its user alone; a container engine's application holds its
        // containers' ports, and its user's engine stops the container.
        auto path = darwin::executablePath(static_cast<long>(pid));
        if (!path) {
            return ManagedLookup::keptByNone();
        }
        if (auto receiver = darwin::airPlayReceiver(*path, socket.port)) {
            return *receiver;
        }
        if (auto app = darwin::containerApp(*path, socket.port, FREEPORT_APPLICATIONS)) {
            return containerOf(pid, socket, std::move(*app), deadline);
        }
        return ManagedLookup::keptByNone();
    }

    std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) override {
        if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX) || !runningSince(pid, started)) {
            return nullptr;
        }
        return std::make_unique<DarwinHandle>(pid, started);
    }

    bool await(const std::vector<ProcessHandle*>& processes, Clock::time_point deadline) override {
        std::vector<ProcessHandle*> left(processes.begin(), processes.end());
        for (;;) {
            Sleep sleep;
            if (interruptCame) {
                return false;
            }
            // Watched first, then looked at: an end after the look is in
            // the queue.
            bool unwatched = false;
            for (ProcessHandle* p : left) {
                auto* ours = dynamic_cast<DarwinHandle*>(p);
                unwatched |= !ours || !sleep.watch(ours->pid());
            }
            std::erase_if(left, [](ProcessHandle* p) { return p->exited(); });
            if (left.empty() || Clock::now() >= deadline) {
                return true;
            }
            // One that cannot be watched is looked at often.
            sleep.until(deadline, unwatched
                                      ? std::chrono::nanoseconds(std::chrono::milliseconds(10))
                                      : std::chrono::nanoseconds(kLongest));
        }
    }

    bool interrupted() override { return interruptCame != 0; }

    bool sleepUntil(Clock::time_point deadline) override {
        for (;;) {
            Sleep sleep;
            if (interruptCame) {
                return false;
            }
            if (Clock::now() >= deadline) {
                return true;
            }
            sleep.until(deadline, kLongest);
        }
    }

    std::unique_ptr<PortTurn> takeTurn(const std::vector<unsigned>& ports,
                                       Clock::time_point deadline) override {
        return takeEach<DarwinTurn>(ports, deadline);
    }

    Probe probe(unsigned port, Protocol protocol) override { return probePort(port, protocol); }

    // Only a container engine's application is known to hold a container's
    // port, and managerOf asks its user's engines.
    containers::PublisherLookup findContainer(unsigned, Protocol, const std::string&,
                                              containers::Forwarder, Clock::time_point) override {
        return {};
    }

    ManagerStop stop(const Managed& managed, unsigned seconds,
                     Clock::time_point deadline) override {
        // The engine must still be believed about the holder it named the
        // container for.
        auto known = believedFor_.find(managed.manager);
        if (managed.kind != Managed::Kind::Container || known == believedFor_.end()) {
            return {{Answer::Kind::Failed, "no manager but a container engine is asked on macOS"}};
        }
        return containers::stopContainer(managed.manager, managed.id, seconds, deadline, waiter(),
                                         known->second);
    }

private:
    // The engines of the user whose process `pid` is, asked which container
    // publishes `socket`; where none says, `app`'s refusal with what they
    // said.
    ManagedLookup containerOf(unsigned long pid, const PortSocket& socket, ManagedLookup app,
                              Clock::time_point deadline) {
        HolderOf holder;
        if (auto info = darwin::processInfo(static_cast<long>(pid));
            info && info->uid == info->ruid) {
            holder.uid = info->uid;
        }
        std::string host = socket.local.substr(0, socket.local.rfind(':'));
        containers::Lookup found =
            enginesOf(holder).publisher(socket.port, socket.protocol, host, deadline, holder);
        if (found.kind == Answer::Kind::Found && found.managed) {
            believedFor_[found.managed->manager] = holder;
            return found;
        }
        if (found.kind == Answer::Kind::Interrupted) {
            return found;
        }
        app.detail = found.detail;
        return app;
    }

    // The engines a user's containers run in: Docker Desktop's, OrbStack's
    // and Colima's sockets in that user's home, and the system's, which
    // Docker Desktop links to its user's. Never another user's home; none
    // at all where the holder's user is not known. Each set asked once a
    // run.
    containers::Engines& enginesOf(HolderOf holder) {
        long key = holder.uid ? static_cast<long>(*holder.uid) : -1;
        auto known = engines_.find(key);
        if (known != engines_.end()) {
            return known->second;
        }
        std::vector<std::string> sockets;
        if (holder.uid) {
            if (std::optional<std::string> home = homeOf(*holder.uid)) {
                for (const char* socket : {"/.docker/run/docker.sock", "/.orbstack/run/docker.sock",
                                           "/.colima/default/docker.sock"}) {
                    sockets.push_back(*home + socket);
                }
            }
        }
        sockets.emplace_back("/var/run/docker.sock");
        return engines_.try_emplace(key, std::move(sockets), waiter()).first->second;
    }

    static std::optional<std::string> homeOf(unsigned long uid) {
        std::string room(16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, room.data(), room.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }

    // How an engine's answer is waited for: until the descriptor is ready,
    // the deadline, or an interrupt, looked at between short sleeps (a
    // signal between the look and poll() waits one of them at most).
    static Waiter waiter() {
        return [](int fd, short events, SteadyTime deadline) {
            constexpr std::chrono::milliseconds kSlice{10};
            for (;;) {
                if (interruptCame) {
                    return Wait::Interrupted;
                }
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    return Wait::TimedOut;
                }
                pollfd p{fd, events, 0};
                if (::poll(&p, fd < 0 ? 0 : 1, static_cast<int>(std::min(left, kSlice).count())) >
                    0) {
                    return Wait::Ready;
                }
            }
        };
    }

    std::map<long, containers::Engines> engines_;
    std::map<std::string, HolderOf> believedFor_;  // by engine

    // Up to this many ports, a bind on each tells of the sockets of
    // processes we may not look into.
    static constexpr std::size_t kFewPorts = 16;

    // libproc shows no socket of a process that is not ours to look into:
    // where some were refused us, a port of `ports` with no socket seen that
    // a bind finds in use is held by one of them, out of our sight.
    static void addRefused(const PortSet& ports, const PortSet& seen, bool tcp, bool udp,
                           std::vector<PortSocket>& result) {
        for (unsigned port = 1; port < ports.size(); ++port) {
            if (!ports.test(port) || seen.test(port)) {
                continue;
            }
            for (Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
                if ((protocol == Protocol::Tcp ? tcp : udp) &&
                    probePort(port, protocol) == Probe::InUse) {
                    PortSocket& socket = result.emplace_back();
                    socket.port = port;
                    socket.protocol = protocol;
                    socket.local = "*:" + std::to_string(port);
                    socket.unseen = Unseen::NotAllowed;
                }
            }
        }
    }

    static std::vector<long> listed() {
        try {
            return darwin::listPids();
        } catch (const OsError&) {
            return {};
        }
    }

    // The end of the process that started us comes as an interrupt: a
    // thread sleeps on its exit.
    static void watchParent() {
        pid_t parent = ::getppid();
        int queue = ::kqueue();
        struct kevent exit {};
        EV_SET(&exit, static_cast<uintptr_t>(parent), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT,
               0, nullptr);
        if (queue < 0 || ::kevent(queue, &exit, 1, nullptr, 0, nullptr) != 0 ||
            ::getppid() != parent) {
            // Gone before the watch: we were left to another.
            interruptCame = 1;
            if (queue >= 0) {
                ::close(queue);
            }
            return;
        }
        std::thread([queue] {
            struct kevent got {};
            while (::kevent(queue, nullptr, 0, &got, 1, nullptr) < 0 && errno == EINTR) {
            }
            interruptCame = 1;
            // The sleeps wake on our own SIGTERM.
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
};

}  // namespace

// macOS has no SOCK_CLOEXEC; the tools are spawned with every descriptor
// closed (POSIX_SPAWN_CLOEXEC_DEFAULT).
int probe::openSocket(int family, int type) {
    return ::socket(family, type, 0);
}

int probe::bindWildcard(int s, int family, unsigned port) {
    if (family == AF_INET) {
        // The kernel sets sin_len from the length given.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    int on = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

unsigned probe::unprivilegedStart() {
    return 1024;
}

// macOS ends no connection for us, and none is counted yet.
unsigned lingeringAt(unsigned) {
    return 0;
}

std::unique_ptr<System> makeSystem(bool endWithParent) {
    return std::make_unique<DarwinSystem>(endWithParent);
}

const ArgumentStyle kArgumentStyle = ArgumentStyle::Posix;

}  // namespace freeport
