#pragma once

// The little HTTP/1.1 a container engine's API needs: one request, one
// response, the connection closed after it. Pure: no sockets here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace freeport::containers {

// A reply may not be larger than this on the wire, nor its parts: Docker 20.10
// lists a created container with two published ports and a compose project's
// labels in 1.2 KB (Podman 4.3 in 0.9 KB), so some 3,000 containers fit;
// an inspect reply is 5 KB.
// A runaway or hostile engine cannot make us hold more.
inline constexpr std::size_t kMaxResponse = 4 * 1024 * 1024;
// A status, header, chunk size or trailer line, without its line break:
// Docker's longest is its Server header, some 40 bytes.
inline constexpr std::size_t kMaxLine = 8 * 1024;
// Headers and trailers of one response: Docker 20.10 and Podman 4.3 send 7.
inline constexpr std::size_t kMaxHeaders = 64;

// "METHOD TARGET HTTP/1.1" with Host and Connection: close. The target must
// be an origin-form path and query with no space or control character (it
// comes from us, so one is a bug: std::invalid_argument).
std::string buildRequest(std::string_view method, std::string_view target);

// Percent-encodes everything but RFC 3986's unreserved characters, for a
// query parameter's value.
std::string percentEncode(std::string_view text);

struct Response {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Reads one response from bytes that arrive in pieces of any size.
class ResponseParser {
public:
    enum class Progress { More, Done, Error };

    Progress feed(std::string_view bytes);
    // The peer closed the connection: Done if the body was to run to the end
    // of the connection, Error if the response was cut short.
    Progress finish();

    Progress progress() const { return progress_; }
    const Response& response() const { return response_; }
    // The response, moved out: the parser is done with it.
    Response take() { return std::move(response_); }
    const std::string& error() const { return error_; }

private:
    enum class State {
        StatusLine,
        Headers,
        Body,       // Content-Length bytes
        BodyToEnd,  // neither length nor chunks: the body ends with the connection
        ChunkSize,
        ChunkData,
        ChunkEnd,  // the line break after a chunk's data
        Trailers,
        Done,
    };

    void advance();
    bool fail(std::string message);
    std::string_view lineName() const;  // what the line being read is, for an error
    std::string tooManyFields() const;
    bool statusLine(std::string_view line);
    bool headerLine(std::string_view line);
    bool bodyStarts();
    bool chunkSize(std::string_view line);

    State state_ = State::StatusLine;
    Progress progress_ = Progress::More;
    std::string buffer_;       // bytes not yet consumed
    std::size_t scanned_ = 0;  // of buffer_, known to hold no line feed
    std::size_t received_ = 0;
    std::size_t remaining_ = 0;  // of the body or of the chunk
    std::size_t fields_ = 0;     // headers and trailers of this response
    Response response_;
    std::string error_;
};

}  // namespace freeport::containers
