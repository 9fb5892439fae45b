#pragma once

// Shared by the POSIX layer and the Linux tools.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace freeport {

// Owns one file descriptor; closes it on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who then closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// read(), going on after interruptions.
inline ssize_t readSome(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, buf, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// Writes all of `text` to `fd`, going on after interruptions: 0, or the
// errno value of the failure.
inline int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return done < 0 ? errno : EIO;
        }
        text.remove_prefix(static_cast<std::size_t>(done));
    }
    return 0;
}

}  // namespace freeport
