#include "toolrun.h"

namespace freeport {

std::optional<std::string> ToolRun::readLine() {
    for (;;) {
        if (auto line = lines_.next()) {
            return decode(std::move(*line));
        }
        std::string chunk = readChunk();
        // A last line without its break is where a tool died mid-write: its
        // owner field may be cut short, naming some other process.
        if (chunk.empty()) {
            return std::nullopt;
        }
        lines_.feed(chunk);
    }
}

}  // namespace freeport
