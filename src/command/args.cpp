#include "command/args.h"

#include <charconv>

#include "systools/owner.h"

namespace freeport {

namespace {

// One port or a range, with or without a colon in front: 8080, :8080,
// 3000-3005, in ASCII or fullwidth digits.
std::optional<std::pair<unsigned, unsigned>> parsePortArgument(std::string_view arg,
                                                               bool& reversed) {
    if (arg.starts_with(':')) {
        arg.remove_prefix(1);
    }
    std::size_t dash = arg.find('-');
    auto low = parsePort(arg.substr(0, dash));
    if (!low) {
        return std::nullopt;
    }
    if (dash == std::string_view::npos) {
        return std::pair(*low, *low);
    }
    auto high = parsePort(arg.substr(dash + 1));
    if (!high) {
        return std::nullopt;
    }
    if (*high < *low) {
        reversed = true;
        return std::nullopt;
    }
    return std::pair(*low, *high);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> parseSeconds(std::string_view text) {
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    bool digitsOnly = true;
    for (char c : whole) {
        digitsOnly = digitsOnly && isDigit(c);
    }
    for (char c : fraction) {
        digitsOnly = digitsOnly && isDigit(c);
    }
    if (!digitsOnly || (whole.empty() && fraction.empty()) ||
        (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > kMaxSeconds) {
        return std::nullopt;
    }
    return value;
}

std::variant<Request, UsageError> parseArguments(const std::vector<std::string>& args) {
    using Kind = UsageError::Kind;
    Request request;
    PortSet named;
    bool optionsEnded = false;
    bool onlyTcp = false;
    bool onlyUdp = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (isOption && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (isOption) {
            // --name=value, or the value in the next argument.
            std::string_view name = arg;
            std::optional<std::string_view> inlineValue;
            if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
            auto is = [name](std::string_view shortName, std::string_view longName) {
                return name == longName || (!shortName.empty() && name == shortName);
            };
            auto flag = [&](bool& field) {
                field = true;
                return !inlineValue;
            };
            bool known = true;
            if (is("-n", "--dry-run")) {
                known = flag(request.dryRun);
            } else if (is("", "--tcp")) {
                known = flag(onlyTcp);
            } else if (is("", "--udp")) {
                known = flag(onlyUdp);
            } else if (is("-t", "--tree")) {
                known = flag(request.tree);
            } else if (is("", "--json")) {
                known = flag(request.json);
            } else if (is("-q", "--quiet")) {
                known = flag(request.quiet);
            } else if (is("-h", "--help")) {
                known = flag(request.help);
            } else if (is("-V", "--version")) {
                known = flag(request.version);
            } else if (is("-g", "--graceful") || is("-w", "--wait")) {
                std::string_view value;
                if (inlineValue) {
                    value = *inlineValue;
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return UsageError{Kind::MissingValue, std::string(name)};
                }
                auto seconds = parseSeconds(value);
                if (!seconds) {
                    return UsageError{Kind::BadSeconds, std::string(value)};
                }
                if (is("-g", "--graceful")) {
                    request.graceful = seconds;
                } else {
                    request.wait = *seconds;
                }
            } else {
                known = false;
            }
            if (!known) {
                return UsageError{Kind::UnknownOption, std::string(arg)};
            }
            continue;
        }
        bool reversed = false;
        auto range = parsePortArgument(arg, reversed);
        if (!range) {
            return UsageError{reversed ? Kind::ReversedRange : Kind::BadPort, std::string(arg)};
        }
        for (unsigned port = range->first; port <= range->second; ++port) {
            if (!named.test(port)) {
                if (request.ports.size() == kMaxPorts) {
                    return UsageError{Kind::TooManyPorts, std::string(arg)};
                }
                named.set(port);
                request.ports.push_back(port);
            }
        }
    }
    // Either alone narrows the protocols; both are the default.
    request.tcp = onlyTcp || !onlyUdp;
    request.udp = onlyUdp || !onlyTcp;
    if (request.ports.empty() && !request.help && !request.version) {
        return UsageError{Kind::NoPort, {}};
    }
    return request;
}

}  // namespace freeport
