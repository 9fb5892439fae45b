#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answer.h"
#include "ports.h"

namespace freeport {

// What a manager keeps running and brings back when its process ends: a
// container, a systemd unit, a Windows service. It is stopped through its
// manager; its process is never killed.
struct Managed {
    enum class Kind { Container, Unit, Service };
    Kind kind = Kind::Container;
    std::string name;         // as its manager calls it: web, nginx.service, MSSQLSERVER
    std::string displayName;  // a unit's description, a service's display name
    std::string id;           // a container's 12 hex digits
    std::string image;        // a container's image
    std::string manager;      // where the system reaches its manager: an engine, a bus
    // How a user stops it by hand, which the report words (stopCommand).
    struct ByHand {
        enum class Tool {
            None,
            Docker,           // docker stop NAME
            Podman,           // podman stop NAME
            Systemctl,        // systemctl stop NAME
            ServiceControl,   // sc stop NAME, from an administrator's console
            AirPlaySetting,   // turned off in macOS's System Settings
            DockerPublisher,  // docker stop whatever container publishes `port`
        };
        Tool tool = Tool::None;
        bool sudo = false;                      // as root: the system's own service manager
        bool userManager = false;               // a user's own service manager (systemctl --user)
        std::optional<unsigned long> asUser{};  // that user, where it is not freeport's
        unsigned port = 0;
    };
    ByHand byHand{};
};

// What the system knows of a manager's failure that no peer said, which
// the report words; `detail` then holds only the peer's own words, if any.
enum class ManagerFact {
    None,                   // the detail says it all
    NoAnswerInTime,         // the service control manager did not answer in time
    ServiceManager,         // the service control manager failed: `detail` has its words
    NotTakenInTime,         // the service control manager did not take a stop in time
    StillStopping,          // a stop taken, not done by the end of the wait
    NoEngineRunsIt,         // a container no engine that answered runs
    NotItsUsersEngine,      // the engine that answered (`detail`) is not the container's user's
    OnlyItsUserTurnsItOff,  // macOS's AirPlay Receiver, which holds ports 5000 and 7000
    NoEngineOfItsUser,      // a container app's port, no engine of its user answering
};

// What was asked of the managers about a process or a port. Found: `managed`
// keeps it, or, where `shared`, the process hosts several managed things at
// once and `detail` names them. Absent: every manager that answered keeps no
// such thing (`asked`), or none is there to ask. Denied: a manager is there
// but we may not ask it. Failed: its answer could not be had or understood.
// Interrupted: Ctrl+C or SIGTERM came before the answer.
struct ManagedLookup : Answer {
    ManagedLookup() : Answer{Kind::Absent} {}
    ManagedLookup(Kind kind, std::optional<Managed> managed, std::string detail = {})
        : Answer{kind, std::move(detail)}, managed(std::move(managed)) {}
    // Absent, from managers that answered.
    static ManagedLookup keptByNone(std::string detail = {}) {
        ManagedLookup none{Kind::Absent, std::nullopt, std::move(detail)};
        none.asked = true;
        return none;
    }
    // Found: one process that hosts each of `names`.
    static ManagedLookup sharedBy(std::string names) {
        ManagedLookup host{Kind::Found, std::nullopt, std::move(names)};
        host.shared = true;
        return host;
    }
    std::optional<Managed> managed;
    ManagerFact fact = ManagerFact::None;
    bool asked = false;   // where Absent: some manager answered
    bool shared = false;  // where Found: a host of several, none of them `managed`
};

// What became of a stop asked of a manager: Found, stopped; Refused, the
// manager said no (access, dependents running, no stop taken); Failed;
// Interrupted. The detail: the manager's words, where it did not stop it.
struct ManagerStop : Answer {
    ManagerFact fact = ManagerFact::None;
};

// A container in a crash loop, which its restart policy runs again and again
// and which no socket showed at the first look, and a port its engine binds
// at each run.
struct Returning {
    unsigned port = 0;
    Protocol protocol = Protocol::Tcp;
    std::string local;  // as bound: "127.0.0.1:8080"; "*:8080" for every address
    Managed managed;
};

// Found: every engine there answered. Absent: none is there to ask.
// Failed: some could not be asked, the detail says which and why.
// Interrupted: Ctrl+C or SIGTERM came before the answer.
struct ReturningLookup : Answer {
    ReturningLookup() : Answer{Kind::Absent} {}
    std::vector<Returning> found;  // what the engines that answered named
};

}  // namespace freeport
