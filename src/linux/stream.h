#pragma once

// A connection to a Unix socket whose every step ends by one deadline and
// yields to the program's interrupts: a manager that trickles its answer or
// never answers costs no more than the time it was given.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "linux/fd.h"
#include "linux/trust.h"

namespace freeport {

using SteadyTime = std::chrono::steady_clock::time_point;

// How one wait on a descriptor ended.
enum class Wait { Ready, TimedOut, Interrupted };

// Sleeps until `fd` is ready for `events` (a negative fd: only sleeps),
// `deadline` passes or an interrupt comes: the program's own way to wait.
using Waiter = std::function<Wait(int fd, short events, SteadyTime deadline)>;

// For callers with no interrupts of their own: poll, going on after EINTR.
Wait pollUntil(int fd, short events, SteadyTime deadline);

// Why a step on the stream did not go through: Absent where no server is
// there.
struct StreamError : Answer {
    // Denied as a server we do not believe about this holder
    // (linux/trust.h): never spoken to.
    bool untrusted = false;
};

class UnixStream {
public:
    UnixStream(SteadyTime deadline, Waiter waiter)
        : deadline_(deadline), waiter_(std::move(waiter)) {}

    // Connects to the server at `path` where we believe what it says of
    // `holder`'s processes: a socket of a user root does not believe about
    // them is not connected to, and one served by another than the file's
    // owner is left at once.
    std::optional<StreamError> connect(const std::string& path, HolderOf holder = {});
    std::optional<StreamError> send(std::string_view bytes);
    // Appends what has come to `into`, one byte at least; `ended` once the
    // peer has closed its side, with nothing appended.
    std::optional<StreamError> receive(std::string& into, bool& ended);
    // Whether the deadline has passed or an interrupt has come, without
    // waiting: for a reader that has bytes enough and reads no more.
    std::optional<StreamError> due(const char* what);
    // Our side's peer credentials are the kernel's; nothing to send for them.
    int fd() const { return fd_.get(); }
    // Who listens at the other end, as the kernel recorded it at listen():
    // once connected.
    std::optional<unsigned long> peer() const { return peer_; }

private:
    std::optional<StreamError> waitFor(short events, const char* what);
    StreamError failure(Answer::Kind kind, int error, const std::string& what) const;
    StreamError untrusted(const SocketFile& file, unsigned long peer, HolderOf holder) const;

    Fd fd_;
    SteadyTime deadline_;
    Waiter waiter_;
    std::string path_;
    std::optional<unsigned long> peer_;
};

}  // namespace freeport
