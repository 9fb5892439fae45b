#include "containers/forwarder.h"

#include <algorithm>
#include <array>
#include <string>

namespace freeport::containers {
namespace {

struct Known {
    std::string_view name;
    Forwarder forwarder;
};

// Linux file names are case-sensitive: "Pasta" is not pasta.
constexpr std::array kLinux{
    Known{"docker-proxy", Forwarder::DockerProxy},
    Known{"rootlesskit", Forwarder::RootlessKit},
    Known{"rootlessport", Forwarder::Rootlessport},
    // Podman 4 installs it under this name in /usr/libexec/podman.
    Known{"containers-rootlessport", Forwarder::Rootlessport},
    // Rootful Podman's monitor holds a published port while the firewall
    // forwards it: ending it leaves the container serving.
    Known{"conmon", Forwarder::Conmon},
    // Rootful Podman binds a container's published ports itself and hands
    // them to conmon as it starts the container (run, start, or the restart
    // its cleanup makes), and the OCI runtime that conmon runs holds them a
    // moment too: ending either leaves the container half started.
    Known{"podman", Forwarder::Podman},
    Known{"runc", Forwarder::Podman},
    Known{"crun", Forwarder::Podman},
    Known{"slirp4netns", Forwarder::Slirp4netns},
    Known{"pasta", Forwarder::Pasta},
    Known{"passt", Forwarder::Pasta},
    // Debian's passt ships builds for AVX2 machines beside the plain ones.
    Known{"pasta.avx2", Forwarder::Pasta},
    Known{"passt.avx2", Forwarder::Pasta},
    // Docker Desktop on macOS and Linux runs the engine in a VM; its backend
    // holds the host's ports.
    Known{"com.docker.backend", Forwarder::DockerDesktop},
};

// Lower case: Windows file names compare without regard to case.
constexpr std::array kWindows{
    Known{"com.docker.backend.exe", Forwarder::DockerDesktop},
    Known{"com.docker.proxy.exe", Forwarder::DockerDesktop},
    Known{"vpnkit.exe", Forwarder::DockerDesktop},
    Known{"wslrelay.exe", Forwarder::Wsl},
};

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

}  // namespace

Forwarder recogniseForwarder(std::string_view exePath) {
    // The kernel marks an executable replaced on disk (a package upgrade
    // while the proxy runs) this way in /proc/PID/exe.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exePath.ends_with(kDeleted)) {
        exePath.remove_suffix(kDeleted.size());
    }
    std::string_view name = exePath.substr(exePath.find_last_of("/\\") + 1);
    for (const Known& k : kLinux) {
        if (name == k.name) {
            return k.forwarder;
        }
    }
    std::string lower = asciiLower(name);
    for (const Known& k : kWindows) {
        if (lower == k.name) {
            return k.forwarder;
        }
    }
    return Forwarder::None;
}

std::string_view forwarderName(Forwarder forwarder) {
    switch (forwarder) {
        case Forwarder::None:
            return "";
        case Forwarder::DockerProxy:
            return "docker-proxy";
        case Forwarder::RootlessKit:
            return "rootlesskit";
        case Forwarder::Rootlessport:
            return "rootlessport";
        case Forwarder::Conmon:
            return "conmon";
        case Forwarder::Podman:
            return "podman";
        case Forwarder::Slirp4netns:
            return "slirp4netns";
        case Forwarder::Pasta:
            return "pasta";
        case Forwarder::DockerDesktop:
            return "Docker Desktop";
        case Forwarder::Wsl:
            return "WSL";
    }
    return "";
}

bool podmanForwarder(Forwarder forwarder) {
    return forwarder == Forwarder::Rootlessport || forwarder == Forwarder::Conmon ||
           forwarder == Forwarder::Podman || forwarder == Forwarder::Pasta;
}

}  // namespace freeport::containers
