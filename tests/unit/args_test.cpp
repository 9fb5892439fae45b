/*
 * Checks how command-line words become either a Request or a UsageError, the two outcomes that
 * parseArguments returns in one variant. Tables of named cases feed the parameterised tests, and
 * plain tests cover options, defaults, signals, seconds and the Windows style. Most tests first
 * assert which alternative the variant holds and only then read it, because std::get throws on the
 * wrong one.
 */
#include "command/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace freeport {
namespace {

using Args = std::vector<std::string>;
using Kind = UsageError::Kind;

// One accepted command line and the ports it must yield, in order. The name becomes part of the
// test's name, so it must be unique in its table and hold only letters, digits and underscores.
struct GoodCase {
    const char* name;
    Args args;
    std::vector<unsigned> ports;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class GoodArguments : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodArguments, NameThesePorts) {
    auto parsed = parseArguments(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    // Comparing vectors checks order as well as content, so ports must come out as they were first
    // named.
    EXPECT_EQ(std::get<Request>(parsed).ports, GetParam().ports);
}

// In namedTwiceCountsOnce, 80 comes first, 79-81 then adds only 79 and 81, and :80 adds nothing,
// which gives 80, 79, 81. The fullwidth rows use Unicode digits that must read like ASCII ones,
// here 8080 and the range 3-5.
INSTANTIATE_TEST_SUITE_P(
    Ports, GoodArguments,
    testing::Values(GoodCase{"plain", {"8080"}, {8080}}, GoodCase{"colon", {":8080"}, {8080}},
                    GoodCase{"range", {"3000-3003"}, {3000, 3001, 3002, 3003}},
                    GoodCase{"rangeOfOne", {"8080-8080"}, {8080}},
                    GoodCase{"fullwidth", {"\uFF18\uFF10\uFF18\uFF10"}, {8080}},
                    GoodCase{"fullwidthRange", {":\uFF13-\uFF15"}, {3, 4, 5}},
                    GoodCase{"severalInOrder", {"9000", "80", "443"}, {9000, 80, 443}},
                    GoodCase{"namedTwiceCountsOnce", {"80", "79-81", ":80"}, {80, 79, 81}},
                    GoodCase{
                        "optionsAnywhere", {"-n", "80", "--wait", "1", "81", "--json"}, {80, 81}},
                    GoodCase{"afterDoubleDash", {"--", "80"}, {80}},
                    GoodCase{"highest", {"65535"}, {65535}}),
    [](const auto& info) { return info.param.name; });

// Values are given both as the next word and after an equals sign. A repeated --only adds to the
// list and does not replace it, and the folder keeps its tilde as typed.
TEST(Arguments, GuardsAndTheSignalAsGiven) {
    auto parsed = parseArguments({"--only", "vite*", "--only=*next dev*", "--within", "~/web",
                                  "--user=alice", "--signal", "sigint", "3000"});
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    const Request& request = std::get<Request>(parsed);
    EXPECT_EQ(request.guards.only, (std::vector<std::string>{"vite*", "*next dev*"}));
    EXPECT_EQ(request.withinArgument, "~/web");
    EXPECT_EQ(request.userArgument, "alice");
    EXPECT_EQ(request.signal, 2);
    // The SIG prefix is optional and case does not matter. The numbers are fixed ones, with USR2
    // as 12, whatever the platform running the test uses.
    for (auto [text, number] : {std::pair{"TERM", 15}, std::pair{"SIGHUP", 1}, std::pair{"quit", 3},
                                std::pair{"10", 10}, std::pair{"SigUsr2", 12}, std::pair{"2", 2}}) {
        EXPECT_EQ(parseSignal(text), number) << text;
    }
    // The prefix alone names nothing, it is taken off only once, and a number may not carry a
    // sign.
    EXPECT_EQ(parseSignal("SIG"), std::nullopt);
    EXPECT_EQ(parseSignal("SIGSIGINT"), std::nullopt);
    EXPECT_EQ(parseSignal("+2"), std::nullopt);
}

// The range fills the limit with 1024 ports. The extra 1 is a duplicate and must not count,
// whereas a new port such as 2000 is refused in the oneTooMany case below.
TEST(Arguments, ExactlyTheLimitOfPorts) {
    auto parsed = parseArguments({"1-1024", "1"});
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    EXPECT_EQ(std::get<Request>(parsed).ports.size(), kMaxPorts);
}

TEST(Arguments, OptionsAndTheirValues) {
    auto parsed = parseArguments({"--wait=0.5", "-g", "2", "--tcp", "-t", "-q", "-n", "80"});
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    const Request& r = std::get<Request>(parsed);
    EXPECT_EQ(r.wait, 0.5);
    EXPECT_EQ(r.graceful, 2.0);
    // Naming one protocol drops the other. Naming both, or neither, keeps both, as the checks
    // further down show.
    EXPECT_TRUE(r.tcp);
    EXPECT_FALSE(r.udp);
    EXPECT_TRUE(r.tree && r.quiet && r.dryRun);
    EXPECT_FALSE(r.json || r.endWithParent);
    EXPECT_TRUE(std::get<Request>(parseArguments({"--end-with-parent", "80"})).endWithParent);

    // Held by value because the variant is a temporary that is gone after this statement, so a
    // reference into it would dangle.
    auto both = std::get<Request>(parseArguments({"--udp", "--tcp", "80"}));
    EXPECT_TRUE(both.tcp && both.udp);
    auto defaults = std::get<Request>(parseArguments({"80"}));
    EXPECT_TRUE(defaults.tcp && defaults.udp);
    EXPECT_EQ(defaults.wait, 5.0);
    EXPECT_FALSE(defaults.graceful);
    // Help and version are accepted without a port, while other options alone end in NoPort.
    EXPECT_TRUE(std::get<Request>(parseArguments({"--help"})).help);
    EXPECT_TRUE(std::get<Request>(parseArguments({"-V"})).version);
}

// One refused command line and the kind of error it must give. Only the kind is compared, not the
// text that goes with it.
struct BadCase {
    const char* name;
    Args args;
    Kind kind;
};
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadArguments : public testing::TestWithParam<BadCase> {};

// Never a prompt, a crash or a listing: a usage error.
TEST_P(BadArguments, AreUsageErrors) {
    auto parsed = parseArguments(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).kind, GetParam().kind);
}

// The same word can fail in different ways: -5 is an unknown option, but after -- it is a bad
// port, and -1 after --wait is taken as its value and fails as seconds. A missing value also
// differs from an empty one: --only at the end is MissingValue, --only= is BadPattern.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadArguments,
    testing::Values(BadCase{"zero", {"0"}, Kind::BadPort},
                    BadCase{"tooHigh", {"65536"}, Kind::BadPort},
                    BadCase{"trailingLetter", {"80a"}, Kind::BadPort},
                    BadCase{"negative", {"-5"}, Kind::UnknownOption},
                    BadCase{"reversed", {"3005-3000"}, Kind::ReversedRange},
                    BadCase{"tooMany", {"1-65535"}, Kind::TooManyPorts},
                    BadCase{"oneTooMany", {"1-1024", "2000"}, Kind::TooManyPorts},
                    BadCase{"waitWithoutValue", {"80", "--wait"}, Kind::MissingValue},
                    BadCase{"waitNotANumber", {"80", "--wait", "x"}, Kind::BadSeconds},
                    BadCase{"waitNegative", {"80", "--wait", "-1"}, Kind::BadSeconds},
                    BadCase{"waitTooLong", {"80", "--wait=3601"}, Kind::BadSeconds},
                    BadCase{"waitEmpty", {"80", "--wait="}, Kind::BadSeconds},
                    BadCase{"bogus", {"--bogus", "80"}, Kind::UnknownOption},
                    BadCase{"flagWithValue", {"--json=1", "80"}, Kind::UnknownOption},
                    BadCase{"empty", {""}, Kind::BadPort},
                    BadCase{"colonAlone", {":"}, Kind::BadPort},
                    BadCase{"openRange", {"3000-"}, Kind::BadPort},
                    BadCase{"optionsOnly", {"-t", "--json"}, Kind::NoPort},
                    BadCase{"nothing", {}, Kind::NoPort},
                    BadCase{"listWithValue", {"--list=1"}, Kind::UnknownOption},
                    BadCase{"windowsHelpOnPosix", {"/?"}, Kind::BadPort},
                    BadCase{"dashAfterDoubleDash", {"--", "-5"}, Kind::BadPort},
                    BadCase{"emptyPattern", {"--only", "", "80"}, Kind::BadPattern},
                    BadCase{"emptyPatternInline", {"--only=", "80"}, Kind::BadPattern},
                    BadCase{"onlyWithoutValue", {"80", "--only"}, Kind::MissingValue},
                    BadCase{"emptyFolder", {"--within=", "80"}, Kind::NoSuchFolder},
                    BadCase{"emptyUser", {"--user", "", "80"}, Kind::UnknownUser},
                    BadCase{"signalUnknown", {"--signal", "KILL", "80"}, Kind::BadSignal},
                    BadCase{"signalNumberUnknown", {"--signal", "9", "80"}, Kind::BadSignal},
                    BadCase{"signalEmpty", {"--signal=", "80"}, Kind::BadSignal}),
    [](const auto& info) { return info.param.name; });

// The list flag and the ports are checked separately, since --list with a port sets the flag and
// keeps the port too.
struct ListCase {
    const char* name;
    Args args;
    bool list;
    std::vector<unsigned> ports;
};
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class Listing : public testing::TestWithParam<ListCase> {};

// A dry run that names no port lists every port held; one that names ports
// lists those.
TEST_P(Listing, IsAskedForByListOrADryRunWithoutPorts) {
    auto parsed = parseArguments(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<Request>(parsed));
    EXPECT_EQ(std::get<Request>(parsed).list, GetParam().list);
    EXPECT_EQ(std::get<Request>(parsed).ports, GetParam().ports);
}

// A dry run sets the flag only when no port is named: -n alone gives true, -n 80 gives false with
// port 80 kept.
INSTANTIATE_TEST_SUITE_P(Inputs, Listing,
                         testing::Values(ListCase{"list", {"--list"}, true, {}},
                                         ListCase{"dryRunAlone", {"-n"}, true, {}},
                                         ListCase{
                                             "longDryRunAlone", {"--dry-run", "--json"}, true, {}},
                                         ListCase{"dryRunOfAPort", {"-n", "80"}, false, {80}},
                                         ListCase{"listAndPort", {"--list", "80"}, true, {80}},
                                         ListCase{"freeing", {"80"}, false, {80}}),
                         [](const auto& info) { return info.param.name; });

struct StyleCase {
    const char* arg;
    bool windowsHelp;  // help in the Windows style; a bad port in the POSIX one
};

TEST(Arguments, SlashHelpOnlyInTheWindowsStyle) {
    for (StyleCase c : {StyleCase{"/?", true}, StyleCase{"/h", true}, StyleCase{"/H", true},
                        StyleCase{"/help", false}, StyleCase{"/n", false}, StyleCase{"/x", false},
                        StyleCase{"/-?", false}, StyleCase{"/", false}}) {
        // A port follows the word here, so a missing port cannot be the cause of an error. The
        // POSIX call has the word alone, which must already fail as a bad port.
        auto windows = parseArguments({c.arg, "8080"}, ArgumentStyle::Windows);
        auto posix = parseArguments({c.arg}, ArgumentStyle::Posix);
        ASSERT_EQ(std::holds_alternative<Request>(windows), c.windowsHelp) << c.arg;
        if (c.windowsHelp) {
            EXPECT_TRUE(std::get<Request>(windows).help) << c.arg;
        } else {
            // A slash starts no port: an option this program does not know.
            const auto& error = std::get<UsageError>(windows);
            // A slash with nothing after it names no option, so it is judged as a port, while
            // /help and /n count as unknown options.
            bool lone = std::string_view(c.arg) == "/";
            EXPECT_EQ(error.kind, lone ? Kind::BadPort : Kind::UnknownOption) << c.arg;
            EXPECT_EQ(error.what, c.arg);
        }
        ASSERT_TRUE(std::holds_alternative<UsageError>(posix)) << c.arg;
        EXPECT_EQ(std::get<UsageError>(posix).kind, Kind::BadPort) << c.arg;
    }
    // The POSIX options hold in both; after -- a slash is a port again.
    EXPECT_TRUE(std::get<Request>(parseArguments({"-h"}, ArgumentStyle::Windows)).help);
    auto ended = parseArguments({"--", "/?"}, ArgumentStyle::Windows);
    ASSERT_TRUE(std::holds_alternative<UsageError>(ended));
    EXPECT_EQ(std::get<UsageError>(ended).kind, Kind::BadPort);
}

struct SecondsCase {
    const char* text;
    std::optional<double> seconds;
};

// Both ends of the range are included: 0 and 3600 pass, 3600.1 does not. Digits may be left out
// before the point but not after it, and a sign is refused even in -0. The expected fractions are
// exact in binary, so comparing with equality is sound.
TEST(Seconds, NonNegativeDecimalUpToAnHour) {
    for (SecondsCase c :
         {SecondsCase{"5", 5.0}, SecondsCase{"0", 0.0}, SecondsCase{"0.5", 0.5},
          SecondsCase{".5", 0.5}, SecondsCase{"3600", 3600.0}, SecondsCase{"3600.1", std::nullopt},
          SecondsCase{"5.", std::nullopt}, SecondsCase{"", std::nullopt},
          SecondsCase{".", std::nullopt}, SecondsCase{"1e3", std::nullopt},
          SecondsCase{"+1", std::nullopt}, SecondsCase{"-0", std::nullopt},
          SecondsCase{"inf", std::nullopt}, SecondsCase{"1,5", std::nullopt}}) {
        EXPECT_EQ(parseSeconds(c.text), c.seconds) << c.text;
    }
}

}  // namespace
}  // namespace freeport
