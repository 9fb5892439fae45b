/*
 * Checks that input bytes become the expected text when a leading byte order mark, or its absence,
 * chooses the encoding. Each table row is fed to a fresh InputDecoder chunk by chunk and then
 * finished, and the joined text and the encoding are compared. A last test drives the same decoder
 * through the reader wrapper, where an empty result means the end of input.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace freeport {
namespace {

using Encoding = InputDecoder::Encoding;

struct DecodeCase {
    const char* name;
    // One element for each read, so the cuts between them are part of the case.
    std::vector<std::string> chunks;
    std::string text;
    Encoding encoding;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decoding : public testing::TestWithParam<DecodeCase> {};

// Whatever way the bytes arrive: a mark, a code unit or a surrogate pair may
// be cut between two reads.
TEST_P(Decoding, MarkChoosesTheEncoding) {
    InputDecoder decoder;
    std::string text;
    for (const std::string& chunk : GetParam().chunks) {
        text += decoder.decode(chunk);
    }
    // Releases what decode held back for want of more bytes: half a mark comes out unchanged,
    // while an odd byte or lone surrogate in UTF-16 becomes U+FFFD.
    text += decoder.finish();
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(decoder.encoding(), GetParam().encoding);
}

// The length is explicit because the text contains NULs: a mark of 2 bytes and six units of 2 make
// 14. The pieces are separate literals since \0 followed by the digit 0 would be read as one octal
// escape.
const std::string kUtf16 = std::string(
    "\xff\xfe"
    "8\0"
    "0\0"
    "8\0"
    "0\0"
    "\r\0\n\0",
    14);

// The surrogate pair D83D DE00 is split between two chunks and must still give U+1F600. A mark
// counts only at the very start: after an 8 its bytes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Decoding,
    testing::Values(
        DecodeCase{"noMark", {"8080\r\n"}, "8080\r\n", Encoding::Legacy},
        DecodeCase{
            "codePageBytesStayAsTheyAre", {"\xb6\xcb\r\n"}, "\xb6\xcb\r\n", Encoding::Legacy},
        DecodeCase{"utf8Mark",
                   {"\xef\xbb\xbf"
                    "8080\r\n"},
                   "8080\r\n",
                   Encoding::Utf8},
        DecodeCase{"utf8MarkCut",
                   {"\xef", "\xbb",
                    "\xbf"
                    "80\n"},
                   "80\n",
                   Encoding::Utf8},
        DecodeCase{"utf16le", {kUtf16}, "8080\r\n", Encoding::Utf16le},
        DecodeCase{"utf16leByteByByte",
                   {"\xff", "\xfe", "8", std::string(1, '\0'), "0", std::string(1, '\0')},
                   "80",
                   Encoding::Utf16le},
        DecodeCase{"utf16leFullwidthAndIdeographicSpace",
                   {std::string("\xff\xfe\x00\x30\x18\xff\x10\xff", 8)},
                   "\u3000\uff18\uff10",
                   Encoding::Utf16le},
        DecodeCase{"utf16leSurrogatePairCut",
                   {std::string("\xff\xfe\x3d\xd8", 4), std::string("\x00\xde", 2)},
                   "\U0001F600",
                   Encoding::Utf16le},
        DecodeCase{"utf16leLoneSurrogateAtEnd",
                   {std::string("\xff\xfe"
                                "8\0\x3d\xd8",
                                6)},
                   "8\uFFFD",
                   Encoding::Utf16le},
        DecodeCase{"utf16leOddByteAtEnd",
                   {std::string("\xff\xfe"
                                "8\0"
                                "9",
                                5)},
                   "8\uFFFD",
                   Encoding::Utf16le},
        DecodeCase{"markLaterIsNoMark", {"8", "\xef\xbb\xbf"}, "8\xef\xbb\xbf", Encoding::Legacy},
        DecodeCase{"startOfAMarkOnly", {"\xef\xbb"}, "\xef\xbb", Encoding::Legacy},
        DecodeCase{"nothing", {}, "", Encoding::Legacy}),
    [](const auto& info) { return info.param.name; });

// A reader that runs dry in the middle of a mark is at the end of input, not
// stuck waiting for the rest of it.
TEST(Decoding, ReaderSeesTheEndThroughAHeldBackMark) {
    InputDecoder decoder;
    // The first byte of a UTF-16 mark, with nothing after it.
    std::vector<std::string> chunks = {"\xff"};
    std::size_t next = 0;
    auto read = decoding(decoder, [&] { return next < chunks.size() ? chunks[next++] : ""; });
    // The held byte has to come out in this read, as an empty string would already have told the
    // caller that the input was over.
    EXPECT_EQ(read(), "\xff");
    EXPECT_EQ(read(), "");
}

}  // namespace
}  // namespace freeport
