#pragma once

// What the rules decided for each owner of each port, and why: the words
// every layer from the rules up shares. The report words them; a new rule
// adds its reason here, and its words in report.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/listing_failed.h"
#include "managed.h"

namespace freeport {

// What became of one owner of one port.
struct OwnerOutcome {
    // Exited: gone by itself after the listing, before anything was done to it.
    enum class Result { Ended, Listed, Refused, Failed, Exited };
    enum class Why {
        None,
        System,
        Self,
        Parent,
        StartedLater,
        Hidden,
        NotAPid,
        Tool,
        Ancestor,          // an ancestor of freeport, which its end would take down
        HiddenAsRoot,      // not visible even to root: a capability or security module
        Outside,           // held outside our view: another PID namespace, the kernel
        StillRunning,      // signalled, and still running when the wait was over
        CreatorExited,     // listed, but gone: the socket lives on in a process it started
        Reserved,          // no holder; the system reserves the port
        Unlisted,          // no holder listed, yet the port cannot be bound
        Interrupted,       // the run was interrupted before it was ended
        Forwarder,         // a container's port forwarder whose container could not be stopped
        DesktopForwarder,  // Docker Desktop's or WSL's forwarder: never ended
        PidReused,         // exited: its PID names a process started after the listing
        ChildrenHold,      // ended, but the socket lives on in a process it started
        ListingFailed,     // a later look failed: what became of it is not known
        Lingering,         // an ended server's lingering connections; ending them needs root
        LingeringKept,     // the same, and the system would not let them be ended
        Unreadable,        // not visible to root with CAP_SYS_PTRACE: named as it may be
        Manager,           // its manager did not stop it: toolError has its words
        SharedHost,        // hosts several services at once: toolError names them
        CannotOpen,        // the system would not let us open the process
        DescendantsLeft,   // ended, but some of its descendants (--tree) run on
        Restarting,        // a container in a crash loop: no process, but its engine binds it
        NotOnly,           // outside --only: guard has the patterns
        NotWithin,         // outside --within: guard has its folder (or none) and the DIR;
                           // for a forwarder, the DIR alone
        NotUser,           // outside --user: guard has whose it is (or none)
        GuardedPort,       // a holder of its port is outside the guards: mayHold names it
    };
    // A process named as what may hold the socket.
    struct Process {
        unsigned long pid = 0;
        std::string name;  // "?" where it could not be read
    };
    // How a user stops by hand the container that may stand behind a
    // forwarder or a holder out of sight, where the engines named none.
    struct ByHand {
        enum class Engines { Refused, Absent, Failed };  // what asking them came to
        Engines engines = Engines::Failed;
        bool podman = false;  // the container would be Podman's
        bool ifAny = false;   // out of sight: a container may not be behind it at all
        unsigned port = 0;
        // A rootless engine's forwarder of this user, whose engine only that
        // user may ask.
        std::optional<unsigned long> rootlessUser{};
        // The container the engines named for the port, which the
        // forwarder's own command line says it does not serve: the
        // container conmon monitors, or the port docker-proxy forwards.
        struct Doubt {
            std::string named;
            std::string monitors;
            std::optional<unsigned> forwards;
        };
        std::optional<Doubt> doubt{};
    };
    // The supervisor of a holder that came back after the first look.
    struct Starter {
        std::optional<unsigned long> pid;
        std::optional<std::string> name;
        std::optional<std::string> unit;  // a systemd unit or Windows service
    };

    // What a process is, for people, as far as the system let it be read:
    // nothing is guessed.
    struct Who {
        struct Parent {
            unsigned long pid = 0;
            std::string name;
            std::vector<std::string> commandLine{};  // empty where unreadable
        };
        std::vector<std::string> commandLine{};  // empty where unreadable
        std::optional<std::string> cwd{};
        std::optional<unsigned long> uid{};
        std::optional<std::string> user{};      // uid's (or sid's) name
        std::optional<std::string> sid{};       // Windows: the user's SID, as text
        std::optional<std::int64_t> started{};  // seconds since 1970 UTC
        std::optional<std::int64_t> up{};       // seconds it had run when looked at
        std::vector<Parent> parents{};          // nearest first, up to freeport's line or init
    };

    std::optional<unsigned long> pid;  // nothing where the listing could not see it
    std::optional<std::string> name;
    std::string protocol;
    std::string local;
    Result result = Result::Listed;
    Why why = Why::None;
    // The system's own words, for Why::Tool and Manager; names for
    // SharedHost; the engines' words where they failed, for Forwarder.
    std::string toolError;
    ManagerFact managerFact = ManagerFact::None;  // for Manager: what the report words before it
    // What may hold its socket: the running children, for CreatorExited and
    // ChildrenHold; the processes that could not be looked into, for
    // HiddenAsRoot and Unreadable. For DescendantsLeft, those left running.
    std::vector<Process> mayHold{};
    std::optional<Starter> startedBy{};
    std::optional<ByHand> byHand{};               // for Forwarder and Hidden
    std::optional<ListingFailure> lookFailure{};  // for ListingFailed
    // What keeps it running: stopped through its manager, not killed.
    std::optional<Managed> managed{};
    std::optional<unsigned> goesWithin{};  // for Lingering: seconds until the connections go
    std::optional<Who> who{};              // of the process it names
    std::vector<std::string> guard{};      // for NotOnly, NotWithin, NotUser
};

struct PortOutcome {
    unsigned port = 0;
    bool free = false;
    std::vector<OwnerOutcome> owners;
    bool judged = true;  // false for a list or a dry run: it only shows
    // Free, but some container engine could not be asked whether a
    // restarting container binds it again: why, for people.
    std::optional<std::string> enginesNotAsked{};
};

}  // namespace freeport
