#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "linux/listing.h"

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
// refuses falls back to the next way, down to /proc/net; where that cannot be
// read either, `error` (if given) gets the errno value.
std::vector<Socket> readSockets(Way way = Way::Netlink, int* error = nullptr);

// Socket inode to owning process.
using Owners = std::unordered_map<std::uint64_t, long>;

// The owner of a socket that some process holds, where some processes were
// not ours to look into.
inline constexpr long kHidden = -1;

struct Listing {
    std::vector<Socket> sockets;  // as readSockets gives them
    Owners owners;                // only sockets that have one, or kHidden
    int error = 0;                // errno of a failure to read a table or descriptors, if any
};

// The sockets and their owners. The owners come from one pass over the
// descriptors of every process we may look at, shared among a few threads
// and started before the socket table is read, so that the two overlap. A
// socket held by several processes goes to the lowest PID, the one that
// usually made it, but to init (PID 1) only when nobody else holds it.
// Processes that end meanwhile are passed over; those we may not look into
// make their sockets kHidden.
Listing readListing();

}  // namespace netstat
