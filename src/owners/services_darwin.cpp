#include "owners/services.h"

namespace freeport {

// launchd's jobs are not asked yet; the dialogue only ends processes.
bool isSharedServiceHost(std::string_view) {
    return false;
}

}  // namespace freeport
