#pragma once

// Which container runtime's port forwarder, if any, an executable is. Pure:
// built on every platform, so that Windows recognises Docker Desktop too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed.h"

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

// What the system says of a running process's executable. On Windows the
// image path is all there is; on Linux, the file that runs and the folders
// above the path that /proc/PID/exe gives, as freeport's own mounts show them.
struct Executable {
    bool windows = false;
    std::string path;  // without the kernel's " (deleted)"
    struct Node {
        unsigned long owner = 0;
        unsigned mode = 0;  // st_mode: its type and permissions
    };
    std::optional<Node> file;   // the running file itself
    std::vector<Node> folders;  // the path's folders, nearest first, down to "/", as far as read
    bool samePath = false;      // the path names that very file, here
    bool deleted = false;       // the running file has no name left (a package upgrade)
    bool ownMounts = false;     // the process shares freeport's mount namespace
    std::optional<unsigned long> uid;  // the process's effective user
};

// By its name alone, from an executable's full path (Linux or Windows
// separators) or bare file name: Windows names (.exe) compare without regard
// to case and only on Windows, Linux names exactly and only elsewhere.
Forwarder forwarderNamed(std::string_view exePath, bool windows);

// What the process is: on Linux only the engine's own file is one of its
// forwarders (root's, that no one else can write, where the engine installs
// it, run by root or, for a rootless one, by its own user); a copy that only
// bears the name is None.
Forwarder recogniseForwarder(const Executable& exe);

// What a forwarder's command line (argv) says it serves, for its engine's
// word to be checked against: conmon's container id (-c, --cid), and
// docker-proxy's host port (-host-port). Empty or nullopt where it says none.
std::string monitoredContainer(Forwarder forwarder, const std::vector<std::string>& argv);
std::optional<unsigned> proxiedPort(Forwarder forwarder, const std::vector<std::string>& argv);

// A short English name for reports: "docker-proxy", "rootlesskit", ...;
// empty for None.
std::string_view forwarderName(Forwarder forwarder);

// Whether the forwarder is Podman's: its containers are Podman's to stop.
bool podmanForwarder(Forwarder forwarder);

// What the engines said of the container that publishes a port, and of each
// kind whether some engine gave its list.
struct PublisherLookup : ManagedLookup {
    bool dockerAnswered = false;
    bool podmanAnswered = false;
};

// What `found` says of `forwarder`'s container: none (Absent, asked) only where
// an engine that runs that forwarder's containers answered (any, for None):
// Docker's word says nothing of Podman's monitor, and the other way round.
ManagedLookup publisherFor(const PublisherLookup& found, Forwarder forwarder);

}  // namespace freeport::containers
