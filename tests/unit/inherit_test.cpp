#include "systools/inherit.h"

#include <gtest/gtest.h>

namespace freeport {
namespace {

// Windows 7 hands a console program pseudo-handles such as 3, 7 and 11 for
// its console; in the explicit inheritance list they make CreateProcessW
// fail. Real handles are multiples of four.
TEST(HandleList, ConsolePseudoHandlesStayOut) {
    struct Case {
        std::uintptr_t value;
        bool characterDevice;
        bool listed;
    };
    for (Case c : {Case{3, true, false}, Case{7, true, false}, Case{0x0b, true, false},
                   Case{0x54, true, true},    // Windows 8 and later: a real console handle
                   Case{0x1c4, false, true},  // a pipe or a file
                   Case{0x1c7, false, true},  // low bits set, but no console: kept
                   Case{0x1c5, true, true}}) {
        EXPECT_EQ(listableHandle(c.value, c.characterDevice), c.listed)
            << c.value << (c.characterDevice ? " (character device)" : "");
    }
}

}  // namespace
}  // namespace freeport
