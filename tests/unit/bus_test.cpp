// One bus connection against peers that misbehave: every exchange ends by
// its deadline or an interrupt, whatever the peer does.
#include "systemd/bus.h"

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
    EXPECT_EQ(reply.status, Reply::Status::Failed) << reply.detail;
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
    EXPECT_EQ(reply.status, Reply::Status::Denied) << reply.detail;
    // A later call on the same connection is not tried.
    EXPECT_EQ(bus.call(dbus::Call("d", "/p", "i", "m")).status, Reply::Status::Failed);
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
    EXPECT_EQ(reply.status, Reply::Status::Interrupted) << reply.detail;
    EXPECT_EQ(waits, 1);
}

TEST(Bus, NoBusThereIsSaidSo) {
    Bus bus(Clock::now() + std::chrono::seconds(5), pollUntil);
    EXPECT_EQ(bus.open("/nonexistent/freeport/bus", 0).status, Reply::Status::NoBus);
}

}  // namespace
}  // namespace freeport::systemd
