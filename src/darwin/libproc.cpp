#include "darwin/libproc.h"

#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "darwin/procargs.h"
#include "darwin/rules.h"
#include "oserror.h"

namespace freeport::darwin {

namespace {

// The kernel's state of a process that has ended and awaits its parent's wait.
constexpr std::uint32_t kZombie = 5;  // SZOMB

kernel::Endpoint endpointOf(const in_sockinfo& info, bool local, bool& v6) {
    kernel::Endpoint endpoint;
    v6 = (info.insi_vflag & INI_IPV6) != 0;
    if (v6) {
        std::memcpy(endpoint.addr.data(), local ? &info.insi_laddr.ina_6 : &info.insi_faddr.ina_6,
                    16);
    } else {
        std::memcpy(endpoint.addr.data(),
                    local ? &info.insi_laddr.ina_46.i46a_addr4 : &info.insi_faddr.ina_46.i46a_addr4,
                    4);
    }
    // The port is in network order in the low bytes of an int.
    endpoint.port = ntohs(static_cast<std::uint16_t>(local ? info.insi_lport : info.insi_fport));
    return endpoint;
}

// The socket behind descriptor `fd` of process `pid`, where it is an IPv4 or
// IPv6 TCP or UDP one.
std::optional<kernel::Socket> socketAt(long pid, int fd) {
    socket_fdinfo info{};
    int got = ::proc_pidfdinfo(static_cast<int>(pid), fd, PROC_PIDFDSOCKETINFO, &info, sizeof info);
    if (got != static_cast<int>(sizeof info)) {
        return std::nullopt;  // closed meanwhile, or not ours to read
    }
    const socket_info& so = info.psi;
    if (so.soi_family != AF_INET && so.soi_family != AF_INET6) {
        return std::nullopt;
    }
    kernel::Socket socket;
    const in_sockinfo* in = nullptr;
    if (so.soi_kind == SOCKINFO_TCP && so.soi_protocol == IPPROTO_TCP) {
        socket.protocol = Protocol::Tcp;
        in = &so.soi_proto.pri_tcp.tcpsi_ini;
        socket.state = linuxTcpState(so.soi_proto.pri_tcp.tcpsi_state);
    } else if (so.soi_kind == SOCKINFO_IN && so.soi_protocol == IPPROTO_UDP) {
        socket.protocol = Protocol::Udp;
        in = &so.soi_proto.pri_in;
        socket.state = 7;  // UDP has no state: Linux's "closed"
    } else {
        return std::nullopt;
    }
    bool v6 = false;
    socket.local = endpointOf(*in, true, v6);
    socket.remote = endpointOf(*in, false, v6);
    socket.v6 = v6;
    // The same socket in every process that shares it.
    socket.inode = so.soi_so;
    socket.uid = so.soi_stat.vst_uid;
    return socket;
}

}  // namespace

std::vector<long> listPids() {
    std::vector<int> pids;
    for (int room = 1024;; room *= 2) {
        pids.resize(static_cast<std::size_t>(room));
        int bytes =
            ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(), room * static_cast<int>(sizeof(int)));
        if (bytes <= 0) {
            throw OsError(static_cast<unsigned long>(errno));
        }
        int count = bytes / static_cast<int>(sizeof(int));
        // A full buffer may have been too small.
        if (count < room) {
            pids.resize(static_cast<std::size_t>(count));
            break;
        }
    }
    std::vector<long> result;
    result.reserve(pids.size());
    for (int pid : pids) {
        // The list may end in zeros, and holds the kernel's 0 once.
        if (pid > 0 || (pid == 0 && result.empty())) {
            result.push_back(pid);
        }
    }
    return result;
}

std::optional<std::vector<long>> childPids(long pid) {
    // Asked again with more room while the answer may have filled it; the
    // buffer starts zeroed, so an answer counted in bytes rather than PIDs
    // reads as zeros past its end.
    for (int room = 64; room <= (1 << 20); room *= 4) {
        std::vector<int> pids(static_cast<std::size_t>(room), 0);
        int got = ::proc_listchildpids(static_cast<pid_t>(pid), pids.data(),
                                       room * static_cast<int>(sizeof(int)));
        if (got < 0) {
            return std::nullopt;
        }
        if (got < room) {
            std::vector<long> children;
            for (int child : pids) {
                if (child > 0) {
                    children.push_back(child);
                }
            }
            return children;
        }
    }
    return std::nullopt;
}

std::optional<ProcessInfo> processInfo(long pid, int* error) {
    proc_bsdinfo info{};
    errno = 0;
    int got = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
    if (got != static_cast<int>(sizeof info)) {
        if (error != nullptr) {
            *error = errno != 0 ? errno : ESRCH;
        }
        return std::nullopt;
    }
    ProcessInfo process;
    process.pid = static_cast<long>(info.pbi_pid);
    process.parent = static_cast<long>(info.pbi_ppid);
    process.uid = info.pbi_uid;
    process.ruid = info.pbi_ruid;
    process.started = info.pbi_start_tvsec * 1000000u + info.pbi_start_tvusec;
    const char* name = info.pbi_name[0] != '\0' ? info.pbi_name : info.pbi_comm;
    std::size_t most = info.pbi_name[0] != '\0' ? sizeof info.pbi_name : sizeof info.pbi_comm;
    process.name.assign(name, strnlen(name, most));
    process.zombie = info.pbi_status == kZombie;
    return process;
}

std::optional<std::string> executablePath(long pid) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    int length = ::proc_pidpath(static_cast<int>(pid), path, sizeof path);
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(path, static_cast<std::size_t>(length));
}

std::vector<std::string> commandLine(long pid) {
    // The buffer holds the arguments and the environment, which together
    // are at most the system's limit on them.
    int most = 0;
    int argmax[2] = {CTL_KERN, KERN_ARGMAX};
    std::size_t size = sizeof most;
    if (::sysctl(argmax, 2, &most, &size, nullptr, 0) != 0 || most <= 0) {
        most = 1 << 20;
    }
    std::string buffer(static_cast<std::size_t>(std::clamp(most, 4096, 8 << 20)), '\0');
    int procargs[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
    size = buffer.size();
    if (pid <= 0 || ::sysctl(procargs, 3, buffer.data(), &size, nullptr, 0) != 0) {
        return {};
    }
    buffer.resize(std::min(size, buffer.size()));
    return parseProcArgs(buffer);
}

std::optional<std::string> workingFolder(long pid) {
    proc_vnodepathinfo info{};
    int got = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDVNODEPATHINFO, 0, &info, sizeof info);
    if (got != static_cast<int>(sizeof info)) {
        return std::nullopt;
    }
    const char* path = info.pvi_cdir.vip_path;
    std::size_t length = strnlen(path, sizeof info.pvi_cdir.vip_path);
    // No path, or one the kernel cut short: the folder is not known.
    if (length == 0 || length == sizeof info.pvi_cdir.vip_path || path[0] != '/') {
        return std::nullopt;
    }
    return std::string(path, length);
}

Scan scanSockets(const std::function<bool(Protocol, unsigned)>& wanted) {
    Scan scan;
    std::vector<proc_fdinfo> fds;
    std::unordered_set<std::uint64_t> known;
    for (long pid : listPids()) {
        if (pid == 0) {
            continue;  // the kernel's sockets are no process's
        }
        // The table may grow between the two calls: asked again with room.
        int bytes = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
        if (bytes > 0) {
            fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
            bytes = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, fds.data(),
                                   static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
        }
        if (bytes <= 0) {
            if (errno == EPERM || errno == EACCES) {
                scan.refused = true;
                scan.refusedPids.push_back(pid);
            }
            continue;  // gone meanwhile, or not ours
        }
        std::size_t count = static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo);
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) {
                continue;
            }
            std::optional<kernel::Socket> socket = socketAt(pid, fds[i].proc_fd);
            if (!socket || !wanted(socket->protocol, socket->local.port)) {
                continue;
            }
            scan.holders.emplace_back(socket->inode, pid);
            if (known.insert(socket->inode).second) {
                scan.sockets.push_back(*socket);
            }
        }
    }
    return scan;
}

}  // namespace freeport::darwin
