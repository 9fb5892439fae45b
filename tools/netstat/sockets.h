#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "listing.h"

namespace netstat {

// Every TCP and UDP socket of both families, in the listing's order: TCP over
// IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6. Asks the kernel's socket
// diagnostics over netlink; a table that it refuses comes from /proc/net.
std::vector<Socket> readSockets();

// The two ways by themselves, for comparing them.
std::vector<Socket> readSocketsFromNetlink();  // tables refused are left out
std::vector<Socket> readSocketsFromProc();

// Socket inode to owning process, 0 where none has been seen. The scan's
// threads fill it in at once, hence atomics.
using Owners = std::unordered_map<std::uint64_t, std::atomic<long>>;

// The owners of the sockets in `owners`, from one pass over the descriptors
// of every process we may look at, shared among a few threads: a socket
// shared by several processes goes to the lowest PID, the one that usually
// made it. Processes that end meanwhile and those we may not look into are
// passed over. Stops early once every socket has its owner.
void findOwners(Owners& owners);

}  // namespace netstat
