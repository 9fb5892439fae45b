#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "listing.h"

namespace netstat {

// How the socket tables are read; the listing uses the first, the others are
// where it falls back to, and are there to be compared with it.
enum class Way {
    Netlink,           // TCP of both families in one request, UDP per family
    NetlinkPerFamily,  // one request per table
    Proc,              // /proc/net/{tcp,tcp6,udp,udp6}
};

// Every TCP and UDP socket of both families, in the listing's order: TCP over
// IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6. A request that the kernel
// refuses falls back to the next way, down to /proc/net.
std::vector<Socket> readSockets(Way way = Way::Netlink);

// Socket inode to owning process.
using Owners = std::unordered_map<std::uint64_t, long>;

struct Listing {
    std::vector<Socket> sockets;  // as readSockets gives them
    Owners owners;                // only sockets that have one
};

// The sockets and their owners. The owners come from one pass over the
// descriptors of every process we may look at, shared among a few threads
// and started before the socket table is read, so that the two overlap. A
// socket held by several processes goes to the lowest PID, the one that
// usually made it. Processes that end meanwhile and those we may not look
// into are passed over.
Listing readListing();

}  // namespace netstat
