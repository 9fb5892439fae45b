// The connection listing that freeport reads on Linux: `netstat -ano` in the
// layout of the Windows tool, with the owning process of every socket.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "listing.h"

namespace {

using netstat::Proto;
using netstat::Socket;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class Dir {
  public:
    // Takes over `fd`.
    explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && dir_ == nullptr) {
            ::close(fd);
        }
    }
    ~Dir() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

std::string readFile(const char* path) {
    std::string text;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return text;
    }
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
}

// A table the kernel does not offer (no IPv6, say) is simply empty.
void readTable(const char* path, Proto proto, bool v6, std::vector<Socket>& sockets) {
    std::string text = readFile(path);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (auto socket = netstat::parseProcNetLine(rest.substr(0, end), proto, v6)) {
            sockets.push_back(*socket);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

bool parsePid(const char* name, long& pid) {
    std::string_view text = name;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// One pass over the descriptors of every process we may look at. Processes
// that end meanwhile and folders we may not read are passed over: their
// sockets keep owner 0. A socket shared by several processes goes to the
// lowest PID, the one that usually made it.
void findOwners(std::unordered_map<std::uint64_t, long>& owners) {
    Dir proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() == nullptr) {
        return;
    }
    constexpr std::string_view prefix = "socket:[";
    while (dirent* process = ::readdir(proc.get())) {
        long pid;
        if (!parsePid(process->d_name, pid)) {
            continue;
        }
        std::string fdPath = std::string(process->d_name) + "/fd";
        Dir fds(::openat(::dirfd(proc.get()), fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.get() == nullptr) {
            continue;
        }
        while (dirent* fd = ::readdir(fds.get())) {
            char link[64];
            ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link, sizeof link);
            if (n <= static_cast<ssize_t>(prefix.size()) ||
                std::string_view(link, prefix.size()) != prefix) {
                continue;
            }
            std::uint64_t inode;
            auto [end, ec] = std::from_chars(link + prefix.size(), link + n, inode);
            if (ec != std::errc() || end != link + n - 1 || *end != ']') {
                continue;
            }
            auto owner = owners.find(inode);
            if (owner != owners.end() && (owner->second == 0 || pid < owner->second)) {
                owner->second = pid;
            }
        }
    }
}

// Written in large blocks. A reader that has seen what it wanted closes the
// pipe: that ends the listing, quietly and successfully.
class Output {
  public:
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    Output() = default;

    void add(std::string_view text) {
        buf_.append(text);
        if (buf_.size() >= 65536) {
            flush();
        }
    }
    void flush() {
        std::string_view rest = buf_;
        while (!rest.empty()) {
            ssize_t done = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done < 0) {
                std::_Exit(errno == EPIPE ? 0 : 1);
            }
            rest.remove_prefix(static_cast<std::size_t>(done));
        }
        buf_.clear();
    }

  private:
    std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string_view options = argc == 2 ? argv[1] : "";
    bool known = options.size() == 4 && options[0] == '-' &&
                 options.find_first_not_of("ano", 1) == std::string_view::npos &&
                 options.find('a') != options.npos && options.find('n') != options.npos &&
                 options.find('o') != options.npos;
    if (!known) {
        std::fputs("usage: netstat -ano\n", stderr);
        return 1;
    }
    // A closed pipe shows up as EPIPE from write, not as a fatal signal.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Socket> sockets;
    readTable("/proc/net/tcp", Proto::Tcp, false, sockets);
    readTable("/proc/net/tcp6", Proto::Tcp, true, sockets);
    readTable("/proc/net/udp", Proto::Udp, false, sockets);
    readTable("/proc/net/udp6", Proto::Udp, true, sockets);

    std::unordered_map<std::uint64_t, long> owners;
    for (const Socket& socket : sockets) {
        if (socket.inode != 0) {
            owners.emplace(socket.inode, 0);
        }
    }
    findOwners(owners);

    Output out;
    out.add(netstat::header());
    bool first = true;
    for (const Socket& socket : sockets) {
        auto owner = owners.find(socket.inode);
        out.add(netstat::formatLine(socket, owner == owners.end() ? 0 : owner->second));
        // The reader may be waiting for just this line.
        if (first) {
            out.flush();
            first = false;
        }
    }
    return 0;
}
