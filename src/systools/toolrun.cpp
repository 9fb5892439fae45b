#include "systools/toolrun.h"

#include <algorithm>

namespace freeport {

bool ToolRun::readLine(std::string& line) {
    for (;;) {
        if (lines_.next(line)) {
            decode(line);
            return true;
        }
        std::string chunk = readChunk();
        // A last line without its break is where a tool died mid-write: its
        // owner field may be cut short, naming some other process.
        if (chunk.empty()) {
            return false;
        }
        lines_.feed(chunk);
    }
}

std::chrono::milliseconds ToolRun::left(std::chrono::milliseconds otherwise) const {
    using namespace std::chrono;
    if (!deadline_) {
        return otherwise;
    }
    auto rest = ceil<milliseconds>(*deadline_ - steady_clock::now());
    return std::max(rest, milliseconds(0));
}

std::optional<std::string> ToolRun::unterminated() {
    auto line = lines_.rest();
    if (line) {
        decode(*line);
    }
    return line;
}

}  // namespace freeport
