/*
 * Tests the filter bytecode that portFilter builds for the kernel's socket dump, without asking
 * the kernel: audit applies the acceptance rules to the code, and passes runs it for one port. The
 * main test requires an empty audit result first and then compares the outcome for every port with
 * the runs the code was built from. portRuns, which joins a set of ports into such runs, is tested
 * separately.
 */
#include <linux/inet_diag.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/sockets.h"

namespace freeport::kernel {
namespace {

// The kernel's reading of a socket filter (net/ipv4/inet_diag.c): its audit
// of the code, then a run over one local port. Ops jump forward by `yes`
// where their check holds and by `no` where it fails; landing exactly on
// the end lets the socket through, anywhere past it drops it.
struct Op {
    unsigned char code;
    unsigned char yes;
    // In the slot after a comparison this field holds the port to compare with, not a jump.
    unsigned short no;
};

// Copied, not cast, since reading the bytes through an Op pointer would break the aliasing rules.
// Bytes after the last whole op are dropped here; audit reports them as a wrong length.
std::vector<Op> opsOf(const std::vector<unsigned char>& code) {
    std::vector<Op> ops(code.size() / sizeof(Op));
    std::memcpy(ops.data(), code.data(), ops.size() * sizeof(Op));
    return ops;
}

// Whether `at` bytes from the start is where some op begins, on the path of
// `yes` steps that the audit walks.
bool opStart(const std::vector<unsigned char>& code, std::size_t at) {
    auto ops = opsOf(code);
    for (std::size_t pos = 0; pos <= code.size(); pos += ops[pos / 4].yes) {
        if (pos == at) {
            return true;
        }
        // A step below 4 cannot reach another op, and a step of 0 would loop for ever.
        if (pos == code.size() || ops[pos / 4].yes < 4) {
            return false;
        }
    }
    return false;
}

std::string audit(const std::vector<unsigned char>& code) {
    auto ops = opsOf(code);
    // A dropping jump reaches 4 bytes past the end and `no` has 16 bits, so the code may have
    // 65531 bytes at most.
    if (code.size() % 4 || code.size() > 0xffff - 4) {
        return "length";
    }
    long len = static_cast<long>(code.size());
    for (std::size_t pos = 0; len > 0;) {
        const Op& op = ops[pos / 4];
        long min = 4;
        if (op.code == INET_DIAG_BC_S_GE || op.code == INET_DIAG_BC_S_LE) {
            // A comparison takes two slots, so its jumps must clear the operand behind it.
            min = 8;
            if (len < min) {
                return "comparison cut short at " + std::to_string(pos);
            }
        } else if (op.code != INET_DIAG_BC_JMP) {
            return "op " + std::to_string(op.code);
        }
        // len is what remains from pos on. With 8 bytes left, a jump of 8 lets the socket through
        // and 12 drops it; 16 would be refused.
        if (op.no < min || op.no > len + 4 || op.no % 4) {
            return "no out of range at " + std::to_string(pos);
        }
        if (op.no < len && !opStart(code, pos + op.no)) {
            return "no lands inside an op at " + std::to_string(pos);
        }
        if (op.yes < min || op.yes > len + 4 || op.yes % 4) {
            return "yes out of range at " + std::to_string(pos);
        }
        pos += op.yes;
        len -= op.yes;
    }
    return len == 0 ? "" : "ends past the code";
}

bool passes(const std::vector<unsigned char>& code, unsigned port) {
    auto ops = opsOf(code);
    long len = static_cast<long>(code.size());
    std::size_t pos = 0;
    while (len > 0) {
        const Op& op = ops[pos / 4];
        // JMP counts as a failed check, so it takes `no`. Nothing here checks bounds, and a step
        // of 0 would never end, so only code that audit accepts may be run.
        bool yes = op.code == INET_DIAG_BC_S_GE   ? port >= ops[pos / 4 + 1].no
                   : op.code == INET_DIAG_BC_S_LE ? port <= ops[pos / 4 + 1].no
                                                  : false;
        unsigned step = yes ? op.yes : op.no;
        pos += step;
        len -= step;
    }
    return len == 0;
}

struct FilterCase {
    const char* name;
    std::vector<PortRun> runs;
};

class PortFilter : public testing::TestWithParam<FilterCase> {};

// Every port, through the kernel's reading of the filter: those of the runs
// pass, no other does, and the kernel would take the code.
TEST_P(PortFilter, LetsThroughExactlyThePortsOfTheRuns) {
    const auto& runs = GetParam().runs;
    std::vector<unsigned char> code = portFilter(runs);
    ASSERT_EQ(audit(code), "");
    // The counter must be wider than 16 bits, or it would wrap to 0 before reaching 65536.
    for (unsigned port = 0; port < 65536; ++port) {
        bool inRun = false;
        for (const PortRun& r : runs) {
            inRun |= port >= r.first && port <= r.last;
        }
        ASSERT_EQ(passes(code, port), inRun) << port;
    }
}

// Steps of 3 leave two free ports between runs, so none can be joined. At 8 bytes a comparison, 32
// runs need at least 256 bytes, more than the one-byte `yes` can span.
std::vector<PortRun> manyRuns(unsigned count) {
    std::vector<PortRun> runs;
    for (unsigned i = 0; i < count; ++i) {
        auto p = static_cast<std::uint16_t>(1000 + 3 * i);
        runs.push_back({p, p});
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PortFilter,
    testing::Values(FilterCase{"onePort", {{8080, 8080}}}, FilterCase{"oneRange", {{3000, 3005}}},
                    FilterCase{"lowestAndHighest", {{0, 0}, {65535, 65535}}},
                    FilterCase{"everyPort", {{0, 65535}}},
                    FilterCase{"portsAndRanges", {{22, 22}, {80, 80}, {3000, 3005}, {9229, 9229}}},
                    FilterCase{"adjacentRuns", {{10, 19}, {21, 30}}},
                    FilterCase{"thirtyTwoRuns", manyRuns(32)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortFilter, NoRunsNoCode) {
    // Run through passes, empty code would let every port through, so it must not be taken for a
    // filter that blocks all.
    EXPECT_TRUE(portFilter({}).empty());
}

struct RunsCase {
    const char* name;
    std::vector<unsigned> ports;
    std::vector<std::pair<unsigned, unsigned>> runs;
};

class PortRuns : public testing::TestWithParam<RunsCase> {};

TEST_P(PortRuns, JoinsConsecutivePorts) {
    PortSet ports;
    for (unsigned p : GetParam().ports) {
        ports.set(p);
    }
    std::vector<std::pair<unsigned, unsigned>> runs;
    for (const PortRun& r : portRuns(ports)) {
        runs.emplace_back(r.first, r.last);
    }
    EXPECT_EQ(runs, GetParam().runs);
}

// Order of setting does not matter: 3002, 3000, 3001 give one run. Ports 0 and 65535 pin the ends,
// where a scan has no neighbour on one side.
INSTANTIATE_TEST_SUITE_P(
    Sets, PortRuns,
    testing::Values(RunsCase{"none", {}, {}}, RunsCase{"one", {8080}, {{8080, 8080}}},
                    RunsCase{"range", {3002, 3000, 3001}, {{3000, 3002}}},
                    RunsCase{"gaps", {1, 3, 4, 65535}, {{1, 1}, {3, 4}, {65535, 65535}}},
                    RunsCase{"ends", {0, 65534, 65535}, {{0, 0}, {65534, 65535}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace freeport::kernel
