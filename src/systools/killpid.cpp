#include "systools/killpid.h"

#include "systools/toolrun.h"

namespace freeport {

void killPid(const std::string& pid) {
    ToolRun taskkill("taskkill", {"/pid", pid, "/f"});
    // What the tool reports on its standard output is not for the user.
    taskkill.closeOutput();
}

}  // namespace freeport
