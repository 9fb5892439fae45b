// taskkill through the C library.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fd_posix.h"
#include "system.h"
#include "taskkill.h"

namespace taskkill::os {

int signal(long pid, int signal) {
    // errno is read only after a failure, since success leaves an older value there.
    return ::kill(static_cast<pid_t>(pid), signal) == 0 ? 0 : errno;
}

void write(int fd, std::string_view text) {
    freeport::writeAll(fd, text);
}

std::size_t readFile(const char* path, std::span<char> buffer) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // A single read, so a file longer than the buffer is cut short.
    ssize_t size = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

}  // namespace taskkill::os

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // With argc 0, argc - 1 would become a huge span size.
    return taskkill::run(argc > 0 ? std::span(argv + 1, argc - 1) : std::span<char*>());
}
