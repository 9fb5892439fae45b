#pragma once

// What a process's control group says keeps it: a systemd unit, a user's
// unit, a container. Pure: the texts of /proc/PID/cgroup in, no files read.

#include <string>
#include <string_view>

namespace freeport::systemd {

struct CgroupOwner {
    enum class Kind {
        None,       // nothing that a manager restarts: ended as any process
        Scope,      // a login session, a terminal's, init's: never stopped
        Unit,       // a service of the system's manager
        UserUnit,   // a service of a user's own manager (systemd --user)
        Container,  // a container's process, or its monitor
    };
    Kind kind = Kind::None;
    std::string name;       // the unit; a container's full ID
    unsigned long uid = 0;  // a user unit's user
    std::string engine;     // a container's: "docker", "libpod" (Podman)
    bool monitor = false;   // Podman's conmon: the container's monitor
};

// What keeps the process whose /proc/PID/cgroup reads `cgroup`, as seen from
// a process whose own reads `own`: a container we run inside is no manager
// of ours, and what is inside it is seen as from the host.
CgroupOwner cgroupOwner(std::string_view cgroup, std::string_view own);

}  // namespace freeport::systemd
