// The command line's system on Linux: the kernel's socket diagnostics and
// /proc, asked directly, and pidfds for the processes to end.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "command/options.h"
#include "command/probe.h"
#include "command/system.h"
#include "containers/engine.h"
#include "linux/fd.h"
#include "linux/holders.h"
#include "linux/listing.h"
#include "linux/procfs.h"
#include "linux/sockets.h"
#include "linux/stream.h"
#include "linux/trust.h"
#include "oserror.h"
#include "owners/passwd.h"
#include "owners/sysproc.h"
#include "systemd/cgroup.h"
#include "systemd/systemd.h"

namespace freeport {

namespace {

volatile std::sig_atomic_t interruptCame = 0;

extern "C" void onInterrupt(int) {
    interruptCame = 1;
}

std::string statPath(unsigned long pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The process's stat line now; empty where it has gone.
std::string statLine(unsigned long pid) {
    std::string text;
    if (readFile(statPath(pid, "stat").c_str(), text) != 0) {
        text.clear();
    }
    return text;
}

// What a request to end sends: SIGTERM, unless --signal says otherwise.
std::atomic<int> askSignal{SIGTERM};

// A process that its PID names for as long as it is running since `started`.
class LinuxHandle : public ProcessHandle {
protected:
    // What a signalling call's result and errno say.
    static Sent sentBy(int result) {
        if (result == 0) {
            return {true, false, {}};
        }
        if (errno == ESRCH) {
            return {false, true, {}};
        }
        return {false, false, std::strerror(errno)};
    }

public:
    // The descriptor to poll for its end; -1: none, ask exited().
    virtual int pollFd() const = 0;
};

// The pidfds open now, and how many may be: each holds a descriptor for the
// whole run, and the looks need some of their own (the descriptor scan's
// folders, the socket tables, /proc's files), or a run with many holders
// would end some and then be unable to see what became of them.
std::atomic<long> pidfdsOpen{0};
long pidfdsAllowed = 0;

class PidfdHandle final : public LinuxHandle {
public:
    explicit PidfdHandle(int fd) : fd_(fd) { ++pidfdsOpen; }
    ~PidfdHandle() override { --pidfdsOpen; }
    PidfdHandle(const PidfdHandle&) = delete;
    PidfdHandle& operator=(const PidfdHandle&) = delete;

    Sent signal(bool force) override {
        return sentBy(
            ::pidfd_send_signal(fd_.get(), force ? SIGKILL : askSignal.load(), nullptr, 0));
    }
    bool exited() override {
        pollfd ended{fd_.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) > 0;
    }
    int pollFd() const override { return fd_.get(); }

private:
    Fd fd_;
};

// Where the kernel has no pidfd_open (before Linux 5.3), will give no
// descriptor, or the run has spent what it may: the start time is checked before each signal, and
// the PID can go to another process between that check and kill(). Rare, and no worse than every
// tool that signals by PID.
class PidHandle final : public LinuxHandle {
public:
    PidHandle(unsigned long pid, std::uint64_t started) : pid_(pid), started_(started) {}

    Sent signal(bool force) override {
        if (exited()) {
            return {false, true, {}};
        }
        return sentBy(::kill(static_cast<pid_t>(pid_), force ? SIGKILL : askSignal.load()));
    }
    bool exited() override { return !runningSince(statLine(pid_), started_); }
    int pollFd() const override { return -1; }

private:
    unsigned long pid_;
    std::uint64_t started_;
};

// SIGINT and SIGTERM blocked for as long as it lives, so that one that
// comes after the flag was read waits for the sleep, which lets it in.
class Interrupts {
public:
    Interrupts() {
        sigset_t both;
        ::sigemptyset(&both);
        ::sigaddset(&both, SIGINT);
        ::sigaddset(&both, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &both, &old_);
        during_ = old_;
        ::sigdelset(&during_, SIGINT);
        ::sigdelset(&during_, SIGTERM);
    }
    ~Interrupts() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Sleeps on `fds` until one is ready, an interrupt comes or `deadline`
    // passes, `most` at most.
    void sleep(std::vector<pollfd>& fds, System::Clock::time_point deadline,
               std::chrono::nanoseconds most) {
        auto left = std::min<std::chrono::nanoseconds>(deadline - System::Clock::now(), most);
        left = std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0));
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
        ::ppoll(fds.data(), fds.size(), &timeout, &during_);
    }

private:
    sigset_t old_;
    sigset_t during_;
};

// The kernel's own limit on how long a sleep it is asked for can be, and
// more than any deadline here.
constexpr std::chrono::hours kLongest(24);

// A run's turn at a port is an abstract Unix socket name of its own: the
// kernel frees it with the last descriptor, however the run ends, and leaves
// nothing behind. Its names are per network namespace, as ports are.
class LinuxTurn final : public PortTurn {
public:
    // A run on more ports takes no turn: each is a descriptor for the whole
    // run, which the looks need more.
    static constexpr std::size_t kMostPorts = 256;
    static constexpr std::chrono::milliseconds kRefusedAtMost{200};

    // Waits for `port`'s name until `deadline` or an interrupt; false where
    // it did not come, or no socket could be had to wait with.
    bool take(unsigned port, System::Clock::time_point deadline) {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        std::string text = "freeport-port-" + std::to_string(port);
        std::memcpy(name.sun_path + 1, text.data(), text.size());
        auto* address = reinterpret_cast<const sockaddr*>(&name);
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
        Interrupts interrupts;
        System::Clock::time_point refusedSince{};  // epoch: not refused
        for (;;) {
            Fd mine(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (mine.get() < 0) {
                return false;
            }
            if (::bind(mine.get(), address, length) == 0) {
                // Those waiting hold a connection, which ends with this.
                ::listen(mine.get(), SOMAXCONN);
                held_.emplace_back(mine.release());
                return true;
            }
            if (errno != EADDRINUSE || interruptCame || System::Clock::now() >= deadline) {
                return false;
            }
            Fd waiter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            std::vector<pollfd> fds;
            if (waiter.get() >= 0 && ::connect(waiter.get(), address, length) == 0) {
                // Any user may bind the name. Only a run of ours or root's is
                // waited for, or a user's squatter would hold root's run for
                // the whole wait.
                ucred holder{};
                socklen_t size = sizeof holder;
                if (::getsockopt(waiter.get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0 ||
                    (holder.uid != 0 && holder.uid != ::geteuid())) {
                    return true;
                }
                fds.push_back({waiter.get(), POLLIN, 0});
                refusedSince = {};
            } else if (refusedSince == System::Clock::time_point{}) {
                refusedSince = System::Clock::now();
            } else if (System::Clock::now() - refusedSince > kRefusedAtMost) {
                // A run listens at once; a name bound and never listening,
                // or with a queue kept full, is no run's.
                return true;
            }
            // Without a connection (the name is bound but not yet listening,
            // or its queue is full) the name is tried again now and then.
            interrupts.sleep(fds, deadline,
                             fds.empty() ? std::chrono::nanoseconds(std::chrono::milliseconds(5))
                                         : std::chrono::nanoseconds(kLongest));
        }
    }

private:
    std::deque<Fd> held_;
};

// A look that failed, with the system's words for its errno.
ListingFailed failed(ListingFailure::What what, const OsError& error) {
    return ListingFailed({what, error.code(), std::strerror(static_cast<int>(error.code()))});
}

class LinuxSystem final : public System {
public:
    explicit LinuxSystem(bool endWithParent) {
        // A flag only, and no SA_RESTART: the sleep it falls into ends. A
        // signal the shell told us to ignore (a background job's SIGINT)
        // stays ignored.
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        ::sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction was {};
            if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
                ::sigaction(sig, &action, nullptr);
            }
        }
        // A closed standard output is EPIPE from write, not the end of us.
        ::signal(SIGPIPE, SIG_IGN);
        if (endWithParent) {
            // After the handler, so that the parent's end is an interrupt and
            // not our death. A parent gone before the request left us to
            // another one, which the kernel will not tell of.
            pid_t parent = ::getppid();
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != parent) {
                interruptCame = 1;
            }
        }
        // Many holders, or a tree of many children, each want a descriptor:
        // all the room the hard limit gives, less what the looks need.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            if (files.rlim_cur < files.rlim_max) {
                rlimit raised = files;
                raised.rlim_cur = files.rlim_max;
                if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                    files = raised;
                }
            }
            constexpr rlim_t kForLooks = 96;
            rlim_t room = files.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : files.rlim_cur;
            pidfdsAllowed = room > kForLooks
                                ? static_cast<long>(std::min<rlim_t>(room - kForLooks, LONG_MAX))
                                : 0;
        }
    }

    LinuxSystem(const LinuxSystem&) = delete;
    LinuxSystem& operator=(const LinuxSystem&) = delete;

    ~LinuxSystem() override {
        unwanted_ = true;
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp,
                                    bool complete) override {
        checkProc();
        // Ports whose listener was seen and whose connections were not looked at.
        PortSet listenersOnly;
        std::vector<kernel::Socket> found = complete || !tcp
                                                ? readTables(ports, tcp, udp)
                                                : readListenersFirst(ports, udp, listenersOnly);
        std::vector<PortSocket> result;
        if (found.empty()) {
            return result;  // nothing to look for among the descriptors
        }
        std::vector<kernel::Wanted> wanted;
        wanted.reserve(found.size());
        for (const kernel::Socket& s : found) {
            wanted.push_back({s.inode, s.uid});
        }
        kernel::Holders holders;
        try {
            holders = kernel::findHolders(wanted, complete);
        } catch (const OsError& error) {
            throw failed(ListingFailure::What::Holders, error);
        }
        std::map<std::uint64_t, std::vector<unsigned long>> byInode;
        for (auto [inode, pid] : holders.found) {
            byInode[inode].push_back(static_cast<unsigned long>(pid));
        }
        bool root = ::geteuid() == 0;
        Unseen unseen = !holders.refused ? Unseen::Outside
                        : !root          ? Unseen::NotAllowed
                        : mayTrace()     ? Unseen::Unreadable
                                         : Unseen::NotAllowedAsRoot;
        std::vector<unsigned long> unreadable;
        if (root) {
            constexpr std::size_t kFew = 4;
            for (long pid : holders.refusedPids) {
                if (unreadable.size() < kFew) {
                    unreadable.push_back(static_cast<unsigned long>(pid));
                }
            }
        }
        for (const kernel::Socket& s : found) {
            PortSocket& socket = result.emplace_back();
            socket.port = s.local.port;
            socket.protocol = s.protocol;
            socket.local = kernel::formatEndpoint(s.local, s.v6);
            noteOwner(socket, s.uid);
            socket.key = s.inode;
            socket.connectionsLeftOut =
                s.protocol == Protocol::Tcp && listenersOnly.test(s.local.port);
            if (auto held = byInode.find(s.inode); held != byInode.end()) {
                socket.holders = held->second;
                std::sort(socket.holders.begin(), socket.holders.end());
                socket.holders.erase(std::unique(socket.holders.begin(), socket.holders.end()),
                                     socket.holders.end());
            } else if (!holders.refused && !root && s.uid != ::geteuid()) {
                // Another user's socket, and not one of that user's
                // processes in sight: /proc hides them from us (hidepid).
                socket.unseen = Unseen::NotAllowed;
            } else {
                socket.unseen = unseen;
                socket.unreadable = unreadable;
            }
        }
        return result;
    }

    bool held(const PortSet& ports, bool tcp, bool udp) override {
        if (!tcp || ports.count() > kFewPorts) {
            return !readTables(ports, tcp, udp).empty();
        }
        // A listener, a UDP socket, or else whatever a bind meets: the walk
        // of every connection only where a bind says something sits there.
        bool listening = false;
        try {
            listening = !kernel::readPortListeners(ports, udp).empty();
        } catch (const OsError& error) {
            throw failed(ListingFailure::What::SocketTables, error);
        }
        if (listening) {
            return true;
        }
        for (kernel::PortRun run : kernel::portRuns(ports)) {
            for (unsigned port = run.first; port <= run.last; ++port) {
                if (!kernel::tcpPortBare(static_cast<std::uint16_t>(port))) {
                    return !readTables(ports, true, false).empty();
                }
            }
        }
        return false;
    }

    ProcessView inspect(unsigned long pid) override {
        ProcessView view;
        std::string line = statLine(pid);
        auto stat = parseStat(line);
        if (!stat) {
            return view;
        }
        view.exists = stat->running();
        // The name it goes by (as ps and ss show it): the one every look can
        // read, a dying process's and another user's too, where its
        // executable's may be out of sight (python3, run as python3.11).
        view.name = std::string(stat->name);
        view.started = stat->started;
        view.parent = stat->parent;
        char exe[PATH_MAX];
        ssize_t n = ::readlink(statPath(pid, "exe").c_str(), exe, sizeof exe);
        if (n > 0) {
            std::string_view path(exe, static_cast<std::size_t>(n));
            if (path.ends_with(" (deleted)")) {
                path.remove_suffix(10);
            }
            view.path = std::string(path);
            completeName(*view.name, path.substr(path.rfind('/') + 1));
        }
        if (view.name->size() == kNameKept) {
            completeName(*view.name, commandName(pid));
        }
        return view;
    }

    containers::Executable executable(unsigned long pid) override {
        containers::Executable exe;
        std::string link = statPath(pid, "exe");
        char path[PATH_MAX];
        ssize_t n = ::readlink(link.c_str(), path, sizeof path);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof path)) {
            return exe;
        }
        exe.path.assign(path, static_cast<std::size_t>(n));
        // The file that runs, even one whose name is gone or is another's
        // in the process's own mounts.
        struct stat running {};
        if (::stat(link.c_str(), &running) != 0) {
            return exe;
        }
        exe.file = {running.st_uid, running.st_mode};
        exe.deleted = running.st_nlink == 0;
        if (exe.deleted && exe.path.ends_with(" (deleted)")) {
            exe.path.resize(exe.path.size() - 10);
        }
        struct stat named {};
        exe.samePath = ::stat(exe.path.c_str(), &named) == 0 && named.st_dev == running.st_dev &&
                       named.st_ino == running.st_ino;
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
        struct stat theirs {};
        struct stat ours {};
        exe.ownMounts = ::stat(statPath(pid, "ns/mnt").c_str(), &theirs) == 0 &&
                        ::stat("/proc/self/ns/mnt", &ours) == 0 && theirs.st_ino == ours.st_ino &&
                        theirs.st_dev == ours.st_dev;
        // Its effective user from status: /proc/PID's owner is root for a
        // process that made itself undumpable.
        std::string status;
        if (readFile(statPath(pid, "status").c_str(), status) == 0) {
            // "Uid:\treal\teffective\tsaved\tfilesystem"
            std::size_t at = status.find("\nUid:");
            std::size_t from = at == std::string::npos ? at : status.find_first_of("\t ", at + 5);
            from = from == std::string::npos ? from : status.find_first_not_of("\t ", from);
            from = from == std::string::npos ? from : status.find_first_of("\t ", from);
            from = from == std::string::npos ? from : status.find_first_not_of("\t ", from);
            unsigned long effective = 0;
            if (from != std::string::npos &&
                std::from_chars(status.data() + from, status.data() + status.size(), effective)
                        .ec == std::errc{}) {
                exe.uid = effective;
            }
        }
        return exe;
    }

    std::vector<std::string> commandLine(unsigned long pid) override {
        std::string text;
        std::vector<std::string> argv;
        if (readFile(statPath(pid, "cmdline").c_str(), text) != 0) {
            return argv;
        }
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\0', from);
            end = end == std::string::npos ? text.size() : end;
            argv.emplace_back(text, from, end - from);
            from = end + 1;
        }
        return argv;
    }

    bool askWith(int signal) override {
        for (int allowed : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM}) {
            if (signal == allowed) {
                askSignal = signal;
                return true;
            }
        }
        return false;
    }

    ProcessFacts facts(unsigned long pid) override {
        ProcessFacts facts;
        char cwd[PATH_MAX];
        ssize_t n = ::readlink(statPath(pid, "cwd").c_str(), cwd, sizeof cwd);
        if (n > 0 && n < static_cast<ssize_t>(sizeof cwd)) {
            facts.cwd = std::string(cwd, static_cast<std::size_t>(n));
            // The path is the process's own: in other mounts (a container's)
            // it may name another folder here, and a removed folder is
            // nowhere. It stands only where it names the folder it works in.
            struct stat there {};
            struct stat here {};
            if (::stat(statPath(pid, "cwd").c_str(), &there) != 0 ||
                ::stat(facts.cwd->c_str(), &here) != 0 || there.st_dev != here.st_dev ||
                there.st_ino != here.st_ino) {
                facts.cwd.reset();
            }
        }
        facts.uid = realUid(pid);
        auto stat = parseStat(statLine(pid));
        if (std::optional<std::int64_t> boot = bootTime(); stat && boot) {
            auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
            facts.startedAt = *boot + static_cast<std::int64_t>(stat->started / ticks);
        }
        return facts;
    }

    std::optional<std::string> userName(unsigned long uid) override {
        return passwdName(passwd(), uid);
    }

    std::optional<unsigned long> userId(const std::string& name) override {
        return passwdUid(passwd(), name);
    }

    const std::string& passwd() {
        if (!passwd_) {
            passwd_.emplace();
            if (readFile("/etc/passwd", *passwd_) != 0) {
                passwd_->clear();
            }
        }
        return *passwd_;
    }

    // When the system started, in seconds since 1970 UTC (/proc/stat's btime).
    std::optional<std::int64_t> bootTime() {
        if (!bootTime_) {
            std::string text;
            std::size_t at = std::string::npos;
            if (readFile("/proc/stat", text) == 0 && (at = text.find("\nbtime ")) != text.npos) {
                std::int64_t seconds = 0;
                const char* first = text.c_str() + at + 7;
                if (std::from_chars(first, text.c_str() + text.size(), seconds).ec == std::errc()) {
                    bootTime_ = seconds;
                }
            }
        }
        return bootTime_;
    }

    // The kernel keeps kNameKept bytes of the name: a longer one is
    // completed from `full` where that starts with them.
    static constexpr std::size_t kNameKept = 15;
    static void completeName(std::string& name, std::string_view full) {
        if (name.size() == kNameKept && full.size() > kNameKept && full.starts_with(name)) {
            name = std::string(full);
        }
    }

    // The file name of the command it was started as; empty where none.
    static std::string commandName(unsigned long pid) {
        std::string line;
        if (readFile(statPath(pid, "cmdline").c_str(), line) != 0) {
            return {};
        }
        line = line.substr(0, line.find('\0'));
        return line.substr(line.rfind('/') + 1);
    }

    std::vector<ProcessLink> processes() override { return linksOf(procPids(), nullptr); }

    // The worker owns what it reads into and answers through the promise
    // alone: a run that never asks for the answer does not wait for it, and
    // ours cuts it short (see ~LinuxSystem) rather than read on.
    std::future<std::vector<ProcessLink>> processesMeanwhile() override {
        // Which processes there are is read now; what each is, beside the
        // caller's next look.
        std::vector<long> listed = procPids();
        std::promise<std::vector<ProcessLink>> answer;
        std::future<std::vector<ProcessLink>> future = answer.get_future();
        try {
            workers_.emplace_back(
                [listed = std::move(listed), answer = std::move(answer), this]() mutable {
                    answer.set_value(linksOf(listed, &unwanted_));
                });
        } catch (const std::system_error&) {
            // No thread to be had: the answer is read now.
            std::promise<std::vector<ProcessLink>> now;
            now.set_value(linksOf(procPids(), nullptr));
            return now.get_future();
        }
        return future;
    }

    // `unwanted`, where set, stops the reading between two processes.
    static std::vector<ProcessLink> linksOf(const std::vector<long>& pids,
                                            const std::atomic<bool>* unwanted) {
        std::vector<ProcessLink> links;
        Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (proc.get() < 0) {
            return links;
        }
        // Each line in one read: /proc hands a short read only once it has
        // given the whole line. Opened from /proc's own descriptor, which
        // saves a walk of its path per process.
        char path[32];
        char line[4096];
        for (long pid : pids) {
            if (unwanted != nullptr && unwanted->load(std::memory_order_relaxed)) {
                break;
            }
            char* end = std::to_chars(path, path + 20, pid).ptr;
            std::memcpy(end, "/stat", 6);
            Fd stat(::openat(proc.get(), path, O_RDONLY | O_CLOEXEC));
            ssize_t got = stat.get() < 0 ? -1 : readSome(stat.get(), line, sizeof line);
            if (got <= 0 || got == static_cast<ssize_t>(sizeof line)) {
                continue;  // gone meanwhile, or no line of a process
            }
            if (auto parsed = parseStat(std::string_view(line, static_cast<std::size_t>(got)))) {
                links.push_back({static_cast<unsigned long>(pid), parsed->parent, parsed->started});
            }
        }
        return links;
    }

    std::vector<ProcessLink> childrenOf(unsigned long pid, std::uint64_t since) override {
        std::optional<std::vector<long>> listed;
        if (Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); proc.get() >= 0) {
            listed = childPids(proc.get(), static_cast<long>(pid));
        }
        if (!listed) {
            // A kernel that keeps no children files, or a parent not ours to
            // read them of: every process's parent, as the table has it.
            return childrenIn(processes(), pid, since);
        }
        // Each child's own line says it is still that parent's.
        return childrenIn(linksOf(*listed, nullptr), pid, since);
    }

    std::vector<unsigned long> pids() override {
        std::vector<long> found = procPids();
        return {found.begin(), found.end()};
    }

    std::uint64_t stamp() override { return bootTicks(); }
    Clock::time_point now() override { return Clock::now(); }
    unsigned long self() override { return static_cast<unsigned long>(::getpid()); }
    SystemFacts systemFacts(unsigned long pid) override { return freeport::systemFacts(pid); }

    ManagedLookup managerOf(unsigned long pid, const PortSocket& socket,
                            Clock::time_point deadline) override {
        ManagedLookup none = ManagedLookup::keptByNone();
        if (pid == kInitPid) {
            return socketUnitOf(socket, deadline);
        }
        std::string text;
        if (readFile(statPath(pid, "cgroup").c_str(), text) != 0) {
            return none;
        }
        if (!ownCgroup_) {
            ownCgroup_.emplace();
            readFile("/proc/self/cgroup", *ownCgroup_);
        }
        std::optional<unsigned long> uid = realUid(pid);
        if (!uid) {
            return none;
        }
        using Kind = systemd::CgroupOwner::Kind;
        systemd::CgroupOwner owner =
            systemd::cgroupOwner(text, *uid, *ownCgroup_, static_cast<unsigned long>(::getuid()));
        if (owner.kind == Kind::Container) {
            return containerOf(pid, owner, deadline);
        }
        if (owner.kind != Kind::Unit && owner.kind != Kind::UserUnit) {
            return none;
        }
        return unitOf(pid, owner, deadline);
    }

    std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) override {
        if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) {
            return nullptr;
        }
        // The descriptor first, then the check: if the start time still
        // matches, the descriptor holds that process, whatever comes later.
        // Past the descriptors we may spend, the PID and start time do.
        bool room = pidfdsOpen < pidfdsAllowed;
        Fd fd(room ? ::pidfd_open(static_cast<pid_t>(pid), 0) : -1);
        int error = room && fd.get() < 0 ? errno : 0;
        if (error == ESRCH || !runningSince(statLine(pid), started)) {
            return nullptr;
        }
        if (fd.get() < 0) {
            return std::make_unique<PidHandle>(pid, started);
        }
        auto handle = std::make_unique<PidfdHandle>(fd.get());
        static_cast<void>(fd.release());
        return handle;
    }

    bool await(const std::vector<ProcessHandle*>& processes, Clock::time_point deadline) override {
        Interrupts interrupts;
        std::vector<ProcessHandle*> left(processes.begin(), processes.end());
        std::vector<pollfd> fds;
        for (;;) {
            if (interruptCame) {
                return false;
            }
            std::erase_if(left, [](ProcessHandle* p) { return p->exited(); });
            if (left.empty() || Clock::now() >= deadline) {
                return true;
            }
            fds.clear();
            bool unpollable = false;
            for (ProcessHandle* p : left) {
                auto* ours = dynamic_cast<LinuxHandle*>(p);
                int fd = ours ? ours->pollFd() : -1;
                unpollable |= fd < 0;
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                }
            }
            // A process with no descriptor to sleep on is looked at often.
            interrupts.sleep(fds, deadline,
                             unpollable ? std::chrono::nanoseconds(std::chrono::milliseconds(10))
                                        : std::chrono::nanoseconds(kLongest));
        }
    }

    bool interrupted() override { return interruptCame != 0; }

    bool sleepUntil(Clock::time_point deadline) override {
        Interrupts interrupts;
        std::vector<pollfd> none;
        for (;;) {
            if (interruptCame) {
                return false;
            }
            if (Clock::now() >= deadline) {
                return true;
            }
            interrupts.sleep(none, deadline, kLongest);
        }
    }

    std::unique_ptr<PortTurn> takeTurn(const std::vector<unsigned>& ports,
                                       Clock::time_point deadline) override {
        return takeEach<LinuxTurn>(ports, deadline);
    }

    Probe probe(unsigned port, Protocol protocol) override { return probePort(port, protocol); }

    Lingering lingering(unsigned port) override {
        kernel::Lingering found = kernel::lingering(static_cast<std::uint16_t>(port));
        return {found.left, std::chrono::milliseconds(found.lastGoes)};
    }

    LingeringEnd endLingering(unsigned port) override {
        kernel::Lingering found = kernel::endLingering(static_cast<std::uint16_t>(port));
        LingeringEnd result;
        if (found.left) {
            // Root refused lacks CAP_NET_ADMIN over this network: no advice.
            result.denied = (found.error == EPERM || found.error == EACCES) && ::geteuid() != 0;
            result.error = found.error ? std::strerror(found.error) : "";
        }
        return result;
    }

    containers::PublisherLookup findContainer(unsigned port, Protocol protocol,
                                              const std::string& local, containers::Forwarder,
                                              Clock::time_point deadline) override {
        // "0.0.0.0:8080" or "[::]:8080": the engines match the address alone.
        std::string host = local.substr(0, local.rfind(':'));
        HolderOf holder = ownerOf(protocol, local);
        containers::Lookup found = engines().publisher(port, protocol, host, deadline, holder);
        believed(found, holder);
        return found;
    }

    ReturningLookup restarting(const PortSet& ports, bool tcp, bool udp,
                               Clock::time_point deadline) override {
        // Asked of every free port: where no engine's socket is there at
        // all, a look at each path is all it costs.
        if (!engines_) {
            std::vector<std::string> sockets = containers::engineSockets();
            if (std::none_of(sockets.begin(), sockets.end(), [](const std::string& path) {
                    struct stat st {};
                    return ::stat(path.c_str(), &st) == 0 ? S_ISSOCK(st.st_mode) : errno == EACCES;
                })) {
                return {};
            }
        }
        return engines().restarting(
            [&](unsigned port, Protocol protocol) {
                return port < ports.size() && ports.test(port) &&
                       (protocol == Protocol::Tcp ? tcp : udp);
            },
            deadline);
    }

    ManagerStop stop(const Managed& managed, unsigned seconds,
                     Clock::time_point deadline) override {
        // The manager must still be believed about the holder it was
        // found for.
        auto known = believedFor_.find(managed.manager);
        HolderOf holder = known == believedFor_.end() ? HolderOf{} : known->second;
        if (managed.kind == Managed::Kind::Container) {
            return containers::stopContainer(managed.manager, managed.id, seconds, deadline,
                                             waiter(), holder);
        }
        systemd::Bus bus(deadline, waiter());
        systemd::Reply reply =
            bus.open(managed.manager, static_cast<unsigned long>(::geteuid()), holder);
        if (reply.ok()) {
            reply = systemd::stopUnit(bus, managed.name, seconds, waiter(), deadline);
        }
        switch (reply.kind) {
            case Answer::Kind::Found:
                return {{Answer::Kind::Found, {}}};
            case Answer::Kind::Interrupted:
                return {{Answer::Kind::Interrupted, reply.detail}};
            default:
                return {{Answer::Kind::Failed, reply.detail}};
        }
    }

private:
    void checkProc() {
        if (!procChecked_) {
            if (!kernel::ownProc()) {
                throw ListingFailed({ListingFailure::What::ForeignProc});
            }
            procChecked_ = true;
        }
    }

    // Up to this many ports, a bind on each tells whether anything but
    // listeners sits there, cheaper than the walk of every connection.
    static constexpr std::size_t kFewPorts = 16;

    // The listeners of `ports` and their UDP sockets, without the walk of
    // every connection where that can wait: for a port with a listener,
    // its connections are left out (the port set in `listenersOnly`), and
    // a later look shows those still held once the listener's holders have
    // gone. A port without one whose bind meets something, many ports, or a
    // failed read: every socket, as readTables.
    std::vector<kernel::Socket> readListenersFirst(const PortSet& ports, bool udp,
                                                   PortSet& listenersOnly) {
        if (ports.count() > kFewPorts) {
            return readTables(ports, true, udp);
        }
        std::vector<kernel::Socket> found;
        try {
            found = kernel::readPortListeners(ports, udp);
        } catch (const OsError&) {
            return readTables(ports, true, udp);
        }
        PortSet listened;
        for (const kernel::Socket& s : found) {
            if (s.protocol == Protocol::Tcp) {
                listened.set(s.local.port);
            }
        }
        for (kernel::PortRun run : kernel::portRuns(ports)) {
            for (unsigned port = run.first; port <= run.last; ++port) {
                if (!listened.test(port) &&
                    !kernel::tcpPortBare(static_cast<std::uint16_t>(port))) {
                    return readTables(ports, true, udp);
                }
            }
        }
        listenersOnly = listened;
        return found;
    }

    std::vector<kernel::Socket> readTables(const PortSet& ports, bool tcp, bool udp) {
        try {
            return kernel::readPortSockets(ports, tcp, udp);
        } catch (const OsError& error) {
            throw failed(ListingFailure::What::SocketTables, error);
        }
    }

    // Whether we hold CAP_SYS_PTRACE, which reading another user's
    // descriptors takes.
    static bool mayTrace() {
        std::string status;
        if (readFile("/proc/self/status", status) != 0) {
            return false;
        }
        std::size_t at = status.find("\nCapEff:");
        if (at == std::string::npos) {
            return false;
        }
        std::uint64_t caps = 0;
        const char* first = status.c_str() + at + 8;
        while (*first == ' ' || *first == '\t') {
            ++first;
        }
        std::from_chars(first, status.c_str() + status.size(), caps, 16);
        constexpr int kSysPtrace = 19;
        return (caps >> kSysPtrace) & 1u;
    }

    containers::Engines& engines() {
        if (!engines_) {
            engines_.emplace(containers::engineSockets(), waiter());
        }
        return *engines_;
    }

    // The user whose socket is at `local`, as the kernel keeps it, from the
    // last look: whose process the engines are asked about where no holder
    // may be seen. None where sockets of two users share it.
    void noteOwner(const PortSocket& socket, unsigned long uid) {
        auto key = std::make_pair(socket.protocol, socket.local);
        auto [at, added] = socketOwners_.try_emplace(key, HolderOf{uid});
        if (!added && at->second.uid != uid) {
            at->second = HolderOf{};
        }
    }
    HolderOf ownerOf(Protocol protocol, const std::string& local) const {
        auto at = socketOwners_.find(std::make_pair(protocol, local));
        return at == socketOwners_.end() ? HolderOf{} : at->second;
    }

    // The user that process `pid` runs as: its real, effective, saved and
    // file-system uids alike; none where they differ or cannot be read.
    static HolderOf userOf(unsigned long pid) {
        std::string status;
        if (readFile(statPath(pid, "status").c_str(), status) != 0) {
            return {};
        }
        std::size_t at = status.find("\nUid:");
        if (at == std::string::npos) {
            return {};
        }
        const char* next = status.c_str() + at + 5;
        const char* end = status.c_str() + status.size();
        std::optional<unsigned long> uid;
        for (int i = 0; i < 4; ++i) {
            while (next < end && (*next == ' ' || *next == '\t')) {
                ++next;
            }
            unsigned long one = 0;
            auto [past, error] = std::from_chars(next, end, one);
            if (error != std::errc() || (uid && *uid != one)) {
                return {};
            }
            uid = one;
            next = past;
        }
        return {uid};
    }

    // Where a lookup named a manager, the holder it was believed about.
    void believed(const ManagedLookup& lookup, HolderOf holder) {
        if (lookup.kind == Answer::Kind::Found && lookup.managed) {
            believedFor_[lookup.managed->manager] = holder;
        }
    }

    // How the program sleeps on a descriptor: until it is ready, the
    // deadline, or an interrupt.
    static Waiter waiter() {
        return [](int fd, short events, SteadyTime deadline) {
            Interrupts interrupts;
            std::vector<pollfd> fds;
            if (fd >= 0) {
                fds.push_back({fd, events, 0});
            }
            for (;;) {
                if (interruptCame != 0) {
                    return Wait::Interrupted;
                }
                if (!fds.empty() && fds[0].revents != 0) {
                    return Wait::Ready;
                }
                if (Clock::now() >= deadline) {
                    return Wait::TimedOut;
                }
                interrupts.sleep(fds, deadline, kLongest);
            }
        };
    }

    std::string descriptionOf(const std::string& bus, const std::string& unit, HolderOf holder,
                              Clock::time_point deadline) {
        std::string key = bus + " " + unit;
        if (auto known = descriptions_.find(key); known != descriptions_.end()) {
            return known->second;
        }
        systemd::Bus connection(deadline, waiter());
        std::string description;
        if (connection.open(bus, static_cast<unsigned long>(::geteuid()), holder).ok()) {
            description = systemd::description(connection, unit);
        }
        descriptions_[key] = description;
        return description;
    }

    // The socket unit for which init holds `socket`, where init is systemd.
    ManagedLookup socketUnitOf(const PortSocket& socket, Clock::time_point deadline) {
        ManagedLookup none = ManagedLookup::keptByNone();
        ProcessView init = inspect(kInitPid);
        if (init.name != "systemd") {
            return none;
        }
        systemd::Bus bus(deadline, waiter());
        std::vector<systemd::SocketUnit> found;
        std::string path = systemd::systemBus();
        if (!bus.open(path, static_cast<unsigned long>(::geteuid())).ok() ||
            !systemd::socketUnitsAt(bus, socket.protocol == Protocol::Tcp, socket.local, found)
                 .ok() ||
            found.empty()) {
            return none;
        }
        Managed unit;
        unit.kind = Managed::Kind::Unit;
        unit.name = found.front().name;
        unit.displayName = found.front().description;
        unit.manager = path;
        unit.byHand = {Managed::ByHand::Tool::Systemctl, true};
        believedFor_[path] = HolderOf{};
        return {Answer::Kind::Found, std::move(unit), {}};
    }

    // The real uid of process `pid`: whose the process is, whatever it may
    // have been given to run as.
    static std::optional<unsigned long> realUid(unsigned long pid) {
        std::string status;
        if (readFile(statPath(pid, "status").c_str(), status) != 0) {
            return std::nullopt;
        }
        std::size_t at = status.find("\nUid:");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const char* first = status.c_str() + at + 5;
        const char* last = status.c_str() + status.size();
        while (first != last && (*first == ' ' || *first == '\t')) {
            ++first;
        }
        unsigned long uid = 0;
        if (std::from_chars(first, last, uid).ec != std::errc()) {
            return std::nullopt;
        }
        return uid;
    }

    // The PID namespace of process `pid`, as its device and inode.
    static std::optional<std::pair<dev_t, ino_t>> pidNamespace(const std::string& pid) {
        struct stat st {};
        if (::stat(("/proc/" + pid + "/ns/pid").c_str(), &st) != 0) {
            return std::nullopt;
        }
        return std::pair{st.st_dev, st.st_ino};
    }

    // Whether the engine's word that `first` is a container's first process
    // makes `pid` one of that container's: in the container's own PID
    // namespace, `first` itself or one it started, or, for a monitor, the
    // one that started `first`. A group's name alone never does.
    static bool ofContainer(unsigned long pid, long first, bool monitor) {
        if (first <= 0) {
            return false;
        }
        auto theirs = pidNamespace(std::to_string(first));
        if (theirs && theirs != pidNamespace("self") &&
            theirs == pidNamespace(std::to_string(pid))) {
            return true;
        }
        auto parentOf = [](unsigned long of) -> unsigned long {
            auto stat = parseStat(statLine(of));
            return stat ? static_cast<unsigned long>(stat->parent) : 0;
        };
        if (monitor) {
            return parentOf(static_cast<unsigned long>(first)) == pid;
        }
        constexpr int kDeepest = 64;
        unsigned long at = pid;
        for (int i = 0; i < kDeepest && at > 1; ++i, at = parentOf(at)) {
            if (at == static_cast<unsigned long>(first)) {
                return true;
            }
        }
        return false;
    }

    // The container that process `pid` is in, where its group names one:
    // only one that its engine (the system's, or the user's own for a
    // container of theirs) says `pid` is of. What the engine disagrees with
    // is an ordinary process, and its claim is not repeated.
    ManagedLookup containerOf(unsigned long pid, const systemd::CgroupOwner& owner,
                              Clock::time_point deadline) {
        ManagedLookup none = ManagedLookup::keptByNone();
        HolderOf holder = userOf(pid);
        containers::Lookup lookup = engines().byId(owner.name, deadline, holder);
        if (lookup.kind == Answer::Kind::Interrupted) {
            return lookup;
        }
        if (lookup.managed) {
            struct stat st {};
            std::optional<unsigned long> server = lookup.server;
            if (!server && ::stat(lookup.managed->manager.c_str(), &st) == 0) {
                server = static_cast<unsigned long>(st.st_uid);
            }
            if (server == owner.uid) {
                if (lookup.kind != Answer::Kind::Found) {
                    // Its engine would not say which process is the container's.
                } else if (ofContainer(pid, lookup.pid, owner.monitor)) {
                    believed(lookup, holder);
                    return lookup;
                } else {
                    return none;
                }
            } else {
                // Not the engine of whoever the group's position says runs
                // the container: its word is not had, nor its names.
                lookup.kind = Answer::Kind::Failed;
                lookup.detail = lookup.managed->manager;
                lookup.fact = ManagerFact::NotItsUsersEngine;
                lookup.managed.reset();
            }
        }
        if (owner.uid != 0) {
            // A user's name for their own group, that no engine of theirs
            // confirms: theirs is only what they say.
            return none;
        }
        if (lookup.managed) {
            return lookup;
        }
        // A group only root could have made: a container's own process (its
        // network the host's), or its monitor, whose engine could not be
        // asked. Ending it would only have the container start it again.
        Managed& unknown = lookup.managed.emplace();
        unknown.kind = Managed::Kind::Container;
        unknown.id = owner.name.substr(0, 12);
        unknown.name = unknown.id;
        unknown.byHand.tool = owner.engine == "libpod" ? Managed::ByHand::Tool::Podman
                                                       : Managed::ByHand::Tool::Docker;
        if (lookup.kind == Answer::Kind::Absent && lookup.asked) {
            lookup.kind = Answer::Kind::Failed;
            lookup.detail.clear();
            lookup.fact = ManagerFact::NoEngineRunsIt;
        }
        return lookup;
    }

    // The unit that process `pid` serves, where its group names one and
    // systemd, asked which unit `pid` is of, names the same.
    ManagedLookup unitOf(unsigned long pid, const systemd::CgroupOwner& owner,
                         Clock::time_point deadline) {
        using Kind = systemd::CgroupOwner::Kind;
        ManagedLookup none = ManagedLookup::keptByNone();
        Managed unit;
        unit.kind = Managed::Kind::Unit;
        unit.name = owner.name;
        auto self = static_cast<unsigned long>(::geteuid());
        if (owner.kind == Kind::Unit) {
            unit.manager = systemd::systemBus();
            unit.byHand = {Managed::ByHand::Tool::Systemctl, true};
        } else {
            unit.manager = systemd::userBus(owner.uid, self);
            unit.byHand = {Managed::ByHand::Tool::Systemctl, false, true};
            if (owner.uid != self) {
                unit.byHand.asUser = owner.uid;
            }
        }
        // The system's bus is root's, and speaks of anyone's; a user's bus
        // only of that user's own processes.
        HolderOf holder = owner.kind == Kind::Unit ? HolderOf{} : userOf(pid);
        systemd::Bus bus(deadline, waiter());
        systemd::Reply reply = bus.open(unit.manager, self, holder);
        std::string named;
        if (reply.ok()) {
            reply = systemd::unitOf(bus, pid, named);
        }
        if (reply.ok()) {
            if (named != owner.name) {
                return none;
            }
            believedFor_[unit.manager] = holder;
            unit.displayName = descriptionOf(unit.manager, owner.name, holder, deadline);
            return {Answer::Kind::Found, std::move(unit), {}};
        }
        switch (reply.kind) {
            case Answer::Kind::Refused:
                return none;  // systemd keeps no unit of it
            case Answer::Kind::Interrupted:
                return {Answer::Kind::Interrupted, std::nullopt, reply.detail};
            default:
                break;
        }
        if (owner.kind == Kind::UserUnit) {
            return none;  // a user's name for their own group, unconfirmed
        }
        // A system unit by a group only root could have made, whose manager
        // could not be asked: nothing is ended that it would start again.
        return {Answer::Kind::Failed, std::move(unit), reply.detail};
    }

    bool procChecked_ = false;
    // Set once the run is over: whatever a worker still reads, nobody wants.
    std::atomic<bool> unwanted_{false};
    std::vector<std::thread> workers_;
    std::optional<std::string> ownCgroup_;
    std::optional<std::string> passwd_;  // /etc/passwd, once read
    std::optional<std::int64_t> bootTime_;
    std::map<std::string, std::string> descriptions_;  // by bus and unit
    std::optional<containers::Engines> engines_;       // asked once a run
    std::map<std::pair<Protocol, std::string>, HolderOf> socketOwners_;
    std::map<std::string, HolderOf> believedFor_;  // by manager
};

}  // namespace

int probe::openSocket(int family, int type) {
    return ::socket(family, type | SOCK_CLOEXEC, 0);
}

int probe::bindWildcard(int fd, int family, unsigned port) {
    return kernel::bindWildcard(fd, family, static_cast<std::uint16_t>(port));
}

unsigned probe::unprivilegedStart() {
    std::string text;
    unsigned start = 1024;
    if (readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", text) == 0) {
        std::from_chars(text.data(), text.data() + text.size(), start);
    }
    return start;
}

unsigned lingeringAt(unsigned port) {
    return kernel::lingering(static_cast<std::uint16_t>(port)).left;
}

std::unique_ptr<System> makeSystem(bool endWithParent) {
    return std::make_unique<LinuxSystem>(endWithParent);
}

const ArgumentStyle kArgumentStyle = ArgumentStyle::Posix;

}  // namespace freeport
