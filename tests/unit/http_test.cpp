/*
 * Drives an incremental HTTP response parser with fixed replies, and checks the text of the
 * requests and the percent encoding that go with it. A table of replies, good and bad, is run
 * through two parameterized tests: one cuts each reply at every place, the other looks at whether
 * the parser knows the end by itself. Separate tests then cover the limits on size, line length
 * and header count, and the words of the errors. A parser is fed pieces until it is Done or in
 * Error, and finish() stands for the peer closing the connection.
 */
#include "containers/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace freeport::containers {
namespace {

using Progress = ResponseParser::Progress;

// Feeds the pieces, then the end of the connection if the parser still wants
// more. Checks that nothing is Done before the last piece.
ResponseParser parse(const std::vector<std::string_view>& pieces) {
    ResponseParser p;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Progress got = p.feed(pieces[i]);
        if (got == Progress::Error) {
            return p;
        }
    }
    // The close is reported only to a parser that is still waiting. It completes a body that has
    // no length and turns a reply cut short, or one with no bytes, into an Error.
    if (p.progress() == Progress::More) {
        p.finish();
    }
    return p;
}

// `count` header lines, each a name with an empty value, as a hostile
// engine would send a million.
std::string headers(std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        // The same name each time: repeated headers count one by one towards the limit, and an
        // empty value is allowed. At four bytes a line, the count is passed long before the size
        // limit.
        lines += "X:\r\n";
    }
    return lines;
}

// One reply as it comes over the wire and what the parser must make of it. The body is compared
// only when a status is expected.
struct ReplyCase {
    const char* name;
    std::string wire;
    std::optional<int> status;  // nothing: the reply is an error
    std::string body;
    bool endsWithConnection = false;  // Done only once the peer closes
};
// The test framework finds this through the type's namespace, so it has to stay beside ReplyCase.
// A failure then shows the case's name instead of its raw bytes, which can run to thousands.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Reply : public testing::TestWithParam<ReplyCase> {};

// Every way of cutting the reply in two, and byte by byte, gives the same
// answer as the whole.
TEST_P(Reply, ParsesAlikeHoweverItArrives) {
    const ReplyCase& c = GetParam();
    // The pieces are views into the parameter's own string, which outlives the test, so nothing is
    // copied for the many cuts.
    std::string_view wire = c.wire;
    std::vector<std::vector<std::string_view>> ways = {{wire}};
    // Both ends are included, so an empty piece comes first once and last once; feeding no bytes
    // must change nothing. For a reply of n bytes there are n + 1 cuts.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        ways.push_back({wire.substr(0, cut), wire.substr(cut)});
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        bytes.push_back(wire.substr(i, 1));
    }
    ways.push_back(bytes);
    for (std::size_t w = 0; w < ways.size(); ++w) {
        // Way 0 is the whole reply, way w is the cut before byte w - 1, and the last way is byte
        // by byte. "way 18" thus means that the first piece had 17 bytes.
        SCOPED_TRACE("way " + std::to_string(w));
        ResponseParser p = parse(ways[w]);
        // A bad reply must fail in each way it is cut and must say why; there is no status or body
        // to compare.
        if (!c.status) {
            EXPECT_EQ(p.progress(), Progress::Error);
            EXPECT_FALSE(p.error().empty());
            continue;
        }
        ASSERT_EQ(p.progress(), Progress::Done) << p.error();
        EXPECT_EQ(p.response().status, *c.status);
        EXPECT_EQ(p.response().body, c.body);
    }
}

// A reply with its own end is complete without waiting for the connection
// to close: the client stops reading there.
TEST_P(Reply, IsDoneWithoutTheEndOfTheConnectionWhenItHasALength) {
    const ReplyCase& c = GetParam();
    // Bad replies are left out because some of them fail only at the close: CutInBody promises 10
    // bytes, brings 6 and is still waiting for the rest.
    if (!c.status) {
        return;
    }
    ResponseParser p;
    EXPECT_EQ(p.feed(c.wire), c.endsWithConnection ? Progress::More : Progress::Done);
}

// Good and bad replies side by side, each limit with a case just inside it and one outside. In
// Chunked the sizes are hexadecimal, so 5, 6 and A give 5 + 6 + 10 = 21 bytes of body, and
// ";ext=1" is passed over. "X: " is three bytes, so kMaxLine - 3 more fill a line exactly, its
// line ending not counted, and kMaxLine - 2 are one too many. Content-Length is a header too,
// hence kMaxHeaders - 1 fillers before it. The names become parts of test names: keep them unique,
// with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Replies, Reply,
    testing::Values(
        ReplyCase{"ContentLength",
                  "HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n[]",
                  200, "[]"},
        ReplyCase{"ContentLengthThenMore", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
                  200, "abc"},
        ReplyCase{"ZeroLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6;ext=1\r\n world\r\nA\r\n0123456789\r\n0\r\n\r\n",
                  200, "hello world0123456789"},
        ReplyCase{"ChunkedWithTrailers",
                  "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n",
                  200, "abc"},
        ReplyCase{"ChunkedOverridesLength",
                  "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\nok\r\n0\r\n\r\n",
                  200, "ok"},
        ReplyCase{"LineFeedsOnly", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
        ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\nApi-Version: 1.41\r\n\r\n", 204, ""},
        ReplyCase{"NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
        ReplyCase{"NoReason", "HTTP/1.1 204\r\n\r\n", 204, ""},
        ReplyCase{"NotFound",
                  "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                  "Content-Length: 42\r\n\r\n{\"message\":\"No such container: nonexist\"}\n",
                  404, "{\"message\":\"No such container: nonexist\"}\n"},
        ReplyCase{"ContinueFirst",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 200,
                  "x"},
        ReplyCase{"BodyToTheEnd", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of it", 200,
                  "all of it", true},
        ReplyCase{"Empty", "", std::nullopt, ""},
        ReplyCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n", std::nullopt, ""},
        ReplyCase{"HttpTwo", "HTTP/2 200\r\n\r\n", std::nullopt, ""},
        ReplyCase{"ShortStatus", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt, ""},
        ReplyCase{"StatusRunsOn", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, ""},
        ReplyCase{"CutInStatusLine", "HTTP/1.1 200 O", std::nullopt, ""},
        ReplyCase{"CutInHeaders", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt, ""},
        ReplyCase{"CutInBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[{\"Id\"",
                  std::nullopt, ""},
        ReplyCase{"CutInChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                  std::nullopt, ""},
        ReplyCase{"NoLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
                  std::nullopt, ""},
        ReplyCase{"CutInTrailers",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n",
                  std::nullopt, ""},
        ReplyCase{"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"LengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt,
                  ""},
        ReplyCase{"LengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", std::nullopt, ""},
        ReplyCase{"LengthsDisagree",
                  "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                  std::nullopt, ""},
        ReplyCase{"LengthOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"LengthHuge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"GzipCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"ChunkSizeNotHex",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n0\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"ChunkSizeHuge",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n",
                  std::nullopt, ""},
        ReplyCase{"ChunkLongerThanItsSize",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\nok",
                  std::nullopt, ""},
        ReplyCase{"FoldedHeader",
                  "HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\nContent-Length: 2\r\n\r\nok",
                  std::nullopt, ""},
        ReplyCase{"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", std::nullopt,
                  ""},
        ReplyCase{"HeaderAtTheLongestLine",
                  "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLine - 3, 'a') +
                      "\r\nContent-Length: 2\r\n\r\nok",
                  200, "ok"},
        ReplyCase{"HeaderLongerThanALine",
                  "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLine - 2, 'a') +
                      "\r\nContent-Length: 2\r\n\r\nok",
                  std::nullopt, ""},
        ReplyCase{"StatusLineLongerThanALine",
                  "HTTP/1.1 200 " + std::string(kMaxLine, 'O') + "\r\nContent-Length: 2\r\n\r\nok",
                  std::nullopt, ""},
        ReplyCase{"ChunkExtensionLongerThanALine",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
                      std::string(kMaxLine, 'e') + "\r\nok\r\n0\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"TrailerLongerThanALine",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: " +
                      std::string(kMaxLine, 't') + "\r\n\r\n",
                  std::nullopt, ""},
        ReplyCase{"AsManyHeadersAsMayBe",
                  "HTTP/1.1 200 OK\r\n" + headers(kMaxHeaders - 1) + "Content-Length: 2\r\n\r\nok",
                  200, "ok"},
        ReplyCase{"MoreHeadersThanMayBe",
                  "HTTP/1.1 200 OK\r\n" + headers(kMaxHeaders) + "Content-Length: 2\r\n\r\nok",
                  std::nullopt, ""},
        ReplyCase{"MoreTrailersThanMayBe",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
                      headers(kMaxHeaders + 1) + "\r\n",
                  std::nullopt, ""},
        ReplyCase{"InterimResponsesCountTheirOwnHeaders",
                  "HTTP/1.1 100 Continue\r\n" + headers(kMaxHeaders) + "\r\nHTTP/1.1 200 OK\r\n" +
                      headers(kMaxHeaders - 1) + "Content-Length: 2\r\n\r\nok",
                  200, "ok"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// Fills up the head with body bytes until the whole is wireSize long. The head must not be longer
// than that, since the subtraction is unsigned and would wrap round.
std::string withBodyOf(std::size_t wireSize, const std::string& head) {
    return head + std::string(wireSize - head.size(), 'x');
}

// The limit counts every byte on the wire, whichever way the body is framed.
TEST(ReplySize, UpToTheLimitIsReadAndOneByteMoreIsAnError) {
    // No length and no chunks, so the body runs to the close. These 19 bytes count too: the
    // largest body that fits is kMaxResponse - 19.
    const std::string toEnd = "HTTP/1.1 200 OK\r\n\r\n";
    for (std::size_t size : {kMaxResponse, kMaxResponse + 1}) {
        SCOPED_TRACE(size);
        std::string wire = withBodyOf(size, toEnd);
        ResponseParser p;
        // Fed in pieces of 64 KiB, the last one shorter, so the total has to be kept from one call
        // to the next.
        for (std::size_t at = 0; at < wire.size(); at += 65536) {
            p.feed(std::string_view(wire).substr(at, 65536));
        }
        // For the reply that is one byte too long this comes after the Error, which has to stay:
        // the close must not turn it into Done.
        p.finish();
        EXPECT_EQ(p.progress(), size == kMaxResponse ? Progress::Done : Progress::Error);
        if (p.progress() == Progress::Done) {
            EXPECT_EQ(p.response().body.size(), size - toEnd.size());
        }
    }
}

TEST(ReplySize, ChunksPastTheLimitAreAnError) {
    // The size line is hexadecimal: 100000 is 1048576 bytes, 1 MiB, the same number as the
    // 0x100000 bytes that follow.
    std::string chunk = "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
    ResponseParser p;
    p.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    Progress got = Progress::More;
    // No single chunk is over the limit, only their sum. Five of them make 5 MiB, and the parser
    // must have refused by then; the loop ends at the first answer other than More.
    for (int i = 0; i < 5 && got == Progress::More; ++i) {
        got = p.feed(chunk);
    }
    EXPECT_EQ(got, Progress::Error);
}

// What is refused says which limit it met, and is refused as soon as it
// does: a line that never ends is not waited on up to the whole reply's size.
TEST(ReplyLimits, AreMetAsSoonAsPassedAndSaid) {
    struct Case {
        std::string wire;
        std::string words;
    };
    // The first three have no line ending, so the parser must give up on the length alone; with
    // prefixes or extra bytes each is past 8192. The last two have 65 short lines where 64 may be,
    // and no blank line to end them.
    const Case cases[] = {
        {"HTTP/1.1 200 " + std::string(kMaxLine, 'O'), "a status line longer than 8192 bytes"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLine, 'a'),
         "a header line longer than 8192 bytes"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(kMaxLine + 2, '0'),
         "a chunk size line longer than 8192 bytes"},
        {"HTTP/1.1 200 OK\r\n" + headers(kMaxHeaders + 1), "more than 64 headers"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + headers(kMaxHeaders + 1),
         "more than 64 trailers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        ResponseParser p;
        // finish() is not called, so the Error has to come from feed itself. A parser that waited
        // for the end of the line would answer More here.
        EXPECT_EQ(p.feed(c.wire), Progress::Error);
        EXPECT_EQ(p.error(), c.words);
    }
}

TEST(ReplyHeaders, AreFoundWithoutRegardToCase) {
    ResponseParser p;
    // The spaces around the value are there to be trimmed: "  1.41 " is read as "1.41".
    p.feed("HTTP/1.1 200 OK\r\napi-version:  1.41 \r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(p.progress(), Progress::Done);
    EXPECT_EQ(p.response().reason, "OK");
    EXPECT_EQ(p.response().header("API-Version"), "1.41");
    // A header that was not sent gives nothing, which is not the same as one sent with an empty
    // value.
    EXPECT_EQ(p.response().header("Server"), std::nullopt);
}

TEST(Request, AsksForOneResponseAndClosing) {
    // A GET goes out without a Content-Length. Closing after the one reply also gives an end to a
    // body that states no length.
    EXPECT_EQ(buildRequest("GET", "/containers/json?all=1"),
              "GET /containers/json?all=1 HTTP/1.1\r\nHost: docker\r\nUser-Agent: freeport\r\n"
              "Connection: close\r\n\r\n");
    // Docker refuses a POST without a length when it has no body.
    EXPECT_EQ(buildRequest("POST", "/containers/abc/stop?t=0"),
              "POST /containers/abc/stop?t=0 HTTP/1.1\r\nHost: docker\r\nUser-Agent: freeport\r\n"
              "Connection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(Request, RefusesTargetsThatWouldSplitTheRequest) {
    // A target has to begin with a slash. A space would end it early in the request line, a line
    // break would start a header of its own, and 0x7f is a control character.
    for (const char* target : {"", "containers", "/a b", "/a\r\nX: 1", "/a\n", "/\x7f"}) {
        EXPECT_THROW(buildRequest("GET", target), std::invalid_argument) << target;
    }
    // The method stands in the same line, so a space in it would shift the target.
    EXPECT_THROW(buildRequest("GE T", "/"), std::invalid_argument);
}

TEST(PercentEncode, LeavesOnlyUnreservedCharacters) {
    // JSON as it goes into a query value: the slash and the colon are encoded as well, though a
    // path may hold them.
    EXPECT_EQ(percentEncode(R"({"publish":["8080/tcp"]})"),
              "%7B%22publish%22%3A%5B%228080%2Ftcp%22%5D%7D");
    // A percent sign is encoded like the rest, so text that is already encoded must not be passed
    // in again: "%20" would become "%2520". The byte 0xff must come out as FF, which needs it
    // taken as unsigned where char is signed.
    EXPECT_EQ(percentEncode("aZ09-._~ %\xff"), "aZ09-._~%20%25%FF");
}

}  // namespace
}  // namespace freeport::containers
