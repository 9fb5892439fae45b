// The line splitter against a plain reference, with the input arriving in
// chunks of sizes taken from the input itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

using namespace freeport;

namespace {

// Small, so that short inputs reach the over-long path too.
constexpr std::size_t kMaxLine = 24;

std::vector<std::string> reference(std::string_view bytes) {
    std::vector<std::string> out;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            out.push_back(line.size() > kMaxLine ? "" : line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
            open = true;
        }
    }
    if (open) {
        out.push_back(line.size() > kMaxLine ? "" : line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::size_t step = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    LineSplitter lines(kMaxLine);
    std::size_t pos = 0;
    std::vector<std::string> got;
    while (auto line = readLine(lines, [&] {
               std::string chunk(bytes.substr(pos, step));
               pos += chunk.size();
               step = step * 7 % 61 + 1;  // vary the chunk sizes
               return chunk;
           })) {
        if (line->find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
        got.push_back(*line);
    }
    if (got != reference(bytes)) {
        std::abort();
    }
    return 0;
}
