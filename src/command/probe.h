#pragma once

// The few calls in which Linux's and macOS's bind probe differ; each
// platform's system file has them, and probe_posix.cpp the probe itself.

namespace freeport::probe {

// A socket of `family` and `type`, closed at exec where the system can say
// so at once; -1 with errno where none was made.
int openSocket(int family, int type);
// Binds `fd` to `port` on the wildcard address of `family` (IPv6 only, for
// AF_INET6), as a server binds it; 0, or -1 with errno.
int bindWildcard(int fd, int family, unsigned port);
// Below this port a user without the privilege may not bind.
unsigned unprivilegedStart();

}  // namespace freeport::probe
