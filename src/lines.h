#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace freeport {

// Cuts a byte stream into lines. CR LF, LF and a lone CR each end a line. A
// CR is taken as a break as soon as it arrives: waiting to see whether an LF
// follows would block on a console or pipe, so an LF that comes next is
// dropped later instead.
class LineSplitter {
public:
    // Bytes kept for one line. A longer line comes back empty, which no
    // caller mistakes for a port or a listing entry, and memory stays bounded
    // whatever the other end sends.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    explicit LineSplitter(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

    void feed(std::string_view bytes);
    // The next complete line, without its break.
    std::optional<std::string> next();
    // The same into `line`, whose storage is reused from line to line.
    bool next(std::string& line);
    // At end of input: the unterminated last line, if there is one.
    std::optional<std::string> rest();

private:
    std::size_t findBreak();
    void clear();

    std::size_t maxLine_;
    std::string buf_;
    std::size_t pos_ = 0;
    // Where the LF search goes on: lines that end in lone CRs would otherwise
    // have the rest of the buffer searched for an LF once per line.
    std::size_t lfFrom_ = 0;
    std::size_t lf_ = std::string::npos;  // the LF found there, if any
    bool skipLf_ = false;
    bool overlong_ = false;
};

// The next line, pulling chunks from read() until one is complete; read()
// returns an empty chunk at end of input.
template <class Read>
std::optional<std::string> readLine(LineSplitter& lines, Read&& read) {
    for (;;) {
        if (auto line = lines.next()) {
            return line;
        }
        std::string chunk = read();
        if (chunk.empty()) {
            return lines.rest();
        }
        lines.feed(chunk);
    }
}

}  // namespace freeport
