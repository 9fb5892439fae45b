#include "darwin/procargs.h"

#include <cstring>

namespace freeport::darwin {

std::vector<std::string> parseProcArgs(std::string_view buffer) {
    int count = 0;
    if (buffer.size() < sizeof count) {
        return {};
    }
    std::memcpy(&count, buffer.data(), sizeof count);
    // Each argument takes a byte at least: a count beyond that is a lie.
    if (count <= 0 || static_cast<std::size_t>(count) > buffer.size()) {
        return {};
    }
    std::size_t pathEnd = buffer.find('\0', sizeof count);
    if (pathEnd == std::string_view::npos) {
        return {};
    }
    std::size_t at = buffer.find_first_not_of('\0', pathEnd);
    std::vector<std::string> argv;
    while (argv.size() < static_cast<std::size_t>(count)) {
        std::size_t end = at == std::string_view::npos ? at : buffer.find('\0', at);
        if (end == std::string_view::npos) {
            return {};
        }
        argv.emplace_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

}  // namespace freeport::darwin
