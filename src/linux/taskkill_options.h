#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace freeport::taskkill {

// The largest PID the kernel can ever hand out. pid_max may be lower now, but
// may have been higher when the process started.
inline constexpr long kMaxPid = 4194304;

struct Options {
    long pid = 0;
    bool force = false;
    bool tree = false;  // the process's descendants too
};

// `/pid N` with an optional `/t` and `/f`, in any order and case, with `/` or
// `-`.
// Nothing when anything else is given or the PID is not a plain number from
// 1 to kMaxPid: 0 and negative numbers would reach whole process groups.
std::optional<Options> parseOptions(std::span<const std::string_view> args);

// A decimal number from 1 to kMaxPid, digits only.
std::optional<long> parsePid(std::string_view text);

}  // namespace freeport::taskkill
