#pragma once

// One connection to a D-Bus message bus (the system's, or a user's), each
// exchange on it bounded by one deadline and yielding to interrupts.

#include <cstdint>
#include <string>

#include "answer.h"
#include "linux/stream.h"
#include "systemd/dbus.h"

namespace freeport::systemd {

// Found: `message` is the method's return. Refused: the peer answered with
// an error, `errorName` and the detail. Absent: no bus there to ask.
// Denied: the bus would not let us connect. Failed: no answer could be had,
// the detail says why. Interrupted: Ctrl+C or SIGTERM came first.
struct Reply : Answer {
    dbus::Message message{};
    std::string errorName{};

    bool ok() const { return kind == Kind::Found; }
};

class Bus {
public:
    Bus(SteadyTime deadline, Waiter waiter) : stream_(deadline, std::move(waiter)) {}

    // Connects to the bus at `path`, authenticates as `uid` and says hello.
    // As root, only a bus believed about `holder`'s processes (the system's;
    // a user's, of that user's) is connected to: Denied otherwise.
    Reply open(const std::string& path, unsigned long uid, HolderOf holder = {});
    // Sends the call and waits for its reply, passing over any other message.
    Reply call(const dbus::Call& call);

private:
    Reply failed(const StreamError& error);
    Reply readReply(std::uint32_t serial);

    UnixStream stream_;
    std::string buffer_;
    std::uint32_t serial_ = 0;
    bool broken_ = false;  // a failed exchange leaves the connection unusable
};

}  // namespace freeport::systemd
