// One bus connection against peers that misbehave: every exchange ends by
// its deadline or an interrupt, whatever the peer does.
#include "systemd/bus.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace freeport::systemd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A peer on a Unix socket of its own that does `serve` with each connection.
class Peer {
public:
    explicit Peer(std::function<void(int)> serve) {
        path_ =
            "/tmp/freeport-bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        thread_ = std::thread([this, serve] {
            Fd client(::accept(listener_.get(), nullptr, nullptr));
            if (client.get() >= 0) {
                serve(client.get());
            }
        });
    }
    ~Peer() {
        stop = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::atomic<bool> stop{false};

private:
    static inline int counter_ = 0;
    std::string path_;
    Fd listener_;
    std::thread thread_;
};

// What a bus says once it has taken us in.
constexpr std::string_view kAccepted = "OK 0123456789abcdef0123456789abcdef\r\n";

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A bus's signal: a message the reader must pass over.
std::string signal(std::uint32_t serial) {
    std::string bytes =
        dbus::Call({}, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged")
            .string("flood")
            .encode(serial);
    bytes[1] = static_cast<char>(dbus::Type::Signal);
    return bytes;
}

// A peer that takes us in, then sends signals without a pause, for
// `longest` at most; it sets `sent` after the first megabyte.
std::function<void(int)> flooding(const std::atomic<bool>& stop, std::atomic<bool>& sent,
                                  std::chrono::seconds longest) {
    return [&stop, &sent, longest](int fd) {
        std::string batch;
        for (std::uint32_t serial = 1; batch.size() < 65536; ++serial) {
            batch += signal(serial);
        }
        if (!sendAll(fd, kAccepted)) {
            return;
        }
        auto until = Clock::now() + longest;
        for (std::size_t total = 0; !stop && Clock::now() < until; total += batch.size()) {
            if (total >= (1u << 20)) {
                sent = true;
            }
            if (!sendAll(fd, batch)) {
                return;
            }
        }
    };
}

// A method return to `replyTo` whose body is one byte array of `size` bytes.
std::string byteArrayReply(std::uint32_t replyTo, std::size_t size) {
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>(v >> (8 * i) & 0xFF);
        }
    };
    std::string fields;
    fields += "\5\1u";
    fields += '\0';
    u32(fields, replyTo);
    fields += std::string("\10\1g\0\2ay\0", 8);
    std::string out("l\2\0\1", 4);
    u32(out, static_cast<std::uint32_t>(4 + size));
    u32(out, 1);
    u32(out, static_cast<std::uint32_t>(fields.size()));
    out += fields;
    out.resize((out.size() + 7) / 8 * 8, '\0');
    u32(out, static_cast<std::uint32_t>(size));
    return out + std::string(size, 'x');
}

long peakResidentKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(Bus, APeerThatTricklesItsAnswerCostsNoMoreThanTheDeadline) {
    Peer peer([&](int fd) {
        // "OK", one byte at a time, slower than the deadline allows; the line
        // never ends, so that no stall of the test's thread lets it arrive.
        for (std::size_t i = 0; !peer.stop; ++i) {
            if (::send(fd, i < 3 ? &"OK "[i] : "0", 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    Bus bus(Clock::now() + milliseconds(300), pollUntil);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Failed) << reply.detail;
    EXPECT_NE(reply.detail.find("no answer in the time given"), std::string::npos) << reply.detail;
}

TEST(Bus, APeerThatSaysNothingButLinesIsNoBus) {
    Peer peer([&](int fd) {
        while (!peer.stop) {
            if (::send(fd, "100 Continue\r\n", 14, MSG_NOSIGNAL) < 0) {
                return;
            }
        }
    });
    Bus bus(Clock::now() + std::chrono::seconds(30), pollUntil);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Denied) << reply.detail;
    // A later call on the same connection is not tried.
    EXPECT_EQ(bus.call(dbus::Call("d", "/p", "i", "m")).kind, Answer::Kind::Failed);
}

TEST(Bus, AnInterruptEndsTheWait) {
    Peer peer([&](int) {
        while (!peer.stop) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    int waits = 0;
    Waiter interrupted = [&waits](int, short, SteadyTime) {
        ++waits;
        return Wait::Interrupted;
    };
    Bus bus(Clock::now() + std::chrono::hours(1), interrupted);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Interrupted) << reply.detail;
    EXPECT_EQ(waits, 1);
}

// The flood's upper bounds are many times the deadline, so that a loaded
// machine does not fail them; a reader that passes over messages without
// looking at the clock runs for as long as the flood keeps ahead of it
// (some 20 s here).
TEST(Bus, ABusThatFloodsSignalsCostsNoMoreThanTheDeadline) {
    std::atomic<bool> sent{false};
    Peer peer([&](int fd) { flooding(peer.stop, sent, std::chrono::seconds(60))(fd); });
    auto start = Clock::now();
    Bus bus(start + milliseconds(300), pollUntil);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Failed) << reply.detail;
    EXPECT_NE(reply.detail.find("no answer in the time given"), std::string::npos) << reply.detail;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(Bus, AnInterruptEndsAFlood) {
    std::atomic<bool> sent{false};
    Peer peer([&](int fd) { flooding(peer.stop, sent, std::chrono::seconds(60))(fd); });
    // Interrupted once the flood is well under way.
    Waiter waiter = [&sent](int fd, short events, SteadyTime deadline) {
        return sent ? Wait::Interrupted : pollUntil(fd, events, deadline);
    };
    auto start = Clock::now();
    Bus bus(start + std::chrono::hours(1), waiter);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Interrupted) << reply.detail;
    EXPECT_TRUE(sent);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// A reply too large is refused from its header, before its body is read:
// the run holds no more of it than one read's worth.
TEST(Bus, AReplyTooLargeIsRefusedBeforeItIsRead) {
    const std::string large = byteArrayReply(1, 4'000'000);
    // The peer's own copy counted already: what follows is the reader's.
    long before = peakResidentKb();
    Peer peer([&](int fd) {
        if (sendAll(fd, kAccepted)) {
            sendAll(fd, large);
        }
        while (!peer.stop) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    Bus bus(Clock::now() + std::chrono::seconds(30), pollUntil);
    Reply reply = bus.open(peer.path(), 0);
    EXPECT_EQ(reply.kind, Answer::Kind::Failed) << reply.detail;
    EXPECT_NE(reply.detail.find("too large"), std::string::npos) << reply.detail;
    // The highest the process has been: more only where this reply raised
    // it (a reader that decodes it all: some 300 MB).
    EXPECT_LT(peakResidentKb() - before, 32 * 1024);
}

// The same reply within the cap is read whole.
TEST(Bus, AReplyWithinTheCapIsRead) {
    Peer peer([&](int fd) {
        if (sendAll(fd, kAccepted)) {
            sendAll(fd, byteArrayReply(1, 16'000));
        }
        while (!peer.stop) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    Bus bus(Clock::now() + std::chrono::seconds(30), pollUntil);
    Reply reply = bus.open(peer.path(), 0);
    ASSERT_EQ(reply.kind, Answer::Kind::Found) << reply.detail;
    ASSERT_EQ(reply.message.body.size(), 1u);
    EXPECT_EQ(reply.message.body[0].items.size(), 16'000u);
}

TEST(Bus, NoBusThereIsSaidSo) {
    Bus bus(Clock::now() + std::chrono::seconds(5), pollUntil);
    EXPECT_EQ(bus.open("/nonexistent/freeport/bus", 0).kind, Answer::Kind::Absent);
}

}  // namespace
}  // namespace freeport::systemd
