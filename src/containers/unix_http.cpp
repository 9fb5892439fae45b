#include "containers/unix_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "linux/fd.h"

namespace freeport::containers {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
    return std::generic_category().message(err);
}

Exchange failure(Exchange::Outcome outcome, int err, std::string what) {
    Exchange e;
    e.outcome = outcome;
    e.error = err;
    e.detail = std::move(what);
    if (err != 0) {
        e.detail += ": " + errnoText(err);
    }
    return e;
}

// Waits until `events` can be done on fd or the deadline passes: 0, or an
// errno value (ETIMEDOUT at the deadline).
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n > 0) {
            return 0;
        }
        if (n < 0 && errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace

Exchange exchange(const std::string& socketPath, std::string_view request,
                  std::chrono::milliseconds connectTimeout, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        return failure(Exchange::Outcome::Failed, ENAMETOOLONG, "connecting to " + socketPath);
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return failure(Exchange::Outcome::Failed, errno, "opening a socket");
    }
    // A Unix socket's connect waits only while the server's backlog is full,
    // and that wait is bounded by the send timeout, not by poll: a
    // non-blocking connect would fail at once with EAGAIN instead.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(connectTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(connectTimeout.count() % 1000 * 1000);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return failure(Exchange::Outcome::Failed, errno, "setting the connect timeout");
    }
    int rc;
    do {
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        std::string what = "connecting to " + socketPath;
        switch (err) {
            case ENOENT:
            case ENOTDIR:
            case ECONNREFUSED:
                return failure(Exchange::Outcome::NoServer, err, what);
            case EACCES:
            case EPERM:
                return failure(Exchange::Outcome::Denied, err, what);
            case EAGAIN:
                return failure(Exchange::Outcome::Failed, ETIMEDOUT, what);
            default:
                return failure(Exchange::Outcome::Failed, err, what);
        }
    }
    if (::fcntl(sock.get(), F_SETFL, O_NONBLOCK) != 0) {
        return failure(Exchange::Outcome::Failed, errno, "talking to " + socketPath);
    }

    while (!request.empty()) {
        if (int err = waitFor(sock.get(), POLLOUT, Clock::now() + timeout)) {
            return failure(Exchange::Outcome::Failed, err, "sending to " + socketPath);
        }
        // MSG_NOSIGNAL: a server that has gone away is an error, not SIGPIPE.
        ssize_t sent = ::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return failure(Exchange::Outcome::Failed, errno, "sending to " + socketPath);
        }
        request.remove_prefix(static_cast<std::size_t>(sent));
    }

    ResponseParser parser;
    char buf[65536];
    while (parser.progress() == ResponseParser::Progress::More) {
        if (int err = waitFor(sock.get(), POLLIN, Clock::now() + timeout)) {
            return failure(Exchange::Outcome::Failed, err, "waiting for " + socketPath);
        }
        ssize_t got = readSome(sock.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EAGAIN) {
                continue;
            }
            return failure(Exchange::Outcome::Failed, errno, "reading from " + socketPath);
        }
        if (got == 0) {
            parser.finish();
        } else {
            parser.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        }
    }
    if (parser.progress() == ResponseParser::Progress::Error) {
        return failure(Exchange::Outcome::Failed, 0, socketPath + ": " + parser.error());
    }
    Exchange e;
    e.outcome = Exchange::Outcome::Answered;
    e.response = parser.response();
    e.detail = socketPath + ": HTTP " + std::to_string(e.response.status) + " " + e.response.reason;
    return e;
}

}  // namespace freeport::containers
