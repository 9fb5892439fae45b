#include "containers/forwarder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <string>

namespace freeport::containers {
namespace {

// Who may run the engine's own file for it to be one: root, or for a
// rootless engine's forwarder the user whose engine it serves.
enum class Runs { Root, AnyUser };

// Where the engines' packages install them (Debian, Fedora, Docker's own,
// a build from source under /usr/local).
enum Places : unsigned {
    kBins = 1U << 0U,
    kPodmanLibs = 1U << 1U,
    kDockerLibs = 1U << 2U,
    kDesktop = 1U << 3U,
};

struct Place {
    std::string_view folder;
    Places kind;
};

constexpr std::array kPlaces{
    Place{"/usr/bin", kBins},
    Place{"/usr/sbin", kBins},
    Place{"/bin", kBins},
    Place{"/sbin", kBins},
    Place{"/usr/local/bin", kBins},
    Place{"/usr/local/sbin", kBins},
    Place{"/usr/libexec/podman", kPodmanLibs},
    Place{"/usr/lib/podman", kPodmanLibs},
    Place{"/usr/local/libexec/podman", kPodmanLibs},
    Place{"/usr/local/lib/podman", kPodmanLibs},
    Place{"/usr/libexec/docker", kDockerLibs},
    Place{"/usr/local/libexec/docker", kDockerLibs},
    Place{"/opt/docker-desktop/bin", kDesktop},
};

struct Known {
    std::string_view name;
    Forwarder forwarder;
    Runs runs = Runs::Root;
    unsigned places = kBins;
};

// Linux file names are case-sensitive: "Pasta" is not pasta.
constexpr std::array kLinux{
    Known{"docker-proxy", Forwarder::DockerProxy, Runs::Root, kBins | kDockerLibs},
    Known{"rootlesskit", Forwarder::RootlessKit, Runs::AnyUser, kBins | kDockerLibs},
    Known{"rootlessport", Forwarder::Rootlessport, Runs::AnyUser, kBins | kPodmanLibs},
    // Podman 4 installs it under this name in /usr/libexec/podman.
    Known{"containers-rootlessport", Forwarder::Rootlessport, Runs::AnyUser, kBins | kPodmanLibs},
    // Rootful Podman's monitor holds a published port while the firewall
    // forwards it: ending it leaves the container serving. A rootless one
    // holds none: rootlessport or pasta does.
    Known{"conmon", Forwarder::Conmon, Runs::Root, kBins | kPodmanLibs},
    // Rootful Podman binds a container's published ports itself and hands
    // them to conmon as it starts the container (run, start, or the restart
    // its cleanup makes), and the OCI runtime that conmon runs holds them a
    // moment too: ending either leaves the container half started.
    Known{"podman", Forwarder::Podman},
    Known{"runc", Forwarder::Podman},
    Known{"crun", Forwarder::Podman},
    Known{"slirp4netns", Forwarder::Slirp4netns, Runs::AnyUser},
    Known{"pasta", Forwarder::Pasta, Runs::AnyUser},
    Known{"passt", Forwarder::Pasta, Runs::AnyUser},
    // Debian's passt ships builds for AVX2 machines beside the plain ones.
    Known{"pasta.avx2", Forwarder::Pasta, Runs::AnyUser},
    Known{"passt.avx2", Forwarder::Pasta, Runs::AnyUser},
    // Docker Desktop for Linux runs the engine in a VM, as its user; its
    // backend holds the host's ports.
    Known{"com.docker.backend", Forwarder::DockerDesktop, Runs::AnyUser, kDesktop},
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

const Known* knownAs(std::string_view exePath, bool windows) {
    // The kernel marks an executable replaced on disk (a package upgrade
    // while the proxy runs) this way in /proc/PID/exe.
    constexpr std::string_view kDeleted = " (deleted)";
    if (!windows && exePath.ends_with(kDeleted)) {
        exePath.remove_suffix(kDeleted.size());
    }
    std::string_view name = exePath.substr(exePath.find_last_of(windows ? "/\\" : "/") + 1);
    if (!windows) {
        auto known = std::find_if(kLinux.begin(), kLinux.end(),
                                  [&](const Known& k) { return k.name == name; });
        return known == kLinux.end() ? nullptr : &*known;
    }
    std::string lower = asciiLower(name);
    auto known = std::find_if(kWindows.begin(), kWindows.end(),
                              [&](const Known& k) { return k.name == lower; });
    return known == kWindows.end() ? nullptr : &*known;
}

// Root's, and no one else may change it: neither group nor others may write.
bool rootsAlone(const Executable::Node& node, unsigned type) {
    constexpr unsigned kType = 0170000;
    constexpr unsigned kGroupOrOthersWrite = 0022;
    return node.owner == 0 && (node.mode & kType) == type && (node.mode & kGroupOrOthersWrite) == 0;
}

// Whether the file at `path` is the engine's own: in one of its places, and
// it and every folder above it root's alone.
bool enginesFile(const Executable& exe, const Known& known) {
    constexpr unsigned kRegular = 0100000;
    constexpr unsigned kFolder = 0040000;
    const std::string& path = exe.path;
    if (!path.starts_with('/') || path.find("//") != std::string::npos ||
        path.find("/./") != std::string::npos || path.find("/../") != std::string::npos) {
        return false;
    }
    std::string_view folder = std::string_view(path).substr(0, path.rfind('/'));
    if (std::none_of(kPlaces.begin(), kPlaces.end(), [&](const Place& p) {
            return p.folder == folder && (known.places & p.kind) != 0;
        })) {
        return false;
    }
    // One folder for each '/' of the path: "/usr/bin/conmon" has three.
    auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    if (!exe.file || !rootsAlone(*exe.file, kRegular) || exe.folders.size() != depth ||
        !std::all_of(exe.folders.begin(), exe.folders.end(),
                     [](const Executable::Node& n) { return rootsAlone(n, kFolder); })) {
        return false;
    }
    // The path as another mount namespace shows it may name another file
    // here (one bound over the engine's in a user's own namespace): the
    // file that runs must be the one at the path. One an upgrade replaced
    // has none, and is taken only from a process that sees our mounts.
    return exe.samePath || (exe.deleted && exe.ownMounts);
}

}  // namespace

Forwarder forwarderNamed(std::string_view exePath, bool windows) {
    const Known* known = knownAs(exePath, windows);
    return known ? known->forwarder : Forwarder::None;
}

Forwarder recogniseForwarder(const Executable& exe) {
    const Known* known = knownAs(exe.path, exe.windows);
    if (!known) {
        return Forwarder::None;
    }
    // Windows' image path is all there is to go by.
    if (exe.windows) {
        return known->forwarder;
    }
    if (!exe.uid || (known->runs == Runs::Root && *exe.uid != 0) || !enginesFile(exe, *known)) {
        return Forwarder::None;
    }
    return known->forwarder;
}

namespace {

// The value of option `name` (given as "NAME VALUE" or "NAME=VALUE"), the
// last one where it is given twice, as the programs' own parsers take it.
std::optional<std::string_view> optionValue(const std::vector<std::string>& argv,
                                            std::initializer_list<std::string_view> names) {
    std::optional<std::string_view> value;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        for (std::string_view name : names) {
            if (arg == name && i + 1 < argv.size()) {
                value = argv[++i];
                break;
            }
            if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
                value = arg.substr(name.size() + 1);
                break;
            }
        }
    }
    return value;
}

}  // namespace

std::string monitoredContainer(Forwarder forwarder, const std::vector<std::string>& argv) {
    if (forwarder != Forwarder::Conmon) {
        return {};
    }
    return std::string(optionValue(argv, {"-c", "--cid"}).value_or(""));
}

std::optional<unsigned> proxiedPort(Forwarder forwarder, const std::vector<std::string>& argv) {
    if (forwarder != Forwarder::DockerProxy) {
        return std::nullopt;
    }
    // Go's flag package takes one dash or two.
    std::optional<std::string_view> text = optionValue(argv, {"-host-port", "--host-port"});
    unsigned port = 0;
    if (!text || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), port).ptr !=
            text->data() + text->size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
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

ManagedLookup publisherFor(const PublisherLookup& found, Forwarder forwarder) {
    ManagedLookup result = found;
    bool podman = podmanForwarder(forwarder);
    bool docker = forwarder == Forwarder::DockerProxy || forwarder == Forwarder::RootlessKit;
    if (found.kind == Answer::Kind::Absent && found.asked &&
        ((podman && !found.podmanAnswered) || (docker && !found.dockerAnswered))) {
        // Theirs is not asked, or not there.
        result.asked = false;
        result.detail =
            std::string(podman ? "no Podman engine answers" : "no Docker engine answers") +
            (found.detail.empty() ? "" : " (" + found.detail + ")");
    }
    return result;
}

}  // namespace freeport::containers
