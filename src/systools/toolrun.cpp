#include "toolrun.h"

namespace freeport {

std::optional<std::string> ToolRun::readLine() {
    auto line = freeport::readLine(lines_, [this] { return readChunk(); });
    if (line) {
        return decode(std::move(*line));
    }
    return line;
}

}  // namespace freeport
