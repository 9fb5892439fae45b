#pragma once

// What both netstat tools share: the options they take and how they write.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linux/fd.h"
#include "linux/listing.h"

namespace freeport::netstat {

// Written in large blocks. A reader that has seen what it wanted closes the
// pipe: that ends the listing, quietly and successfully.
class Output {
public:
    Output() { buf_.reserve(kBlock + 256); }
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::string& buffer() { return buf_; }
    void maybeFlush() {
        if (buf_.size() >= kBlock) {
            flush();
        }
    }
    void flush() {
        if (int error = writeAll(STDOUT_FILENO, buf_)) {
            std::_Exit(error == EPIPE ? 0 : 1);
        }
        buf_.clear();
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    std::string buf_;
};

// The listing, each socket under the PID that `owners` (its inode to a PID)
// names, 0 where none.
template <class Sockets, class Owners>
void writeListing(const Sockets& sockets, const Owners& owners) {
    Output out;
    out.buffer().append(kernel::header());
    bool first = true;
    for (const kernel::Socket& socket : sockets) {
        auto owner = owners.find(socket.inode);
        kernel::appendLine(out.buffer(), socket, owner == owners.end() ? 0 : owner->second);
        // The reader may be waiting for just this line.
        if (first) {
            out.flush();
            first = false;
        }
        out.maybeFlush();
    }
}

inline bool knownOptions(int argc, char** argv) {
    if (argc != 2) {
        return false;
    }
    std::string_view options = argv[1];
    return options.size() == 4 && options[0] == '-' &&
           options.find_first_not_of("ano", 1) == std::string_view::npos &&
           options.find('a') != options.npos && options.find('n') != options.npos &&
           options.find('o') != options.npos;
}

}  // namespace freeport::netstat
