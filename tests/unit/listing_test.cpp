/*
 * Feeds sample rows of Linux's /proc/net socket tables to parseProcNetLine and compares what
 * formatLine makes of them with exact netstat-style text. A row gives both endpoints, the state
 * and the inode; the owner's PID is not in it and is handed to formatLine separately. The smaller
 * pieces, stateName, formatEndpoint and header, are then checked on their own. The rows are fixed
 * text, so results do not depend on the sockets open on the test machine.
 */
#include "linux/listing.h"

#include <gtest/gtest.h>

#include <string>

namespace freeport::kernel {
namespace {

// Lines as this machine's kernel wrote them, for sockets on 127.0.0.1:5353,
// [::1]:8080, [::ffff:127.0.0.1]:4444 and a UDP socket on [::]:5353.
constexpr const char* kTcpListen =
    "   0: 0100007F:14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 28066 1 00000000b3f9c147 100 0 0 10 0                     ";
constexpr const char* kTcpEstablished =
    "   2: 0100007F:D3BE 0100007F:14E9 01 00000000:00000000 00:00000000 00000000     0        "
    "0 28067 2 0000000078439d37 20 0 0 10 -1                     ";
constexpr const char* kTcp6Loopback =
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 28065 1 0000000031841c1f 100 0 0 10 0";
// Addresses are dumped as 32-bit words in little-endian order, so each group of eight digits has
// its bytes reversed: FFFF0000 stands for 00 00 ff ff and 0100007F for 7f 00 00 01, together
// ::ffff:127.0.0.1. The port is plain hexadecimal, 115C being 4444.
constexpr const char* kTcp6Mapped =
    "   0: 0000000000000000FFFF00000100007F:115C 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 28070 1 00000000ad4bd52d 100 0 0 10 0";
constexpr const char* kUdp6Any =
    "15830: 00000000000000000000000000000000:14E9 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000     0        0 28069 2 00000000905884c1 0";
constexpr const char* kTcpTimeWait =
    "   1: 0100007F:D3C0 0100007F:14E9 06 00000000:00000000 03:00001770 00000000     0        "
    "0 0 3 0000000000000000                                     ";

struct LineCase {
    const char* name;
    const char* procLine;
    Protocol protocol;
    bool v6;
    long owner;
    std::string listingLine;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcNetLine : public testing::TestWithParam<LineCase> {};

TEST_P(ProcNetLine, BecomesAWindowsStyleListingLine) {
    const LineCase& c = GetParam();
    auto socket = parseProcNetLine(c.procLine, c.protocol, c.v6);
    ASSERT_TRUE(socket);
    EXPECT_EQ(formatLine(*socket, c.owner), c.listingLine);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ProcNetLine,
    testing::Values(
        LineCase{"tcpListener", kTcpListen, Protocol::Tcp, false, 4242,
                 "  TCP    127.0.0.1:5353         0.0.0.0:0              LISTENING       4242\n"},
        LineCase{"tcpEstablished", kTcpEstablished, Protocol::Tcp, false, 7,
                 "  TCP    127.0.0.1:54206        127.0.0.1:5353         ESTABLISHED     7\n"},
        LineCase{"tcpTimeWaitHasNoOwner", kTcpTimeWait, Protocol::Tcp, false, 0,
                 "  TCP    127.0.0.1:54208        127.0.0.1:5353         TIME_WAIT       0\n"},
        LineCase{"tcp6Loopback", kTcp6Loopback, Protocol::Tcp, true, 99,
                 "  TCP    [::1]:8080             [::]:0                 LISTENING       99\n"},
        LineCase{"tcp6Mapped", kTcp6Mapped, Protocol::Tcp, true, 1,
                 "  TCP    [::ffff:127.0.0.1]:4444 [::]:0                 LISTENING       1\n"},
        LineCase{"udp6HasNoState", kUdp6Any, Protocol::Udp, true, 31337,
                 "  UDP    [::]:5353              *:*                                    31337\n"}),
    [](const auto& info) { return info.param.name; });

// The inode never reaches the printed line, so the cases above would not notice a wrong one.
TEST(ProcNetLine, KeepsTheInode) {
    EXPECT_EQ(parseProcNetLine(kTcpListen, Protocol::Tcp, false)->inode, 28066u);
    EXPECT_EQ(parseProcNetLine(kUdp6Any, Protocol::Udp, true)->inode, 28069u);
}

TEST(ProcNetLine, HeadingsAndBrokenLinesAreNoSockets) {
    // After the heading and the empty line come a row cut after the local address, a missing
    // colon, a G among the hex digits, an inode that is no number, a row ending before the inode,
    // and a port of five digits. 114E9 cut to 16 bits would be 14E9, port 5353, so it must be
    // refused, not truncated.
    const char* lines[] = {
        ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode"),
        "",
        "   0: 0100007F:14E9",
        "   0: 0100007F14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
        "   0: 0100007G:14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
        "   0: 0100007F:14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 x 1",
        "   0: 0100007F:14E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0",
        "   0: 0100007F:114E9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
    };
    for (const char* line : lines) {
        EXPECT_FALSE(parseProcNetLine(line, Protocol::Tcp, false)) << line;
    }
    // An IPv4 line read as an IPv6 table is no socket either.
    EXPECT_FALSE(parseProcNetLine(kTcpListen, Protocol::Tcp, true));
}

TEST(StateName, UsesTheWindowsSpelling) {
    // The index is the kernel's state number: 0A in a row is 10, LISTENING. State 12 shares its
    // text with 3, and 0 and 13 pin the answer for numbers without a name.
    const char* names[] = {"UNKNOWN",      "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                           "FIN_WAIT_1",   "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                           "CLOSE_WAIT",   "LAST_ACK",    "LISTENING", "CLOSING",
                           "SYN_RECEIVED", "UNKNOWN"};
    for (unsigned state = 0; state < std::size(names); ++state) {
        EXPECT_EQ(stateName(state), names[state]) << state;
    }
}

TEST(FormatEndpoint, WritesAddressesAsWindowsDoes) {
    // A default Endpoint is all zeros; the flag alone decides whether it prints as IPv4 or IPv6.
    Endpoint any;
    EXPECT_EQ(formatEndpoint(any, false), "0.0.0.0:0");
    EXPECT_EQ(formatEndpoint(any, true), "[::]:0");
    Endpoint v6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535};
    EXPECT_EQ(formatEndpoint(v6, true), "[fe80::1]:65535");
    Endpoint v4{{10, 0, 0, 25}, 25};
    EXPECT_EQ(formatEndpoint(v4, false), "10.0.0.25:25");
}

TEST(Header, HasNoLineThatCouldBeASocket) {
    std::string text(header());
    EXPECT_EQ(text.find("TCP"), std::string::npos);
    EXPECT_EQ(text.find("UDP"), std::string::npos);
    // Without this newline the first socket would join the last heading line.
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace freeport::kernel
