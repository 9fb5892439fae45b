#pragma once

// Which container runtime's port forwarder, if any, an executable is. Pure:
// built on every platform, so that Windows recognises Docker Desktop too.

#include <string_view>

namespace freeport::containers {

enum class Forwarder {
    None,
    DockerProxy,    // docker-proxy, rootful Docker's userland proxy
    RootlessKit,    // rootless Docker's builtin port driver
    Rootlessport,   // rootless Podman's port forwarder
    Conmon,         // Podman's container monitor, which holds a rootful container's ports
    Podman,         // rootful Podman itself, or its OCI runtime, while it starts the container
    Slirp4netns,    // rootless networking with the slirp4netns port driver
    Pasta,          // passt/pasta, Podman 5's rootless networking
    DockerDesktop,  // Docker Desktop's backend or vpnkit
    Wsl,            // WSL's port relay
};

// From an executable's full path (Linux or Windows separators) or bare file
// name, as /proc/PID/exe or the process list gives it. Windows names (.exe)
// compare without regard to case, Linux names exactly.
Forwarder recogniseForwarder(std::string_view exePath);

// A short English name for reports: "docker-proxy", "rootlesskit", ...;
// empty for None.
std::string_view forwarderName(Forwarder forwarder);

// Whether the forwarder is Podman's: its containers are Podman's to stop.
bool podmanForwarder(Forwarder forwarder);

}  // namespace freeport::containers
