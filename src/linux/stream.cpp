#include "linux/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "linux/peer.h"

namespace freeport {

namespace {

using Clock = std::chrono::steady_clock;

// A server whose backlog is full is tried again at this pace.
constexpr std::chrono::milliseconds kBacklogPace{10};

// What a failure to reach a server says: none there, not ours to reach, or
// something else.
Answer::Kind connectFailure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ECONNREFUSED:
            return Answer::Kind::Absent;
        case EACCES:
        case EPERM:
            return Answer::Kind::Denied;
        default:
            return Answer::Kind::Failed;
    }
}

}  // namespace

Wait pollUntil(int fd, short events, SteadyTime deadline) {
    for (;;) {
        // Rounded up, so that 0.3 ms left becomes a 1 ms wait, not a timeout before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Wait::TimedOut;
        }
        pollfd p{fd, events, 0};
        // The cap keeps the value within poll's int; a deadline further off takes several rounds
        // of the loop.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        // Hang-ups and socket errors count as ready too, since poll reports them unasked; the
        // caller's next send or recv tells which it was.
        if (n > 0) {
            return Wait::Ready;
        }
    }
}

StreamError UnixStream::failure(Answer::Kind kind, int error, const std::string& what) const {
    std::string detail = what + " " + path_;
    if (kind == Answer::Kind::TimedOut) {
        detail += ": no answer in the time given";
    } else if (kind == Answer::Kind::Interrupted) {
        detail += ": interrupted";
    } else if (error != 0) {
        detail += ": " + std::generic_category().message(error);
    }
    return {{kind, detail}};
}

StreamError UnixStream::untrusted(const SocketFile& file, unsigned long peer,
                                  HolderOf holder) const {
    auto self = static_cast<unsigned long>(::geteuid());
    return {
        {Answer::Kind::Denied, "not asked: " + path_ + " is " + doubt(self, file, peer, holder)},
        true};
}

std::optional<StreamError> UnixStream::waitFor(short events, const char* what) {
    switch (waiter_(fd_.get(), events, deadline_)) {
        case Wait::Ready:
            return std::nullopt;
        case Wait::TimedOut:
            return failure(Answer::Kind::TimedOut, 0, what);
        case Wait::Interrupted:
            break;
    }
    return failure(Answer::Kind::Interrupted, 0, what);
}

std::optional<StreamError> UnixStream::connect(const std::string& path, HolderOf holder) {
    path_ = path;
    peer_.reset();
    auto self = static_cast<unsigned long>(::geteuid());
    // The resolved path is the one connected to: a link changed after the
    // look leads nowhere else.
    int error = 0;
    std::optional<ResolvedSocket> socket = resolveSocket(path, error);
    if (!socket) {
        return failure(connectFailure(error), error, "connecting to");
    }
    if (!believes(self, socket->file, socket->file.owner, holder)) {
        return untrusted(socket->file, socket->file.owner, holder);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A user's own path may resolve to one too long for an address; only
    // root must connect to the path it looked at.
    const std::string& target =
        self != 0 && socket->path.size() >= sizeof addr.sun_path ? path : socket->path;
    if (target.empty() || target.size() >= sizeof addr.sun_path) {
        return failure(Answer::Kind::Failed, ENAMETOOLONG, "connecting to");
    }
    std::memcpy(addr.sun_path, target.data(), target.size());
    fd_.reset(openUnixStream());
    if (fd_.get() < 0) {
        return failure(Answer::Kind::Failed, errno, "opening a socket for");
    }
    // A Unix socket's non-blocking connect fails at once with EAGAIN while
    // the server's backlog is full: tried again until the deadline.
    for (;;) {
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            std::optional<unsigned long> peer = peerUid(fd_.get());
            if (!peer) {
                int why = errno;
                fd_.reset();
                return failure(Answer::Kind::Failed, why, "asking who serves");
            }
            if (!believes(self, socket->file, *peer, holder)) {
                fd_.reset();
                return untrusted(socket->file, *peer, holder);
            }
            peer_ = peer;
            return std::nullopt;
        }
        error = errno;
        switch (error) {
            case EINTR:
            case EAGAIN: {
                Wait slept = waiter_(-1, 0, std::min(deadline_, Clock::now() + kBacklogPace));
                if (slept == Wait::Interrupted) {
                    return failure(Answer::Kind::Interrupted, 0, "connecting to");
                }
                if (Clock::now() >= deadline_) {
                    return failure(Answer::Kind::TimedOut, 0, "connecting to");
                }
                continue;
            }
            default:
                return failure(connectFailure(error), error, "connecting to");
        }
    }
}

std::optional<StreamError> UnixStream::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a server that has gone away is an error, not SIGPIPE.
        ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return failure(Answer::Kind::Failed, errno, "sending to");
        }
        if (auto failed = waitFor(POLLOUT, "sending to")) {
            return failed;
        }
    }
    return std::nullopt;
}

std::optional<StreamError> UnixStream::receive(std::string& into, bool& ended) {
    char buf[65536];
    ended = false;
    for (;;) {
        // Waited for even where bytes are there already: a peer that never
        // lets the socket run dry still meets the deadline and interrupts.
        if (auto failed = waitFor(POLLIN, "waiting for")) {
            return failed;
        }
        ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (got > 0) {
            into.append(buf, static_cast<std::size_t>(got));
            return std::nullopt;
        }
        if (got == 0) {
            ended = true;
            return std::nullopt;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return failure(Answer::Kind::Failed, errno, "reading from");
        }
    }
}

std::optional<StreamError> UnixStream::due(const char* what) {
    // A sleep that ends at once: the waiter's own look at the interrupts.
    if (waiter_(-1, 0, std::min(deadline_, Clock::now())) == Wait::Interrupted) {
        return failure(Answer::Kind::Interrupted, 0, what);
    }
    if (Clock::now() >= deadline_) {
        return failure(Answer::Kind::TimedOut, 0, what);
    }
    return std::nullopt;
}

}  // namespace freeport
