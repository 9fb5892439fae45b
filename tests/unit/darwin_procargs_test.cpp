/*
 * Builds process-argument buffers by hand and compares the argument vector that parseProcArgs
 * returns for them. Each input is a native int count followed by raw bytes: an executable path,
 * NUL padding, then NUL-ended strings. A table covers good and malformed inputs, where a buffer
 * that cannot supply every counted argument must give an empty vector. A second test then cuts one
 * good buffer at each shorter length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "darwin/procargs.h"

using freeport::darwin::parseProcArgs;

namespace {

// The kernel's buffer: the count in the machine's order, then the bytes.
std::string buffer(int count, std::string_view rest) {
    std::string bytes(sizeof count, '\0');
    std::memcpy(bytes.data(), &count, sizeof count);
    bytes.append(rest);
    return bytes;
}

using namespace std::string_view_literals;

struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> argv;
};

TEST(MacosProcArgs, TakesTheCountsArgumentsAndNothingElse) {
    const std::vector<std::string> none;
    // The sv suffix keeps the embedded NULs, since a plain literal would become a view ending at
    // its first one. "100" stands in a literal of its own because "\0100" would be read as the
    // octal escape \010 followed by "0".
    const Case cases[] = {
        {"a server with its environment after",
         buffer(3, "/usr/bin/python3\0\0\0\0python3\0server.py\0next dev\0HOME=/Users/a\0"sv),
         {"python3", "server.py", "next dev"}},
        {"no padding, the last argument at the very end",
         buffer(2,
                "/bin/sleep\0sleep\0"
                "100\0"sv),
         {"sleep", "100"}},
        {"an empty argument kept where it is not the first",
         buffer(3, "/bin/sh\0\0sh\0\0x\0"sv),
         {"sh", "", "x"}},
        {"no executable path", buffer(1, "\0\0node\0"sv), {"node"}},
        {"nothing at all", "", none},
        {"a count cut short", buffer(1, "").substr(0, 3), none},
        {"the count alone", buffer(1, ""), none},
        {"no argument", buffer(0, "/bin/sh\0sh\0"sv), none},
        {"a negative count", buffer(-1, "/bin/sh\0sh\0"sv), none},
        {"a count beyond the buffer", buffer(1 << 30, "/bin/sh\0sh\0"sv), none},
        {"more counted than there are", buffer(3, "/bin/sh\0sh\0-c\0"sv), none},
        {"a path with no end", buffer(1, "/bin/sh"), none},
        {"only padding after the path", buffer(1, "/bin/sh\0\0\0\0"sv), none},
        {"the last argument with no end", buffer(2, "/bin/sh\0sh\0-c"sv), none},
        {"bytes that are no text", buffer(1, "\xff\0\xfe\x80\0"sv), {"\xfe\x80"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseProcArgs(c.bytes), c.argv) << c.what;
    }
}

TEST(MacosProcArgs, ReadsNoByteBeyondTheBuffer) {
    // Every prefix of a whole buffer is one the kernel cut short: each is
    // read within its own bytes (AddressSanitizer's build checks), and
    // none but the whole is believed.
    std::string whole = buffer(2,
                               "/bin/sleep\0\0sleep\0"
                               "100\0PATH=/bin\0"sv);
    // The index just past the NUL that ends "100": 4 + 12 + 6 + 4 = 26 with a four-byte int.
    // Shorter prefixes must give nothing; from 26 on both arguments are complete, even though the
    // environment is still cut.
    std::size_t argsEnd = whole.find("PATH");
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // A heap copy of exactly `size` bytes, so that an overrun leaves the allocation; a view
        // into `whole` would hide it.
        std::vector<char> exact(whole.begin(), whole.begin() + static_cast<long>(size));
        std::vector<std::string> argv = parseProcArgs(std::string_view(exact.data(), size));
        if (size < argsEnd) {
            EXPECT_TRUE(argv.empty()) << size;
        } else {
            EXPECT_EQ(argv, (std::vector<std::string>{"sleep", "100"})) << size;
        }
    }
}

}  // namespace
