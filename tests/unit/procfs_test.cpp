#include "linux/procfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <filesystem>
#include <fstream>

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

// Field 22 is the start time, field 3 the state: a PID is still the process
// seen only with the same start time, and only while it has not ended.
struct StatCase {
    const char* name;
    const char* line;
    std::uint64_t started;
    bool running;
};

class RunningSince : public testing::TestWithParam<StatCase> {};

TEST_P(RunningSince, SameStartTimeAndNotEnded) {
    EXPECT_EQ(runningSince(GetParam().line, GetParam().started), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RunningSince,
    testing::Values(
        StatCase{"same", "77 (srv) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 1 1\n", 5000,
                 true},
        StatCase{"reused", "77 (srv) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5001 1 1\n", 5000,
                 false},
        StatCase{"zombie", "77 (srv) Z 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 1 1\n", 5000,
                 false},
        // The main thread has exited, another thread of the group lives.
        StatCase{"zombieLeaderOfLiveThreads",
                 "77 (srv) Z 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 2 0 5000 1 1\n", 5000, true},
        StatCase{"dead", "77 (srv) X 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 1 1\n", 5000,
                 false},
        // A name that imitates the fields: counted from the last ')'.
        StatCase{"hostileName",
                 "77 (a) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5000) S 1 77 77 0 -1 0 0 "
                 "0 0 0 0 0 0 0 20 0 1 0 6000 1 1\n",
                 5000, false},
        StatCase{"cutShort", "77 (srv) S 1 77 77 0 -1 0 0\n", 0, false},
        StatCase{"notANumber", "77 (srv) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 50x0 1 1\n", 50,
                 false},
        StatCase{"gone", "", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStat, ParentStartAndName) {
    auto stat = parseStat(
        "4242 (my (odd) name) S 17 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 "
        "123456 1000 100\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parent, 17u);
    EXPECT_EQ(stat->started, 123456u);
    EXPECT_EQ(stat->name, "my (odd) name");
}

// An io_uring's registered files are the indented lines after UserFiles:,
// and only those.
TEST(RingFiles, AreTheSocketsListedAfterUserFiles) {
    std::vector<std::uint64_t> inodes;
    ringFiles(
        "pos:\t0\nUserFiles:\t3\n   0: socket:[4242]\n   1: pipe:[7]\n   2: socket:[4343]\n"
        "UserBufs:\t0\n   0: socket:[99]\n",
        inodes);
    EXPECT_EQ(inodes, (std::vector<std::uint64_t>{4242, 4343}));
    inodes.clear();
    ringFiles("UserFiles:\t1\n   0: socket:[1]\n", inodes);
    EXPECT_TRUE(inodes.empty()) << "not at a line's start";
    ringFiles("pos:\t0\nUserFiles:\t1", inodes);
    EXPECT_TRUE(inodes.empty());
}

// A tree laid out as /proc lays out a process's threads: each thread's
// children file lists those it started. Where the kernel keeps no such
// files, the answer is none at all, never an empty list: the caller reads
// the whole table instead.
TEST(ChildPids, EveryThreadsChildrenOrNoneWhereTheKernelKeepsNoFiles) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> threads;  // TID, its file (null: none)
        std::optional<std::vector<long>> children;
    };
    const std::vector<Case> cases = {
        {"main thread and another", {{"42", "43 44 "}, {"45", "46 43 "}}, {{43, 44, 46}}},
        {"no children", {{"42", ""}}, std::vector<long>{}},
        {"no children files", {{"42", nullptr}, {"45", nullptr}}, std::nullopt},
        {"one thread without it", {{"42", "43 "}, {"45", nullptr}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path root =
            fs::temp_directory_path() / ("freeport-speed-proc-" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (const auto& [tid, listed] : c.threads) {
            fs::create_directories(root / "42" / "task" / tid);
            if (listed != nullptr) {
                std::ofstream(root / "42" / "task" / tid / "children") << listed;
            }
        }
        Fd proc(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(proc.get(), 0);
        EXPECT_EQ(childPids(proc.get(), 42), c.children);
        // A process that has gone has no children.
        EXPECT_EQ(childPids(proc.get(), 4242), std::vector<long>{});
        fs::remove_all(root);
    }
}

TEST(ChildPids, OfThisProcessAsTheKernelKeepsThem) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto children = childPids(proc.get(), ::getpid());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(children);
    EXPECT_NE(std::find(children->begin(), children->end(), child), children->end());
}
}  // namespace
}  // namespace freeport
