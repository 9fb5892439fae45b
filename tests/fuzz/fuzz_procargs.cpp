// KERN_PROCARGS2's reader over arbitrary bytes, as the kernel (or a process
// rewriting its own arguments) may leave them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "darwin/procargs.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto argv = freeport::darwin::parseProcArgs(bytes);
    if (argv.empty()) {
        return 0;
    }
    // What it gives is what was counted, each a string of the buffer's own.
    int count = 0;
    std::memcpy(&count, data, sizeof count);
    require(argv.size() == static_cast<std::size_t>(count));
    std::size_t total = 0;
    for (const auto& arg : argv) {
        require(arg.find('\0') == std::string::npos);
        require(bytes.find(arg) != std::string_view::npos);
        total += arg.size() + 1;
    }
    require(total + sizeof count <= size);
    return 0;
}
