#pragma once

#include <string_view>

namespace freeport {

// Whether the owner `pid` hosts more than one running service (Windows: a
// shared svchost.exe), so that ending it would stop every one of them. False
// where the service manager cannot tell, and on Linux.
bool isSharedServiceHost(std::string_view pid);

}  // namespace freeport
