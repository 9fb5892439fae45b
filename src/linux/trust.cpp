/*
 * Decides whether root may believe a Unix socket's server about a holder's processes.
 * resolveSocket gathers the facts from the file system, and doubt weighs them against the peer's
 * uid, an empty string meaning no objection. UnixStream::connect asks twice: before connecting
 * with the file's owner as the peer, then with the uid the kernel reports.
 */
#include "linux/trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace freeport {

bool speaksFor(unsigned long self, unsigned long server, HolderOf holder) {
    if (self != 0) {
        return true;
    }
    // With holder uid 1000, servers run by 0 or 1000 pass and 1001 does not; with no holder uid,
    // only 0 does.
    return server == 0 || (holder.uid && *holder.uid == server);
}

bool believes(unsigned long self, const SocketFile& file, unsigned long peer, HolderOf holder) {
    return doubt(self, file, peer, holder).empty();
}

std::string doubt(unsigned long self, const SocketFile& file, unsigned long peer, HolderOf holder) {
    if (self != 0) {
        return {};
    }
    if (!S_ISSOCK(file.mode)) {
        return "not a socket";
    }
    if (!file.foldersSafe) {
        return "in a folder that others than root and its owner may write";
    }
    // A socket served by someone other than its file's owner was handed
    // over (bound by one, listened on by another): neither one's word.
    if (file.owner != peer) {
        return "served by user " + std::to_string(peer) + ", not by its owner, user " +
               std::to_string(file.owner);
    }
    if (!speaksFor(self, peer, holder)) {
        return "user " + std::to_string(peer) + "'s, which speaks only of its own processes" +
               (holder.uid ? ", not user " + std::to_string(*holder.uid) + "'s"
                           : ", not of a port that no process holds");
    }
    return {};
}

std::optional<ResolvedSocket> resolveSocket(const std::string& path, int& error) {
    error = 0;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        error = errno;
        return std::nullopt;
    }
    ResolvedSocket found;
    found.path = real.get();
    struct stat st {};
    // lstat, so that a link put here since realpath shows as a link and fails doubt's S_ISSOCK
    // check.
    if (::lstat(found.path.c_str(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    found.file.owner = st.st_uid;
    found.file.mode = st.st_mode;
    // Resolved, the path has no links left; one that shows up now was put
    // there meanwhile, and makes the path unsafe.
    found.file.foldersSafe = true;
    // For /run/user/1000/s this checks /run/user/1000, /run/user and /run; a slash at 0 ends the
    // loop, leaving the root folder to the check below.
    for (std::size_t slash = found.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = found.path.rfind('/', slash - 1)) {
        std::string folder = found.path.substr(0, slash);
        struct stat dir {};
        // The sticky bit excuses a folder others may write, as with /tmp: it keeps users from
        // renaming or removing each other's entries.
        if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
            (dir.st_uid != 0 && dir.st_uid != st.st_uid) ||
            ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)) {
            found.file.foldersSafe = false;
            break;
        }
    }
    struct stat top {};
    // Here the sticky bit excuses nothing, and the socket's owner may not own the folder either.
    if (::lstat("/", &top) != 0 || top.st_uid != 0 || (top.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        found.file.foldersSafe = false;
    }
    return found;
}

}  // namespace freeport
