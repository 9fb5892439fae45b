#pragma once

#include <cstdint>

namespace freeport {

// Whether one of our standard handles may go into the explicit list of
// handles a tool inherits. Windows 7's console handles are pseudo-handles
// (the low two bits set) with no kernel object behind them: in the list they
// make process creation fail, and they reach the child the classic way.
constexpr bool listableHandle(std::uintptr_t value, bool characterDevice) {
    return !(characterDevice && (value & 3) == 3);
}

}  // namespace freeport
