#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"
#include "lines.h"

namespace freeport {

// The program's standard input and output, in UTF-8. Each platform converts at
// its own edge: Unicode on a console, the system's code page when redirected.
class Console {
public:
    // Written at once, without a line break.
    void write(std::string_view text);
    // Followed by the platform's line break.
    void writeLine(std::string_view text);
    // One line without its break; nothing at end of input.
    std::optional<std::string> readLine();

private:
    LineSplitter lines_;
    InputDecoder decoder_;  // redirected input
};

}  // namespace freeport
