#pragma once

// What sysctl's KERN_PROCARGS2 gives of a process, read: pure, and tested
// and fuzzed on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace freeport::darwin {

// The arguments a process was started with, from the kernel's buffer: their
// count (an int, in the machine's own order), the executable's path, the
// NULs that pad it, then that many arguments, each ended by a NUL (its
// environment follows). Empty where the buffer does not hold them all: the
// count is no promise of what follows, and strings past the arguments are
// the environment's. An empty first argument cannot be told from the
// padding, and is taken as padding.
std::vector<std::string> parseProcArgs(std::string_view buffer);

}  // namespace freeport::darwin
