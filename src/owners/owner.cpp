#include "owners/owner.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "darwin/rules.h"

namespace freeport {

namespace {

constexpr std::string_view kIdeographicSpace = "\u3000";
constexpr std::string_view kFullwidthZero = "\uFF10";  // U+FF10..U+FF19 differ in the last byte

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    for (;;) {
        if (!text.empty() && isBlank(text.front())) {
            text.remove_prefix(1);
        } else if (text.starts_with(kIdeographicSpace)) {
            text.remove_prefix(kIdeographicSpace.size());
        } else {
            break;
        }
    }
    for (;;) {
        if (!text.empty() && isBlank(text.back())) {
            text.remove_suffix(1);
        } else if (text.ends_with(kIdeographicSpace)) {
            text.remove_suffix(kIdeographicSpace.size());
        } else {
            break;
        }
    }
    return text;
}

// Reads one ASCII or fullwidth digit off the front of `text`.
std::optional<unsigned> takeDigit(std::string_view& text) {
    if (text.front() >= '0' && text.front() <= '9') {
        unsigned digit = static_cast<unsigned>(text.front() - '0');
        text.remove_prefix(1);
        return digit;
    }
    constexpr std::string_view lead = kFullwidthZero.substr(0, 2);
    if (text.size() >= 3 && text.starts_with(lead)) {
        unsigned char last = static_cast<unsigned char>(text[2]);
        unsigned char zero = static_cast<unsigned char>(kFullwidthZero[2]);
        if (last >= zero && last <= zero + 9) {
            text.remove_prefix(3);
            return last - zero;
        }
    }
    return std::nullopt;
}

constexpr unsigned kMaxPort = 65535;

// A decimal number up to kMaxPort made of digits that takeDigit accepts.
std::optional<unsigned> parseNumber(std::string_view text, bool fullwidth) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    while (!text.empty()) {
        std::string_view before = text;
        auto digit = takeDigit(text);
        if (!digit || (!fullwidth && before.size() - text.size() != 1)) {
            return std::nullopt;
        }
        value = value * 10 + *digit;
        if (value > kMaxPort) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<unsigned> parsePort(std::string_view port) {
    auto value = parseNumber(trim(port), true);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return value;
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// The field that starts at or after `pos`, empty at the end; `pos` moves past it.
std::string_view nextField(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && isSpace(line[pos])) {
        ++pos;
    }
    std::size_t start = pos;
    while (pos < line.size() && !isSpace(line[pos])) {
        ++pos;
    }
    return line.substr(start, pos - start);
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> aList;
    std::size_t pos = 0;
    for (std::string_view field; !(field = nextField(line, pos)).empty();) {
        aList.push_back(field);
    }
    return aList;
}

namespace {

// Field by field, as splitFields would cut the line, without keeping them:
// this runs for every line of a listing that may be very long, and most
// lines are turned away at their port.
template <class Wanted>
std::optional<SocketLine> socketLine(std::string_view line, Wanted wanted) {
    std::size_t pos = 0;
    SocketLine socket;
    socket.protocol = nextField(line, pos);
    bool tcp = socket.protocol == "TCP";
    if (!tcp && socket.protocol != "UDP") {
        return std::nullopt;
    }
    // The port follows the last colon, which also holds for [fe80::1%11]:80.
    socket.local = nextField(line, pos);
    std::size_t colon = socket.local.rfind(':');
    auto port = colon == std::string_view::npos
                    ? std::nullopt
                    : parseNumber(socket.local.substr(colon + 1), false);
    if (!port || !wanted(*port)) {
        return std::nullopt;
    }
    socket.port = *port;
    // TCP lines carry a state before the owner, UDP lines don't; the last
    // field is the owner.
    std::size_t fields = 2;
    for (std::string_view field; !(field = nextField(line, pos)).empty(); ++fields) {
        socket.owner = field;
    }
    if (fields < (tcp ? 5u : 4u)) {
        return std::nullopt;
    }
    return socket;
}

}  // namespace

bool SocketLine::owned() const {
    // netstat shows 0 where no process owns the socket (TIME_WAIT), and 0 is
    // never a process to end.
    return owner.find_first_not_of('0') != std::string_view::npos;
}

std::optional<SocketLine> parseSocketLine(std::string_view line, const PortSet& ports) {
    return socketLine(line, [&ports](unsigned port) { return ports.test(port); });
}

std::optional<std::string> ownerOf(std::string_view line, unsigned port) {
    auto socket = socketLine(line, [port](unsigned p) { return p == port; });
    if (!socket || !socket->owned()) {
        return std::nullopt;
    }
    return std::string(socket->owner);
}

bool OwnerChoice::take(std::string_view line) {
    auto owner = ownerOf(line, port_);
    if (!owner) {
        return false;
    }
    if (*owner == kHiddenOwner) {
        hidden_ = true;
        return false;
    }
    pid_ = std::move(owner);
    return true;
}

std::optional<unsigned long> pidNumber(std::string_view pid) {
    constexpr std::uint64_t kLargest = 0xFFFFFFFF;  // a Windows process ID is 32 bits
    if (pid.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : pid) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kLargest) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned long>(value);
}

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Ending one of these stops Windows (or Wine's session) or takes every
// service down with it.
constexpr std::string_view kSystemExecutables[] = {
    "smss.exe",    "csrss.exe",      "wininit.exe",  "winlogon.exe", "services.exe", "lsass.exe",
    "svchost.exe", "winedevice.exe", "plugplay.exe", "rpcss.exe",    "explorer.exe", "wineboot.exe",
};

bool knownName(std::string_view name) {
    return std::any_of(std::begin(kSystemExecutables), std::end(kSystemExecutables),
                       [name](std::string_view known) { return sameIgnoringCase(name, known); });
}

}  // namespace

bool isSystemExecutable(const ProcessLook& look, std::string_view systemFolder) {
    bool system = look.localSystem.value_or(false);
    if (!look.path) {
        return system || knownName(look.name);
    }
    std::string_view path = *look.path;
    std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string_view::npos) {
        return false;
    }
    std::string_view folder = systemFolder;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) {
        folder.remove_suffix(1);
    }
    return !folder.empty() && sameIgnoringCase(path.substr(0, slash), folder) &&
           (system || knownName(path.substr(slash + 1)));
}

bool isSystemProcess(const SystemFacts& facts) {
    if (facts.first || facts.critical) {
        return true;
    }
    if (facts.windows && isSystemExecutable(*facts.windows, facts.systemFolder)) {
        return true;
    }
    return facts.apple && darwin::isAppleProcess(facts.apple->path, facts.apple->uid);
}

}  // namespace freeport
