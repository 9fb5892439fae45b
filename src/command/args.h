#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/guards.h"
#include "command/options.h"

namespace freeport {

// What the command line asks for.
struct Request {
    std::vector<unsigned> ports;  // distinct, in the order first named
    bool dryRun = false;
    bool list = false;  // --list, or a dry run without a port
    bool tcp = true;
    bool udp = true;
    bool tree = false;
    std::optional<double> graceful;  // seconds to wait after asking
    double wait = 5;                 // seconds to wait for the ports to be free
    bool endWithParent = false;      // the parent's end is an interrupt
    // What a run may touch: --only as given; --within and --user resolved
    // by the caller from withinArgument and userArgument.
    Guards guards;
    // --signal: --graceful's request as Linux numbers it; nothing: SIGTERM.
    std::optional<int> signal;
    std::optional<std::string> signalArgument;  // as given
    std::optional<std::string> withinArgument;
    std::optional<std::string> userArgument;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Why a command line was refused.
struct UsageError {
    enum class Kind {
        UnknownOption,  // `what` is the option
        MissingValue,   // `what` is the option
        BadSeconds,     // `what` is the value
        BadPort,        // `what` is the argument
        ReversedRange,  // `what` is the argument
        TooManyPorts,   // `what` is the argument that went past the limit
        NoPort,
        BadPattern,    // `what` is the pattern
        NoSuchFolder,  // `what` is the folder
        UnknownUser,   // `what` is the user
        BadSignal,     // `what` is the signal
    };
    Kind kind;
    std::string what;
};

inline constexpr std::size_t kMaxPorts = 1024;
inline constexpr double kMaxSeconds = 3600;

// The arguments after the program's name, in UTF-8.
std::variant<Request, UsageError> parseArguments(const std::vector<std::string>& args,
                                                 ArgumentStyle style = ArgumentStyle::Posix);

// HUP, INT, QUIT, USR1, USR2 or TERM, with or without SIG, in any case, or
// its number on Linux.
std::optional<int> parseSignal(std::string_view text);

// A non-negative decimal number of seconds, fractions allowed, at most
// kMaxSeconds.
std::optional<double> parseSeconds(std::string_view text);

}  // namespace freeport
