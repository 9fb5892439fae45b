#include "lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace freeport {
namespace {

// Every line, with the chunk boundaries given: breaks must be found whatever
// way the bytes arrive.
std::vector<std::string> linesOf(const std::vector<std::string>& chunks) {
    LineSplitter lines;
    std::size_t next = 0;
    std::vector<std::string> out;
    while (auto line =
               readLine(lines, [&] { return next < chunks.size() ? chunks[next++] : ""; })) {
        out.push_back(*line);
    }
    return out;
}

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, CutsAtEveryKindOfBreak) {
    EXPECT_EQ(linesOf(GetParam().chunks), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, LineSplitterTest,
    testing::Values(SplitCase{"crlf", {"8080\r\n\r\n"}, {"8080", ""}},
                    SplitCase{"lf", {"8080\n\n"}, {"8080", ""}},
                    SplitCase{"loneCr", {"8080\r\r"}, {"8080", ""}},
                    SplitCase{"mixed", {"a\r\nb\nc\rd"}, {"a", "b", "c", "d"}},
                    SplitCase{"crlfAcrossChunks", {"8080\r", "\nnext\r\n"}, {"8080", "next"}},
                    SplitCase{"crThenTextAcrossChunks", {"8080\r", "next\r"}, {"8080", "next"}},
                    SplitCase{"lineAcrossChunks", {"80", "80", "\n"}, {"8080"}},
                    SplitCase{"noFinalBreak", {"8080"}, {"8080"}}, SplitCase{"emptyInput", {}, {}},
                    SplitCase{"spacesKept", {"  80\t \n"}, {"  80\t "}},
                    SplitCase{"crCrLf", {"a\r\r\nb"}, {"a", "", "b"}},
                    SplitCase{"onlyBreaks", {"\n\r\n\r"}, {"", "", ""}}),
    [](const auto& info) { return info.param.name; });

TEST(LineSplitter, LoneCrEndsALineBeforeMoreInputArrives) {
    // On a console or pipe nothing more may come until the user types again:
    // the line must be there already.
    LineSplitter lines;
    lines.feed("8080\r");
    EXPECT_EQ(lines.next(), "8080");
    EXPECT_EQ(lines.next(), std::nullopt);
    lines.feed("\n");
    EXPECT_EQ(lines.next(), std::nullopt);
    EXPECT_EQ(lines.rest(), std::nullopt);
}

TEST(LineSplitter, LeftoverOfOneReadServesTheNextLine) {
    LineSplitter lines;
    int reads = 0;
    auto read = [&] { return reads++ == 0 ? std::string("8080\r\nrest of it\r\n") : ""; };
    EXPECT_EQ(readLine(lines, read), "8080");
    EXPECT_EQ(readLine(lines, read), "rest of it");
    EXPECT_EQ(readLine(lines, read), std::nullopt);
    EXPECT_EQ(reads, 2);
}

TEST(LineSplitter, OverlongLineInPiecesComesBackEmpty) {
    LineSplitter lines;
    const std::string piece(4096, '8');
    // Ten times the limit, in pieces, without a break.
    for (int i = 0; i < 160; ++i) {
        lines.feed(piece);
        EXPECT_EQ(lines.next(), std::nullopt);
    }
    lines.feed("0\nTCP 0.0.0.0:80 0.0.0.0:0 LISTENING 4\n");
    EXPECT_EQ(lines.next(), "");
    EXPECT_EQ(lines.next(), "TCP 0.0.0.0:80 0.0.0.0:0 LISTENING 4");
}

TEST(LineSplitter, OverlongLineInOneChunkComesBackEmpty) {
    LineSplitter lines;
    lines.feed(std::string(LineSplitter::kMaxLine + 1, '1') + "\n" +
               std::string(LineSplitter::kMaxLine, '2') + "\n");
    EXPECT_EQ(lines.next(), "");
    EXPECT_EQ(lines.next(), std::string(LineSplitter::kMaxLine, '2'));
}

TEST(LineSplitter, OverlongUnterminatedLastLineComesBackEmpty) {
    // "80" followed by a mile of spaces must not turn into port 80 by cutting.
    LineSplitter lines;
    lines.feed("80" + std::string(LineSplitter::kMaxLine * 2, ' ') + "x");
    EXPECT_EQ(lines.next(), std::nullopt);
    EXPECT_EQ(lines.rest(), "");
    EXPECT_EQ(lines.rest(), std::nullopt);
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// Seconds to split `text` fed in pipe-sized chunks, best of a few tries.
double splitSeconds(const std::string& text) {
    double best = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        LineSplitter lines;
        std::string line;
        std::size_t count = 0;
        for (std::size_t pos = 0; pos < text.size(); pos += 65536) {
            lines.feed(std::string_view(text).substr(pos, 65536));
            while (lines.next(line)) {
                ++count;
            }
        }
        EXPECT_EQ(count, 100000u);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Lines that end in lone CRs once had the rest of the buffer searched for an
// LF for every line: quadratic. Both kinds of break must cost alike.
TEST(LineSplitter, LoneCrsCostNoMoreThanLineFeeds) {
    std::string lf, cr;
    for (int i = 0; i < 100000; ++i) {
        std::string line = "  TCP    127.0.0.1:" + std::to_string(i) + "  0.0.0.0:0  LISTENING  42";
        lf += line + "\n";
        cr += line + "\r";
    }
    double withLf = splitSeconds(lf);
    double withCr = splitSeconds(cr);
    EXPECT_LT(withCr, 2 * withLf + 0.005) << "lone CR " << withCr << " s, LF " << withLf << " s";
}

}  // namespace
}  // namespace freeport
