#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "lines.h"

namespace freeport {

// The program's standard input and output, in UTF-8. Each platform converts at
// its own edge: Unicode on a console, the system's code page when redirected.
class Console {
public:
    // Each write says whether all of the text went out.
    // Written at once, without a line break.
    bool write(std::string_view text);
    // Followed by the platform's line break.
    bool writeLine(std::string_view text);
    // Each followed by the platform's line break, all in one write: a list
    // of thousands of lines is not thousands of calls.
    bool writeLines(const std::vector<std::string>& lines);
    // A line on standard error, by the same rules.
    bool writeErrorLine(std::string_view text);
    // Text that stays UTF-8 when redirected (JSON); Unicode on a console.
    bool writeUtf8(std::string_view text);
    // One line without its break; nothing at end of input.
    std::optional<std::string> readLine();

private:
    LineSplitter lines_;
    InputDecoder decoder_;  // redirected input
};

// The program's arguments after its name, in UTF-8.
std::vector<std::string> commandArguments(int argc, char** argv);

// Whether the user reads Chinese: Windows' user interface language; on
// Linux the first of LC_ALL, LC_MESSAGES and LANG that is set.
bool chineseUser();

}  // namespace freeport
