#pragma once

// macOS's process table and each process's descriptors, through libproc:
// shared by freeport and the macOS tools.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/listing.h"

namespace freeport::darwin {

// What PROC_PIDTBSDINFO tells of a process.
struct ProcessInfo {
    long pid = 0;
    long parent = 0;
    unsigned long uid = 0;      // effective
    unsigned long ruid = 0;     // real
    std::uint64_t started = 0;  // microseconds since the epoch
    std::string name;           // the kernel's short name (pbi_name, else pbi_comm)
    bool zombie = false;        // ended, not yet reaped
};

// Every PID there is now. Throws OsError.
std::vector<long> listPids();

// The PIDs of process `pid`'s children now; nothing where the system would
// not say (then its table does).
std::optional<std::vector<long>> childPids(long pid);

// What process `pid` is now; nothing where it has gone or is not ours to
// look at, `error` then saying which (ESRCH, EPERM...).
std::optional<ProcessInfo> processInfo(long pid, int* error = nullptr);

// The full path of process `pid`'s executable; nothing where it cannot be read.
std::optional<std::string> executablePath(long pid);

// The arguments process `pid` was started with (sysctl's KERN_PROCARGS2);
// empty where they cannot be read: another user's without root, a zombie,
// the kernel, or a buffer that does not hold what it counts.
std::vector<std::string> commandLine(long pid);

// Process `pid`'s working folder (PROC_PIDVNODEPATHINFO); nothing where it
// cannot be read.
std::optional<std::string> workingFolder(long pid);

// The sockets of a pass over every process's descriptors, and who holds each.
struct Scan {
    std::vector<kernel::Socket> sockets;  // inode: the kernel's handle of the socket
    std::vector<std::pair<std::uint64_t, long>> holders;  // socket handle, PID
    bool refused = false;  // some processes' descriptors were not ours to read
    std::vector<long> refusedPids;
};

// Keeps the sockets for which wanted(protocol, local port) is true, from
// one pass over every process's descriptors. Throws OsError where the
// process table cannot be read.
Scan scanSockets(const std::function<bool(Protocol, unsigned)>& wanted);

}  // namespace freeport::darwin
