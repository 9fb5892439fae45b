#pragma once

// What the Windows service control manager's answers mean for the rules:
// pure, tested on any platform.

#include <vector>

#include "managed.h"
#include "owners/services.h"

namespace freeport {

// What keeps a process that hosts `services` running. One service is
// stopped through the manager. Several (a shared svchost.exe) share the
// process: ending it would take them all down, so none is stopped and each
// is named. A system process's services are the system's own: never
// stopped, and named where there are several.
ManagedLookup serviceLookup(const std::vector<HostedService>& services, bool systemProcess);

// What a stop through the manager came to, for the rules: a deliberate no
// (denied, dependents running, no stop taken) is a refusal.
ManagerStop managerStop(const ServiceStop& stop);

}  // namespace freeport
