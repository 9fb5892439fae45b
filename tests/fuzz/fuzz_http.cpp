// An engine's HTTP/1.1 reply, read as it comes in pieces whose sizes the
// input chooses, against the same bytes read at once. Input: a byte that
// seeds the pieces' sizes, then the reply.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "containers/http.h"

using namespace freeport::containers;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

using Progress = ResponseParser::Progress;

Progress readAll(ResponseParser& p, std::string_view wire, std::size_t step) {
    for (std::size_t at = 0; at < wire.size() && p.progress() == Progress::More;) {
        std::size_t size = std::min(step, wire.size() - at);
        p.feed(wire.substr(at, size));
        at += size;
        step = step * 7 % 61 + 1;  // vary the pieces' sizes
    }
    return p.progress() == Progress::More ? p.finish() : p.progress();
}

// What the parser promises of a response it gives.
void checkResponse(const Response& r, std::size_t wireSize) {
    require(r.status >= 200 && r.status <= 999);
    require(r.headers.size() <= kMaxHeaders);
    for (const auto& [name, value] : r.headers) {
        require(!name.empty() && name.size() + value.size() < kMaxLine);
        require(name.find_first_of(" \t\r\n:") == std::string::npos);
        require(value.find('\n') == std::string::npos);
    }
    require(r.body.size() < wireSize);
    // A body of a length, not chunked, is that long.
    auto length = r.header("Content-Length");
    if (length && !r.header("Transfer-Encoding") && r.status != 204 && r.status != 304) {
        require(std::to_string(r.body.size()) ==
                std::string(*length).erase(
                    0, std::min(length->find_first_not_of('0'), length->size() - 1)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::size_t step = data[0] % 64 + 1;
    std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);

    ResponseParser whole;
    whole.feed(wire);
    Progress atOnce = whole.progress() == Progress::More ? whole.finish() : whole.progress();
    ResponseParser pieces;
    Progress inPieces = readAll(pieces, wire, step);
    require(atOnce != Progress::More && inPieces == atOnce);
    if (atOnce == Progress::Error) {
        require(!whole.error().empty() && whole.error() == pieces.error());
        return 0;
    }
    checkResponse(whole.response(), wire.size());
    require(whole.response().status == pieces.response().status);
    require(whole.response().body == pieces.response().body);
    require(whole.response().headers == pieces.response().headers);
    // Once done, the rest is none of the parser's.
    require(pieces.feed("HTTP/1.1 500 Late\r\n\r\n") == Progress::Done);
    return 0;
}
