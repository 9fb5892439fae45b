/*
 * Checks the helpers that match a program against a glob pattern and those that compare, shorten
 * and resolve folder paths. The first three tests pass in plain strings; the last builds a small
 * tree with a symbolic link under the temporary folder and removes it when done. The tests share
 * no state, so they can run in any order.
 */
#include "command/guards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace freeport {
namespace {

TEST(Guards, PatternsMatchTheWholeTextWithStarsAndQuestionMarks) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A star takes any run of characters, even none, and a question mark exactly one. For
    // "aXbXbXc" the stars can take "", "X" and "XbX"; with one more X at the end nothing is left
    // to take it, so the match fails.
    for (const Case& c : std::vector<Case>{
             {"node", "node", true},
             {"node", "nodejs", false},
             {"vite*", "vite", true},
             {"vite*", "vite-dev", true},
             {"vite*", "xvite", false},
             {"*next dev*", "node /app/node_modules/.bin/next dev --port 3000", true},
             {"*next dev*", "node next build", false},
             {"py?hon", "python", true},
             {"py?hon", "pyhon", false},
             {"*a*b*c", "aXbXbXc", true},
             {"*a*b*c", "aXbXbXcX", false},
             {"**", "", true},
             {"[ab]", "a", false},  // only * and ? are special
             {"[ab]", "[ab]", true},
         }) {
        EXPECT_EQ(globMatches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
    }
}

TEST(Guards, OnlyMatchesTheProgramOrWithASpaceOrSlashTheCommandLine) {
    std::vector<std::string> vite{"/usr/bin/node", "/home/ann/web/node_modules/.bin/vite"};
    EXPECT_TRUE(onlyMatches("node", "node", vite, ""));
    EXPECT_FALSE(onlyMatches("vite", "node", vite, ""));  // a name is the program's
    EXPECT_TRUE(onlyMatches("*/vite", "node", vite, ""));
    EXPECT_TRUE(onlyMatches("*node_modules/.bin/vite", "node", vite, ""));
    EXPECT_FALSE(onlyMatches("node *", "node", {}, ""));  // an unread command line matches none
    // The ".exe" ending may be left out of the pattern or written in it.
    EXPECT_TRUE(onlyMatches("node", "node.exe", {}, ""));
    EXPECT_TRUE(onlyMatches("node.exe", "node.exe", {}, ""));
    // The last argument is another name to try: "web*" does not fit nginx but fits web.service.
    EXPECT_TRUE(onlyMatches("web*", "nginx", {}, "web.service"));
    EXPECT_FALSE(onlyMatches("web*", "nginx", {}, ""));
    EXPECT_FALSE(onlyMatches("*", "", {}, ""));  // nothing read, nothing matched
}

TEST(Guards, WithinIsTheFolderOrBelowItNeverASiblingThatSharesItsStart) {
    EXPECT_TRUE(isWithin("/home/ann/web", "/home/ann/web"));
    EXPECT_TRUE(isWithin("/home/ann/web/app", "/home/ann/web"));
    EXPECT_TRUE(isWithin("/home/ann/web/app", "/home/ann/web/"));
    EXPECT_FALSE(isWithin("/home/ann/website", "/home/ann/web"));
    EXPECT_FALSE(isWithin("/home/ann", "/home/ann/web"));
    EXPECT_TRUE(isWithin("/anything", "/"));
    EXPECT_EQ(withTilde("/home/ann/web", "/home/ann"), "~/web");
    EXPECT_EQ(withTilde("/home/ann", "/home/ann/"), "~");
    EXPECT_EQ(withTilde("/home/annie/web", "/home/ann"), "/home/annie/web");
    // With "/" as home nothing is shortened, or every absolute path would begin with a tilde.
    EXPECT_EQ(withTilde("/web", "/"), "/web");
}

// Links resolved, "~" from the home folder; a file or nothing is no folder.
TEST(Guards, FoldersAreResolvedThroughTheirLinks) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder.
    fs::path root =
        fs::temp_directory_path() / ("freeport-whose-guards-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "real" / "web");
    fs::create_directory_symlink(root / "real", root / "link");
    // The temporary folder may itself lie behind a link, so the expected path has to be resolved
    // too.
    std::string real = fs::canonical(root / "real" / "web").string();
    EXPECT_EQ(resolveFolder((root / "link" / "web").string(), ""), real);
    EXPECT_EQ(resolveFolder((root / "link" / "web" / ".." / "web").string(), ""), real);
    EXPECT_EQ(resolveFolder("~/web", (root / "link").string()), real);
    EXPECT_EQ(resolveFolder("~", (root / "link" / "web").string()), real);
    EXPECT_EQ(resolveFolder((root / "nothing").string(), ""), std::nullopt);
    {
        std::FILE* file = std::fopen((root / "file").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    EXPECT_EQ(resolveFolder((root / "file").string(), ""), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
}  // namespace freeport
