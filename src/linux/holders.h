#pragma once

// Which processes hold which sockets: one pass over every process's
// descriptors (and, where that finds no holder, threads' own tables and
// io_uring's registered files).

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/listing.h"

namespace freeport::kernel {

// A socket to find the holders of.
struct Wanted {
    std::uint64_t inode;
    std::uint32_t uid;  // its owner's user, whose processes are looked at first
};

struct Holders {
    std::vector<std::pair<std::uint64_t, long>> found;  // (inode, pid), in no order
    bool refused = false;           // some process's descriptors were not ours to see
    std::vector<long> refusedPids;  // some of those processes, lowest first
};

// The processes that hold `sockets`, from one pass over every process's
// descriptors, shared among a few threads. `complete`: every holder of every
// socket; otherwise the pass ends once each socket has one, and looks first
// at the processes of the sockets' users that have few descriptors. Throws
// OsError where the descriptors cannot be read.
Holders findHolders(const std::vector<Wanted>& sockets, bool complete);

// Whether /proc numbers processes as this PID namespace does. Given another
// namespace's /proc (a container handed the host's, `unshare -p` without a
// new mount), every PID found there would name some other process here.
bool ownProc();

// Socket inode to owning process.
using Owners = std::unordered_map<std::uint64_t, long>;

// The owner of a socket that some process holds, where some processes were
// not ours to look into.
inline constexpr long kHidden = -1;

struct Listing {
    std::vector<Socket> sockets;  // as readSockets gives them
    Owners owners;                // only sockets that have one, or kHidden
};

// The sockets and their owners. The owners come from one pass over the
// descriptors of every process we may look at, shared among a few threads
// and started before the socket table is read, so that the two overlap. A
// socket held by several processes goes to the lowest PID, the one that
// usually made it, but to init (PID 1) only when nobody else holds it.
// Processes that end meanwhile are passed over; those we may not look into
// make their sockets kHidden. Throws OsError where a table or the
// descriptors cannot be read: a listing that may lack sockets or owners
// does not pass for a whole one.
Listing readListing();

}  // namespace freeport::kernel
