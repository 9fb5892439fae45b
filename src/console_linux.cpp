/*
 * Sends output to the standard descriptors byte for byte as UTF-8, while input is pulled in chunks
 * through a decoder and then cut into lines.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console.h"
#include "linux/fd.h"

namespace freeport {

namespace {

// Empty at end of input or on failure.
std::string readChunk() {
    char buf[4096];
    ssize_t got;
    // Whoever started us may have left the input non-blocking: nothing typed
    // yet is not the end of it.
    while ((got = readSome(STDIN_FILENO, buf, sizeof buf)) < 0 && errno == EAGAIN) {
        // Sleeps without a time limit until input or a hang-up, so the retry does not spin; the
        // next read decides what happened.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        ::poll(&in, 1, -1);
    }
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

bool Console::write(std::string_view text) {
    return writeAll(STDOUT_FILENO, text) == 0;
}

bool Console::writeLine(std::string_view text) {
    return writeAll(STDOUT_FILENO, std::string(text) + "\n") == 0;
}

bool Console::writeLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return writeAll(STDOUT_FILENO, text) == 0;
}

bool Console::writeErrorLine(std::string_view text) {
    return writeAll(STDERR_FILENO, std::string(text) + "\n") == 0;
}

bool Console::writeUtf8(std::string_view text) {
    return write(text);
}

std::vector<std::string> commandArguments(int argc, char** argv) {
    // With argc 0, argv + 1 would lie past argv + argc, an invalid range.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool chineseUser() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset; the first non-empty one decides alone, so LC_ALL=C
        // with LANG=zh_CN.UTF-8 gives false.
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).starts_with("zh");
        }
    }
    return false;
}

std::optional<std::string> Console::readLine() {
    // Unqualified, readLine would name this member function and hide the free one.
    return freeport::readLine(lines_, decoding(decoder_, readChunk));
}

}  // namespace freeport
