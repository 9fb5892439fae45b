#pragma once

#include <string_view>

namespace freeport {

// Whether the owner `pid` is a process that the system cannot do without
// (Windows: System and the critical processes, whose end stops Windows with
// a blue screen; Linux: init). These are never ended.
bool isSystemProcess(std::string_view pid);

}  // namespace freeport
