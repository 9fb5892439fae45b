#pragma once

// What Apple's unistd.h declares beyond a Linux C library's, for the
// macOS sources the stand-in's build compiles (forced into them with
// -include); the stand-in answers it. Not Apple's header.

#include <sys/types.h>

extern "C" {
// The effective user and group of whoever listened at the other end of
// the connected Unix socket `socket`, as the kernel recorded them. 0, or -1
// with errno.
int getpeereid(int socket, uid_t* euid, gid_t* egid);
}
