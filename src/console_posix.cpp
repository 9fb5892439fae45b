#include <unistd.h>

#include <cerrno>

#include "console.h"

namespace freeport {

namespace {

// Nothing useful can be done about a terminal that won't take our text, so
// write failures are not reported.
void put(std::string_view text) {
    while (!text.empty()) {
        ssize_t done = ::write(STDOUT_FILENO, text.data(), text.size());
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(done));
    }
}

// Empty at end of input or on failure.
std::string readChunk() {
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
    }
}

}  // namespace

void Console::write(std::string_view text) {
    put(text);
}

void Console::writeLine(std::string_view text) {
    put(std::string(text) + "\n");
}

std::optional<std::string> Console::readLine() {
    return freeport::readLine(lines_, readChunk);
}

}  // namespace freeport
