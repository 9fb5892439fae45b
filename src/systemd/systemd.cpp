/*
 * Asks systemd over a bus which unit a process belongs to and which socket units listen on an
 * address, and stops units. Each question is a method call through the Bus passed in; unitPath()
 * turns a unit's name into its object path, and property() reads from that path. Results come back
 * through reference parameters, and the Reply tells whether they were set. Stopping is a sequence:
 * first the sockets that could start the service again, then the unit, then polling until a shared
 * time limit, and last a kill for what still runs.
 */
#include "systemd/systemd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace freeport::systemd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// How often a stopping unit is asked whether it has stopped.
constexpr std::chrono::milliseconds kStopPace{50};

// The path of a D-Bus address's unix:path=..., or nothing.
std::string unixPath(const char* address) {
    if (address == nullptr) {
        return {};
    }
    std::string_view text(address);
    constexpr std::string_view kPrefix = "unix:path=";
    if (!text.starts_with(kPrefix)) {
        return {};
    }
    text.remove_prefix(kPrefix.size());
    // Further keys after a comma are dropped: "unix:path=/run/user/1000/bus,guid=ab" gives
    // "/run/user/1000/bus". Without a comma, find() gives npos and the rest is taken whole.
    return std::string(text.substr(0, text.find(',')));
}

dbus::Call manager(const char* member) {
    return dbus::Call(kService, kPath, kManager, member);
}

// The object path of a loaded unit.
Reply unitPath(Bus& bus, const std::string& unit, std::string& path) {
    Reply reply = bus.call(manager("GetUnit").string(unit));
    if (reply.ok()) {
        // An answer of the wrong shape becomes a failure, so that on success `path` is always an
        // object path that was really sent.
        if (reply.message.body.empty() || reply.message.body[0].type != 'o') {
            return {{Answer::Kind::Failed, "systemd's GetUnit answered no path"}};
        }
        path = reply.message.body[0].text;
    }
    return reply;
}

Reply property(Bus& bus, const std::string& path, const char* interface, const char* name,
               dbus::Value& value) {
    Reply reply =
        bus.call(dbus::Call(kService, path, kProperties, "Get").string(interface).string(name));
    if (reply.ok()) {
        if (reply.message.body.empty()) {
            return {{Answer::Kind::Failed, "systemd answered no value"}};
        }
        // Get answers with a variant. It is taken off here, so callers compare the type of the
        // property itself; `value` stays as it was when the call fails.
        value = reply.message.body[0].unwrapped();
    }
    return reply;
}

// A unit's list of unit names (Triggers, TriggeredBy); empty where it has none.
std::vector<std::string> unitList(Bus& bus, const std::string& unit, const char* name) {
    std::string path;
    dbus::Value value;
    if (!unitPath(bus, unit, path).ok() || !property(bus, path, kUnit, name, value).ok()) {
        return {};
    }
    return value.strings();
}

Reply stopOne(Bus& bus, const std::string& unit) {
    // The answer means that the stop job is queued, not that the unit has stopped, which is why
    // stopUnit() polls afterwards. "replace" lets the job displace a conflicting one already
    // queued.
    return bus.call(manager("StopUnit").string(unit).string("replace"));
}

// Whether the unit has stopped: inactive or failed, or not loaded at all.
bool stopped(Bus& bus, const std::string& unit, Reply& reply) {
    std::string path;
    reply = unitPath(bus, unit, path);
    // A refusal to name the unit's path is read as the unit being gone. The reply is replaced by a
    // Found one, so that the goal reached does not look like an error.
    if (reply.kind == Answer::Kind::Refused) {
        reply = {};
        reply.kind = Answer::Kind::Found;
        return true;  // unloaded once stopped
    }
    dbus::Value state;
    if (reply.ok()) {
        reply = property(bus, path, kUnit, "ActiveState", state);
    }
    // Other states, such as "deactivating", count as still running. On false, the caller must look
    // at `reply` to tell that from a failed question.
    return reply.ok() && (state.text == "inactive" || state.text == "failed");
}

// The host part of "0.0.0.0:22", "[::]:22"; empty for a port alone.
std::string_view hostOf(std::string_view address) {
    // The last colon is the one before the port, which keeps IPv6 whole: "[::1]:22" splits into
    // "[::1]", then loses its brackets to give "::1".
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::string_view portOf(std::string_view address) {
    std::size_t colon = address.rfind(':');
    // A text without a colon is returned whole, so a bare "22" is the port itself.
    return colon == std::string_view::npos ? address : address.substr(colon + 1);
}

bool wildcard(std::string_view host) {
    // An empty host comes from an address that is a port alone, which is bound on all addresses.
    return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace

std::string systemBus(unsigned long self, const char* systemAddress) {
    // Root takes no address from the environment and gets the standard socket. Others get it too
    // when the variable is unset or is not a unix:path address.
    std::string path = self == 0 ? std::string() : unixPath(systemAddress);
    return path.empty() ? "/run/dbus/system_bus_socket" : path;
}

std::string systemBus() {
    return systemBus(::geteuid(), std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
}

std::string userBus(unsigned long uid, unsigned long self, const char* sessionAddress,
                    const char* runtimeDir) {
    // The environment describes the caller's own session, so it is used only when that user's bus
    // is asked for. For another uid, or for root, the path is built from the uid.
    if (uid == self && self != 0) {
        std::string path = unixPath(sessionAddress);
        if (!path.empty()) {
            return path;
        }
        if (runtimeDir && *runtimeDir) {
            return std::string(runtimeDir) + "/bus";
        }
    }
    return "/run/user/" + std::to_string(uid) + "/bus";
}

std::string userBus(unsigned long uid, unsigned long self) {
    return userBus(uid, self, std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                   std::getenv("XDG_RUNTIME_DIR"));
}

Reply unitOf(Bus& bus, unsigned long pid, std::string& unit) {
    // The call carries 32 bits. A larger number would be cut by the cast, 4294967296 becoming 0,
    // and would ask about something else than this process.
    if (pid == 0 || pid > 0xffffffffUL) {
        return {{Answer::Kind::Refused, "no such process"}};
    }
    Reply reply = bus.call(manager("GetUnitByPID").uint32(static_cast<std::uint32_t>(pid)));
    if (!reply.ok()) {
        return reply;
    }
    if (reply.message.body.empty() || reply.message.body[0].type != 'o') {
        return {{Answer::Kind::Failed, "systemd's GetUnitByPID answered no path"}};
    }
    std::string path = reply.message.body[0].text;
    dbus::Value id;
    // The object path holds the name in an escaped form, so the unit's readable name is asked for
    // as its Id property.
    reply = property(bus, path, kUnit, "Id", id);
    if (reply.ok()) {
        if (id.type != 's') {
            return {{Answer::Kind::Failed, "systemd named a unit without its name"}};
        }
        unit = id.text;
    }
    return reply;
}

std::string description(Bus& bus, const std::string& unit) {
    std::string path;
    dbus::Value value;
    // The description is for display only, so a failed question and an answer that is no string
    // both give an empty text.
    if (!unitPath(bus, unit, path).ok() || !property(bus, path, kUnit, "Description", value).ok() ||
        value.type != 's') {
        return {};
    }
    return value.text;
}

bool listensOn(std::string_view type, std::string_view address, bool tcp, std::string_view local) {
    // An empty port is refused even where both sides lack one, as two empty texts would otherwise
    // compare equal.
    if (type != (tcp ? "Stream" : "Datagram") || portOf(address) != portOf(local) ||
        portOf(address).empty()) {
        return false;
    }
    std::string_view host = hostOf(address);
    std::string_view ours = hostOf(local);
    // A path is a Unix socket, not ours.
    if (address.find('/') != std::string_view::npos) {
        return false;
    }
    return host == ours || wildcard(host) || wildcard(ours);
}

Reply socketUnitsAt(Bus& bus, bool tcp, std::string_view local, std::vector<SocketUnit>& found) {
    // The first list filters by state and is empty, for any state; the second holds the name
    // patterns.
    Reply reply = bus.call(manager("ListUnitsByPatterns").strings({}).strings({"*.socket"}));
    if (!reply.ok()) {
        return reply;
    }
    if (reply.message.body.empty() || reply.message.body[0].type != 'a') {
        return {{Answer::Kind::Failed, "systemd's unit list is not a list"}};
    }
    for (const dbus::Value& unit : reply.message.body[0].items) {
        // (name, description, load, active, sub, following, path, ...)
        if (unit.items.size() < 7 || unit.items[3].text == "inactive") {
            continue;
        }
        dbus::Value listen;
        Reply got =
            property(bus, unit.items[6].text, "org.freedesktop.systemd1.Socket", "Listen", listen);
        // A refusal for one unit only leaves `listen` empty, so that unit is passed over. A
        // failure or an interruption ends the search, with what was found so far still in `found`.
        if (got.kind == Answer::Kind::Interrupted || got.kind == Answer::Kind::Failed) {
            return got;
        }
        for (const dbus::Value& entry : listen.items) {
            if (entry.items.size() == 2 &&
                listensOn(entry.items[0].text, entry.items[1].text, tcp, local)) {
                found.push_back({unit.items[0].text, unit.items[1].text});
                // One matching address is enough; without the break, a unit listening on both IPv4
                // and IPv6 would be listed twice.
                break;
            }
        }
    }
    return reply;
}

Reply stopUnit(Bus& bus, const std::string& unit, unsigned seconds, const Waiter& waiter,
               SteadyTime deadline) {
    bool socket = unit.ends_with(".socket");
    // A socket left listening would start its service again.
    if (!socket) {
        // The sockets go first: stopped after the service, one of them could start it again on a
        // connection in between.
        for (const std::string& trigger : unitList(bus, unit, "TriggeredBy")) {
            if (trigger.ends_with(".socket")) {
                Reply reply = stopOne(bus, trigger);
                if (!reply.ok()) {
                    return reply;
                }
            }
        }
    }
    Reply reply = stopOne(bus, unit);
    if (!reply.ok()) {
        return reply;
    }
    std::vector<std::string> services;
    if (socket) {
        // Stopping a socket does not stop the service it started, so its services are stopped,
        // waited for and killed in its place.
        services = unitList(bus, unit, "Triggers");
        for (const std::string& service : services) {
            reply = stopOne(bus, service);
            if (!reply.ok()) {
                return reply;
            }
        }
    } else {
        services.push_back(unit);
    }
    // What has not stopped when its time is up is killed, as freeport
    // forces a process: a stop already under way keeps the manager from
    // starting it again.
    auto until = std::min(Clock::now() + std::chrono::seconds(seconds), deadline);
    for (const std::string& service : services) {
        // `until` is shared: with 5 seconds and three services, all of them together get 5, not
        // 15. With 0 seconds the wait is skipped.
        while (seconds > 0) {
            Reply asked;
            if (stopped(bus, service, asked)) {
                break;
            }
            if (!asked.ok()) {
                return asked;
            }
            // Checked after the state has been asked for, so a service reached once the time is up
            // still gets a look before it is killed.
            if (Clock::now() >= until) {
                break;
            }
            // Sleeps for one pace or for what is left, whichever is shorter: with 30 ms to go it
            // waits 30, not 50.
            if (waiter(-1, 0, std::min(until, Clock::now() + kStopPace)) == Wait::Interrupted) {
                return {{Answer::Kind::Interrupted, "interrupted"}};
            }
        }
        // Asks once more right before the kill, as the service may have stopped during the last
        // wait. With 0 seconds this is the only question.
        Reply asked;
        if (stopped(bus, service, asked)) {
            continue;
        }
        // "all" reaches every process of the unit, not just its main one. The kill's own answer is
        // not looked at; the function returns the reply to the last stop request.
        bus.call(manager("KillUnit").string(service).string("all").int32(SIGKILL));
    }
    return reply;
}

}  // namespace freeport::systemd
