#include "lines.h"

namespace freeport {

void LineSplitter::feed(std::string_view bytes) {
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
    if (skipLf_ && pos_ < buf_.size()) {
        if (buf_[pos_] == '\n') {
            ++pos_;
        }
        skipLf_ = false;
    }
    std::size_t brk = buf_.find_first_of("\r\n", pos_);
    if (brk == std::string::npos) {
        if (buf_.size() - pos_ > maxLine_) {
            overlong_ = true;
            buf_.clear();
            pos_ = 0;
        }
        return std::nullopt;
    }
    std::string line;
    if (!overlong_ && brk - pos_ <= maxLine_) {
        line.assign(buf_, pos_, brk - pos_);
    }
    overlong_ = false;
    skipLf_ = buf_[brk] == '\r';
    pos_ = brk + 1;
    return line;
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
