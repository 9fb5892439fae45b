#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace taskkill {

struct Options {
    long pid = 0;
    bool force = false;
};

// `/pid N` and an optional `/f`, in any order and case, with `/` or `-`.
// Nothing when anything else is given or the PID is not a plain number from
// 1 to maxPid: 0 and negative numbers would reach whole process groups.
std::optional<Options> parseOptions(std::span<const std::string_view> args, long maxPid);

// A decimal number from 1 to maxPid, digits only.
std::optional<long> parsePid(std::string_view text, long maxPid);

}  // namespace taskkill
