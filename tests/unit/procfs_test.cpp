#include "linux/procfs.h"

#include <gtest/gtest.h>

namespace freeport {
namespace {

// A process may name itself anything: the fields after its name are found
// all the same.
TEST(StatField, CountsFromTheLastParenthesis) {
    const std::string stat =
        "4242 (a) b (c) 3) R 17 4242 4242 0 -1 4194560 98 0 0 0 0 0 0 0 20 "
        "0 1 0 123456 1000 100 18446744073709551615\n";
    EXPECT_EQ(statField(stat, 1), "4242");
    EXPECT_EQ(statField(stat, 2), "a) b (c) 3");
    EXPECT_EQ(statField(stat, 3), "R");
    EXPECT_EQ(statField(stat, 4), "17");
    EXPECT_EQ(statField(stat, 22), "123456");
    EXPECT_EQ(statField(stat, 25), "18446744073709551615");
    EXPECT_EQ(statField(stat, 26), std::nullopt);
    EXPECT_EQ(statField("4242 no name here", 3), std::nullopt);
    EXPECT_EQ(statField("4242 (cut", 3), std::nullopt);
}

TEST(ReadFile, WholeFileOrTheError) {
    std::string text;
    EXPECT_EQ(readFile("/proc/self/stat", text), 0);
    EXPECT_EQ(statField(text, 1), std::to_string(::getpid()));
    std::string none;
    EXPECT_EQ(readFile("/proc/self/no-such-file", none), ENOENT);
    EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace freeport
