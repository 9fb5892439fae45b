#include "sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace netstat {
namespace {

// Sockets of the test's own, on loopback, closed on every path.
class Held {
public:
    Held(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (type == SOCK_STREAM) {
            ::listen(fd_, 1);
        }
    }
    ~Held() { ::close(fd_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    int fd_;
};

auto key(const Socket& s) {
    return std::tuple(s.proto, s.v6, s.local.addr, s.local.port, s.remote.addr, s.remote.port,
                      s.inode);
}

// Both ways of reading the socket tables must tell the same story, so that a
// machine that refuses netlink gets the same listing.
TEST(Sockets, NetlinkAndProcAgreeOnHeldSockets) {
    Held tcp4(AF_INET, SOCK_STREAM), tcp6(AF_INET6, SOCK_STREAM);
    Held udp4(AF_INET, SOCK_DGRAM), udp6(AF_INET6, SOCK_DGRAM);
    auto fromNetlink = readSocketsFromNetlink();
    auto fromProc = readSocketsFromProc();
    auto ours = [](const Socket& s) {
        return s.inode != 0 && (s.local.addr[0] == 127 || s.local.addr[15] == 1);
    };
    std::vector<decltype(key(Socket{}))> a, b;
    for (const Socket& s : fromNetlink) {
        if (ours(s)) {
            a.push_back(key(s));
        }
    }
    for (const Socket& s : fromProc) {
        if (ours(s)) {
            b.push_back(key(s));
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_GE(b.size(), 4u);
    EXPECT_EQ(a, b);
}

TEST(Sockets, ListingOrderIsTcp4Tcp6Udp4Udp6) {
    Held udp6(AF_INET6, SOCK_DGRAM), tcp4(AF_INET, SOCK_STREAM);
    Held udp4(AF_INET, SOCK_DGRAM), tcp6(AF_INET6, SOCK_STREAM);
    auto rank = [](const Socket& s) { return (s.proto == Proto::Udp) * 2 + s.v6; };
    auto sockets = readSockets();
    EXPECT_TRUE(
        std::is_sorted(sockets.begin(), sockets.end(),
                       [&](const Socket& x, const Socket& y) { return rank(x) < rank(y); }));
}

}  // namespace
}  // namespace netstat
