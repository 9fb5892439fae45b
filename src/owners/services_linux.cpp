#include "owners/services.h"

namespace freeport {

// systemd's units are stopped by the command line's system; the dialogue
// only ends processes.
bool isSharedServiceHost(std::string_view) {
    return false;
}

}  // namespace freeport
