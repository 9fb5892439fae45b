#pragma once

// What a client of a Unix stream socket needs of each system in its own
// words: one file per platform (peer_linux.cpp, peer_darwin.cpp).

#include <optional>

namespace freeport {

// A Unix stream socket to connect from, non-blocking and closed on exec;
// -1 with errno where the system gives none.
int openUnixStream();

// Who listens at the other end of the connected Unix socket `fd`, as the
// kernel recorded it; nothing, with errno, where it would not say.
std::optional<unsigned long> peerUid(int fd);

}  // namespace freeport
