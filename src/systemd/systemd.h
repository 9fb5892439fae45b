#pragma once

// Asking systemd's manager, over a bus, about units and stopping them.

#include <string>
#include <string_view>
#include <vector>

#include "systemd/bus.h"

namespace freeport::systemd {

// Where the system's bus is; where user `uid`'s is, as seen by user `self`
// (their own environment says it best, but root's: sudo -E keeps the
// addresses of the user who ran it). The pure forms take the environment's
// values (null: unset).
std::string systemBus();
std::string systemBus(unsigned long self, const char* systemAddress);
std::string userBus(unsigned long uid, unsigned long self);
std::string userBus(unsigned long uid, unsigned long self, const char* sessionAddress,
                    const char* runtimeDir);

// A unit's description; empty where it cannot be had.
std::string description(Bus& bus, const std::string& unit);

struct SocketUnit {
    std::string name;
    std::string description;
};

// Whether a socket unit's Listen entry (type "Stream" or "Datagram", address
// "0.0.0.0:22", "[::]:22", "22") is the socket at `local` ("0.0.0.0:22"),
// TCP or not.
bool listensOn(std::string_view type, std::string_view address, bool tcp, std::string_view local);

// The socket units, active now, that listen on `local`.
Reply socketUnitsAt(Bus& bus, bool tcp, std::string_view local, std::vector<SocketUnit>& found);

// Stops `unit`, the sockets that would start it again first, and the
// services a socket unit starts after it. A service has `seconds` to end
// before it is killed; waits no longer than the bus's deadline.
Reply stopUnit(Bus& bus, const std::string& unit, unsigned seconds, const Waiter& waiter,
               SteadyTime deadline);

}  // namespace freeport::systemd
