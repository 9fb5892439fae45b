#pragma once

// Which container publishes a host port, asked of the container engines
// (Docker, Podman's Docker-compatible API) on their Unix sockets, and
// stopping it there, so that a port held by a runtime's forwarder is freed
// by stopping its container rather than by killing the forwarder (which
// leaves the container running and its port published but dead).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace freeport::containers {

enum class Protocol { Tcp, Udp };

// The sockets to ask, in order, without repeats: DOCKER_HOST when it is
// unix://PATH, else /var/run/docker.sock; then rootful and rootless Podman.
std::vector<std::string> engineSockets();
// The same from given values of DOCKER_HOST and XDG_RUNTIME_DIR (null: unset).
std::vector<std::string> engineSockets(const char* dockerHost, const char* xdgRuntimeDir);

struct Container {
    std::string id;     // the short form: 12 hex digits
    std::string name;   // without the leading '/'
    std::string image;  // as the engine names it
};

struct Lookup {
    enum class Status {
        Found,     // `container` publishes the port
        NotFound,  // every engine that answered publishes no such port
        NoEngine,  // no engine is running (no socket, or nothing behind it)
        Denied,    // an engine is there but we may not talk to it
        Failed,    // an engine's answer could not be had or understood
    };
    Status status = Status::NoEngine;
    std::optional<Container> container;
    std::string socket;  // the engine that answered Found: stop it there
    std::string detail;  // for people: per socket, what happened
};

std::string_view statusName(Lookup::Status status);

// Asks each engine in engineSockets() which running container publishes
// `port` on `hostAddress`, the local address as the socket listing shows it
// ("0.0.0.0", "::", "127.0.0.1", "[::1]"). The first engine with an answer
// wins; where none has one, Denied or Failed outrank NotFound, since an
// engine we could not ask may be the one.
Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress);
Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     const std::vector<std::string>& sockets);

// The container in a GET /containers/json reply that publishes `port` on
// `hostAddress`: an exact address first, else a wildcard (0.0.0.0 or ::) for
// a wildcard of either family, since a forwarder may hold one family's
// wildcard for an entry that names the other. Found, NotFound, or Failed
// for a reply that is not such a list or names two containers alike.
Lookup matchPublisher(std::string_view json, unsigned port, Protocol protocol,
                      std::string_view hostAddress);

// The engine's "message" in an error reply, else the text itself, cut short.
std::string engineMessage(std::string_view body);

struct Stop {
    bool stopped = false;  // stopped now, or already stopped
    std::string detail;
};

// Asks the engine at `socketPath` to stop container `id` (hex, as from
// findPublisher), giving it `seconds` to end before it is killed. The
// container's restart policy does not bring it back after this.
Stop stopContainer(const std::string& socketPath, const std::string& id, unsigned seconds);

}  // namespace freeport::containers
