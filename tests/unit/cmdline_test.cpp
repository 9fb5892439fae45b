/*
 * Checks how arguments are turned into one Windows command line that a program splits back into
 * the same arguments. A table compares quoteArg's result for single arguments with the exact text
 * expected; a plain test then checks how commandLine joins the program path and the quoted
 * arguments.
 */
#include "systools/cmdline.h"

#include <gtest/gtest.h>

namespace freeport {
namespace {

// An argument as the program should receive it, and its form on the command line.
struct QuoteCase {
    const char* name;
    std::string arg;
    std::string quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

class QuoteArg : public testing::TestWithParam<QuoteCase> {};

// Expected forms follow the CommandLineToArgvW rules: 2n backslashes before a
// quote give n and open or close the quotes, 2n+1 give n and a literal quote,
// backslashes anywhere else are literal.
TEST_P(QuoteArg, GivesTheArgumentBackWhole) {
    EXPECT_EQ(quoteArg(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteArg,
    testing::Values(QuoteCase{"plain", "/pid", "/pid"}, QuoteCase{"digits", "4242", "4242"},
                    QuoteCase{"empty", "", R"("")"}, QuoteCase{"space", "a b", R"("a b")"},
                    QuoteCase{"tab", "a\tb", "\"a\tb\""},
                    QuoteCase{"embeddedQuote", R"(a"b)", R"("a\"b")"},
                    QuoteCase{"onlyQuote", R"(")", R"("\"")"},
                    QuoteCase{"backslashBeforeQuote", R"(a\"b)", R"("a\\\"b")"},
                    QuoteCase{"twoBackslashesBeforeQuote", R"(a\\"b)", R"("a\\\\\"b")"},
                    QuoteCase{"backslashesAloneAreLiteral", R"(C:\dir\x)", R"(C:\dir\x)"},
                    QuoteCase{"trailingBackslashUnquoted", R"(a\)", R"(a\)"},
                    QuoteCase{"trailingBackslashQuoted", R"(a b\)", R"("a b\\")"},
                    QuoteCase{"trailingBackslashesQuoted", R"(a b\\)", R"("a b\\\\")"},
                    QuoteCase{"innerBackslashesQuoted", R"(a\\b c)", R"("a\\b c")"},
                    QuoteCase{"quoteNeedsQuotingAlone", R"(1"2)", R"("1\"2")"},
                    QuoteCase{"newline", "a\nb", "\"a\nb\""},
                    QuoteCase{"nonAscii", "\xe7\xab\xaf\xe5\x8f\xa3", "\xe7\xab\xaf\xe5\x8f\xa3"},
                    QuoteCase{"nonAsciiWithSpace", "\xe7\xab\xaf \xe5\x8f\xa3",
                              "\"\xe7\xab\xaf \xe5\x8f\xa3\""}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, ProgramPathPlainlyQuotedThenEachArgument) {
    // The path is quoted though it has no space. The second argument ends in one backslash,
    // doubled before its closing quote.
    EXPECT_EQ(commandLine(R"(C:\windows\system32\taskkill.exe)", {"/pid", "a b\\", "/f"}),
              R"("C:\windows\system32\taskkill.exe" /pid "a b\\" /f)");
    // Without arguments no space is left at the end.
    EXPECT_EQ(commandLine(R"(C:\x\netstat.exe)", {}), R"("C:\x\netstat.exe")");
}

}  // namespace
}  // namespace freeport
