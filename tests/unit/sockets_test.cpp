#include "linux/sockets.h"

#include "linux/diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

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

// One netlink message: its header, then `payload`.
std::vector<unsigned char> message(std::uint16_t type, const void* payload, std::size_t size,
                                   std::uint32_t length = 0) {
    nlmsghdr h{};
    h.nlmsg_len = length ? length : static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    h.nlmsg_type = type;
    std::vector<unsigned char> bytes(NLMSG_ALIGN(NLMSG_LENGTH(size)));
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
    return bytes;
}

std::vector<unsigned char> socketMessage(std::uint8_t family, std::uint16_t port,
                                         std::uint32_t inode) {
    inet_diag_msg diag{};
    diag.idiag_family = family;
    diag.idiag_state = 10;
    diag.id.idiag_sport = htons(port);
    diag.idiag_inode = inode;
    return message(SOCK_DIAG_BY_FAMILY, &diag, sizeof diag);
}

// A datagram of a dump: its sockets, then the end, an error, or a message
// whose length runs past the datagram (what is cut short is refused, not
// taken for all there is). The bytes need not be aligned.
TEST(DiagMessages, GiveEachSocketAndTellTheEndFromAnError) {
    using Bytes = std::vector<unsigned char>;
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all{0};  // one byte ahead: the messages are not aligned
        for (const Bytes& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    int zero = 0;
    int refused = -EINVAL;
    inet_diag_msg unix{};
    unix.idiag_family = AF_UNIX;
    const Bytes v4 = socketMessage(AF_INET, 8080, 11);
    const Bytes v6 = socketMessage(AF_INET6, 8081, 12);
    const Bytes done = message(NLMSG_DONE, &zero, sizeof zero);
    const Bytes error = message(NLMSG_ERROR, &refused, sizeof refused);
    const Bytes shortOne = message(SOCK_DIAG_BY_FAMILY, &zero, sizeof zero);
    const Bytes other = message(SOCK_DIAG_BY_FAMILY, &unix, sizeof unix);
    const Bytes overlong = message(SOCK_DIAG_BY_FAMILY, &zero, sizeof zero, 4096);
    struct Case {
        const char* name;
        Bytes datagram;
        DiagRead read;
        std::vector<std::uint64_t> inodes;
    };
    const Case cases[] = {
        {"socketsThenTheEnd", join({v4, v6, done}), DiagRead::Done, {11, 12}},
        {"more", join({v4, v6}), DiagRead::More, {11, 12}},
        {"anError", join({v4, error}), DiagRead::Refused, {11}},
        {"tooShortOrAnotherFamily", join({shortOne, other, v6}), DiagRead::More, {12}},
        {"cutShort", join({v4, overlong}), DiagRead::Refused, {11}},
        {"cutInTheHeader", join({v4, Bytes(v6.begin(), v6.begin() + 20)}), DiagRead::Refused, {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> inodes;
        DiagRead read =
            eachDiag(c.datagram.data() + 1, c.datagram.size() - 1, [&](const inet_diag_msg& diag) {
                Socket s = diagSocket(diag, Protocol::Tcp);
                EXPECT_EQ(s.local.port, diag.idiag_inode == 11 ? 8080 : 8081);
                EXPECT_EQ(s.v6, diag.idiag_inode == 12);
                inodes.push_back(s.inode);
            });
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(inodes, c.inodes);
    }
}

}  // namespace
}  // namespace freeport::kernel
