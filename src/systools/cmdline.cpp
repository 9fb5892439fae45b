#include "systools/cmdline.h"

namespace freeport {

std::string quoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    // Backslashes are literal unless a quote follows them: then each one needs
    // doubling, and the quote itself one more backslash.
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes double too.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line(1, '"');
    line += program;
    line += '"';
    for (const std::string& arg : args) {
        line += ' ';
        line += quoteArg(arg);
    }
    return line;
}

}  // namespace freeport
