#pragma once

// What the user's guards (--only, --within, --user) let a run touch: each
// narrows, none ever widens what the rules would end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace freeport {

struct Guards {
    std::vector<std::string> only;        // shell-style patterns
    std::optional<std::string> within;    // a folder, every link in it resolved
    std::optional<unsigned long> uid;     // --user
    std::optional<std::string> userName;  // as given, for the report
    std::optional<std::string> sid{};     // --user, where users are SIDs (Windows)

    bool any() const { return !only.empty() || within || uid || sid; }
};

// Whether `text` matches `pattern` whole: * any run of characters, ? any one
// byte; nothing else is special.
bool globMatches(std::string_view pattern, std::string_view text);

// Whether pattern `pattern` of --only holds for a holder: against its
// command line, where the pattern holds a space or a slash; otherwise against
// its executable's file name (on Windows with or without ".exe"), or the
// name of what keeps it (a container, a unit, a service).
bool onlyMatches(std::string_view pattern, std::string_view name,
                 const std::vector<std::string>& commandLine, std::string_view managerName);

// Whether `folder` is `within` or below it; both already resolved.
bool isWithin(std::string_view folder, std::string_view within);

// Folder `given` with every link resolved ("~" and "~/" from `home`);
// nothing where it is no folder.
std::optional<std::string> resolveFolder(const std::string& given, std::string_view home);

// `path` with the home folder `home` as "~".
std::string withTilde(const std::string& path, std::string_view home);

}  // namespace freeport
