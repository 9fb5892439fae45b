/*
 * Pins down how a printed socket listing becomes a process to end, and which processes must be
 * spared. Listing lines go one by one through ownerOf, OwnerChoice or parseSocketLine, which match
 * the port of the local address and hand the owner on as text; parsePort and splitFields are
 * checked on their own. isSystemOwner, isSystemExecutable and isSystemProcess then separate the
 * system's processes from users' own, and listedOwner weighs a process's start against the time of
 * the listing. The passwd lookups run on text held in memory. The parameterized suites take their
 * test names from the name in each case, and no test leaves state behind for another.
 */
#include "owners/owner.h"
#include "owners/passwd.h"
#include "owners/sysproc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace freeport {
namespace {

// What the program would end: the owner of the first line that ownerOf
// accepts, reading stops there.
std::optional<std::string> select(const std::vector<std::string>& listing, unsigned port) {
    for (const std::string& line : listing) {
        // The condition asks whether the optional holds a value, not what the text says. An owner
        // of "0" must therefore be refused inside ownerOf, since this loop would return it like
        // any other.
        if (auto pid = ownerOf(line, port)) {
            return pid;
        }
    }
    return std::nullopt;
}

// Put in front of each listing, so that every case also proves that blank lines, the title and the
// column heading are passed over before the first socket line.
const std::vector<std::string> kHeaderEn = {
    "",
    "Active Connections",
    "",
    "  Proto  Local Address          Foreign Address        State           PID",
};

// An empty pid means that no line may be chosen. The owner is text rather than a number because
// ownerOf passes the last field on unchanged, as the "[System]" case shows.
struct ListingCase {
    const char* name;
    unsigned port;
    std::vector<std::string> listing;
    std::optional<std::string> pid;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the struct. Without it a failing case would be shown as a dump of its bytes instead
// of its name. The other PrintTo functions below work the same way.
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnerSelection : public testing::TestWithParam<ListingCase> {};

TEST_P(OwnerSelection, EndsOnlyTheOwnerOfTheLocalPort) {
    // A copy, because the header lines are shared by all cases and the lines of this case are
    // appended to them.
    std::vector<std::string> listing = kHeaderEn;
    listing.insert(listing.end(), GetParam().listing.begin(), GetParam().listing.end());
    // Where a listing has several lines, each has a different owner, so a wrong result tells at
    // once which line was taken by mistake.
    EXPECT_EQ(select(listing, GetParam().port), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, OwnerSelection,
    testing::Values(
        ListingCase{"longerPortsSharingDigits",
                    80,
                    {"  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       1111",
                     "  TCP    0.0.0.0:180            0.0.0.0:0              LISTENING       2222",
                     "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       3333"},
                    "3333"},
        ListingCase{"prefixOfALongerPort",
                    3000,
                    {"  TCP    127.0.0.1:30001        0.0.0.0:0              LISTENING       1111",
                     "  TCP    127.0.0.1:3000         0.0.0.0:0              LISTENING       2222"},
                    "2222"},
        ListingCase{"foreignPortOnly",
                    443,
                    {"  TCP    192.168.1.5:50123      93.184.216.34:443      ESTABLISHED     1111"},
                    std::nullopt},
        ListingCase{"addressHoldsTheDigits",
                    25,
                    {"  TCP    10.0.0.25:139          0.0.0.0:0              LISTENING       1111",
                     "  TCP    0.0.0.0:25             0.0.0.0:0              LISTENING       2222"},
                    "2222"},
        ListingCase{"pidHoldsTheDigits",
                    125,
                    {"  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       125",
                     "  TCP    0.0.0.0:125            0.0.0.0:0              LISTENING       4242"},
                    "4242"},
        ListingCase{"timeWaitWithoutOwnerBeforeTheListener",
                    8080,
                    {"  TCP    127.0.0.1:8080         127.0.0.1:51000        TIME_WAIT       0",
                     "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       5150"},
                    "5150"},
        ListingCase{"firstOfSeveralOwners",
                    8080,
                    {"  TCP    127.0.0.1:8080         127.0.0.1:51000        ESTABLISHED     7000",
                     "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       5150"},
                    "7000"},
        ListingCase{"ipv6WithBrackets",
                    80,
                    {"  TCP    [::]:8080              [::]:0                 LISTENING       1111",
                     "  TCP    [::]:80                [::]:0                 LISTENING       2222"},
                    "2222"},
        ListingCase{"ipv6WithZone",
                    5353,
                    {"  TCP    [fe80::1%11]:5353      [fe80::2%11]:80        ESTABLISHED     3141"},
                    "3141"},
        ListingCase{"udpHasNoState",
                    53,
                    {"  UDP    0.0.0.0:5353           *:*                                    1111",
                     "  UDP    0.0.0.0:53             *:*                                    2222"},
                    "2222"},
        ListingCase{"udpIpv6",
                    500,
                    {"  UDP    [::]:500               *:*                                    4711"},
                    "4711"},
        ListingCase{
            "germanState",
            80,
            {"  TCP    0.0.0.0:80             0.0.0.0:0              ABH\xc3\x96REN         4"},
            "4"},
        ListingCase{"stateOfTwoWords",
                    80,
                    {"  TCP    0.0.0.0:80             0.0.0.0:0              EN ECOUTE       4"},
                    "4"},
        ListingCase{"shortTcpLineIsNoCandidate",
                    80,
                    {"  TCP    0.0.0.0:80             0.0.0.0:0              1111",
                     "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       2222"},
                    "2222"},
        ListingCase{"protocolMustBeExact",
                    80,
                    {"  tcp    0.0.0.0:80             0.0.0.0:0              LISTENING       1111",
                     "  TCPv6  0.0.0.0:80             0.0.0.0:0              LISTENING       2222",
                     "  Proto  0.0.0.0:80             0.0.0.0:0              State           3333"},
                    std::nullopt},
        ListingCase{
            "ownerPassedOnAsItStands",
            80,
            {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       [System]"},
            "[System]"},
        ListingCase{"zeroOwnerNeverSelected",
                    80,
                    {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       0",
                     "  UDP    0.0.0.0:80             *:*                                    00"},
                    std::nullopt},
        ListingCase{"portWithoutColonOrDigits",
                    80,
                    {"  TCP    80                     0.0.0.0:0              LISTENING       1111",
                     "  TCP    0.0.0.0:               0.0.0.0:0              LISTENING       2222",
                     "  TCP    0.0.0.0:8x             0.0.0.0:0              LISTENING       3333",
                     "  TCP    0.0.0.0:+80            0.0.0.0:0              LISTENING       4444"},
                    std::nullopt},
        ListingCase{"leadingZerosInTheListing",
                    80,
                    {"  TCP    0.0.0.0:080            0.0.0.0:0              LISTENING       1111"},
                    "1111"},
        ListingCase{"hugeListingPortDoesNotWrap",
                    80,
                    {"  TCP    0.0.0.0:4294967376     0.0.0.0:0              LISTENING       1111"},
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The parameterized suite is registered as Listings/OwnerSelection, so this plain TEST can use the
// same name without mixing two fixture classes in one suite.
TEST(OwnerSelection, HeadersInOtherLanguagesAreNeverCandidates) {
    // The second line is the hard one: it has six fields, with 80 both in the middle and at the
    // end. It is ruled out because it does not begin with TCP or UDP and its second field is no
    // address with a port.
    const std::vector<std::string> headers = {
        "\xe6\xb4\xbb\xe5\x8a\xa8\xe8\xbf\x9e\xe6\x8e\xa5",  // 活动连接
        "  \xe5\x8d\x8f\xe8\xae\xae  \xe6\x9c\xac\xe5\x9c\xb0\xe5\x9c\xb0\xe5\x9d\x80  80  x  y  "
        "80",
        "Aktive Verbindungen",
        "  Proto  Lokale Adresse         Remoteadresse          Status           PID",
        "  Proto  Adresse locale         Adresse distante       \xc3\x89tat           PID",
    };
    for (const std::string& line : headers) {
        // The line itself is added to the message, as the loop would otherwise not show which
        // header was taken for a socket.
        EXPECT_EQ(ownerOf(line, 80), std::nullopt) << line;
    }
}

// The text is a std::string and not a plain pointer so that a case can hold a NUL byte: "80\0" is
// built with an explicit length of 3, which would otherwise end after the second character.
struct PortCase {
    const char* name;
    std::string text;
    std::optional<unsigned> port;
};
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class PortParsing : public testing::TestWithParam<PortCase> {};

TEST_P(PortParsing, AcceptsOnlyAPortNumber) {
    // Both sides are optionals, so a refused text must give no value at all; a port of 0 would not
    // pass for a refusal.
    EXPECT_EQ(parsePort(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PortParsing,
    testing::Values(
        PortCase{"plain", "8080", 8080u}, PortCase{"lowest", "1", 1u},
        PortCase{"highest", "65535", 65535u}, PortCase{"spacesAndTabsAround", " \t 8080\t ", 8080u},
        PortCase{"ideographicSpaces", "\u30008080\u3000", 8080u},
        PortCase{"fullwidthDigits", "\uFF18\uFF10\uFF18\uFF10", 8080u},
        PortCase{"mixedDigits", "8\uFF10", 80u}, PortCase{"leadingZeros", "0080", 80u},
        PortCase{"empty", "", std::nullopt}, PortCase{"blanksOnly", " \t\u3000", std::nullopt},
        PortCase{"zero", "0", std::nullopt}, PortCase{"tooHigh", "65536", std::nullopt},
        PortCase{"farTooHigh", "99999999999999999999", std::nullopt},
        PortCase{"negative", "-1", std::nullopt}, PortCase{"plus", "+80", std::nullopt},
        PortCase{"innerSpace", "80 80", std::nullopt}, PortCase{"letters", "http", std::nullopt},
        PortCase{"hex", "0x50", std::nullopt}, PortCase{"trailingLetter", "80a", std::nullopt},
        PortCase{"fullwidthColon", "\uFF1A80", std::nullopt},
        PortCase{"nearFullwidthDigit", "\uFF1A", std::nullopt},
        PortCase{"truncatedFullwidthDigit", "8\xef\xbc", std::nullopt},
        PortCase{"nulByte", std::string("80\0", 3), std::nullopt},
        PortCase{"invalidUtf8", "80\xff", std::nullopt},
        PortCase{"nbspIsNoBlank", "\u00a080", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SplitFields, RunsOfWhiteSpaceMakeNoEmptyFields) {
    using V = std::vector<std::string_view>;
    // The parentheses around V{...} are needed: the preprocessor does not treat braces as grouping
    // and would take the commas inside for further macro arguments.
    EXPECT_EQ(splitFields("  TCP \t 0.0.0.0:80   x  "), (V{"TCP", "0.0.0.0:80", "x"}));
    // Text without any field gives an empty vector, not a vector with one empty field, so the
    // number of fields can be relied on to tell socket lines from others.
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(splitFields(" \t "), V{});
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// pid and hidden are what the choice reports once reading has stopped. They are never both set:
// hidden says that the port is in use by someone unseen and that no named owner was found.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> listing;
    std::optional<std::string> pid;
    bool hidden;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class Choice : public testing::TestWithParam<ChoiceCase> {};

// "-" is an owner the listing was not allowed to see: never a process to end,
// never "nobody" either.
TEST_P(Choice, HiddenOwnersCountOnlyWithoutANamedOne) {
    // Unlike ownerOf, the choice keeps state from line to line, so one object must see the whole
    // listing of one port, here 8080.
    OwnerChoice choice(8080);
    for (const std::string& line : GetParam().listing) {
        // A true result ends the reading. On a "-" line take must return false: in
        // "hiddenThenNamed" the loop would otherwise stop before the second line, and 4242 would
        // be missed.
        if (choice.take(line)) {
            break;
        }
    }
    EXPECT_EQ(choice.pid(), GetParam().pid);
    EXPECT_EQ(choice.hidden(), GetParam().hidden);
}

// In "hiddenOnly" neither the named owner of port 8081 nor the ownerless TIME_WAIT line for 8080
// may clear the hidden mark left by the first line. In "hiddenOnOtherPortsOnly" the digits 8080
// occur inside 18080 and as a foreign port, and neither counts. Only a field that is exactly "-"
// means hidden; "-1" is passed on as an owner like any other text.
INSTANTIATE_TEST_SUITE_P(
    Listings, Choice,
    testing::Values(ChoiceCase{"namedOnly",
                               {"  TCP    0.0.0.0:8080    0.0.0.0:0    LISTENING    4242"},
                               "4242",
                               false},
                    ChoiceCase{"hiddenOnly",
                               {"  TCP    0.0.0.0:8080    0.0.0.0:0    LISTENING    -",
                                "  TCP    0.0.0.0:8081    0.0.0.0:0    LISTENING    4242",
                                "  TCP    0.0.0.0:8080    1.2.3.4:5    TIME_WAIT    0"},
                               std::nullopt,
                               true},
                    ChoiceCase{"hiddenThenNamed",
                               {"  TCP    0.0.0.0:8080    0.0.0.0:0    LISTENING    -",
                                "  UDP    [::]:8080       *:*                       4242"},
                               "4242",
                               false},
                    ChoiceCase{"namedThenHidden",
                               {"  TCP    0.0.0.0:8080    0.0.0.0:0    LISTENING    4242",
                                "  UDP    [::]:8080       *:*                       -"},
                               "4242",
                               false},
                    ChoiceCase{"hiddenOnOtherPortsOnly",
                               {"  TCP    0.0.0.0:18080   0.0.0.0:0    LISTENING    -",
                                "  TCP    127.0.0.1:5000  127.0.0.1:8080  ESTABLISHED  -"},
                               std::nullopt,
                               false},
                    ChoiceCase{"dashInsideAFieldIsNoHiddenOwner",
                               {"  TCP    0.0.0.0:8080    0.0.0.0:0    LISTENING    -1"},
                               "-1",
                               false}),
    [](const auto& info) { return info.param.name; });

// The pid is text, just as the listing gives it, so cases can hold owners that are no number at
// all.
struct SystemCase {
    const char* name;
    std::string pid;
    bool system;
};
void PrintTo(const SystemCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemOwner : public testing::TestWithParam<SystemCase> {};

// Windows: PID 4 is System; 600 stands for a process that the system reports
// as critical (csrss, wininit), whose end stops Windows.
TEST_P(SystemOwner, NeverEndedOnWindows) {
    // Records each number that the callback is asked about, so the test can check not only the
    // answer but also that no question was put for an owner without a number.
    std::vector<unsigned long> asked;
    auto critical = [&](unsigned long pid) {
        asked.push_back(pid);
        return pid == 600;
    };
    // The 4 is the one PID that belongs to the system by its number alone; other owners depend on
    // the callback's answer.
    EXPECT_EQ(isSystemOwner(GetParam().pid, 4, critical), GetParam().system);
    if (!pidNumber(GetParam().pid)) {
        EXPECT_TRUE(asked.empty()) << "asked about an owner that is no number";
    }
}

// Owners are compared as numbers and in full: "0600" is 600 and so critical, while "44" is not 4.
// The last case, 4294967300, is 2^32 + 4; cut down to 32 bits, the size of unsigned long on
// Windows, it would turn into 4 and pass for the system.
INSTANTIATE_TEST_SUITE_P(
    Owners, SystemOwner,
    testing::Values(SystemCase{"system", "4", true}, SystemCase{"critical", "600", true},
                    SystemCase{"criticalWithLeadingZeros", "0600", true},
                    SystemCase{"ordinary", "4242", false}, SystemCase{"fortyFour", "44", false},
                    SystemCase{"notANumber", "4x", false}, SystemCase{"hidden", "-", false},
                    SystemCase{"empty", "", false},
                    SystemCase{"beyond32Bits", "4294967300", false}),
    [](const auto& info) { return info.param.name; });

// The fixed system PID is an argument, so the same rule serves both systems: with 1 in its place,
// 4 is an ordinary process. The callback says no to every PID, which leaves the number alone to
// decide, and "10" must not match by its first digit.
TEST(SystemOwner, OnLinuxInitOnly) {
    auto none = [](unsigned long) { return false; };
    EXPECT_TRUE(isSystemOwner("1", 1, none));
    EXPECT_FALSE(isSystemOwner("10", 1, none));
    EXPECT_FALSE(isSystemOwner("4", 1, none));
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// The command line's view: every owned socket of several ports, TCP and UDP,
// v4 and v6, from one listing; the same rule as the interactive run.
TEST(SocketLines, EveryOwnedSocketOfThePortsAsked) {
    PortSet ports;
    ports.set(80);
    ports.set(5353);
    const std::vector<std::string> listing = {
        "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4",
        "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       1111",
        "  TCP    127.0.0.1:50000        127.0.0.1:80           ESTABLISHED     2222",
        "  TCP    127.0.0.1:80           127.0.0.1:50000        TIME_WAIT       0",
        "  TCP    [::]:80                [::]:0                 LISTENING       3333",
        "  UDP    0.0.0.0:5353           *:*                                    4444",
        "  UDP    [fe80::1%11]:5353      *:*                                    5555",
        "  UDP    0.0.0.0:53530          *:*                                    6666",
    };
    std::vector<std::string> seen;
    for (const std::string& line : listing) {
        if (auto socket = parseSocketLine(line, ports); socket && socket->owned()) {
            seen.push_back(std::string(socket->protocol) + " " + std::string(socket->local) + " " +
                           std::to_string(socket->port) + " " + std::string(socket->owner));
        }
    }
    // Four of the eight lines remain, in the order of the listing. Here nothing stops at the first
    // owner: 4 and 3333 are both reported for port 80.
    EXPECT_EQ(seen, (std::vector<std::string>{"TCP 0.0.0.0:80 80 4", "TCP [::]:80 80 3333",
                                              "UDP 0.0.0.0:5353 5353 4444",
                                              "UDP [fe80::1%11]:5353 5353 5555"}));
}

// The look holds the name, the path and whether the process runs as LocalSystem. An empty optional
// means that the fact could not be read, which is not the same as false.
struct SystemLookCase {
    ProcessLook look;
    bool system;
};

// Where Windows cannot say which processes are critical (before 8.1, Wine).
TEST(SystemExecutables, KnownOnesInTheSystemFolderOrLocalSystemThere) {
    const std::string folder = "C:\\Windows\\system32";
    using Path = std::optional<std::string>;
    // With a known path, the file must lie directly in the system folder, not in a folder below
    // it, and either bear a known name or run as LocalSystem. With no path, a known name or the
    // LocalSystem account is enough. An unreadable account never speaks for the system by itself:
    // node.exe in the system folder stays an ordinary program. Names and paths are compared
    // without regard to case, as "SERVICES.EXE" under "c:\windows" shows.
    for (const SystemLookCase& c : std::vector<SystemLookCase>{
             {{"csrss.exe", Path("C:\\Windows\\System32\\csrss.exe"), false}, true},
             {{"SERVICES.EXE", Path("c:\\windows\\system32\\SERVICES.EXE"), std::nullopt}, true},
             {{"svchost.exe", Path("C:\\Windows\\system32\\svchost.exe"), true}, true},
             {{"winedevice.exe", Path("C:\\windows\\system32\\winedevice.exe"), false}, true},
             {{"explorer.exe", Path("C:\\windows\\system32\\explorer.exe"), false}, true},
             // The same names elsewhere are anyone's programs.
             {{"svchost.exe", Path("C:\\Users\\me\\svchost.exe"), false}, false},
             {{"lsass.exe", Path("C:\\Windows\\system32\\sub\\lsass.exe"), false}, false},
             {{"csrss.exe.exe", Path("C:\\Windows\\system32\\csrss.exe.exe"), false}, false},
             {{"node.exe", Path("C:\\Windows\\system32\\node.exe"), false}, false},
             {{"node.exe", Path("C:\\Windows\\system32\\node.exe"), std::nullopt}, false},
             // LocalSystem in the system folder is the system's own; elsewhere a service's.
             {{"spoolsv.exe", Path("C:\\Windows\\system32\\spoolsv.exe"), true}, true},
             {{"db.exe", Path("C:\\Program Files\\db\\db.exe"), true}, false},
             // Out of sight: the name, or the account, is all there is to go by.
             {{"wininit.exe", std::nullopt, std::nullopt}, true},
             {{"node.exe", std::nullopt, std::nullopt}, false},
             {{"node.exe", std::nullopt, true}, true},
         }) {
        EXPECT_EQ(isSystemExecutable(c.look, folder), c.system)
            << c.look.path.value_or(c.look.name);
    }
    // A folder given with its trailing backslash, and none at all.
    ProcessLook lsass{"lsass.exe", "C:\\Windows\\system32\\lsass.exe", false};
    EXPECT_TRUE(isSystemExecutable(lsass, folder + "\\"));
    // A path that can be read but has no folder to be compared with counts as lying elsewhere, so
    // even a known name does not make it the system's.
    EXPECT_FALSE(isSystemExecutable(lsass, ""));
}

// What each system tells of a process, and the one rule that decides from it.
TEST(SystemFacts, TheRuleDecidesFromWhatEachSystemTells) {
    using Look = std::optional<ProcessLook>;
    using Apple = std::optional<SystemFacts::Executable>;
    const std::string folder = "C:\\Windows\\system32";
    struct Case {
        const char* name;
        // The cases below name just the members they need. The others keep their defaults, which
        // stand for "not known", and designated initializers must follow the order in which the
        // struct declares its members.
        SystemFacts facts;
        bool system;
    };
    // Runs under an ordinary account, so it is the known name in the system folder that marks it,
    // and the rule fails as soon as the folder is missing.
    ProcessLook csrss{"csrss.exe", "C:\\Windows\\system32\\csrss.exe", false};
    ProcessLook node{"node.exe", "C:\\Users\\me\\node.exe", false};
    // One positive fact is enough: a process reported as critical is the system's even when its
    // image lies in a user's folder. For Apple's programs the folder is not enough; /usr/libexec
    // with user 0, which is root, counts as the system, but the same folder with user 501 does
    // not.
    for (const Case& c : std::vector<Case>{
             {"nothing known", {}, false},
             {"first", {.first = true}, true},
             {"critical", {.critical = true}, true},
             {"system image", {.windows = Look(csrss), .systemFolder = folder}, true},
             {"system image, folder unknown", {.windows = Look(csrss)}, false},
             {"user's image", {.windows = Look(node), .systemFolder = folder}, false},
             {"critical user's image", {.critical = true, .windows = Look(node)}, true},
             {"Apple's", {.apple = Apple({"/usr/libexec/sshd-session", 0})}, true},
             {"Apple's folder, a user's run", {.apple = Apple({"/usr/libexec/x", 501})}, false},
             {"a user's", {.apple = Apple({"/Users/me/bin/node", 501})}, false},
         }) {
        EXPECT_EQ(isSystemProcess(c.facts), c.system) << c.name;
    }
}

// The interactive run's check before it hands a PID to the termination tool.
TEST(ListedOwner, OnlyAProcessThatWasThereWhenTheListingBegan) {
    using State = ProcessStart::State;
    constexpr std::uint64_t listedAt = 1000;
    // A PID can be given to a new process once its holder has ended. A start at 999, or at exactly
    // 1000, still fits the process in the listing; a start at 1001 means that the PID has changed
    // hands, and ending it would hit a process the user never saw.
    EXPECT_EQ(listedOwner({State::Running, 999}, listedAt), ListedOwner::Listed);
    EXPECT_EQ(listedOwner({State::Running, 1000}, listedAt), ListedOwner::Listed);
    EXPECT_EQ(listedOwner({State::Running, 1001}, listedAt), ListedOwner::Newer);
    // Gone, and its PID given to none: the tool finds nothing to end.
    EXPECT_EQ(listedOwner({State::Gone, 0}, listedAt), ListedOwner::Listed);
    // A start that cannot be read is kept apart from both other answers, so the caller can tell
    // "not known" from a process that is surely the listed one.
    EXPECT_EQ(listedOwner({State::Unreadable, 0}, listedAt), ListedOwner::Unknown);
}

// /etc/passwd read as the C library's files module reads it: the first
// entry wins; NIS's +/- lines, comments and broken lines name no one.
TEST(Passwd, NamesAndUidsByTheFirstWellFormedEntry) {
    // Each odd line has a uid of its own, so the lookups below show which line was wrongly
    // accepted. The last line has no newline and must be read all the same.
    const std::string passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "# comment:x:5:5::/:/bin/sh\n"
        "+nis:x:6:6::/:/bin/sh\n"
        "broken:x:7x:7::/:/bin/sh\n"
        "short:x\n"
        "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n"
        "alias:x:1000:1000::/home/ann:/bin/sh\n"
        "freeport-whose-u:x:2601:2601::/nonexistent:/usr/sbin/nologin";
    EXPECT_EQ(passwdName(passwd, 0), "root");
    // Two entries share uid 1000. The uid leads to the first of them, ann, while the name "alias"
    // further down still leads to 1000.
    EXPECT_EQ(passwdName(passwd, 1000), "ann");
    EXPECT_EQ(passwdName(passwd, 2601), "freeport-whose-u");
    EXPECT_EQ(passwdName(passwd, 5), std::nullopt);
    EXPECT_EQ(passwdName(passwd, 6), std::nullopt);
    // The uid field "7x" must be refused as a whole; reading just its leading digits would find
    // "broken" here. The group field, which is a proper 7, must not be taken for the uid either.
    EXPECT_EQ(passwdName(passwd, 7), std::nullopt);
    EXPECT_EQ(passwdUid(passwd, "alias"), 1000u);
    EXPECT_EQ(passwdUid(passwd, "freeport-whose-u"), 2601u);
    // The plus sign belongs to the line's meaning, not to a name, so the entry is found neither
    // without it nor with it.
    EXPECT_EQ(passwdUid(passwd, "nis"), std::nullopt);
    EXPECT_EQ(passwdUid(passwd, "+nis"), std::nullopt);
    EXPECT_EQ(passwdUid(passwd, ""), std::nullopt);
    // Even uid 0 has no built-in name: without an entry the answer is empty, not "root".
    EXPECT_EQ(passwdName("", 0), std::nullopt);
}

}  // namespace
}  // namespace freeport
