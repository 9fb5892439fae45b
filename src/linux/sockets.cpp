#include "linux/sockets.h"

#include "linux/diag.h"
#include "linux/fd.h"
#include "linux/procfs.h"
#include "oserror.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace freeport::kernel {

namespace {

using freeport::Fd;

// What a request asks beyond its table: a filter, and which states.
struct Filter {
    std::vector<unsigned char> bytecode;  // empty: every socket
    std::uint16_t port = 0;               // network order; 0: any local port
    std::uint32_t states = ~0u;
};

// Sends one dump request and hands each socket that comes back to
// visit(const inet_diag_msg&); false when the kernel won't give them this
// way, after some may have been handed over.
template <class Request, class Visit>
bool dumpEach(std::uint16_t type, const Request& request, const Filter& filter, Visit&& visit) {
    Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) {
        return false;
    }
    // The header, the request, then the filter as the request's attribute.
    constexpr std::size_t head = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(Request)));
    std::size_t attr = filter.bytecode.empty() ? 0 : NLA_HDRLEN + filter.bytecode.size();
    std::vector<unsigned char> message(head + NLA_ALIGN(attr));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_HDRLEN, &request, sizeof request);
    if (attr) {
        nlattr a{};
        a.nla_len = static_cast<std::uint16_t>(attr);
        a.nla_type = INET_DIAG_REQ_BYTECODE;
        std::memcpy(message.data() + head, &a, sizeof a);
        std::memcpy(message.data() + head + NLA_HDRLEN, filter.bytecode.data(),
                    filter.bytecode.size());
    }
    if (::send(nl.get(), message.data(), message.size(), 0) !=
        static_cast<ssize_t>(message.size())) {
        return false;
    }
    alignas(nlmsghdr) static unsigned char buf[256 * 1024];
    for (;;) {
        ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        switch (eachDiag(buf, static_cast<std::size_t>(got), visit)) {
            case DiagRead::More:
                break;
            case DiagRead::Done:
                return true;
            case DiagRead::Refused:
                return false;
        }
    }
}

// The same, appending the sockets; false, with nothing appended, when the
// kernel won't give them this way.
template <class Request>
bool dump(std::uint16_t type, const Request& request, int protocol, const Filter& filter,
          std::vector<Socket>& sockets) {
    std::size_t first = sockets.size();
    bool done = dumpEach(type, request, filter, [&](const inet_diag_msg& diag) {
        sockets.push_back(
            diagSocket(diag, protocol == IPPROTO_TCP ? Protocol::Tcp : Protocol::Udp));
    });
    if (!done) {
        sockets.resize(first);
    }
    return done;
}

// One table over netlink.
bool dumpTable(int family, int protocol, const Filter& filter, std::vector<Socket>& sockets) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    request.idiag_states = filter.states;
    request.id.idiag_sport = filter.port;
    return dump(SOCK_DIAG_BY_FAMILY, request, protocol, filter, sockets);
}

// TCP over both families in one walk of the kernel's connection table. The
// request above walks all of it once per family, over a millisecond each
// where the table is sized for a lot of memory, even with nothing in it; this
// older one names no family and walks it once.
bool dumpTcp(const Filter& filter, std::vector<Socket>& sockets) {
    inet_diag_req request{};
    request.idiag_family = AF_UNSPEC;
    request.idiag_states = filter.states;
    request.id.idiag_sport = filter.port;
    std::size_t first = sockets.size();
    if (!dump(TCPDIAG_GETSOCK, request, IPPROTO_TCP, filter, sockets)) {
        return false;
    }
    std::stable_partition(sockets.begin() + static_cast<std::ptrdiff_t>(first), sockets.end(),
                          [](const Socket& s) { return !s.v6; });
    return true;
}

// 0, or the errno value of the failure.
int readProcTable(const char* path, Protocol protocol, bool v6, std::vector<Socket>& sockets) {
    std::string text;
    if (int error = freeport::readFile(path, text)) {
        // No such table here (no IPv6, say): nothing in it.
        return error == ENOENT ? 0 : error;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (auto socket = parseProcNetLine(rest.substr(0, end), protocol, v6)) {
            sockets.push_back(*socket);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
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

int readProcTable(const Table& table, std::vector<Socket>& sockets) {
    return readProcTable(table.path, table.protocol == IPPROTO_TCP ? Protocol::Tcp : Protocol::Udp,
                         table.family == AF_INET6, sockets);
}

}  // namespace

namespace {

// Every table as asked, each by the first way the kernel allows.
void readTables(Way way, bool tcp, bool udp, const Filter& filter, std::vector<Socket>& sockets,
                int& error) {
    bool tcpDone = tcp && way == Way::Netlink && dumpTcp(filter, sockets);
    for (const Table& table : kTables) {
        bool asked = table.protocol == IPPROTO_TCP ? tcp && !tcpDone : udp;
        if (!asked) {
            continue;
        }
        if (way == Way::Proc || !dumpTable(table.family, table.protocol, filter, sockets)) {
            int failed = readProcTable(table, sockets);
            if (failed && !error) {
                error = failed;
            }
        }
    }
}

}  // namespace

std::vector<Socket> readSockets(Way way) {
    std::vector<Socket> sockets;
    int failed = 0;
    readTables(way, true, true, Filter{}, sockets, failed);
    if (failed) {
        throw OsError(static_cast<unsigned long>(failed));
    }
    return sockets;
}

std::vector<PortRun> portRuns(const PortSet& ports) {
    std::vector<PortRun> runs;
    for (std::size_t port = 0; port < ports.size(); ++port) {
        if (!ports.test(port)) {
            continue;
        }
        if (!runs.empty() && runs.back().last + 1u == port) {
            runs.back().last = static_cast<std::uint16_t>(port);
        } else {
            runs.push_back({static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(port)});
        }
    }
    return runs;
}

std::vector<unsigned char> portFilter(const std::vector<PortRun>& runs) {
    // Each run: "port >= first" and "port <= last", then, but for the last
    // run, a jump to the end: the end of the code lets the socket through,
    // 4 bytes past the end drops it. A failed check goes on at the next run.
    // The kernel reads the port to compare with from the op that follows.
    constexpr unsigned char kOp = sizeof(inet_diag_bc_op);
    std::vector<inet_diag_bc_op> ops;
    std::size_t total = runs.empty() ? 0 : runs.size() * 5 * kOp - kOp;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        bool last = i + 1 == runs.size();
        std::size_t start = ops.size() * kOp;
        std::size_t next = last ? total + 4 : start + 5 * kOp;
        auto no = [&](std::size_t at) { return static_cast<unsigned short>(next - at); };
        ops.push_back({INET_DIAG_BC_S_GE, 2 * kOp, no(start)});
        ops.push_back({0, 0, runs[i].first});
        ops.push_back({INET_DIAG_BC_S_LE, 2 * kOp, no(start + 2 * kOp)});
        ops.push_back({0, 0, runs[i].last});
        if (!last) {
            ops.push_back(
                {INET_DIAG_BC_JMP, kOp, static_cast<unsigned short>(total - (start + 4 * kOp))});
        }
    }
    std::vector<unsigned char> code(ops.size() * kOp);
    if (!ops.empty()) {
        std::memcpy(code.data(), ops.data(), code.size());
    }
    return code;
}

namespace {

// TCP's state numbers, as bits of a request's state mask.
constexpr std::uint32_t kTimeWait = 1u << 6;
constexpr std::uint32_t kListen = 1u << 10;
constexpr std::uint32_t kSynRecv = 1u << 12;

// Throws OsError where a table cannot be read.
std::vector<Socket> readPorts(const PortSet& ports, bool tcp, bool udp, bool listenersOnly) {
    std::vector<Socket> sockets;
    int error = 0;
    std::vector<PortRun> runs = portRuns(ports);
    if (runs.empty() || (!tcp && !udp)) {
        return sockets;
    }
    Filter filter;
    // The kernel runs the filter on every socket of the table: past a few
    // runs, one range from the lowest port to the highest does, and the rest
    // is sifted here.
    constexpr std::size_t kMostRuns = 32;
    if (runs.size() > kMostRuns) {
        runs = {{runs.front().first, runs.back().last}};
    }
    filter.bytecode = portFilter(runs);
    if (runs.size() == 1 && runs[0].first == runs[0].last) {
        filter.port = htons(runs[0].first);
    }
    // TIME_WAIT and request sockets belong to no process (inode 0).
    filter.states = ~(kTimeWait | kSynRecv);
    if (listenersOnly && tcp) {
        // Asked for listeners alone, the kernel reads its table of them and
        // skips the walk of every connection's bucket.
        Filter listening = filter;
        listening.states = kListen;
        readTables(Way::Netlink, true, false, listening, sockets, error);
        readTables(Way::Netlink, false, udp, filter, sockets, error);
    } else {
        readTables(Way::Netlink, tcp, udp, filter, sockets, error);
    }
    if (error) {
        throw OsError(static_cast<unsigned long>(error));
    }
    std::erase_if(sockets,
                  [&](const Socket& s) { return s.inode == 0 || !ports.test(s.local.port); });
    return sockets;
}

}  // namespace

std::vector<Socket> readPortSockets(const PortSet& ports, bool tcp, bool udp) {
    return readPorts(ports, tcp, udp, false);
}

std::vector<Socket> readPortListeners(const PortSet& ports, bool udp) {
    return readPorts(ports, true, udp, true);
}

bool tcpPortBare(std::uint16_t port) {
    for (int family : {AF_INET, AF_INET6}) {
        Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0) {
            if (errno == EAFNOSUPPORT) {
                continue;  // no IPv6 here: nothing of it sits on the port
            }
            return false;
        }
        // No SO_REUSEADDR: a connection or a closing one conflicts as much
        // as a listener. The socket is bound only for as long as the call
        // takes to be answered and the close that follows.
        if (bindWildcard(s.get(), family, port) != 0) {
            return false;
        }
    }
    return true;
}

int bindWildcard(int fd, int family, std::uint16_t port) {
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The IPv4 bind met IPv4 and dual-stack sockets already.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

namespace {

// Ends one socket, named as the dump named it: 0, or the errno value of the
// kernel's refusal.
int destroy(int nl, const inet_diag_msg& diag) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DESTROY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.request.sdiag_family = diag.idiag_family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id = diag.id;  // its cookie too: this socket, no later one
    if (::send(nl, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        return errno;
    }
    alignas(nlmsghdr) char answer[512];
    for (;;) {
        ssize_t got = ::recv(nl, answer, sizeof answer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            return got < 0 ? errno : EPROTO;
        }
        auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        if (h->nlmsg_type != NLMSG_ERROR) {
            return EPROTO;
        }
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
}

}  // namespace

namespace {

// Those of `port` as the socket diagnostics show them; `error` set where a
// family could not be read.
std::vector<inet_diag_msg> lingeringSockets(std::uint16_t port, int& error) {
    Filter filter;
    filter.port = htons(port);
    filter.bytecode = portFilter({{port, port}});
    // TCP's state numbers: those of a closed socket on its way out.
    filter.states = (1u << 4) | (1u << 5) | kTimeWait | (1u << 7) | (1u << 9) | (1u << 11);
    std::vector<inet_diag_msg> found;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = filter.states;
        request.id.idiag_sport = filter.port;
        std::size_t first = found.size();
        bool read = dumpEach(SOCK_DIAG_BY_FAMILY, request, filter, [&](const inet_diag_msg& diag) {
            // Held by a process (an inode): closing, yet not lingering.
            if (diag.idiag_inode == 0 && ntohs(diag.id.idiag_sport) == port) {
                found.push_back(diag);
            }
        });
        if (!read) {
            found.resize(first);
            error = errno ? errno : EPROTO;
        }
    }
    return found;
}

}  // namespace

Lingering lingering(std::uint16_t port) {
    Lingering result;
    for (const inet_diag_msg& diag : lingeringSockets(port, result.error)) {
        ++result.left;
        result.lastGoes = std::max(result.lastGoes, diag.idiag_expires);
    }
    return result;
}

Lingering endLingering(std::uint16_t port) {
    Lingering result;
    std::vector<inet_diag_msg> found = lingeringSockets(port, result.error);
    Fd nl;
    if (!found.empty()) {
        nl.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (nl.get() < 0 && !result.error) {
            result.error = errno;
        }
    }
    for (const inet_diag_msg& diag : found) {
        int refused = nl.get() >= 0 ? destroy(nl.get(), diag) : -1;
        // Gone by itself meanwhile: ended all the same.
        if (refused == 0 || refused == ENOENT) {
            ++result.ended;
            continue;
        }
        if (refused > 0 && !result.error) {
            result.error = refused;
        }
        ++result.left;
        result.lastGoes = std::max(result.lastGoes, diag.idiag_expires);
    }
    return result;
}

}  // namespace freeport::kernel
