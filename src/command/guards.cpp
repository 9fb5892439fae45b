/*
 * Decides whether a holder falls inside the limits a user gave. onlyMatches picks the text a
 * pattern is held against and leaves the comparison to globMatches. isWithin compares paths as
 * plain text, so both must be resolved first, as resolveFolder does; withTilde builds on the same
 * test.
 */
#include "command/guards.h"

#include <filesystem>
#include <system_error>

namespace freeport {

bool globMatches(std::string_view pattern, std::string_view text) {
    // The last star and where the text stood then: a mismatch after it lets
    // the star take one character more. Linear in practice, never worse
    // than the product of the lengths.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars, which may stand for nothing, can remain: "ab*" matches
    // "ab", but "ab?" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool onlyMatches(std::string_view pattern, std::string_view name,
                 const std::vector<std::string>& commandLine, std::string_view managerName) {
    if (pattern.find_first_of(" /") != std::string_view::npos) {
        std::string line;
        for (const std::string& arg : commandLine) {
            line += line.empty() ? "" : " ";
            line += arg;
        }
        return !commandLine.empty() && globMatches(pattern, line);
    }
    // Empty text never counts, or "*" would match a manager name that is not there.
    auto matches = [&](std::string_view text) {
        return !text.empty() && globMatches(pattern, text);
    };
    std::string_view bare = name;
    if (bare.size() > 4 && (bare.ends_with(".exe") || bare.ends_with(".EXE"))) {
        bare.remove_suffix(4);
    }
    return matches(name) || matches(bare) || matches(managerName);
}

bool isWithin(std::string_view folder, std::string_view within) {
    while (within.size() > 1 && (within.ends_with('/') || within.ends_with('\\'))) {
        within.remove_suffix(1);
    }
    if (!folder.starts_with(within)) {
        return false;
    }
    // A shared prefix is not enough: "/srv/application" starts with "/srv/app", but the next
    // character is "l", no separator. A root "/" keeps its own separator, so none is looked for
    // after it.
    if (folder.size() == within.size() || within.ends_with('/') || within.ends_with('\\')) {
        return true;
    }
    char next = folder[within.size()];
    return next == '/' || next == '\\';
}

std::optional<std::string> resolveFolder(const std::string& given, std::string_view home) {
    std::string path = given;
    // "~name/x" is not expanded and stays as given.
    if (!home.empty() && (given == "~" || given.starts_with("~/"))) {
        path = std::string(home);
        path.append(given, 1);
    }
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(path, error);
    if (error || !std::filesystem::is_directory(folder, error) || error) {
        return std::nullopt;
    }
    return folder.string();
}

std::string withTilde(const std::string& path, std::string_view home) {
    if (home.size() > 1 && isWithin(path, home)) {
        std::string out(1, '~');
        // With home "/home/a/" (8 characters) the copy starts at 7, so "/home/a/x" becomes "~/x",
        // its slash kept.
        out.append(path, home.size() - (home.ends_with('/') ? 1 : 0));
        return out;
    }
    return path;
}

}  // namespace freeport
