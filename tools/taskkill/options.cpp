/*
 * Parses taskkill's command line strictly: the caller gets a complete result or nothing. One walk
 * over the arguments matches the switches without regard to case and hands the word after the pid
 * switch to the number check. An unknown, repeated or incomplete argument ends the walk at once.
 */
#include "options.h"

#include <algorithm>
#include <cctype>

namespace taskkill {

namespace {

bool isOption(const std::string& arg, const char* name) {
    // Either sign may lead, so /PID and -pid both match pid.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
        return false;
    }
    std::string lower = arg.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == name;
}

}  // namespace

std::optional<long> parsePid(const std::string& text, long maxPid) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // Checked after every digit, so a long number stops early: with maxPid 4194303, 41943030
        // is refused at its eighth digit.
        if (value > maxPid) {
            return std::nullopt;
        }
    }
    if (value < 1) {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, long maxPid) {
    Options options;
    bool havePid = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (isOption(args[i], "f") && !options.force) {
            options.force = true;
        } else if (isOption(args[i], "pid") && !havePid && i + 1 < args.size()) {
            auto pid = parsePid(args[++i], maxPid);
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

}  // namespace taskkill
