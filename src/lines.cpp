#include "lines.h"

#include <cstring>

namespace freeport {

namespace {

// The first CR or LF from `pos`. Two memchr calls: find_first_of tries every
// byte against the set one by one, which showed in long listings.
std::size_t findBreak(const std::string& buf, std::size_t pos) {
    const char* start = buf.data() + pos;
    std::size_t size = buf.size() - pos;
    const void* lf = std::memchr(start, '\n', size);
    std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : size;
    const void* cr = std::memchr(start, '\r', limit);
    const void* found = cr ? cr : lf;
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - buf.data())
                 : std::string::npos;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes) {
    buf_.erase(0, pos_);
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
    if (skipLf_ && pos_ < buf_.size()) {
        if (buf_[pos_] == '\n') {
            ++pos_;
        }
        skipLf_ = false;
    }
    std::size_t brk = findBreak(buf_, pos_);
    if (brk == std::string::npos) {
        if (buf_.size() - pos_ > maxLine_) {
            overlong_ = true;
            buf_.clear();
            pos_ = 0;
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
    if (pos_ == buf_.size() && !overlong_) {
        return std::nullopt;
    }
    std::string line;
    if (!overlong_ && buf_.size() - pos_ <= maxLine_) {
        line.assign(buf_, pos_);
    }
    buf_.clear();
    pos_ = 0;
    overlong_ = false;
    return line;
}

}  // namespace freeport
