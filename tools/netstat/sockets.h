#pragma once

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

// Socket inode to owning process, 0 where none has been seen.
using Owners = std::unordered_map<std::uint64_t, long>;

// The owners of the sockets in `owners`, from one pass over the descriptors
// of every process we may look at, in ascending PID order: a socket shared by
// several processes goes to the lowest PID, the one that usually made it.
// Processes that end meanwhile and folders we may not read are passed over.
void findOwners(Owners& owners);

}  // namespace netstat
