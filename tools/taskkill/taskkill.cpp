// Ends a process by its ID, as freeport asks of Windows' taskkill:
// `taskkill /pid N /f` sends SIGKILL, without /f SIGTERM.
#include "taskkill.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "options.h"
#include "system.h"

namespace taskkill {

namespace {

// One line of output, built without the heap.
class Line {
public:
    Line& operator<<(std::string_view text) {
        std::size_t n = std::min(text.size(), buffer_.size() - size_);
        std::copy_n(text.data(), n, buffer_.data() + size_);
        size_ += n;
        return *this;
    }

    Line& operator<<(long number) {
        auto end = std::to_chars(buffer_.data() + size_, buffer_.data() + buffer_.size(), number);
        if (end.ec == std::errc()) {
            size_ = static_cast<std::size_t>(end.ptr - buffer_.data());
        }
        return *this;
    }

    std::string_view text() const { return {buffer_.data(), size_}; }

private:
    std::array<char, 128> buffer_;
    std::size_t size_ = 0;
};

// The kernel hands out PIDs below pid_max.
long maxPid() {
    std::array<char, 24> text;
    std::size_t size = os::readFile("/proc/sys/kernel/pid_max", text);
    long limit = 0;
    if (std::from_chars(text.data(), text.data() + size, limit).ec != std::errc()) {
        limit = 0;
    }
    return limit > 1 ? limit - 1 : 4194303;  // else the largest the kernel allows
}

}  // namespace

int run(std::span<char* const> args) {
    long largest = maxPid();
    // No valid request has more than three arguments.
    std::array<std::string_view, 3> words;
    std::optional<Options> options;
    if (args.size() <= words.size()) {
        std::copy(args.begin(), args.end(), words.begin());
        options = parseOptions(std::span(words).first(args.size()), largest);
    }
    if (!options) {
        os::write(2, (Line() << "usage: taskkill /pid N [/f]   (N from 1 to " << largest
                             << ", digits only)\n")
                         .text());
        return 1;
    }
    // The signal goes first: whatever happens to our output afterwards, the
    // process has been asked to end.
    int error = os::signal(options->pid, options->force ? SIGKILL : SIGTERM);
    if (error == 0) {
        os::write(1, (Line() << "taskkill: sent " << (options->force ? "SIGKILL" : "SIGTERM")
                             << " to process " << options->pid << "\n")
                         .text());
        return 0;
    }
    Line line;
    if (error == ESRCH) {
        line << "taskkill: no process with PID ";
    } else if (error == EPERM) {
        line << "taskkill: not permitted to end process ";
    } else {
        line << "taskkill: cannot end process ";
    }
    os::write(2, (line << options->pid << "\n").text());
    return error == ESRCH ? 128 : 1;
}

}  // namespace taskkill
