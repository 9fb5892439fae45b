/*
 * Turns the argument list into a Request, or into a UsageError for the first argument that cannot
 * be accepted. parseArguments walks the list once, left to right. It looks each argument up as an
 * option, reads the option's value where one is due, and takes whatever is left as a port or a
 * range. Parsing goes on after a help or version option, so a mistake later on the line is still
 * refused. Folder, user and signal values are kept as given, for runCommand to check against the
 * system.
 */
#include "command/args.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "owners/owner.h"

namespace freeport {

namespace {

// One port or a range, with or without a colon in front: 8080, :8080,
// 3000-3005, in ASCII or fullwidth digits.
std::optional<std::pair<unsigned, unsigned>> parsePortArgument(std::string_view arg,
                                                               bool& reversed) {
    if (arg.starts_with(':')) {
        arg.remove_prefix(1);
    }
    // Without a dash, find gives npos and substr(0, npos) is the whole argument, so a single port
    // and the low end of a range share this call.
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
    // Equal ends pass: 80-80 is the one port 80. The flag lets the caller tell 3005-3000 from text
    // that is no port at all, as both return nullopt.
    if (*high < *low) {
        reversed = true;
        return std::nullopt;
    }
    return std::pair(*low, *high);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

const Option* findOption(std::string_view name) {
    for (const Option& option : kOptions) {
        // The whole name must match, case included, so short options are not bundled. The empty
        // check keeps an option without a short name from matching on that blank.
        if (name == option.longName || (!option.shortName.empty() && name == option.shortName)) {
            return &option;
        }
    }
    return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past a shorter b. Only A to Z are folded, so bytes of non-ASCII UTF-8 must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

const Option* findWindowsOption(std::string_view arg) {
    for (const Option& option : kOptions) {
        for (std::string_view name : option.windowsNames) {
            // Unused slots in windowsNames are empty. An empty argument does get this far, and
            // would otherwise match the first such slot.
            if (!name.empty() && equalsIgnoringCase(arg, name)) {
                return &option;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::optional<int> parseSignal(std::string_view text) {
    struct Named {
        std::string_view name;
        int number;
    };
    constexpr Named kSignals[] = {{"HUP", 1},   {"INT", 2},   {"QUIT", 3},
                                  {"USR1", 10}, {"USR2", 12}, {"TERM", 15}};
    std::string_view bare = text;
    // The length must exceed 3, so a bare "SIG" is not cut down to nothing.
    if (bare.size() > 3 && equalsIgnoringCase(bare.substr(0, 3), "SIG")) {
        bare.remove_prefix(3);
    }
    for (const Named& signal : kSignals) {
        // Names are compared without the prefix, numbers against the whole text: "sigterm", "TERM"
        // and "15" all give 15, while "SIG15" and "015" give nothing. KILL and 9 are not in the
        // table and so are refused.
        if (equalsIgnoringCase(bare, signal.name) || text == std::to_string(signal.number)) {
            return signal.number;
        }
    }
    return std::nullopt;
}

std::optional<double> parseSeconds(std::string_view text) {
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // strtod would also take signs, exponents, hex, "inf" and "nan". Allowing only digits around
    // the first dot shuts these out beforehand; a second dot lands in the fraction and fails
    // there.
    bool digitsOnly = true;
    for (char c : whole) {
        digitsOnly = digitsOnly && isDigit(c);
    }
    for (char c : fraction) {
        digitsOnly = digitsOnly && isDigit(c);
    }
    // ".5" and "5" pass; "5.", "." and the empty string do not.
    if (!digitsOnly || (whole.empty() && fraction.empty()) ||
        (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    // strtod, as the program keeps the C locale: macOS's libc++ has no
    // from_chars for doubles.
    std::string digits(text);
    char* end = nullptr;
    double value = std::strtod(digits.c_str(), &end);
    // 3600 passes and 3600.5 does not. A digit string too long for a double comes back as infinity
    // and fails the same comparison.
    if (end != digits.c_str() + digits.size() || !(value <= kMaxSeconds)) {
        return std::nullopt;
    }
    return value;
}

std::variant<Request, UsageError> parseArguments(const std::vector<std::string>& args,
                                                 ArgumentStyle style) {
    using Kind = UsageError::Kind;
    Request request;
    PortSet named;
    bool optionsEnded = false;
    bool onlyTcp = false;
    bool onlyUdp = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" is too short to be an option and goes on to the port parser, as does
        // everything after "--".
        bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (isOption && arg == "--") {
            optionsEnded = true;
            continue;
        }
        const Option* option = nullptr;
        std::optional<std::string_view> inlineValue;
        if (isOption) {
            // --name=value, or the value in the next argument.
            std::string_view name = arg;
            // Only long options are split, at the first '=', so a value may itself contain '='.
            // "--name=" yields an empty value that is present, which is not the same as a missing
            // one.
            if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
            option = findOption(name);
            // A value attached to an option that takes none is reported as an unknown option, with
            // the whole argument quoted.
            if (!option || (inlineValue && !option->takesSeconds && option->value.empty())) {
                return UsageError{Kind::UnknownOption, std::string(arg)};
            }
        } else if (!optionsEnded && style == ArgumentStyle::Windows) {
            // Windows names are matched whole, with no '=' form, so their value always comes from
            // the next argument.
            option = findWindowsOption(arg);
            // No port starts with a slash: /x is an option we do not know.
            if (!option && arg.size() > 1 && arg[0] == '/') {
                return UsageError{Kind::UnknownOption, std::string(arg)};
            }
        }
        if (option) {
            std::optional<double> seconds;
            std::string_view value;
            if (option->takesSeconds || !option->value.empty()) {
                if (inlineValue) {
                    value = *inlineValue;
                } else if (i + 1 < args.size()) {
                    // Moving i on here keeps the loop from reading the value again as an argument.
                    // The value is taken whatever it looks like, even with a leading dash.
                    value = args[++i];
                } else {
                    return UsageError{Kind::MissingValue, std::string(arg)};
                }
            }
            if (option->takesSeconds) {
                seconds = parseSeconds(value);
                if (!seconds) {
                    return UsageError{Kind::BadSeconds, std::string(value)};
                }
            }
            // A repeated option overwrites its earlier value, so the last one counts; the
            // exception is Only, whose patterns add up.
            switch (option->id) {
                case OptionId::DryRun:
                    request.dryRun = true;
                    break;
                case OptionId::List:
                    request.list = true;
                    break;
                case OptionId::Tcp:
                    onlyTcp = true;
                    break;
                case OptionId::Udp:
                    onlyUdp = true;
                    break;
                case OptionId::Tree:
                    request.tree = true;
                    break;
                case OptionId::Graceful:
                    request.graceful = seconds;
                    break;
                case OptionId::Wait:
                    // Safe to dereference only while the option table marks Wait with
                    // takesSeconds: that is what fills seconds above, or returns BadSeconds.
                    request.wait = *seconds;
                    break;
                case OptionId::Signal:
                    request.signal = parseSignal(value);
                    // The text is kept beside the number because runCommand quotes it if the
                    // system cannot ask with that signal.
                    request.signalArgument = std::string(value);
                    if (!request.signal) {
                        return UsageError{Kind::BadSignal, std::string(value)};
                    }
                    break;
                case OptionId::Only:
                    // A pattern that matches nothing is a mistake, not a guard.
                    if (value.empty()) {
                        return UsageError{Kind::BadPattern, std::string(value)};
                    }
                    request.guards.only.emplace_back(value);
                    break;
                case OptionId::Within:
                    if (value.empty()) {
                        return UsageError{Kind::NoSuchFolder, std::string(value)};
                    }
                    // Only stored here; resolveGuards later turns it into guards.within, or
                    // reports NoSuchFolder.
                    request.withinArgument = std::string(value);
                    break;
                case OptionId::User:
                    if (value.empty()) {
                        return UsageError{Kind::UnknownUser, std::string(value)};
                    }
                    request.userArgument = std::string(value);
                    break;
                case OptionId::EndWithParent:
                    request.endWithParent = true;
                    break;
                case OptionId::Json:
                    request.json = true;
                    break;
                case OptionId::Quiet:
                    request.quiet = true;
                    break;
                case OptionId::Help:
                    request.help = true;
                    break;
                case OptionId::Version:
                    request.version = true;
                    break;
            }
            continue;
        }
        bool reversed = false;
        auto range = parsePortArgument(arg, reversed);
        if (!range) {
            return UsageError{reversed ? Kind::ReversedRange : Kind::BadPort, std::string(arg)};
        }
        for (unsigned port = range->first; port <= range->second; ++port) {
            // Ports already named are skipped before the limit is checked, so repeats never count
            // towards it: "80 80-81" gives 80, 81. With kMaxPorts at 1024, 3000-4023 just fits,
            // while 3000-4024 is refused when the loop reaches 4024.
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
    // With only the UDP option, tcp is false || !true, so false, and udp is true. Giving both
    // options has the same result as giving neither.
    request.udp = onlyUdp || !onlyTcp;
    // A dry run of no port shows every port held.
    request.list = request.list || (request.dryRun && request.ports.empty());
    // This has to follow the line that sets list, or a dry run without a port would be refused
    // here.
    if (request.ports.empty() && !request.help && !request.version && !request.list) {
        return UsageError{Kind::NoPort, {}};
    }
    return request;
}

}  // namespace freeport
