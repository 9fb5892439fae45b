/*
 * Turns the argument list into options, or into nothing at the first argument that does not fit.
 * Each option is accepted once, and the PID is the only required one.
 */
#include "linux/taskkill_options.h"

namespace freeport::taskkill {

namespace {

// ASCII only: the C library's locale has no say in an option's name.
bool isOption(std::string_view arg, std::string_view name) {
    // The size check comes first, so an empty argument is never indexed. Only `arg` is folded to
    // lower case: `name` must be given in it.
    if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = arg[i + 1];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<long> parsePid(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // Checked after every digit, so `value` stays far from overflow however many digits
        // follow.
        if (value > kMaxPid) {
            return std::nullopt;
        }
    }
    if (value < 1) {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> parseOptions(std::span<const std::string_view> args) {
    Options options;
    bool havePid = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A repeated option fails its own test and falls through to the refusal at the end: `/f
        // /f` gives nothing.
        if (isOption(args[i], "f") && !options.force) {
            options.force = true;
        } else if (isOption(args[i], "t") && !options.tree) {
            options.tree = true;
        } else if (isOption(args[i], "pid") && !havePid && i + 1 < args.size()) {
            // Steps over the number too, so the loop does not take it for an option.
            auto pid = parsePid(args[++i]);
            if (!pid) {
                return std::nullopt;
            }
            options.pid = *pid;
            havePid = true;
        } else {
            return std::nullopt;
        }
    }
    if (!havePid) {
        return std::nullopt;
    }
    return options;
}

}  // namespace freeport::taskkill
