#include "linux/holders.h"

#include "linux/fd.h"
#include "linux/procfs.h"
#include "linux/sockets.h"
#include "oserror.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace freeport::kernel {

namespace {

using freeport::Fd;

// getdents64 in large batches: far fewer calls than readdir on big folders.
struct LinuxDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for each entry but . and .. until it returns false: 0,
// or the errno value of a failure to read the folder. Read until the
// kernel hands over nothing: a short answer is no end, since a signal
// pending for the thread cuts one short.
template <class Visit>
int forEachEntry(int dirFd, char* buf, std::size_t size, Visit&& visit) {
    for (;;) {
        long got = ::syscall(SYS_getdents64, dirFd, buf, size);
        if (got <= 0) {
            return got < 0 ? errno : 0;
        }
        for (long pos = 0; pos < got;) {
            auto* entry = reinterpret_cast<LinuxDirent*>(buf + pos);
            pos += entry->reclen;
            std::string_view name = entry->name;
            if (name != "." && name != ".." && !visit(entry->name)) {
                return 0;
            }
        }
    }
}

bool parsePid(const char* name, long& pid) {
    const char* end = name + std::strlen(name);
    auto [last, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && last == end && pid > 0;
}

}  // namespace

bool ownProc() {
    char self[32];
    ssize_t n = ::readlink("/proc/self", self, sizeof self);
    long pid = 0;
    return n > 0 && std::from_chars(self, self + n, pid).ptr == self + n && pid == ::getpid();
}

namespace {

using Found = std::vector<std::pair<std::uint64_t, long>>;

// What the threads of one scan share.
struct Scan {
    int proc = -1;
    std::vector<long> pids;
    std::atomic<std::size_t> next{0};  // the next chunk of pids to take
    std::atomic<bool> refused{false};  // some process's descriptors were not ours to see
    std::atomic<int> error{0};         // the first failure of any other kind
    // The inodes looked for, ascending; empty: every socket.
    std::vector<std::uint64_t> wanted;
    // Looking for a holder of each wanted socket only: which have one, how
    // many have none yet, and whether the pass is over.
    bool anyHolder = false;
    std::unique_ptr<std::atomic<bool>[]> held;
    std::atomic<std::size_t> unheld{0};
    std::atomic<bool> over{false};
    // The device of the sockets' file system.
    unsigned sockfsMajor = 0;
    unsigned sockfsMinor = 0;
    // The device of anonymous inodes (eventfd, io_uring...), where known,
    // and the processes seen holding one: only those may hold a ring.
    bool anonKnown = false;
    unsigned anonMajor = 0;
    unsigned anonMinor = 0;
    std::mutex anonLock;
    std::vector<long> anonHolders;
    // The first of two rounds where the pass may end at the first holders:
    // processes of other users than the sockets' and those with many
    // descriptors are put off to the second, so that the holder is found
    // soon wherever its PID lies.
    bool deferring = false;
    std::vector<std::uint32_t> users;  // ascending
    std::mutex deferredLock;
    std::vector<long> deferred;
    // Those with no descriptor of their own in the first round: mostly
    // kernel threads, a few whose main thread has ended while others run
    // on. Their threads are looked at only where the first round ends
    // with a socket left unheld.
    std::vector<long> threadsLater;

    // Since Linux 6.2 a descriptor folder's size is the number of
    // descriptors (0 before).
    bool sizesCount = false;

    // Whether the process whose descriptor folder is `st` can wait: only
    // the user counts where the size says nothing.
    bool putOff(const struct stat& st, long pid) {
        constexpr off_t kFew = 64;
        if (st.st_size <= kFew && std::binary_search(users.begin(), users.end(), st.st_uid)) {
            return false;
        }
        std::lock_guard lock(deferredLock);
        deferred.push_back(pid);
        return true;
    }

    void fail(int code) {
        int none = 0;
        error.compare_exchange_strong(none, code);
    }
    // Gone meanwhile, or not ours to look into: neither is a failure.
    void failUnless(int code, long pid = 0) {
        if (code == EACCES || code == EPERM) {
            refused = true;
            if (pid > 0) {
                std::lock_guard lock(refusedLock);
                if (refusedPids.size() < kRefusedKept) {
                    refusedPids.push_back(pid);
                }
            }
        } else if (code != ENOENT && code != ESRCH) {
            fail(code);
        }
    }
    // Some of the processes whose descriptors we could not read: what may
    // hold a socket that no process we could read does.
    static constexpr std::size_t kRefusedKept = 64;
    std::mutex refusedLock;
    std::vector<long> refusedPids;
    // Whether socket `inode` is one to keep.
    bool take(std::uint64_t inode) {
        if (wanted.empty()) {
            return true;
        }
        auto at = std::lower_bound(wanted.begin(), wanted.end(), inode);
        if (at == wanted.end() || *at != inode) {
            return false;
        }
        if (anyHolder && !held[static_cast<std::size_t>(at - wanted.begin())].exchange(true) &&
            unheld.fetch_sub(1) == 1) {
            over = true;
        }
        return true;
    }
};

// Every socket descriptor in one folder of descriptors ("PID/fd"), as
// (inode, pid); false when the folder holds no descriptor at all.
bool scanFds(Scan& scan, const char* path, long pid, char* buf, std::size_t size, Found& found,
             bool mayPutOff = false) {
    // Asked of the path before it is opened: a process put off, or one
    // with no descriptors, costs no open.
    struct stat st;
    if (mayPutOff && scan.deferring && ::fstatat(scan.proc, path, &st, 0) == 0) {
        if (scan.putOff(st, pid)) {
            return true;
        }
        // No descriptors (a kernel thread, most often): nothing to list.
        if (scan.sizesCount && st.st_size == 0) {
            return false;
        }
    }
    Fd fds(::openat(scan.proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() < 0) {
        scan.failUnless(errno, pid);
        return true;  // nothing more to be seen of this process
    }
    bool any = false;
    bool anon = false;
    int error = forEachEntry(fds.get(), buf, size, [&](const char* name) {
        any = true;
        // What the descriptor is: a third cheaper than reading its link's
        // text. Only the inode's type is asked, from what the kernel has:
        // a file on a server that no longer answers does not hold us up.
        struct statx target;
        if (::statx(fds.get(), name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &target) != 0) {
            // Refused for one descriptor means refused for all of them.
            int code = errno;
            scan.failUnless(code, pid);
            return code != EACCES && code != EPERM;
        }
        // A socket file on a disk (held by O_PATH) is no network socket,
        // whatever its inode's number.
        if (S_ISSOCK(target.stx_mode) && target.stx_dev_major == scan.sockfsMajor &&
            target.stx_dev_minor == scan.sockfsMinor && scan.take(target.stx_ino)) {
            found.emplace_back(target.stx_ino, pid);
        }
        anon = anon ||
               (target.stx_dev_major == scan.anonMajor && target.stx_dev_minor == scan.anonMinor);
        return !scan.over.load(std::memory_order_relaxed);
    });
    if (error) {
        scan.failUnless(error, pid);
    }
    if (anon) {
        std::lock_guard lock(scan.anonLock);
        scan.anonHolders.push_back(pid);
    }
    return any;
}

// The descriptors of each thread of process `pid` but its main one, whose
// folder showed none: a process whose main thread has ended shows no
// descriptors as a whole; one of its live threads shows them.
void scanThreads(Scan& scan, long pid, char* buf, std::size_t size, Found& found) {
    char path[64];
    char* end = std::to_chars(path, path + 20, pid).ptr;
    std::memcpy(end, "/task", 6);
    // The folder has a link for each thread beside its own two. Kernel threads
    // (no descriptors, one thread) are most of the processes that get here,
    // and one look at the count is all they cost.
    struct stat st;
    if (::fstatat(scan.proc, path, &st, 0) != 0) {
        scan.failUnless(errno);
        return;
    }
    if (st.st_nlink <= 3) {
        return;
    }
    Fd tasks(::openat(scan.proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.get() < 0) {
        scan.failUnless(errno);
        return;
    }
    // The main thread's own folder is the one just seen empty.
    std::string self(path, static_cast<std::size_t>(end - path));
    std::vector<std::string> threads;
    forEachEntry(tasks.get(), buf, size, [&](const char* name) {
        if (self != name) {
            threads.emplace_back(name);
        }
        return true;
    });
    for (const std::string& tid : threads) {
        std::string fds = std::string(path) + "/" + tid + "/fd";
        if (scanFds(scan, fds.c_str(), pid, buf, size, found)) {
            return;
        }
    }
}

// Every socket descriptor of one process.
void scanProcess(Scan& scan, long pid, char* buf, std::size_t size, Found& found) {
    char path[32];
    std::memcpy(std::to_chars(path, path + 20, pid).ptr, "/fd", 4);
    if (scanFds(scan, path, pid, buf, size, found, true)) {
        return;
    }
    if (scan.deferring) {
        std::lock_guard lock(scan.deferredLock);
        scan.threadsLater.push_back(pid);
        return;
    }
    scanThreads(scan, pid, buf, size, found);
}

// Folder listings land here. Left unfilled: the kernel writes only what a
// folder holds, and zeroing all of it would fault in every page, at a cost
// that shows in a run on a virtual machine.
struct DirBuffer {
    static constexpr std::size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kSize);
};

void scanChunks(Scan& scan, Found& found) {
    constexpr std::size_t kChunk = 8;
    DirBuffer buf;
    for (;;) {
        std::size_t first = scan.next.fetch_add(kChunk, std::memory_order_relaxed);
        if (first >= scan.pids.size()) {
            return;
        }
        std::size_t last = std::min(first + kChunk, scan.pids.size());
        for (std::size_t i = first; i < last && !scan.over.load(std::memory_order_relaxed); ++i) {
            scanProcess(scan, scan.pids[i], buf.data.get(), buf.kSize, found);
        }
    }
}

// Which of the processes that hold one socket the listing names: the lowest
// PID, the one that usually made it, but init only where nobody else holds it,
// since init is never ended and the others may be.
bool namedBefore(long pid, long named) {
    if (named == 0 || (named == kInitPid && pid != kInitPid)) {
        return true;
    }
    return pid != kInitPid && pid < named;
}

}  // namespace

namespace {

// Every PID in /proc, into the scan.
void listPids(Scan& scan) {
    if (scan.proc < 0) {
        return;
    }
    // Every socket lives on the one file system of sockets: a socket of our
    // own tells its device.
    Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct statx st;
    if (probe.get() < 0 || ::statx(probe.get(), "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) {
        scan.fail(errno);
        scan.pids.clear();
        return;
    }
    scan.sockfsMajor = st.stx_dev_major;
    scan.sockfsMinor = st.stx_dev_minor;
    // Our own folder holds a descriptor at least: /proc's.
    struct stat own;
    scan.sizesCount = ::fstatat(scan.proc, "self/fd", &own, 0) == 0 && own.st_size > 0;
    // Likewise an eventfd of our own tells the anonymous inodes' device.
    Fd event(::eventfd(0, EFD_CLOEXEC));
    scan.anonKnown =
        event.get() >= 0 && ::statx(event.get(), "", AT_EMPTY_PATH, STATX_TYPE, &st) == 0;
    scan.anonMajor = scan.anonKnown ? st.stx_dev_major : ~0u;
    scan.anonMinor = scan.anonKnown ? st.stx_dev_minor : ~0u;
    DirBuffer buf;
    int error = forEachEntry(scan.proc, buf.data.get(), buf.kSize, [&](const char* name) {
        long pid;
        if (parsePid(name, pid)) {
            scan.pids.push_back(pid);
        }
        return true;
    });
    if (error) {
        scan.fail(error);
    }
}

// The pass over the descriptors, shared among helpers and this thread, which
// first does `meanwhile`. One list of findings per thread.
template <class Meanwhile>
std::vector<Found> runScan(Scan& scan, Meanwhile&& meanwhile) {
    // The scan is nearly all system calls, which run side by side well.
    unsigned cores = std::thread::hardware_concurrency();
    unsigned helpers = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
    std::vector<Found> found(helpers + 1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(scanChunks, std::ref(scan), std::ref(found[i]));
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer hands, same result
        }
    }
    meanwhile();
    scanChunks(scan, found[helpers]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return found;
}

}  // namespace

namespace {

// Where the pass found no holder for some sockets: the tables of threads
// that have one of their own (unshare(CLONE_FILES)), which the process's
// folder does not show, and io_uring instances' registered files, which no
// descriptor table does. Much more to read, and so only then.
// `scanned`: the processes whose every descriptor the pass looked at,
// ascending; of those, only the ones that hold an anonymous inode may hold
// a ring.
void lookFurther(Scan& scan, Found& found, const std::vector<long>& scanned) {
    std::vector<std::uint64_t> unheld;
    {
        std::vector<std::uint64_t> held;
        for (auto [inode, pid] : found) {
            held.push_back(inode);
        }
        std::sort(held.begin(), held.end());
        std::set_difference(scan.wanted.begin(), scan.wanted.end(), held.begin(), held.end(),
                            std::back_inserter(unheld));
    }
    if (unheld.empty()) {
        return;
    }
    scan.wanted = unheld;
    scan.anyHolder = false;
    scan.over = false;
    scan.pids.clear();
    std::vector<long> anonHolders;
    {
        std::lock_guard lock(scan.anonLock);
        anonHolders = scan.anonHolders;
    }
    std::sort(anonHolders.begin(), anonHolders.end());
    bool anonKnown = scan.anonKnown;
    // The folder of processes again, from its start.
    ::lseek(scan.proc, 0, SEEK_SET);
    listPids(scan);
    DirBuffer buf;
    std::vector<std::string> names;
    for (long pid : scan.pids) {
        std::string base = std::to_string(pid);
        // The threads' own tables, where there are threads beside the main
        // one: the folder has a link for each beside its own two.
        struct stat st;
        bool threads =
            ::fstatat(scan.proc, (base + "/task").c_str(), &st, 0) == 0 && st.st_nlink > 3;
        Fd tasks(threads ? ::openat(scan.proc, (base + "/task").c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1);
        names.clear();
        if (tasks.get() >= 0) {
            forEachEntry(tasks.get(), buf.data.get(), buf.kSize, [&](const char* name) {
                if (base != name) {
                    names.emplace_back(name);
                }
                return true;
            });
        }
        for (const std::string& tid : names) {
            scanFds(scan, (base + "/task/" + tid + "/fd").c_str(), pid, buf.data.get(), buf.kSize,
                    found);
        }
        // The rings among the process's descriptors: a ring is an anonymous
        // inode, and the pass saw which of the processes it read hold one.
        if (anonKnown && std::binary_search(scanned.begin(), scanned.end(), pid) &&
            !std::binary_search(anonHolders.begin(), anonHolders.end(), pid)) {
            continue;
        }
        Fd fds(::openat(scan.proc, (base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.get() < 0) {
            continue;
        }
        names.clear();
        forEachEntry(fds.get(), buf.data.get(), buf.kSize, [&](const char* name) {
            char target[64];
            ssize_t n = ::readlinkat(fds.get(), name, target, sizeof target);
            if (n > 0 &&
                std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[io_uring]") {
                names.emplace_back(name);
            }
            return true;
        });
        for (const std::string& ring : names) {
            std::string info;
            if (freeport::readFile(("/proc/" + base + "/fdinfo/" + ring).c_str(), info) != 0) {
                continue;
            }
            std::vector<std::uint64_t> inodes;
            ringFiles(info, inodes);
            for (std::uint64_t inode : inodes) {
                if (std::binary_search(unheld.begin(), unheld.end(), inode)) {
                    found.emplace_back(inode, pid);
                }
            }
        }
    }
}

}  // namespace

Holders findHolders(const std::vector<Wanted>& sockets, bool complete) {
    Holders holders;
    if (sockets.empty()) {
        return holders;
    }
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Scan scan;
    scan.proc = proc.get();
    if (proc.get() < 0) {
        throw OsError(static_cast<unsigned long>(errno));
    }
    for (const Wanted& s : sockets) {
        scan.wanted.push_back(s.inode);
    }
    std::sort(scan.wanted.begin(), scan.wanted.end());
    scan.wanted.erase(std::unique(scan.wanted.begin(), scan.wanted.end()), scan.wanted.end());
    scan.anyHolder = !complete;
    scan.held = std::make_unique<std::atomic<bool>[]>(scan.wanted.size());
    scan.unheld = scan.wanted.size();
    listPids(scan);
    std::vector<long> scanned = scan.pids;
    std::sort(scanned.begin(), scanned.end());
    auto collect = [&] {
        for (Found& part : runScan(scan, [] {})) {
            holders.found.insert(holders.found.end(), part.begin(), part.end());
        }
    };
    if (!complete) {
        for (const Wanted& s : sockets) {
            scan.users.push_back(s.uid);
        }
        std::sort(scan.users.begin(), scan.users.end());
        scan.deferring = true;
        collect();
        scan.deferring = false;
        scan.pids = std::move(scan.deferred);
        std::sort(scan.pids.begin(), scan.pids.end());
        scan.next = 0;
        if (scan.over) {
            scan.pids.clear();
        } else {
            DirBuffer buf;
            Found& found = holders.found;
            for (long pid : scan.threadsLater) {
                if (scan.over.load(std::memory_order_relaxed)) {
                    break;
                }
                scanThreads(scan, pid, buf.data.get(), buf.kSize, found);
            }
        }
    }
    if (!scan.pids.empty()) {
        collect();
    }
    if (!scan.error) {
        lookFurther(scan, holders.found, scanned);
    }
    holders.refused = scan.refused;
    holders.refusedPids = std::move(scan.refusedPids);
    std::sort(holders.refusedPids.begin(), holders.refusedPids.end());
    if (scan.error) {
        throw OsError(static_cast<unsigned long>(scan.error.load()));
    }
    return holders;
}

Listing readListing() {
    Listing listing;
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Scan scan;
    scan.proc = proc.get();
    if (proc.get() < 0) {
        scan.fail(errno);
    }
    listPids(scan);
    // The helpers start on the scan while this thread reads the socket
    // table; what it throws waits until they are done.
    unsigned long tableError = 0;
    std::vector<Found> found = runScan(scan, [&] {
        try {
            listing.sockets = readSockets(Way::Netlink);
        } catch (const OsError& error) {
            tableError = error.code();
        }
    });
    if (tableError || scan.error) {
        throw OsError(tableError ? tableError : static_cast<unsigned long>(scan.error.load()));
    }

    listing.owners.reserve(listing.sockets.size());
    for (const Socket& socket : listing.sockets) {
        if (socket.inode != 0) {
            listing.owners.emplace(socket.inode, 0);
        }
    }
    for (const Found& part : found) {
        for (auto [inode, pid] : part) {
            auto owner = listing.owners.find(inode);
            if (owner != listing.owners.end() && namedBefore(pid, owner->second)) {
                owner->second = pid;
            }
        }
    }
    // A socket that some process holds (it has an inode) and no process we
    // saw does: its owner is among those we could not look into.
    if (scan.refused) {
        for (auto& [inode, pid] : listing.owners) {
            pid = pid == 0 ? kHidden : pid;
        }
    }
    std::erase_if(listing.owners, [](const auto& entry) { return entry.second == 0; });
    return listing;
}

}  // namespace freeport::kernel