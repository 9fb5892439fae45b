/*
 * Looks up users in passwd text the caller passes in, by uid or by name. Both lookups give a
 * callback to one line walker, which skips malformed lines and stops at the first match, so later
 * duplicates never count.
 */
#include "owners/passwd.h"

#include <charconv>

namespace freeport {

namespace {

// Calls `each(name, uid)` for every well-formed line until it returns true.
template <typename Each>
void forEachEntry(std::string_view passwd, Each each) {
    while (!passwd.empty()) {
        std::size_t end = passwd.find('\n');
        std::string_view line = passwd.substr(0, end);
        // Drops the line before it is checked, so that each `continue` below still moves on; a
        // last line without a newline empties the text.
        passwd.remove_prefix(end == std::string_view::npos ? passwd.size() : end + 1);
        // name:password:uid:gid:gecos:home:shell; NIS's "+" lines name no one.
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        std::size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
        if (third == std::string_view::npos || first == 0 || line.starts_with('+') ||
            line.starts_with('-') || line.starts_with('#')) {
            continue;
        }
        // In `root:x:0:0:` the colons sit at 4, 6 and 8, so this takes the one character at 7.
        std::string_view digits = line.substr(second + 1, third - second - 1);
        unsigned long uid = 0;
        auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        // The whole field must be a number: `12x` stops short of the end, and an overflow sets
        // `ec`.
        if (digits.empty() || ec != std::errc() || at != digits.data() + digits.size()) {
            continue;
        }
        if (each(line.substr(0, first), uid)) {
            return;
        }
    }
}

}  // namespace

std::optional<std::string> passwdName(std::string_view passwd, unsigned long uid) {
    std::optional<std::string> found;
    forEachEntry(passwd, [&](std::string_view name, unsigned long id) {
        if (id == uid) {
            found = std::string(name);
        }
        return found.has_value();
    });
    return found;
}

std::optional<unsigned long> passwdUid(std::string_view passwd, std::string_view name) {
    std::optional<unsigned long> found;
    forEachEntry(passwd, [&](std::string_view entry, unsigned long id) {
        // The whole name must match, letter case included.
        if (entry == name) {
            found = id;
        }
        return found.has_value();
    });
    return found;
}

}  // namespace freeport
