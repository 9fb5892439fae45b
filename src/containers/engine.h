#pragma once

// Which container publishes a host port, asked of the container engines
// (Docker, Podman's Docker-compatible API) on their Unix sockets, and
// stopping it there, so that a port held by a runtime's forwarder is freed
// by stopping its container rather than by killing the forwarder (which
// leaves the container running and its port published but dead).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/forwarder.h"
#include "linux/stream.h"
#include "linux/trust.h"
#include "managed.h"
#include "ports.h"

namespace freeport::containers {

// The sockets to ask, in order, without repeats: the user's own engines
// first (DOCKER_HOST when it is unix://PATH, rootless Docker and Podman in
// XDG_RUNTIME_DIR), then the system's (/var/run/docker.sock, rootful
// Podman), which a user may not be allowed to use. As root, Engines asks
// those that root serves first, and a user's only about that user's own
// processes (linux/trust.h): sudo -E keeps the user's environment.
std::vector<std::string> engineSockets();
// The same from given values of DOCKER_HOST and XDG_RUNTIME_DIR (null: unset).
std::vector<std::string> engineSockets(const char* dockerHost, const char* xdgRuntimeDir);

// What the engines said, as the rules take what any manager says (never
// shared: a container is one thing). Where Found, `managed` is the
// container: its short id (12 hex digits), its name without the leading
// '/', its image as the engine names it, and as its manager the socket of
// the engine that answered, where it is stopped. `detail`, for people: per
// socket, what happened.
struct Lookup : PublisherLookup {
    // byId's, where Found: the container's first process as the engine that
    // runs it reports it, in the engine's PID namespace; 0 where it runs none.
    long pid = 0;
    // Where Found: the user who served the answer, where the peer was seen.
    std::optional<unsigned long> server;
};

// A name for tests and probes: its kind, with Absent as NotFound where an
// engine answered and NoEngine where none did, and a shared host as Shared.
std::string_view statusName(const ManagedLookup& lookup);

// One host port that a container binds, from its port bindings.
struct Binding {
    unsigned port = 0;
    Protocol protocol = Protocol::Tcp;
    std::string hostIp;  // as bound; empty: every address
};

// What one run asks of the engines: each is asked for its containers once, however many ports and
// processes are looked up, and every exchange ends by the deadline it is given or an interrupt.
// Each engine asked has its own share of that time. `holder`: the user whose process (a
// forwarder, a socket's holder, a container's process) the engines are asked about; as root,
// only those believed about that user's processes are asked, and their lists believed.
class Engines {
public:
    explicit Engines(std::vector<std::string> sockets, Waiter waiter = pollUntil);
    ~Engines();
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    // The container that publishes `port` (running, starting, restarting) on
    // `hostAddress`, the local address as the socket listing shows it
    // ("0.0.0.0", "::", "127.0.0.1", "[::1]"). The first engine with an
    // answer wins; where none has one, Denied or Failed outrank Absent,
    // since an engine we could not ask may be the one.
    Lookup publisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     SteadyTime deadline, HolderOf holder = {});
    // The container whose full id is `id`, as its control group names it,
    // with its first process (`pid`): a name is only a claim until the
    // engine says which process is the container's. Failed where the engine
    // that runs it would not say.
    Lookup byId(std::string_view id, SteadyTime deadline, HolderOf holder = {});
    // The containers each engine is restarting (one list of those alone, then
    // each one's bindings; Podman, which has no such state: those stopped
    // between two runs or running again), with the host ports of theirs that
    // `wanted` takes. Asked anew at each call, not from the list of all; of
    // no one's process, so as root only of the system's engines.
    ReturningLookup restarting(const std::function<bool(unsigned, Protocol)>& wanted,
                               SteadyTime deadline);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One question to the engines in `sockets`, for the tests' probe.
Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     const std::vector<std::string>& sockets, HolderOf holder = {});
Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     HolderOf holder = {});

// A restarting container publishes nothing in the engine's list: the host
// ports it binds, from GET /containers/{id}/json (HostConfig.PortBindings),
// as entries of the list's "Ports" ([{"IP","PublicPort","Type"}]); null
// for a reply that says none.
std::string bindingsAsPorts(std::string_view inspectJson);

// The host ports of a GET /containers/{id}/json reply's
// HostConfig.PortBindings, but those the engine chooses at each start.
std::vector<Binding> portBindings(std::string_view inspectJson);

// The containers of a GET /containers/json reply in one of `states`,
// whatever filter it was asked with (an engine may ignore one), each with its
// id in full: those whose listed ports include one that `wanted` takes, and
// those not running that list none (between two runs, a container may
// publish nothing). nullopt for a reply that is not a list.
std::optional<std::vector<std::pair<std::string, Managed>>> listedIn(
    std::string_view listJson, std::span<const std::string_view> states,
    const std::function<bool(unsigned, Protocol)>& wanted);

// Whether a GET /containers/{id}/json reply is of a container that its
// restart policy runs again: restarting (Docker); exited and not yet cleaned
// up (Podman's "stopped", whose cleanup starts it again) with a policy that
// restarts it after that exit; or running again by its policy.
bool runsAgain(std::string_view inspectJson);

// The container's first process in a GET /containers/{id}/json reply
// (State.Pid): 0 where it runs none; nullopt for a reply that does not say.
std::optional<long> mainPid(std::string_view inspectJson);

// Whether a GET /containers/{id}/json reply is of a container running (or
// restarting) now.
bool runningNow(std::string_view inspectJson);

// The lists asked for: every container, for what publishes a port (a
// container that is starting or between two runs holds its ports too);
// Docker's restarting containers; Podman's (which has no such state) stopped
// and running ones.
extern const char* const kPublishersRequest;
extern const char* const kRestartingRequest;
extern const char* const kPodmanReturningRequest;

// The container in a GET /containers/json reply that publishes `port` on
// `hostAddress`: an exact address first, else a wildcard (0.0.0.0 or ::) for
// a wildcard of either family, since a forwarder may hold one family's
// wildcard for an entry that names the other. Found, Absent, or Failed
// for a reply that is not such a list or names two containers alike.
Lookup matchPublisher(std::string_view json, unsigned port, Protocol protocol,
                      std::string_view hostAddress);

// The engine's "message" in an error reply, else the text itself, cut short.
std::string engineMessage(std::string_view body);

// Asks the engine at `socketPath` to stop container `id` (hex, as from
// Engines), giving it `seconds` to end before it is killed, all by
// `deadline`. The container's restart policy does not bring it back after
// this. Stopped: stopped now, or already stopped; otherwise Failed or
// Interrupted. As root, the engine must be believed about `holder`'s
// processes, as it was when it named the container.
ManagerStop stopContainer(const std::string& socketPath, const std::string& id, unsigned seconds,
                          SteadyTime deadline, const Waiter& waiter = pollUntil,
                          HolderOf holder = {});
// The same with the time its seconds and the engine's cleanup take.
ManagerStop stopContainer(const std::string& socketPath, const std::string& id, unsigned seconds,
                          HolderOf holder = {});

}  // namespace freeport::containers
