/*
 * Cuts buffered bytes into lines at CR, LF or CR LF, remembering between calls how far the LF
 * search got. feed() drops consumed bytes and appends new ones, next() hands out complete lines
 * until it needs more, and rest() gives the unterminated tail once input has ended.
 */
#include "lines.h"

#include <algorithm>
#include <cstring>

namespace freeport {

// The first CR or LF from pos_. memchr for both: find_first_of tries every
// byte against the set one by one, which showed in long listings. Each byte
// is searched for an LF once, whatever the line breaks.
std::size_t LineSplitter::findBreak() {
    if (lf_ == std::string::npos || lf_ < pos_) {
        std::size_t from = std::max(lfFrom_, pos_);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search, not a copy
        const void* lf = std::memchr(buf_.data() + from, '\n', buf_.size() - from);
        lf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data())
                 : std::string::npos;
        lfFrom_ = lf ? lf_ + 1 : buf_.size();
    }
    // A CR beyond the known LF cannot be the first break, so the search stops there.
    std::size_t limit = lf_ == std::string::npos ? buf_.size() : lf_;
    const void* cr = std::memchr(buf_.data() + pos_, '\r', limit - pos_);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - buf_.data()) : lf_;
}

void LineSplitter::clear() {
    buf_.clear();
    pos_ = 0;
    lfFrom_ = 0;
    lf_ = std::string::npos;
}

void LineSplitter::feed(std::string_view bytes) {
    buf_.erase(0, pos_);
    // Saved offsets shift with the erased prefix: with pos_ at 5, an lf_ of 8 becomes 3.
    lfFrom_ = lfFrom_ > pos_ ? lfFrom_ - pos_ : 0;
    if (lf_ != std::string::npos) {
        lf_ = lf_ >= pos_ ? lf_ - pos_ : std::string::npos;
    }
    pos_ = 0;
    buf_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
    std::string line;
    if (next(line)) {
        return line;
    }
    return std::nullopt;
}

bool LineSplitter::next(std::string& line) {
    // On an empty buffer skipLf_ stays set, so "a\r" followed by "\nb" yields no empty line
    // between.
    if (skipLf_ && pos_ < buf_.size()) {
        if (buf_[pos_] == '\n') {
            ++pos_;
        }
        skipLf_ = false;
    }
    std::size_t brk = findBreak();
    if (brk == std::string::npos) {
        // The bytes go but overlong_ stays set, so the line's eventual break still yields one
        // empty line.
        if (buf_.size() - pos_ > maxLine_) {
            overlong_ = true;
            clear();
        }
        return false;
    }
    if (!overlong_ && brk - pos_ <= maxLine_) {
        line.assign(buf_, pos_, brk - pos_);
    } else {
        line.clear();
    }
    overlong_ = false;
    skipLf_ = buf_[brk] == '\r';
    pos_ = brk + 1;
    return true;
}

std::optional<std::string> LineSplitter::rest() {
    if (skipLf_ && pos_ < buf_.size() && buf_[pos_] == '\n') {
        ++pos_;
    }
    skipLf_ = false;
    // A dropped overlong tail leaves the buffer empty, yet still counts as a line.
    if (pos_ == buf_.size() && !overlong_) {
        return std::nullopt;
    }
    std::string line;
    if (!overlong_ && buf_.size() - pos_ <= maxLine_) {
        line.assign(buf_, pos_);
    }
    clear();
    overlong_ = false;
    return line;
}

}  // namespace freeport
