#pragma once

// Which servers on Unix sockets (a container engine, a message bus) root
// believes. sudo -E and su keep DOCKER_HOST, XDG_RUNTIME_DIR and the bus
// addresses of the user who ran them, which lead to sockets that user
// serves: as root, a server speaks for root's processes only where root
// serves it, and for a user's only where root or that user does.

#include <optional>
#include <string>

namespace freeport {

// The user whose process a server is asked about; none: no one's in
// particular (a port that no process holds), of which only root's servers
// may speak.
struct HolderOf {
    std::optional<unsigned long> uid;
};

// A socket file as its resolved path shows it.
struct SocketFile {
    unsigned long owner = 0;
    unsigned mode = 0;  // st_mode: its type and permissions
    // No folder on its resolved path may be written by anyone but root and
    // `owner` (a sticky one, where no one else can move or replace what is
    // theirs, aside): no one else can have put a socket of theirs there.
    bool foldersSafe = false;
};

// Whether a server served by user `server` (0: root) speaks for `holder`,
// as `self` sees it: a user's own servers are theirs to ask; root believes
// root's of anyone, and a user's of that user's processes alone.
bool speaksFor(unsigned long self, unsigned long server, HolderOf holder);

// Whether `self` believes what the server at `file`, whose peer is user
// `peer` (who listened, as the kernel recorded it: SO_PEERCRED, macOS's
// getpeereid), says of `holder`'s processes: as root, the file must be a
// socket in safe folders, owned by whoever serves it, and that user must
// speak for the holder.
bool believes(unsigned long self, const SocketFile& file, unsigned long peer, HolderOf holder);
// Why not, for people; empty where it is believed.
std::string doubt(unsigned long self, const SocketFile& file, unsigned long peer, HolderOf holder);

// The socket at `path` with every symbolic link resolved (realpath), which
// is the one to connect to, and its file as lstat shows it and its folders.
struct ResolvedSocket {
    std::string path;
    SocketFile file;
};
// Nothing where the path cannot be resolved or looked at: `error` says why
// (ENOENT: no such file).
std::optional<ResolvedSocket> resolveSocket(const std::string& path, int& error);

}  // namespace freeport
