#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports.h"

namespace freeport {

// The port number in the user's text: decimal, 1 to 65535, ASCII or
// fullwidth digits, with spaces, tabs and ideographic spaces around it.
std::optional<unsigned> parsePort(std::string_view port);

// The pieces of a line between runs of white space.
std::vector<std::string_view> splitFields(std::string_view line);

// A TCP or UDP socket line of a connection listing; views into the line.
struct SocketLine {
    std::string_view protocol;  // "TCP" or "UDP"
    std::string_view local;     // the local address with its port, as listed
    unsigned port = 0;          // the local port
    std::string_view owner;     // the owner field, as listed
    // Whether a process owns it: netstat shows 0 where none does (TIME_WAIT).
    bool owned() const;
};

// The line's socket, if the line is a TCP or UDP socket whose local port is
// one of `ports`.
std::optional<SocketLine> parseSocketLine(std::string_view line, const PortSet& ports);

// The owning process of a connection-listing line, if the line is a TCP or
// UDP socket whose local port is `port` and whose owner is a real process.
// That may be kHiddenOwner.
std::optional<std::string> ownerOf(std::string_view line, unsigned port);

// The owner field of a socket that some process holds where the listing was
// not allowed to see which.
inline constexpr std::string_view kHiddenOwner = "-";

// The owner of a port, from listing lines taken in the listing's order: the
// first owner that the listing names. One it could not see counts only when
// no named owner follows.
class OwnerChoice {
public:
    explicit OwnerChoice(unsigned port) : port_(port) {}

    // True once the choice is made: no later line can change it.
    bool take(std::string_view line);

    const std::optional<std::string>& pid() const { return pid_; }
    // No named owner, but one that could not be seen.
    bool hidden() const { return !pid_ && hidden_; }

private:
    unsigned port_;
    std::optional<std::string> pid_;
    bool hidden_ = false;
};

// The number in an owner field: decimal digits only.
std::optional<unsigned long> pidNumber(std::string_view pid);

// Whether the owner `pid` is a process the system cannot do without, on a
// system whose own process is `systemPid` and where critical(number) tells
// of the others: ending one fails, or brings the whole system down.
template <class Critical>
bool isSystemOwner(std::string_view pid, unsigned long systemPid, Critical&& critical) {
    auto number = pidNumber(pid);
    return number && (*number == systemPid || critical(*number));
}

// What can be seen of a Windows process to tell one of the system's own where
// the system cannot be asked whether it is critical (before Windows 8.1, and
// Wine).
struct ProcessLook {
    std::string name;                 // the executable's file name, from the process table
    std::optional<std::string> path;  // its full path, where it may be read
    std::optional<bool> localSystem;  // run as LocalSystem, where its token may be read
};

// Whether `look` is one of the system's own processes: a known system
// executable (Windows' and Wine's) or one that runs as LocalSystem, from
// `systemFolder`. Where the path cannot be read, a known name or the account
// is enough: such a process is not ours to end anyway. Letter case does not
// count, as on Windows.
bool isSystemExecutable(const ProcessLook& look, std::string_view systemFolder);

// What a system tells of a process that may be one of its own. Each platform
// reads what it has; isSystemProcess decides.
struct SystemFacts {
    bool first = false;     // the system's own: init, launchd or the kernel, Windows' System
    bool critical = false;  // the system marks it critical: its end stops the system (Windows)
    // Windows: its name, image and token, and the system folder (empty where
    // unknown), which tell where the system cannot be asked whether it is
    // critical.
    std::optional<ProcessLook> windows{};
    std::string systemFolder{};
    // macOS: its executable's path and its effective user, where both read.
    struct Executable {
        std::string path;
        unsigned long uid = 0;
    };
    std::optional<Executable> apple{};
};

// Whether the process `facts` tell of is one the system cannot do without:
// never ended.
bool isSystemProcess(const SystemFacts& facts);

}  // namespace freeport
