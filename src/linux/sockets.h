#pragma once

// The kernel's socket tables: read over netlink's socket diagnostics (with
// a filter on the ports asked about) or from /proc/net, what binding a port
// says of it, and the lingering connections of a closed server.

#include <cstdint>
#include <vector>

#include "linux/listing.h"
#include "ports.h"

namespace freeport::kernel {

// How the socket tables are read; the listing uses the first, the others are
// where it falls back to, and are there to be compared with it.
enum class Way {
    Netlink,           // TCP of both families in one request, UDP per family
    NetlinkPerFamily,  // one request per table
    Proc,              // /proc/net/{tcp,tcp6,udp,udp6}
};

// Every TCP and UDP socket of both families, in the listing's order: TCP over
// IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6. A request that the kernel
// refuses falls back to the next way, down to /proc/net; where that cannot be
// read either, throws OsError with its errno.
std::vector<Socket> readSockets(Way way = Way::Netlink);

// A run of consecutive ports, both ends included.
struct PortRun {
    std::uint16_t first;
    std::uint16_t last;
};

// The ports of the set as runs, lowest first.
std::vector<PortRun> portRuns(const PortSet& ports);

// The socket filter of the kernel's socket diagnostics (INET_DIAG_REQ_BYTECODE)
// that lets through a socket whose local port lies in one of `runs`: a chain
// of range checks, each jumping to the next run where it fails.
std::vector<unsigned char> portFilter(const std::vector<PortRun>& runs);

// The live sockets (inode other than 0) whose local port is in `ports`, of
// TCP and UDP as asked, both families, in the listing's order. Only those
// sockets come from the kernel, by a filter in the request; where netlink is
// refused, the /proc/net tables are read and sifted. Where neither can be
// read, throws OsError.
std::vector<Socket> readPortSockets(const PortSet& ports, bool tcp, bool udp);

// The same, but of TCP only the listening sockets: the kernel keeps them in
// a table of their own, and a request for them alone skips the walk of the
// connections' table, sized for the machine's memory whatever it holds.
std::vector<Socket> readPortListeners(const PortSet& ports, bool udp);

// Whether no TCP socket at all of this network namespace sits on `port`:
// binding it on both wildcard addresses without SO_REUSEADDR conflicts with
// every socket bound to it, listening, connected or closing, each family
// with its own (and IPv4 with dual-stack ones). The kernel answers from the
// port's own bind bucket. False where the bind cannot tell: refused (a
// privileged port, a security module) or failed otherwise.
bool tcpPortBare(std::uint16_t port);

// Binds `fd` to the wildcard address of `family` at `port`, IPv6 alone (the
// IPv4 side is asked on its own): bind()'s result, errno set where it failed.
int bindWildcard(int fd, int family, std::uint16_t port);

// The TCP connections of a local port that no process holds any more: a
// closed server's, lingering in FIN-WAIT, CLOSING, LAST-ACK or TIME-WAIT.
// Where the closed socket had not set SO_REUSEADDR, they keep every server
// from binding the port until they go.
struct Lingering {
    unsigned left = 0;           // still there
    unsigned ended = 0;          // ended by this call
    std::uint32_t lastGoes = 0;  // milliseconds until the last of those left goes, as far as known
    int error = 0;               // errno of a failure to read them, or to end one of them
};

// Those of `port`, ending none.
Lingering lingering(std::uint16_t port);

// Ends each of those of `port` (as the socket diagnostics' SOCK_DESTROY
// does, where the kernel has it and we hold CAP_NET_ADMIN): `left` counts
// those it refused.
Lingering endLingering(std::uint16_t port);

}  // namespace freeport::kernel
