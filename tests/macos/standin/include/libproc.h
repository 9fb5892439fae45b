#pragma once

// The stand-in's libproc: the calls freeport's macOS layer makes, as Apple
// documents them (libproc.h's comments), declared here for a Linux build
// that answers them from /proc. Not Apple's header.

#include <sys/types.h>

#include "sys/proc_info.h"

extern "C" {

// The PIDs of `type` (PROC_ALL_PIDS) into `buffer`: the bytes written;
// with no buffer, about how many bytes it would take. 0 or less on failure.
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);

// The PIDs of process `ppid`'s children into `buffer`: how many were
// written; with no buffer, how many there are. -1 on failure.
int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);

// What `flavor` tells of process `pid` into `buffer`: the bytes written, 0
// on failure with errno set (ESRCH: no such process; EPERM: not ours).
// PROC_PIDLISTFDS with no buffer: about how many bytes the list takes.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

// What `flavor` tells of descriptor `fd` of process `pid`: the bytes
// written, 0 on failure.
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);

// The full path of process `pid`'s executable: its length, 0 on failure.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
}
