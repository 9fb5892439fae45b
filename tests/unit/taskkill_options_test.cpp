/*
 * Checks how the command line is turned into a PID and the flags force and tree. parsePid decides
 * which texts count as a PID, and parseOptions accepts a whole argument list or refuses it as a
 * whole. Both return an empty optional on bad input, so no half-read request comes out.
 */
#include "linux/taskkill_options.h"

#include <gtest/gtest.h>

namespace freeport::taskkill {
namespace {

struct PidCase {
    const char* name;
    std::string text;
    std::optional<long> pid;
};

// GoogleTest finds this by the argument's type and prints the case's name in place of the object's
// raw bytes.
void PrintTo(const PidCase& c, std::ostream* os) {
    *os << c.name;
}

class PidText : public testing::TestWithParam<PidCase> {};

// 0 signals our own process group and -1 every process we may signal: only a
// plain positive number may ever reach kill().
TEST_P(PidText, OnlyAPlainPositiveNumberInRange) {
    EXPECT_EQ(parsePid(GetParam().text), GetParam().pid);
}

// 4194304 is the last number accepted and 4194305 the first one refused. 18446744073709551617 is
// 2^64 + 1: in 64-bit arithmetic that wrapped it would become 1, a valid PID. The name of each
// case becomes part of a test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, PidText,
    testing::Values(PidCase{"one", "1", 1}, PidCase{"largest", "4194304", kMaxPid},
                    PidCase{"leadingZeros", "0042", 42}, PidCase{"zero", "0", std::nullopt},
                    PidCase{"zeros", "000", std::nullopt}, PidCase{"minusOne", "-1", std::nullopt},
                    PidCase{"negative", "-4242", std::nullopt}, PidCase{"plus", "+1", std::nullopt},
                    PidCase{"trailingLetter", "1x", std::nullopt},
                    PidCase{"space", " 1", std::nullopt},
                    PidCase{"aboveMax", "4194305", std::nullopt},
                    PidCase{"overflow", "99999999999999999999999", std::nullopt},
                    PidCase{"wrapsToSmall", "18446744073709551617", std::nullopt},
                    PidCase{"empty", "", std::nullopt}, PidCase{"hex", "0x10", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Either "/" or "-" may start an option, and its letters match in any case. A flag that is not
// given stays false.
TEST(Options, AnyOrderAndCase) {
    using Args = std::vector<std::string_view>;
    auto forced = parseOptions(Args{"/pid", "42", "/f"});
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->pid, 42);
    EXPECT_TRUE(forced->force);
    auto reordered = parseOptions(Args{"/F", "-PID", "7"});
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->pid, 7);
    EXPECT_TRUE(reordered->force);
    auto gentle = parseOptions(Args{"/Pid", "9"});
    ASSERT_TRUE(gentle);
    EXPECT_FALSE(gentle->force);
    EXPECT_FALSE(gentle->tree);
    auto tree = parseOptions(Args{"/pid", "9", "/T", "/f"});
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->tree);
    EXPECT_TRUE(tree->force);
}

TEST(Options, RefusesAnythingElse) {
    using Args = std::vector<std::string_view>;
    // The PID is required and must follow its option directly, so "/pid /f" has no value.
    // Repeating an option is refused even when it would change nothing, as with "/f /f", and so is
    // a stray word after a valid request.
    for (const Args& args :
         {Args{}, Args{"/f"}, Args{"/pid"}, Args{"/pid", "/f"}, Args{"/pid", "-1", "/f"},
          Args{"/pid", "0", "/f"}, Args{"/pid", "1", "/pid", "2"}, Args{"/pid", "1", "/t", "/t"},
          Args{"pid", "1"}, Args{"/pid", "1", "/f", "/f"}, Args{"/pid", "1", "extra"}}) {
        EXPECT_FALSE(parseOptions(args)) << testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace freeport::taskkill
