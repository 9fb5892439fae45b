#pragma once

#include <span>

namespace taskkill {

// The whole tool, given its arguments without the program name: ends the
// process they name and returns the exit status.
int run(std::span<char* const> args);

}  // namespace taskkill
