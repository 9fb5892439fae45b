#pragma once

// The stand-in's sysctl: the two names freeport's macOS layer reads
// (KERN_ARGMAX, KERN_PROCARGS2), as Apple documents them (sysctl(3)),
// declared here for a Linux build, whose C library has no sysctl. Not
// Apple's header.

#include <stddef.h>
#include <sys/types.h>

inline constexpr int CTL_KERN = 1;
inline constexpr int KERN_ARGMAX = 8;
inline constexpr int KERN_PROCARGS2 = 49;

extern "C" {
// KERN_ARGMAX: an int. KERN_PROCARGS2 with the PID as the third name: the
// process's argument count (an int), its executable's path, NULs, its
// arguments, then its environment, each ended by a NUL; `*oldlenp` says
// how many bytes. 0, or -1 with errno.
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}
