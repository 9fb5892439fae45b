#include "owner.h"
#include "sysproc.h"

namespace freeport {

// The kernel drops a SIGKILL sent to init, and reports success all the same.
bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, 1, [](unsigned long) { return false; });
}

}  // namespace freeport
