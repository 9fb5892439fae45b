#include "owner.h"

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

std::vector<std::string_view> splitFields(std::string_view line) {
    constexpr std::string_view space = " \t\v\f\r\n";
    std::vector<std::string_view> aList;
    std::size_t pos = line.find_first_not_of(space);
    while (pos != std::string_view::npos) {
        std::size_t end = line.find_first_of(space, pos);
        aList.push_back(line.substr(pos, end - pos));
        pos = line.find_first_not_of(space, end);
    }
    return aList;
}

std::optional<std::string> ownerOf(std::string_view line, unsigned port) {
    // Most lines of a long listing are some other socket: turn them away
    // before splitting the whole line.
    std::size_t start = line.find_first_not_of(" \t\v\f");
    if (start == std::string_view::npos ||
        (line.compare(start, 4, "TCP ") != 0 && line.compare(start, 4, "UDP ") != 0 &&
         line.compare(start, 4, "TCP\t") != 0 && line.compare(start, 4, "UDP\t") != 0)) {
        return std::nullopt;
    }
    auto aList = splitFields(line);
    // TCP lines carry a state before the owner, UDP lines don't.
    bool tcp = aList.size() >= 5 && aList[0] == "TCP";
    bool udp = aList.size() >= 4 && aList[0] == "UDP";
    if (!tcp && !udp) {
        return std::nullopt;
    }
    // The port follows the last colon, which also holds for [fe80::1%11]:80.
    std::string_view local = aList[1];
    std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos || parseNumber(local.substr(colon + 1), false) != port) {
        return std::nullopt;
    }
    // The last field is the owner; netstat shows 0 where no process owns the
    // socket (TIME_WAIT), and 0 is never a process to end.
    std::string_view owner = aList.back();
    if (owner.find_first_not_of('0') == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(owner);
}

}  // namespace freeport
