#pragma once

// What freeport decides on macOS from what libproc shows: pure, and tested
// on every platform.

#include <optional>
#include <string>
#include <string_view>

#include "managed.h"

namespace freeport::darwin {

// The kernel (0) and launchd (1): never signalled.
bool neverSignalled(long pid);

// Whether the executable at `path`, run by effective user `uid`, is one of
// Apple's own: anything under /System (but its other volumes, which hold the
// users' data), and under /usr/libexec and /usr/sbin run by root. `path` is
// the kernel's (proc_pidpath), which has no "." or ".." in it; one that has
// is no one's.
bool isAppleProcess(std::string_view path, unsigned long uid);

// What keeps the process at `path` on `port`, for the rules: ControlCenter's
// AirPlay Receiver holds 5000 and 7000 and gives them up only when turned
// off in System Settings, which no one asks for us. Nothing for any other.
std::optional<ManagedLookup> airPlayReceiver(std::string_view path, unsigned port);

// Where the system keeps its applications; the simulation keeps them in a
// folder of its own.
inline constexpr std::string_view kApplications = "/Applications";

// What keeps the process at `path` on `port` where it is a container
// engine's own, which holds the ports its containers publish, so that
// ending it would take every container down: Docker Desktop (anything
// inside Docker.app) or OrbStack (OrbStack.app) in `applications`, or
// Colima's Lima (its limactl, as Homebrew installs it, forwards its
// machine's ports). Failed, with the command to type, for when no engine
// of its user answers; the name is only a claim, and a copy placed there is
// refused too, which ends nothing. Nothing for any other.
std::optional<ManagedLookup> containerApp(std::string_view path, unsigned port,
                                          std::string_view applications = kApplications);

// Linux's number for macOS's TCP state `state` (TSI_S_*), which the
// listing's layout speaks; Linux's "closed" for one it does not know.
unsigned linuxTcpState(int state);

}  // namespace freeport::darwin
