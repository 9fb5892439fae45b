#pragma once

#include <optional>
#include <string>

namespace freeport {

// The process that owns `port`, as the system's connection listing names it.
// Throws OsError when the listing tool cannot be started.
std::optional<std::string> findPid(const std::string& port);

}  // namespace freeport
