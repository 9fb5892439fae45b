#include "sockets.h"

#include "fd_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace netstat {

namespace {

using freeport::Fd;

// Sends one dump request and appends the sockets that come back; false, with
// nothing appended, when the kernel won't give them this way.
template <class Request>
bool dump(std::uint16_t type, const Request& request, int protocol, std::vector<Socket>& sockets) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) {
        return false;
    }
    struct {
        nlmsghdr header;
        Request request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request = request;
    if (::send(nl.get(), &message, sizeof message, 0) != sizeof message) {
        return false;
    }
    std::size_t first = sockets.size();
    alignas(nlmsghdr) static char buf[256 * 1024];
    for (;;) {
        ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            sockets.resize(first);
            return false;
        }
        // NLMSG_OK and NLMSG_NEXT, spelled out without their mixed-sign
        // comparisons.
        std::size_t left = static_cast<std::size_t>(got);
        for (char* p = buf; left >= sizeof(nlmsghdr);) {
            auto* h = reinterpret_cast<nlmsghdr*>(p);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) {
                break;
            }
            std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
            p += step;
            left -= step;
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                sockets.resize(first);
                return false;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (diag->idiag_family != AF_INET && diag->idiag_family != AF_INET6) {
                continue;
            }
            Socket& s = sockets.emplace_back();
            s.proto = protocol == IPPROTO_TCP ? Proto::Tcp : Proto::Udp;
            s.v6 = diag->idiag_family == AF_INET6;
            std::memcpy(s.local.addr.data(), diag->id.idiag_src, s.v6 ? 16 : 4);
            std::memcpy(s.remote.addr.data(), diag->id.idiag_dst, s.v6 ? 16 : 4);
            s.local.port = ntohs(diag->id.idiag_sport);
            s.remote.port = ntohs(diag->id.idiag_dport);
            s.state = diag->idiag_state;
            s.inode = diag->idiag_inode;
        }
    }
}

// One table over netlink.
bool dumpTable(int family, int protocol, std::vector<Socket>& sockets) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    request.idiag_states = ~0u;
    return dump(SOCK_DIAG_BY_FAMILY, request, protocol, sockets);
}

// TCP over both families in one walk of the kernel's connection table. The
// request above walks all of it once per family, over a millisecond each
// where the table is sized for a lot of memory, even with nothing in it; this
// older one names no family and walks it once.
bool dumpTcp(std::vector<Socket>& sockets) {
    inet_diag_req request{};
    request.idiag_family = AF_UNSPEC;
    request.idiag_states = ~0u;
    std::size_t first = sockets.size();
    if (!dump(TCPDIAG_GETSOCK, request, IPPROTO_TCP, sockets)) {
        return false;
    }
    std::stable_partition(sockets.begin() + static_cast<std::ptrdiff_t>(first), sockets.end(),
                          [](const Socket& s) { return !s.v6; });
    return true;
}

void readProcTable(const char* path, Proto proto, bool v6, std::vector<Socket>& sockets) {
    std::string text;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return;  // no such table here (no IPv6, say): nothing in it
    }
    char buf[65536];
    ssize_t got;
    while ((got = freeport::readSome(fd.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (auto socket = parseProcNetLine(rest.substr(0, end), proto, v6)) {
            sockets.push_back(*socket);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

// getdents64 in large batches: far fewer calls than readdir on big folders.
struct LinuxDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for each entry until it returns false.
template <class Visit>
void forEachEntry(int dirFd, char* buf, std::size_t size, Visit&& visit) {
    for (;;) {
        long got = ::syscall(SYS_getdents64, dirFd, buf, size);
        if (got <= 0) {
            return;
        }
        for (long pos = 0; pos < got;) {
            auto* entry = reinterpret_cast<LinuxDirent*>(buf + pos);
            if (!visit(entry->name)) {
                return;
            }
            pos += entry->reclen;
        }
    }
}

bool parsePid(const char* name, long& pid) {
    const char* end = name + std::strlen(name);
    auto [last, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && last == end && pid > 0;
}

struct Table {
    int family;
    int protocol;
    const char* path;
};
constexpr Table kTables[] = {{AF_INET, IPPROTO_TCP, "/proc/net/tcp"},
                             {AF_INET6, IPPROTO_TCP, "/proc/net/tcp6"},
                             {AF_INET, IPPROTO_UDP, "/proc/net/udp"},
                             {AF_INET6, IPPROTO_UDP, "/proc/net/udp6"}};

void readProcTable(const Table& table, std::vector<Socket>& sockets) {
    readProcTable(table.path, table.protocol == IPPROTO_TCP ? Proto::Tcp : Proto::Udp,
                  table.family == AF_INET6, sockets);
}

}  // namespace

std::vector<Socket> readSockets(Way way) {
    std::vector<Socket> sockets;
    bool tcpDone = way == Way::Netlink && dumpTcp(sockets);
    for (const Table& table : kTables) {
        if (table.protocol == IPPROTO_TCP && tcpDone) {
            continue;
        }
        if (way == Way::Proc || !dumpTable(table.family, table.protocol, sockets)) {
            readProcTable(table, sockets);
        }
    }
    return sockets;
}

namespace {

using Found = std::vector<std::pair<std::uint64_t, long>>;

// What the threads of one scan share.
struct Scan {
    int proc;
    std::vector<long> pids;
    std::atomic<std::size_t> next{0};  // the next chunk of pids to take
};

// Every socket descriptor of one process, as (inode, pid).
void scanProcess(int proc, long pid, char* buf, std::size_t size, Found& found) {
    constexpr std::string_view prefix = "socket:[";
    char path[32];
    char* end = std::to_chars(path, path + 20, pid).ptr;
    std::memcpy(end, "/fd", 4);
    Fd fds(::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) {
        return;
    }
    forEachEntry(fds.get(), buf, size, [&](const char* name) {
        if (name[0] == '.') {
            return true;
        }
        char link[64];
        ssize_t n = ::readlinkat(fds.get(), name, link, sizeof link);
        if (n < 0) {
            // Refused for one descriptor means refused for all of them.
            return errno != EACCES && errno != EPERM;
        }
        if (n <= static_cast<ssize_t>(prefix.size()) + 1 || link[n - 1] != ']' ||
            std::string_view(link, prefix.size()) != prefix) {
            return true;
        }
        std::uint64_t inode;
        auto [last, error] = std::from_chars(link + prefix.size(), link + n - 1, inode);
        if (error == std::errc() && last == link + n - 1) {
            found.emplace_back(inode, pid);
        }
        return true;
    });
}

// Folder listings land here. Left unfilled: the kernel writes only what a
// folder holds, and zeroing all of it would fault in every page, at a cost
// that shows in a run on a virtual machine.
struct DirBuffer {
    static constexpr std::size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kSize);
};

void scanChunks(Scan& scan, Found& found) {
    constexpr std::size_t kChunk = 8;
    DirBuffer buf;
    for (;;) {
        std::size_t first = scan.next.fetch_add(kChunk, std::memory_order_relaxed);
        if (first >= scan.pids.size()) {
            return;
        }
        std::size_t last = std::min(first + kChunk, scan.pids.size());
        for (std::size_t i = first; i < last; ++i) {
            scanProcess(scan.proc, scan.pids[i], buf.data.get(), buf.kSize, found);
        }
    }
}

}  // namespace

Listing readListing() {
    Listing listing;
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Scan scan{proc.get(), {}, {0}};
    if (proc.get() >= 0) {
        DirBuffer buf;
        forEachEntry(proc.get(), buf.data.get(), buf.kSize, [&](const char* name) {
            long pid;
            if (parsePid(name, pid)) {
                scan.pids.push_back(pid);
            }
            return true;
        });
    }
    // The scan is nearly all system calls, which run side by side well; the
    // helpers start on it while this thread reads the socket table.
    unsigned cores = std::thread::hardware_concurrency();
    unsigned helpers = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
    std::vector<Found> found(helpers + 1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(scanChunks, std::ref(scan), std::ref(found[i]));
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer hands, same result
        }
    }
    listing.sockets = readSockets();
    scanChunks(scan, found[helpers]);
    for (std::thread& thread : threads) {
        thread.join();
    }

    listing.owners.reserve(listing.sockets.size());
    for (const Socket& socket : listing.sockets) {
        if (socket.inode != 0) {
            listing.owners.emplace(socket.inode, 0);
        }
    }
    for (const Found& part : found) {
        for (auto [inode, pid] : part) {
            auto owner = listing.owners.find(inode);
            if (owner != listing.owners.end() && (owner->second == 0 || pid < owner->second)) {
                owner->second = pid;
            }
        }
    }
    std::erase_if(listing.owners, [](const auto& entry) { return entry.second == 0; });
    return listing;
}

}  // namespace netstat
