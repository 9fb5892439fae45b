// A stand-in for the libproc calls and the kqueue filters that freeport's
// macOS layer makes, answering on Linux from /proc and its socket tables,
// as Apple documents those calls: so that the macOS system compiled here
// runs the Linux end-to-end cases. Written from the documented behaviour;
// where this differs from a Mac, it is said where it does.

#include <dirent.h>
#include <fcntl.h>
#include <libproc.h>
#include <poll.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/eventfd.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/fd.h"
#include "linux/listing.h"
#include "linux/procfs.h"
#include "unistd_apple.h"

namespace {

using freeport::Fd;

// Linux's TCP state numbers to Apple's (TSI_S_*).
int appleState(unsigned state) {
    // Linux has two numbers, 3 and 12, for a connection still being set up, and both become
    // SYN_RECEIVED. Its 7, closed, is left to the default along with any number not listed.
    switch (state) {
        case 1:
            return TSI_S_ESTABLISHED;
        case 2:
            return TSI_S_SYN_SENT;
        case 3:
        case 12:
            return TSI_S_SYN_RECEIVED;
        case 4:
            return TSI_S_FIN_WAIT_1;
        case 5:
            return TSI_S_FIN_WAIT_2;
        case 6:
            return TSI_S_TIME_WAIT;
        case 8:
            return TSI_S__CLOSE_WAIT;
        case 9:
            return TSI_S_LAST_ACK;
        case 10:
            return TSI_S_LISTEN;
        case 11:
            return TSI_S_CLOSING;
        default:
            return TSI_S_CLOSED;
    }
}

// The socket tables, read once a pass over the processes: each pass starts
// with proc_listpids, which reads them again.
std::mutex tablesLock;
// Keyed by inode, the number that also stands in a descriptor's "socket:[N]" link: that is how
// proc_pidfdinfo gets from a descriptor to its addresses. Guarded by tablesLock, as is the flag
// below.
std::map<std::uint64_t, freeport::kernel::Socket> tables;
// False makes the next proc_pidfdinfo read the tables. proc_listpids merely clears it, so a pass
// that asks about no socket costs no reading.
bool tablesRead = false;

// Call with tablesLock held. The map is rebuilt from nothing, so that sockets closed since the
// last pass drop out.
void readTables() {
    tables.clear();
    struct Table {
        const char* path;
        freeport::Protocol protocol;
        bool v6;
    };
    for (Table table : {Table{"/proc/net/tcp", freeport::Protocol::Tcp, false},
                        Table{"/proc/net/tcp6", freeport::Protocol::Tcp, true},
                        Table{"/proc/net/udp", freeport::Protocol::Udp, false},
                        Table{"/proc/net/udp6", freeport::Protocol::Udp, true}}) {
        std::string text;
        // A table that cannot be read is passed over and the others still count: a kernel without
        // IPv6 has no tcp6 or udp6.
        if (freeport::readFile(table.path, text) != 0) {
            continue;
        }
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find('\n', from);
            end = end == std::string::npos ? text.size() : end;
            // Lines that do not parse as a socket are skipped.
            auto socket = freeport::kernel::parseProcNetLine(
                std::string_view(text).substr(from, end - from), table.protocol, table.v6);
            // Sockets that no process holds any more, such as those in TIME_WAIT, show inode 0. No
            // descriptor leads to them, and under one key they would overwrite each other.
            if (socket && socket->inode != 0) {
                tables[socket->inode] = *socket;
            }
            from = end + 1;
        }
    }
    // Set even when a table was missing; otherwise every descriptor asked about would read them
    // all again.
    tablesRead = true;
}

std::string procPath(int pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// errno as libproc sets it for a process we may not look into.
int refusal(int error) {
    // /proc refuses with EACCES where libproc says EPERM. ENOENT is left to the callers, since it
    // means a missing process for some and a closed descriptor for another.
    return error == EACCES ? EPERM : error;
}

// Microseconds since the epoch at boot, once a run, so that a process's
// start time is the same at every look.
std::uint64_t bootMicros() {
    // The two clocks are read one after the other, so their difference would come out slightly
    // different at each call, and a process would seem to have started at another time. The static
    // keeps the first result, also if the wall clock is set later.
    static const std::uint64_t boot = [] {
        timespec real{};
        timespec booted{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_BOOTTIME, &booted);
        auto micros = [](const timespec& t) {
            return static_cast<std::uint64_t>(t.tv_sec) * 1000000u +
                   static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
        };
        // With the wall clock at 1000 s and the machine up for 400 s, boot was at 600 s, given as
        // 600000000.
        return micros(real) - micros(booted);
    }();
    return boot;
}

// The uid at `index` (0 real, 1 effective) of the status's Uid line.
std::optional<unsigned long> uidOf(const std::string& status, int index) {
    // The line feed in front ties the match to the start of a line. The 5 added below steps over
    // it and "Uid:".
    std::size_t at = status.find("\nUid:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* next = status.c_str() + at + 5;
    const char* end = status.c_str() + status.size();
    unsigned long uid = 0;
    // Reads index + 1 numbers and keeps the last: for "1000 0" index 0 gives 1000 and index 1
    // gives 0. from_chars does not skip blanks by itself, hence the inner loop.
    for (int i = 0; i <= index; ++i) {
        while (next < end && (*next == ' ' || *next == '\t')) {
            ++next;
        }
        auto [past, error] = std::from_chars(next, end, uid);
        if (error != std::errc()) {
            return std::nullopt;
        }
        next = past;
    }
    return uid;
}

// Fills the structure from two files, stat for the state, parent, name and start, and status for
// the uids. Returns its size, or 0 with errno set.
int bsdInfo(int pid, proc_bsdinfo* info) {
    std::string stat;
    if (int error = freeport::readFile(procPath(pid, "stat").c_str(), stat)) {
        errno = error == ENOENT ? ESRCH : refusal(error);
        return 0;
    }
    auto parsed = freeport::parseStat(stat);
    std::string status;
    // The process may end between the two reads; it is then reported as gone, not half filled in.
    if (!parsed || freeport::readFile(procPath(pid, "status").c_str(), status) != 0) {
        errno = ESRCH;
        return 0;
    }
    *info = {};
    info->pbi_pid = static_cast<uint32_t>(pid);
    info->pbi_ppid = static_cast<uint32_t>(parsed->parent);
    // Linux's X, dead, counts as a zombie too, so that a process on its way out is not taken for a
    // live one.
    info->pbi_status = parsed->state == 'Z' || parsed->state == 'X' ? 5 : 2;
    info->pbi_uid = static_cast<uid_t>(uidOf(status, 1).value_or(0));
    info->pbi_ruid = static_cast<uid_t>(uidOf(status, 0).value_or(0));
    std::string_view name = parsed->name;
    // The structure was zeroed above, so copying at most one byte less than each field leaves the
    // name ended by a NUL: 15 characters fit in pbi_comm, 31 in pbi_name.
    std::memcpy(info->pbi_comm, name.data(), std::min(name.size(), sizeof info->pbi_comm - 1));
    std::memcpy(info->pbi_name, name.data(), std::min(name.size(), sizeof info->pbi_name - 1));
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    // The start is counted in clock ticks since boot: 250 ticks at 100 a second are 2500000
    // microseconds. Multiplying before dividing keeps the part below a second.
    std::uint64_t micros =
        bootMicros() + parsed->started * 1000000u / static_cast<std::uint64_t>(ticks);
    // Splits the sum into whole seconds and the rest: 602500000 gives 602 s and 500000
    // microseconds.
    info->pbi_start_tvsec = micros / 1000000u;
    info->pbi_start_tvusec = micros % 1000000u;
    return sizeof *info;
}

// The descriptors of process `pid`: number and whether each is a socket.
std::optional<std::vector<proc_fdinfo>> descriptors(int pid) {
    // On failure the result is empty and errno is set for the caller to pass on. A missing folder
    // means that the process itself is gone.
    std::string folder = procPath(pid, "fd");
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        errno = errno == ENOENT ? ESRCH : refusal(errno);
        return std::nullopt;
    }
    std::vector<proc_fdinfo> fds;
    while (dirent* entry = ::readdir(dir)) {
        int fd = 0;
        std::string_view name = entry->d_name;
        // Passes over "." and "..", which are no numbers.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) {
            continue;
        }
        char target[64];
        // Read relative to the open folder. The target may be cut at 64 bytes, which does no harm
        // as just its beginning is compared; readlink adds no NUL, so the length has to come from
        // n.
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        // "socket:[" is 8 characters, and a number has to follow. A descriptor closed since the
        // folder was read gives -1 here and is listed as no socket.
        bool socket =
            n > 8 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:[");
        // Pipes, devices and the rest go out as vnodes too: the list tells sockets from everything
        // else and no more.
        fds.push_back({fd, socket ? PROX_FDTYPE_SOCKET : PROX_FDTYPE_VNODE});
    }
    ::closedir(dir);
    return fds;
}

// The working folder of process `pid`, as PROC_PIDVNODEPATHINFO gives it.
int vnodePathInfo(int pid, proc_vnodepathinfo* info) {
    *info = {};
    // As large as the field it is copied to, and read one byte short, so the zeroed field keeps
    // its final NUL even with the longest path.
    char path[sizeof info->pvi_cdir.vip_path];
    ssize_t n = ::readlink(procPath(pid, "cwd").c_str(), path, sizeof path - 1);
    if (n <= 0) {
        errno = errno == ENOENT ? ESRCH : refusal(errno);
        return 0;
    }
    std::string_view folder(path, static_cast<std::size_t>(n));
    // A folder removed since: the kernel's vnode has no path left.
    if (!folder.ends_with(" (deleted)")) {
        std::memcpy(info->pvi_cdir.vip_path, folder.data(), folder.size());
    }
    // Success also when the folder was removed: the path is then an empty string, which a caller
    // must expect.
    return sizeof *info;
}

// KERN_PROCARGS2's buffer of process `pid`, from /proc: its argument count,
// its executable's path, NULs to an 8-byte boundary, then its arguments
// and its environment (where it is ours to read).
std::optional<std::string> procArgs(int pid) {
    std::string cmdline;
    if (int error = freeport::readFile(procPath(pid, "cmdline").c_str(), cmdline)) {
        errno = error == ENOENT ? ESRCH : refusal(error);
        return std::nullopt;
    }
    // Linux gives a zombie's, and the kernel threads', as empty: Apple's
    // refuses them.
    if (cmdline.empty()) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (cmdline.back() != '\0') {
        // Every argument now ends in a NUL, which the count below relies on.
        cmdline.push_back('\0');  // a process that rewrote its own
    }
    // One NUL for each argument, empty ones included: "sleep", NUL, "10", NUL counts 2. The count
    // must match the strings appended below, since a reader takes that many and leaves the
    // environment after them.
    int count = static_cast<int>(std::count(cmdline.begin(), cmdline.end(), '\0'));
    char exe[4096];
    // A link that cannot be read leaves the path empty and does not fail the call; the arguments
    // are still given.
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), exe, sizeof exe);
    std::string buffer(sizeof count, '\0');
    std::memcpy(buffer.data(), &count, sizeof count);
    buffer.append(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    buffer.push_back('\0');
    // Rounds up to a multiple of 8 with NULs. A 4-byte count, a path of 13 characters and its NUL
    // make 18 bytes, and (18 + 7) / 8 * 8 is 24.
    buffer.resize((buffer.size() + 7) / 8 * 8, '\0');
    buffer += cmdline;
    std::string environment;
    // An environment that may not be read is simply left out; the buffer then ends with the
    // arguments.
    if (freeport::readFile(procPath(pid, "environ").c_str(), environment) == 0) {
        buffer += environment;
    }
    return buffer;
}

// What the stand-in's kqueues watch: by the kqueue's descriptor.
struct Watch {
    // Owned here: a pidfd is closed when its exit is delivered, when the same PID is added again,
    // or when the queue's number is used anew.
    std::map<int, int> pidfds;  // by PID
    // kevent asks just whether this is empty. The pipe is shared by all the queues, and a waiting
    // queue with any signal listed takes whatever the pipe holds.
    std::vector<int> signals;
};
std::mutex queuesLock;
// Closing a kqueue is an ordinary close() that is not seen here, so its entry stays until kqueue()
// gets the same number again. Guarded by queuesLock.
std::map<int, Watch> queues;

// Signals are recorded after their handler has run, as Apple's
// EVFILT_SIGNAL records them: the program's handler is chained to one that
// writes the signal to a pipe, which the sleeps watch.
int signalPipe[2] = {-1, -1};
// The action each signal had before recordSignal took its place, indexed by signal number. Linux's
// run from 1 to 64, hence 65.
struct sigaction chained[65];

// Runs as a signal handler, so beyond the program's own handler it does nothing but write(), which
// is allowed there; it takes no lock and allocates nothing.
extern "C" void recordSignal(int sig) {
    // SIG_DFL and SIG_IGN are markers, not functions to call. A signal that had one of them is
    // just recorded.
    if (chained[sig].sa_handler != SIG_DFL && chained[sig].sa_handler != SIG_IGN) {
        chained[sig].sa_handler(sig);
    }
    // A failed write would change errno under the code that was interrupted, so it is put back
    // afterwards.
    int saved = errno;
    char byte = static_cast<char>(sig);
    // The pipe does not block: when it is full the byte is dropped, where a blocking write could
    // hang the program inside its handler.
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void recordSignals(int sig) {
    // One pipe serves every signal and is made once. It has to exist before the handler is
    // installed, since the handler writes to it.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    // Already ours. Chaining it once more would make recordSignal call itself without end.
    if (now.sa_handler == recordSignal) {
        return;
    }
    // Stored before the new handler goes in, so that a signal arriving at once already finds the
    // program's own handler to call.
    chained[sig] = now;
    // Starts from the program's action, which keeps its flags and its mask; the handler alone is
    // exchanged.
    struct sigaction ours = now;
    ours.sa_handler = recordSignal;
    ::sigaction(sig, &ours, nullptr);
}

// Signals recorded so far are no new kqueue's: only those after it asks.
void forgetSignals() {
    // Empties the pipe. As it does not block, the read fails once nothing is left, and that ends
    // the loop.
    char bytes[64];
    while (signalPipe[0] >= 0 && ::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

extern "C" {

int proc_listpids(uint32_t type, uint32_t, void* buffer, int buffersize) {
    if (type != PROC_ALL_PIDS) {
        errno = EINVAL;
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(tablesLock);
        // Marks the socket tables as out of date, so that sockets opened since the last pass are
        // found in this one.
        tablesRead = false;
    }
    std::vector<long> pids = freeport::procPids();
    // Apple's list holds the kernel's process 0 too.
    std::vector<int> all{0};
    for (long pid : pids) {
        all.push_back(static_cast<int>(pid));
    }
    int bytes = static_cast<int>(all.size() * sizeof(int));
    if (buffer == nullptr) {
        return bytes;
    }
    // Whole PIDs only: a buffer of 10 bytes has room for 2. A list that does not fit is cut
    // without an error, so a completely filled buffer may mean there are more.
    int room = buffersize / static_cast<int>(sizeof(int));
    int count = std::min(room, static_cast<int>(all.size()));
    std::memcpy(buffer, all.data(), static_cast<std::size_t>(count) * sizeof(int));
    return count * static_cast<int>(sizeof(int));
}

int proc_listchildpids(pid_t ppid, void* buffer, int buffersize) {
    // Apple's answers from the kernel's own list of children; this one
    // from every process's parent, as /proc shows it.
    std::vector<int> children;
    for (long pid : freeport::procPids()) {
        std::string line;
        // A process that ended after the PIDs were listed has no stat file left and is skipped.
        if (freeport::readFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), line) != 0) {
            continue;
        }
        auto parsed = freeport::parseStat(line);
        if (parsed && parsed->parent == static_cast<unsigned long>(ppid)) {
            children.push_back(static_cast<int>(pid));
        }
    }
    // Unlike proc_listpids, this call counts PIDs and not bytes, here and in the result below.
    if (buffer == nullptr) {
        return static_cast<int>(children.size());
    }
    int count =
        std::min(buffersize / static_cast<int>(sizeof(int)), static_cast<int>(children.size()));
    std::copy_n(children.begin(), count, static_cast<int*>(buffer));
    return count;
}

int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
    // proc_listpids lists PID 0, so callers do ask about it.
    if (pid == 0) {
        errno = EPERM;  // the kernel's: not a process of /proc
        return 0;
    }
    if (flavor == PROC_PIDTBSDINFO) {
        // A structure is given whole or not at all; the lists, in contrast, are cut to the room
        // there is.
        if (buffersize < static_cast<int>(sizeof(proc_bsdinfo))) {
            errno = EINVAL;
            return 0;
        }
        return bsdInfo(pid, static_cast<proc_bsdinfo*>(buffer));
    }
    if (flavor == PROC_PIDVNODEPATHINFO) {
        if (buffersize < static_cast<int>(sizeof(proc_vnodepathinfo))) {
            errno = EINVAL;
            return 0;
        }
        return vnodePathInfo(pid, static_cast<proc_vnodepathinfo*>(buffer));
    }
    if (flavor == PROC_PIDLISTFDS) {
        auto fds = descriptors(pid);
        if (!fds) {
            return 0;
        }
        int bytes = static_cast<int>(fds->size() * sizeof(proc_fdinfo));
        if (buffer == nullptr) {
            // Leaves room for 16 more than there are now, as the process may open some before the
            // caller comes back with a buffer: 10 open descriptors are announced as 26.
            return bytes + 16 * static_cast<int>(sizeof(proc_fdinfo));
        }
        int count = std::min(buffersize / static_cast<int>(sizeof(proc_fdinfo)),
                             static_cast<int>(fds->size()));
        // An empty vector may have no storage to point at, so nothing is copied for a count of 0.
        if (count > 0) {
            std::memcpy(buffer, fds->data(), static_cast<std::size_t>(count) * sizeof(proc_fdinfo));
        }
        return count * static_cast<int>(sizeof(proc_fdinfo));
    }
    errno = EINVAL;
    return 0;
}

// Finds the socket's inode in the descriptor's link, then its addresses in the tables.
// proc_listpids should begin each pass, since the tables are kept until it is called.
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize) {
    if (flavor != PROC_PIDFDSOCKETINFO || buffersize < static_cast<int>(sizeof(socket_fdinfo))) {
        errno = EINVAL;
        return 0;
    }
    char target[64];
    std::string link = procPath(pid, "fd") + "/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        // The link is missing when the descriptor was closed and also when the whole process has
        // gone; both are reported as a bad descriptor.
        errno = errno == ENOENT ? EBADF : refusal(errno);
        return 0;
    }
    std::string_view text(target, static_cast<std::size_t>(n));
    std::uint64_t inode = 0;
    // The number starts after the 8 characters of "socket:[" and from_chars stops at the closing
    // bracket.
    if (!text.starts_with("socket:[") ||
        std::from_chars(text.data() + 8, text.data() + text.size(), inode).ec != std::errc()) {
        errno = EINVAL;
        return 0;
    }
    // Held to the end of the function: found and s point into the map, which another thread's
    // readTables would clear.
    std::lock_guard<std::mutex> lock(tablesLock);
    if (!tablesRead) {
        readTables();
    }
    auto found = tables.find(inode);
    auto* info = static_cast<socket_fdinfo*>(buffer);
    *info = {};
    socket_info& so = info->psi;
    // The inode is the same in every process that shares the socket, which is what soi_so
    // promises.
    so.soi_so = inode;
    if (found == tables.end()) {
        // Some other kind of socket (Unix, netlink): no internet family.
        so.soi_family = AF_UNIX;
        return sizeof *info;
    }
    const freeport::kernel::Socket& s = found->second;
    so.soi_family = s.v6 ? AF_INET6 : AF_INET;
    so.soi_stat.vst_uid = s.uid;
    // TCP keeps its addresses inside tcp_sockinfo and UDP directly in the union. This points at
    // whichever is in use, so the ports and addresses below are filled in once for both.
    in_sockinfo* in = nullptr;
    if (s.protocol == freeport::Protocol::Tcp) {
        so.soi_kind = SOCKINFO_TCP;
        so.soi_protocol = IPPROTO_TCP;
        so.soi_proto.pri_tcp.tcpsi_state = appleState(s.state);
        in = &so.soi_proto.pri_tcp.tcpsi_ini;
    } else {
        so.soi_kind = SOCKINFO_IN;
        so.soi_protocol = IPPROTO_UDP;
        in = &so.soi_proto.pri_in;
    }
    in->insi_vflag = s.v6 ? INI_IPV6 : INI_IPV4;
    // The tables' ports are in host order and these fields in network order: 8080, 0x1F90, is
    // stored as 0x901F on a little-endian machine.
    in->insi_lport = htons(s.local.port);
    in->insi_fport = htons(s.remote.port);
    if (s.v6) {
        std::memcpy(&in->insi_laddr.ina_6, s.local.addr.data(), 16);
        std::memcpy(&in->insi_faddr.ina_6, s.remote.addr.data(), 16);
    } else {
        // An IPv4 address takes 4 bytes after the 12 bytes of padding in in4in6_addr, not the
        // start of the field; the padding stays zero.
        std::memcpy(&in->insi_laddr.ina_46.i46a_addr4, s.local.addr.data(), 4);
        std::memcpy(&in->insi_faddr.ina_46.i46a_addr4, s.remote.addr.data(), 4);
    }
    return sizeof *info;
}

int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
    // readlink writes no NUL, so one byte is held back for it. A size of 0 makes readlink fail
    // with EINVAL, and the NUL below is never written.
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), static_cast<char*>(buffer),
                           buffersize > 0 ? buffersize - 1 : 0);
    if (n <= 0) {
        errno = errno == ENOENT ? ESRCH : refusal(errno);
        return 0;
    }
    std::string_view path(static_cast<char*>(buffer), static_cast<std::size_t>(n));
    // A program deleted while it runs still gives its former path, without the 10 characters Linux
    // appends: "/tmp/a (deleted)" is cut from 16 to 6.
    if (path.ends_with(" (deleted)")) {
        n -= 10;
    }
    static_cast<char*>(buffer)[n] = '\0';
    return static_cast<int>(n);
}

// Reading only: a new value is refused, and so is a call with nowhere to put the length.
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void*, size_t newlen) {
    if (newlen != 0 || oldlenp == nullptr || namelen < 2 || name[0] != CTL_KERN) {
        errno = EINVAL;
        return -1;
    }
    if (name[1] == KERN_ARGMAX && namelen == 2) {
        // At most 1 << 24, 16777216 bytes, however high the system's own limit is.
        int most = static_cast<int>(std::min<long>(::sysconf(_SC_ARG_MAX), 1 << 24));
        if (oldp != nullptr && *oldlenp < sizeof most) {
            errno = ENOMEM;
            return -1;
        }
        if (oldp != nullptr) {
            std::memcpy(oldp, &most, sizeof most);
        }
        *oldlenp = sizeof most;
        return 0;
    }
    // Also reached by KERN_ARGMAX with a wrong number of names, which is refused here.
    if (name[1] != KERN_PROCARGS2 || namelen != 3 || name[2] <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::optional<std::string> args = procArgs(name[2]);
    // procArgs has set errno already.
    if (!args) {
        return -1;
    }
    // What does not fit is cut off: a reader must not take a cut buffer whole.
    if (oldp != nullptr) {
        *oldlenp = std::min(*oldlenp, args->size());
        // The length was lowered to what fits just above, and that is how much is copied: a buffer
        // of 4096 bytes for 5000 bytes of data gets 4096, and the call still returns 0.
        std::memcpy(oldp, args->data(), *oldlenp);
    } else {
        *oldlenp = args->size();
    }
    return 0;
}

// Answers the BSD call from Linux's SO_PEERCRED. On failure errno is getsockopt's.
int getpeereid(int socket, uid_t* euid, gid_t* egid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return -1;
    }
    *euid = cred.uid;
    *egid = cred.gid;
    return 0;
}

int kqueue() {
    // An eventfd serves as a real descriptor that the caller can close like a kqueue. Nothing is
    // ever written to it or read from it: its number is the key to the Watch.
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(queuesLock);
    // A descriptor number used again: what the closed kqueue watched is gone.
    if (auto old = queues.find(fd); old != queues.end()) {
        for (auto [pid, pidfd] : old->second.pidfds) {
            ::close(pidfd);
        }
        queues.erase(old);
    }
    // Creates the empty Watch. kevent takes the presence of this entry as proof that the number is
    // a kqueue.
    queues[fd];
    return fd;
}

// First registers the changes, then waits if events are asked for. The lock is released for the
// wait, so other threads can use their queues meanwhile; fds and pids are copies made for that
// time.
int kevent(int kq, const struct kevent* changes, int nchanges, struct kevent* events, int nevents,
           const struct timespec* timeout) {
    std::vector<pollfd> fds;
    std::vector<int> pids;
    {
        std::lock_guard<std::mutex> lock(queuesLock);
        auto queue = queues.find(kq);
        if (queue == queues.end()) {
            errno = EBADF;
            return -1;
        }
        Watch& watch = queue->second;
        for (int i = 0; i < nchanges; ++i) {
            const struct kevent& change = changes[i];
            // A change that adds nothing is ignored.
            if (!(change.flags & EV_ADD)) {
                continue;
            }
            if (change.filter == EVFILT_SIGNAL) {
                // The pipe and the handler must be in place first. The pipe is then emptied, for
                // every queue that shares it, so that what comes out later was raised after this
                // request.
                recordSignals(static_cast<int>(change.ident));
                forgetSignals();
                watch.signals.push_back(static_cast<int>(change.ident));
            } else if (change.filter == EVFILT_PROC && (change.fflags & NOTE_EXIT)) {
                int pid = static_cast<int>(change.ident);
                // A pidfd becomes readable when its process exits, and it keeps meaning that
                // process even if the PID is given to another.
                int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (pidfd < 0) {
                    // Changes earlier in the list stay registered when a later one fails.
                    return -1;  // ESRCH: gone already, as Apple's says
                }
                // A zombie has exited: Apple's refuses to watch it too.
                std::string stat;
                // pidfd_open succeeds for a zombie as well, so its state has to be read
                // separately. A stat file that is missing by now counts as an exit too.
                auto parsed = freeport::readFile(procPath(pid, "stat").c_str(), stat) == 0
                                  ? freeport::parseStat(stat)
                                  : std::nullopt;
                if (!parsed || parsed->state == 'Z' || parsed->state == 'X') {
                    ::close(pidfd);
                    errno = ESRCH;
                    return -1;
                }
                // Adding a PID again replaces its watch; without this the earlier pidfd would stay
                // open with nothing pointing to it.
                if (auto old = watch.pidfds.find(pid); old != watch.pidfds.end()) {
                    ::close(old->second);
                }
                watch.pidfds[pid] = pidfd;
            } else {
                errno = EINVAL;
                return -1;
            }
        }
        // A call that just registers must return here: with a null timeout the wait below could
        // last forever.
        if (nevents == 0) {
            return 0;
        }
        // The pidfds come first, at the same positions as their PIDs, and the signal pipe last
        // with no PID of its own. The loop after the wait tells them apart by position alone.
        for (auto [pid, pidfd] : watch.pidfds) {
            fds.push_back({pidfd, POLLIN, 0});
            pids.push_back(pid);
        }
        if (!watch.signals.empty() && signalPipe[0] >= 0) {
            fds.push_back({signalPipe[0], POLLIN, 0});
        }
    }
    // A null timeout waits without limit and a zero one looks once, as kevent's does.
    int ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (ready < 0 && errno == EINTR) {
        // Interrupted by a handled signal: the pipe has it now.
        ready = ::poll(fds.data(), fds.size(), 0);
    }
    // 0 when the time ran out, or -1 with errno from the poll. An interruption by a signal that is
    // not recorded also ends as 0, before the timeout.
    if (ready <= 0) {
        return ready;
    }
    int given = 0;
    std::lock_guard<std::mutex> lock(queuesLock);
    // Looked up afresh, because the map may have changed while the lock was released.
    Watch& watch = queues[kq];
    // Stops when the caller's array is full. What was not delivered stays readable and comes with
    // the next call.
    for (std::size_t i = 0; i < fds.size() && given < nevents; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        if (i < pids.size()) {
            EV_SET(&events[given++], static_cast<uintptr_t>(pids[i]), EVFILT_PROC, 0, NOTE_EXIT, 0,
                   nullptr);
            // One shot: delivered once.
            if (auto it = watch.pidfds.find(pids[i]); it != watch.pidfds.end()) {
                ::close(it->second);
                watch.pidfds.erase(it);
            }
        } else {
            char sig = 0;
            // Takes one byte, so one signal for each call; a second one waits in the pipe for the
            // next. If another thread has emptied the pipe first, the read fails at once and gives
            // no event.
            if (::read(signalPipe[0], &sig, 1) == 1) {
                EV_SET(&events[given++], static_cast<uintptr_t>(sig), EVFILT_SIGNAL, 0, 0, 1,
                       nullptr);
            }
        }
    }
    // May be 0 although the poll found something ready, when another thread took the signal.
    return given;
}
}
