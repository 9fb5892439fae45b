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
    std::string name;  // the unit; a container's full ID
    // A user unit's user; a container's, the user whose own engine runs it
    // (0: one of the system's engines).
    unsigned long uid = 0;
    std::string engine;    // a container's: "docker", "libpod" (Podman)
    bool monitor = false;  // Podman's conmon: the container's monitor
};

// What keeps the process whose /proc/PID/cgroup reads `cgroup` and whose real
// uid is `uid`, as seen from a process whose own reads `own` and whose real
// uid is `ownUid`: a container we run inside is no manager of ours, and what
// is inside it is seen as from the host.
//
// A group's name is believed only where whoever could make the group may say
// what it is: above every delegation boundary (the system's own slices, the
// engines' own groups) a container, a unit or a scope; below a user's manager
// (/user.slice/user-N.slice/user@N.service, delegated to N) only N's own
// units and N's own engine's containers, and only for a process of N's; below
// any other service or scope, nothing more than that unit or scope. Even so,
// what a name says is a claim for the manager to confirm.
CgroupOwner cgroupOwner(std::string_view cgroup, unsigned long uid, std::string_view own,
                        unsigned long ownUid);

}  // namespace freeport::systemd
