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

// How AirPlay Receiver is stopped by hand.
inline constexpr const char* kAirPlayStop =
    "turn off AirPlay Receiver in System Settings → General → AirDrop & Handoff";

// What keeps the process at `path` on `port`, for the rules: ControlCenter's
// AirPlay Receiver holds 5000 and 7000 and gives them up only when turned
// off in System Settings, which no one asks for us. Nothing for any other.
std::optional<ManagedLookup> airPlayReceiver(std::string_view path, unsigned port);

// What keeps the process at `path` on `port` where it is Docker Desktop's
// (anything inside /Applications/Docker.app): it holds the port a
// container publishes, and ending it would take every container down. No
// engine is asked on macOS yet, so it is refused with the command to type.
// A copy placed there is refused too, which ends nothing. Nothing for any
// other.
std::optional<ManagedLookup> dockerDesktop(std::string_view path, unsigned port);

// Linux's number for macOS's TCP state `state` (TSI_S_*), which the
// listing's layout speaks; Linux's "closed" for one it does not know.
unsigned linuxTcpState(int state);

}  // namespace freeport::darwin
