#include "linux/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace freeport::kernel {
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
    std::uint64_t inode() const {
        struct stat st {};
        ::fstat(fd_, &st);
        return st.st_ino;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    int fd_;
};

auto key(const Socket& s) {
    return std::tuple(s.protocol, s.v6, s.local.addr, s.local.port, s.remote.addr, s.remote.port,
                      s.inode);
}

// Every way of reading the socket tables must tell the same story, so that a
// machine that refuses one way gets the same listing from the next.
TEST(Sockets, EveryWayAgreesOnHeldSockets) {
    Held tcp4(AF_INET, SOCK_STREAM), tcp6(AF_INET6, SOCK_STREAM);
    Held udp4(AF_INET, SOCK_DGRAM), udp6(AF_INET6, SOCK_DGRAM);
    // Only our own: the rest of the machine's sockets come and go between
    // two reads.
    std::set<std::uint64_t> inodes{tcp4.inode(), tcp6.inode(), udp4.inode(), udp6.inode()};
    auto ours = [&inodes](Way way) {
        std::vector<decltype(key(Socket{}))> keys;
        for (const Socket& s : readSockets(way)) {
            if (inodes.contains(s.inode)) {
                keys.push_back(key(s));
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    auto fromProc = ours(Way::Proc);
    EXPECT_EQ(fromProc.size(), 4u);
    EXPECT_EQ(ours(Way::Netlink), fromProc);
    EXPECT_EQ(ours(Way::NetlinkPerFamily), fromProc);
}

// The one TCP request answers for both families mixed; the listing still
// has them apart, and each family in the order the kernel gave it.
TEST(Sockets, ListingOrderIsTcp4Tcp6Udp4Udp6) {
    Held udp6(AF_INET6, SOCK_DGRAM), tcp4(AF_INET, SOCK_STREAM);
    Held udp4(AF_INET, SOCK_DGRAM), tcp6(AF_INET6, SOCK_STREAM);
    Held tcp4b(AF_INET, SOCK_STREAM), tcp6b(AF_INET6, SOCK_STREAM);
    auto rank = [](const Socket& s) { return (s.protocol == Protocol::Udp) * 2 + s.v6; };
    auto sockets = readSockets();
    EXPECT_TRUE(
        std::is_sorted(sockets.begin(), sockets.end(),
                       [&](const Socket& x, const Socket& y) { return rank(x) < rank(y); }));
    // Other sockets may come and go meanwhile: only ours are compared.
    std::vector<std::uint64_t> mine{tcp4.inode(), tcp6.inode(), tcp4b.inode(), tcp6b.inode()};
    auto order = [&](const std::vector<Socket>& list) {
        std::vector<std::uint64_t> seen;
        for (const Socket& s : list) {
            if (std::find(mine.begin(), mine.end(), s.inode) != mine.end()) {
                seen.push_back(s.inode);
            }
        }
        return seen;
    };
    EXPECT_EQ(order(sockets).size(), mine.size());
    EXPECT_EQ(order(sockets), order(readSockets(Way::NetlinkPerFamily)));
}

}  // namespace
}  // namespace freeport::kernel
