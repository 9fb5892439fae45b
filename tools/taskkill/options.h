#pragma once

#include <optional>
#include <string>
#include <vector>

namespace taskkill {

struct Options {
    long pid = 0;
    bool force = false;
};

// `/pid N` and an optional `/f`, in any order and case, with `/` or `-`.
// Nothing when anything else is given or the PID is not a plain number from
// 1 to maxPid: 0 and negative numbers would reach whole process groups.
std::optional<Options> parseOptions(const std::vector<std::string>& args, long maxPid);

// A decimal number from 1 to maxPid, digits only.
std::optional<long> parsePid(const std::string& text, long maxPid);

}  // namespace taskkill
