/*
 * Writes the text of a request and turns the bytes of the reply into a Response, without touching
 * a socket. Each feed adds bytes to buffer_ and runs advance, which takes lines or body bytes as
 * state_ directs and hands each line to the handler for that state; the handler checks it and
 * picks the next state. A failure leaves its message in error_ and sets progress_ to Error, after
 * which further bytes are ignored. Once the peer closes, finish must be called, since a body with
 * neither length nor chunks ends only there.
 */
#include "containers/http.h"

#include <algorithm>
#include <stdexcept>

namespace freeport::containers {
namespace {

// Folds ASCII letters only, whatever the locale. The sizes are compared first, since std::equal is
// given no end for `b` and would read past a shorter one.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs only. The result is a view into the caller's text and lives no longer
// than it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The digit's value, 0 to 15, or -1 for any other character, which chunkSize takes as a malformed
// size.
int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// RFC 9110's token characters, which a header name is made of.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// A space or line break in the target would end it early and let the rest pass for another part of
// the request, so such a target throws before anything is built.
std::string buildRequest(std::string_view method, std::string_view target) {
    bool clean = !target.empty() && target.front() == '/' &&
                 std::none_of(target.begin(), target.end(), [](char c) {
                     // Compared as unsigned, so that bytes from 0x80 up, negative where char is
                     // signed, are not taken for control characters.
                     return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                 });
    if (!clean || method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
        throw std::invalid_argument("not a request line an engine can be sent");
    }
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    // An engine on a Unix socket has no host name; Docker's own client says this.
    request += "Host: docker\r\nUser-Agent: freeport\r\nConnection: close\r\n";
    // No request built here carries a body, and for these methods the zero length says so
    // outright.
    if (method == "POST" || method == "PUT") {
        request += "Content-Length: 0\r\n";
    }
    request += "\r\n";
    return request;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a/é" gives "a%2F%C3%A9".
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Unsigned, because a negative char shifted right by 4 would index outside kHex.
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || isDigit(c) ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

// The view points into this Response's own headers, so it must not outlive them or a change to
// them.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

ResponseParser::Progress ResponseParser::feed(std::string_view bytes) {
    if (progress_ != Progress::More) {
        // After the response, the rest is none of ours (Connection: close).
        return progress_;
    }
    // received_ never exceeds kMaxResponse, so the subtraction cannot wrap. It counts bytes on the
    // wire, with chunk sizes, headers and interim responses included, which also bounds the
    // decoded body.
    if (bytes.size() > kMaxResponse - received_) {
        fail("the reply is larger than " + std::to_string(kMaxResponse) + " bytes");
        return progress_;
    }
    received_ += bytes.size();
    buffer_.append(bytes);
    advance();
    return progress_;
}

// Only BodyToEnd may end with the connection; in any other unfinished state bytes are still owed.
// A second call changes nothing.
ResponseParser::Progress ResponseParser::finish() {
    if (progress_ == Progress::More) {
        if (state_ == State::BodyToEnd) {
            response_.body += buffer_;
            buffer_.clear();
            state_ = State::Done;
            progress_ = Progress::Done;
        } else {
            fail("the reply was cut short");
        }
    }
    return progress_;
}

// Returns false so that a line handler can fail and stop advance's loop in one statement. state_
// stays as it was.
bool ResponseParser::fail(std::string message) {
    error_ = std::move(message);
    progress_ = Progress::Error;
    buffer_.clear();
    return false;
}

// Runs until the response is done, fails or needs more bytes. For example,
// "5\r\nhello\r\n0\r\n\r\n" goes from ChunkSize (remaining_ 5) through ChunkData and ChunkEnd back
// to ChunkSize, where the 0 leads to Trailers and the blank line to Done.
void ResponseParser::advance() {
    // Consumed bytes are dropped once per call: every step below only moves
    // `used` forward.
    std::size_t used = 0;
    bool tooLong = false;
    // Takes the next whole line, without its line break, as a view into buffer_. nullopt means
    // either that no line feed has come yet or that the line is too long, and tooLong, set on both
    // paths, tells them apart.
    auto line = [&]() -> std::optional<std::string_view> {
        // Starting at scanned_ keeps a line that arrives in many small pieces from being searched
        // from its start each time.
        std::size_t lf = buffer_.find('\n', std::max(used, scanned_));
        // Its carriage return may be all that is missing.
        std::size_t most = kMaxLine + 1;
        if (lf == std::string::npos) {
            scanned_ = buffer_.size();
            // With kMaxLine at 8192, 8193 bytes may wait for a line feed, as the last may be the
            // carriage return; one more cannot belong to an allowed line.
            tooLong = buffer_.size() - used > most;
            return std::nullopt;
        }
        std::string_view text(buffer_.data() + used, lf - used);
        used = lf + 1;
        scanned_ = used;
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        tooLong = text.size() > kMaxLine;
        return tooLong ? std::nullopt : std::optional(text);
    };
    bool ok = true;
    while (ok && state_ != State::Done) {
        if (state_ == State::Body || state_ == State::ChunkData) {
            // Takes what is there but never beyond the body or chunk, so the bytes that follow are
            // left for the next state.
            std::size_t take = std::min(remaining_, buffer_.size() - used);
            response_.body.append(buffer_, used, take);
            used += take;
            scanned_ = used;
            remaining_ -= take;
            if (remaining_ > 0) {
                break;
            }
            state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
            continue;
        }
        if (state_ == State::BodyToEnd) {
            // The body is moved out on every call, so buffer_ does not pile up while the
            // connection stays open.
            response_.body.append(buffer_, used);
            used = buffer_.size();
            scanned_ = used;
            break;
        }
        std::optional<std::string_view> text = line();
        if (tooLong) {
            ok = fail(std::string(lineName()) + " longer than " + std::to_string(kMaxLine) +
                      " bytes");
            break;
        }
        if (!text) {
            break;
        }
        switch (state_) {
            case State::StatusLine:
                ok = statusLine(*text);
                break;
            case State::Headers:
                ok = text->empty() ? bodyStarts() : headerLine(*text);
                break;
            case State::ChunkSize:
                ok = chunkSize(*text);
                break;
            case State::ChunkEnd:
                // The line break after the data must come at once; text before it means that the
                // chunk held more than it declared.
                ok = text->empty() || fail("a chunk is longer than its size");
                if (ok) {
                    state_ = State::ChunkSize;
                }
                break;
            case State::Trailers:
                // Trailers are counted against the limit but neither checked nor kept.
                if (text->empty()) {
                    state_ = State::Done;
                } else if (++fields_ > kMaxHeaders) {
                    ok = fail(tooManyFields());
                }
                break;
            default:
                break;
        }
    }
    // fail has emptied buffer_, so `used` no longer refers to anything in it.
    if (progress_ == Progress::Error) {
        return;
    }
    buffer_.erase(0, used);
    // Shifted along with the bytes: with 20 used and 50 scanned, the first 30 of what remains hold
    // no line feed.
    scanned_ = scanned_ >= used ? scanned_ - used : 0;
    if (state_ == State::Done) {
        progress_ = Progress::Done;
        buffer_.clear();
    }
}

std::string_view ResponseParser::lineName() const {
    switch (state_) {
        case State::StatusLine:
            return "a status line";
        case State::Headers:
            return "a header line";
        case State::ChunkSize:
        case State::ChunkEnd:
            return "a chunk size line";
        default:
            return "a trailer line";
    }
}

std::string ResponseParser::tooManyFields() const {
    return "more than " + std::to_string(kMaxHeaders) +
           (state_ == State::Trailers ? " trailers" : " headers");
}

// In "HTTP/1.1 200 OK" the minor version is at index 7, the status at 9 to 11 and the reason from
// 13. The reason may be missing along with its space, so 12 characters are enough.
bool ResponseParser::statusLine(std::string_view line) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !isDigit(line[7]) || line[8] != ' ' ||
        !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) {
        return fail("not an HTTP/1 status line");
    }
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100) {
        return fail("not an HTTP/1 status line");
    }
    response_.status = status;
    response_.reason = line.size() > 12 ? std::string(line.substr(13)) : std::string();
    // An interim response may have come before this one; its headers and their count must not
    // carry over. received_ is not reset, so a run of them still meets the size limit.
    response_.headers.clear();
    fields_ = 0;
    state_ = State::Headers;
    return true;
}

// Splits at the first colon, so a value may hold more of them. Repeated names are all kept, in the
// order they came.
bool ResponseParser::headerLine(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail("a header line without a name");
    }
    std::string_view name = line.substr(0, colon);
    // A name with blanks also catches obsolete line folding.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
        return fail("a header name with characters a name cannot have");
    }
    if (++fields_ > kMaxHeaders) {
        return fail(tooManyFields());
    }
    response_.headers.emplace_back(name, trim(line.substr(colon + 1)));
    return true;
}

// The blank line after the headers leads here, where the status and headers decide how the body's
// end is found.
bool ResponseParser::bodyStarts() {
    const int status = response_.status;
    if (status < 200) {
        // 100 Continue and its kind come before the real response; an upgrade
        // is a protocol we do not speak.
        if (status == 101) {
            return fail("the engine switched protocols");
        }
        state_ = State::StatusLine;
        return true;
    }
    // These statuses have no body, even where a Content-Length is present.
    if (status == 204 || status == 304) {
        state_ = State::Done;
        return true;
    }
    std::optional<std::string_view> length;
    bool chunked = false;
    for (const auto& [name, value] : response_.headers) {
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            // A second Transfer-Encoding header fails too, even if it also says chunked.
            if (!equalsIgnoreCase(value, "chunked") || chunked) {
                return fail("a transfer coding other than chunked: " + value);
            }
            chunked = true;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            // Repeats are accepted only as identical text: "5" and "05" count as different.
            if (length && *length != value) {
                return fail("two different Content-Length headers");
            }
            length = value;
        }
    }
    // Transfer-Encoding overrides Content-Length (RFC 9112, 6.3).
    if (chunked) {
        state_ = State::ChunkSize;
        return true;
    }
    if (length) {
        // The digit check and the limit of 10 keep std::stoull from throwing on text it cannot
        // read or a number out of its range.
        if (length->empty() || length->size() > 10 ||
            !std::all_of(length->begin(), length->end(), isDigit)) {
            return fail("a Content-Length that is not a number: " + std::string(*length));
        }
        std::size_t n = std::stoull(std::string(*length));
        // Checked before the reserve below, so that a declared length alone cannot claim more
        // memory than a reply may take.
        if (n > kMaxResponse) {
            return fail("the reply is larger than " + std::to_string(kMaxResponse) + " bytes");
        }
        remaining_ = n;
        response_.body.reserve(n);
        state_ = n == 0 ? State::Done : State::Body;
        return true;
    }
    state_ = State::BodyToEnd;
    return true;
}

bool ResponseParser::chunkSize(std::string_view line) {
    // Whatever follows a semicolon is a chunk extension and is ignored: "1a;x=y" gives "1a", which
    // is 26 bytes.
    std::string_view size = trim(line.substr(0, line.find(';')));
    // Eight hex digits reach at most 0xFFFFFFFF, so the sum below fits even a 32-bit size_t.
    if (size.empty() || size.size() > 8) {
        return fail("not a chunk size: " + std::string(line.substr(0, 20)));
    }
    std::size_t n = 0;
    for (char c : size) {
        int v = hexValue(c);
        if (v < 0) {
            return fail("not a chunk size: " + std::string(line.substr(0, 20)));
        }
        n = n * 16 + static_cast<std::size_t>(v);
    }
    if (n > kMaxResponse) {
        return fail("the reply is larger than " + std::to_string(kMaxResponse) + " bytes");
    }
    remaining_ = n;
    // A chunk of size 0 carries no data and marks the end of the body; only trailers and a blank
    // line follow.
    state_ = n == 0 ? State::Trailers : State::ChunkData;
    return true;
}

}  // namespace freeport::containers
