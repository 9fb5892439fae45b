#include "darwin/rules.h"

#include <array>
#include <string>

namespace freeport::darwin {

namespace {

bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether some component of `path` is "", "." or "..": a path the kernel
// would not give, and one that may lead anywhere.
bool unusual(std::string_view path) {
    if (!path.starts_with('/')) {
        return true;
    }
    for (std::size_t from = 1; from <= path.size();) {
        std::size_t end = path.find('/', from);
        end = end == std::string_view::npos ? path.size() : end;
        std::string_view part = path.substr(from, end - from);
        if (part.empty() || part == "." || part == "..") {
            return true;
        }
        from = end + 1;
    }
    return false;
}

constexpr std::string_view kControlCenter =
    "/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter";

}  // namespace

bool neverSignalled(long pid) {
    return pid == 0 || pid == 1;
}

bool isAppleProcess(std::string_view path, unsigned long uid) {
    if (unusual(path)) {
        return false;
    }
    // /System/Volumes/Data is the users' volume, seen from the system's:
    // /System/Volumes/Data/Users/... is anyone's.
    if (under(path, "/System")) {
        return !under(path, "/System/Volumes");
    }
    return uid == 0 && (under(path, "/usr/libexec") || under(path, "/usr/sbin"));
}

std::optional<ManagedLookup> airPlayReceiver(std::string_view path, unsigned port) {
    if (path != kControlCenter || (port != 5000 && port != 7000)) {
        return std::nullopt;
    }
    Managed receiver;
    receiver.kind = Managed::Kind::Service;
    receiver.name = "AirPlay Receiver";
    receiver.manager = "System Settings";
    receiver.byHand.tool = Managed::ByHand::Tool::AirPlaySetting;
    ManagedLookup kept{Answer::Kind::Failed, std::move(receiver)};
    kept.fact = ManagerFact::OnlyItsUserTurnsItOff;
    return kept;
}

std::optional<ManagedLookup> containerApp(std::string_view path, unsigned port,
                                          std::string_view applications) {
    if (unusual(path)) {
        return std::nullopt;
    }
    std::string_view name;
    std::string folder(applications);
    if (under(path, folder + "/Docker.app")) {
        name = "Docker Desktop";
    } else if (under(path, folder + "/OrbStack.app")) {
        name = "OrbStack";
    } else if (path.ends_with("/bin/limactl") &&
               (under(path, "/opt/homebrew") || under(path, "/usr/local"))) {
        name = "Colima";
    } else {
        return std::nullopt;
    }
    Managed app;
    app.kind = Managed::Kind::Service;
    app.name = name;
    app.manager = name;
    app.byHand.tool = Managed::ByHand::Tool::DockerPublisher;
    app.byHand.port = port;
    ManagedLookup kept{Answer::Kind::Failed, std::move(app)};
    kept.fact = ManagerFact::NoEngineOfItsUser;
    return kept;
}

unsigned linuxTcpState(int state) {
    // By TSI_S_*: CLOSED, LISTEN, SYN_SENT, SYN_RECEIVED, ESTABLISHED,
    // CLOSE_WAIT, FIN_WAIT_1, CLOSING, LAST_ACK, FIN_WAIT_2, TIME_WAIT.
    constexpr std::array<unsigned, 11> kLinux{7, 10, 2, 3, 1, 8, 4, 11, 9, 5, 6};
    if (state < 0 || static_cast<std::size_t>(state) >= kLinux.size()) {
        return 7;
    }
    return kLinux[static_cast<std::size_t>(state)];
}

}  // namespace freeport::darwin
