#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "fd_posix.h"

namespace freeport {

namespace {

// Empty at end of input or on failure.
std::string readChunk() {
    char buf[4096];
    ssize_t got;
    // Whoever started us may have left the input non-blocking: nothing typed
    // yet is not the end of it.
    while ((got = readSome(STDIN_FILENO, buf, sizeof buf)) < 0 && errno == EAGAIN) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        ::poll(&in, 1, -1);
    }
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

// Nothing useful can be done about a terminal that won't take our text, so
// write failures are not reported.
void Console::write(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void Console::writeLine(std::string_view text) {
    writeAll(STDOUT_FILENO, std::string(text) + "\n");
}

std::optional<std::string> Console::readLine() {
    return freeport::readLine(lines_, decoding(decoder_, readChunk));
}

}  // namespace freeport
