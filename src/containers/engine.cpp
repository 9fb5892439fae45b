#include "containers/engine.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "containers/http.h"
#include "containers/json_bounds.h"
#include "containers/unix_http.h"
#include "linux/trust.h"

namespace freeport::containers {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// For the probe's one question: long enough for a busy engine to list its
// containers, short enough that a hung one does not hold it up for long.
constexpr auto kLookupTimeout = 2s;
// What a stop may take beyond the seconds it gives the container: the kill
// after them, the container's end and the engine's cleanup.
constexpr auto kStopMargin = 15s;
// Between two asks to stop a container that its restart policy is about to
// start again.
constexpr auto kRetryPause = 50ms;
// Restarting containers looked into for their bindings, at most, per engine.
constexpr std::size_t kMostInspected = 32;

struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};

    bool wildcard() const {
        return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    }
    bool operator==(const Address&) const = default;
};

// A numeric address, with or without brackets or a zone; an IPv4-mapped
// IPv6 address is the IPv4 address, as the kernel treats it.
std::optional<Address> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    text = text.substr(0, text.find('%'));
    std::string s(text);
    Address a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) {
        return std::nullopt;
    }
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) {
        std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        return a;
    }
    a.v6 = true;
    return a;
}

// An engine's reply as JSON: discarded where it is not JSON, or is beyond
// the bounds, which `why` then says.
json parseReply(std::string_view text, std::string* why = nullptr) {
    std::optional<std::string> beyond = beyondBounds(text);
    if (beyond) {
        if (why) {
            *why = std::move(*beyond);
        }
        return json(json::value_t::discarded);
    }
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// What is wrong with a reply that parseReply discarded.
std::string notJson(std::string_view what, const std::string& why) {
    return std::string(what) + (why.empty() ? " is not JSON" : " is " + why);
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string stringField(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The container's own name: a linked container also carries names of the
// form /other/alias.
std::string containerName(const json& container) {
    auto names = container.find("Names");
    if (names == container.end() || !names->is_array()) {
        return "";
    }
    std::string first;
    for (const json& n : *names) {
        if (!n.is_string()) {
            continue;
        }
        std::string name = n.get<std::string>();
        if (!name.empty() && name.front() == '/') {
            name.erase(0, 1);
        }
        if (name.find('/') == std::string::npos) {
            return name;
        }
        if (first.empty()) {
            first = name;
        }
    }
    return first;
}

// Entry `c` of an engine's list, whose id is `id` in full.
Managed containerIn(const json& c, const std::string& id) {
    Managed container;
    container.kind = Managed::Kind::Container;
    container.id = id.substr(0, 12);
    container.name = containerName(c);
    container.image = stringField(c, "Image");
    return container;
}

// `container` as kept by the engine at `socket`: stopped there, and by hand
// with that engine's own command.
void keptBy(Managed& container, const std::string& socket, bool podman) {
    container.manager = socket;
    container.byHand.tool = podman ? Managed::ByHand::Tool::Podman : Managed::ByHand::Tool::Docker;
}

// 2: the entry names exactly this address; 1: both are wildcards (an entry
// without an address is one); 0: no match.
int addressRank(const json& entry, const Address& host) {
    std::string ip = stringField(entry, "IP");
    if (ip.empty()) {
        return host.wildcard() ? 1 : 0;
    }
    std::optional<Address> published = parseAddress(ip);
    if (!published) {
        return 0;
    }
    if (*published == host) {
        return 2;
    }
    return published->wildcard() && host.wildcard() ? 1 : 0;
}

int containerRank(const json& container, unsigned port, std::string_view type,
                  const Address& host) {
    auto ports = container.find("Ports");
    if (ports == container.end() || !ports->is_array()) {
        return 0;
    }
    int best = 0;
    for (const json& entry : *ports) {
        if (!entry.is_object()) {
            continue;
        }
        auto pub = entry.find("PublicPort");
        if (pub == entry.end() || !pub->is_number_unsigned() || pub->get<std::uint64_t>() != port ||
            stringField(entry, "Type") != type) {
            continue;
        }
        best = std::max(best, addressRank(entry, host));
    }
    return best;
}

// A container on its way up (Podman's "created": its monitor already holds
// the ports), running, paused, or between two runs may hold its ports; one
// that has exited holds none, though Podman lists them all the same.
bool mayHoldPorts(const json& container) {
    std::string state = stringField(container, "State");
    return state != "exited" && state != "dead";
}

std::string join(const std::vector<std::string>& notes) {
    std::string all;
    for (const std::string& n : notes) {
        all += (all.empty() ? "" : "; ") + n;
    }
    return all;
}

}  // namespace

std::vector<std::string> engineSockets(const char* dockerHost, const char* xdgRuntimeDir) {
    std::vector<std::string> sockets;
    auto add = [&](std::string path) {
        if (std::find(sockets.begin(), sockets.end(), path) == sockets.end()) {
            sockets.push_back(std::move(path));
        }
    };
    // A tcp:// or ssh:// engine is not on this host's ports, or not ours to
    // stop: only a local one is asked.
    constexpr std::string_view kUnix = "unix://";
    std::string_view host = dockerHost ? dockerHost : "";
    if (host.starts_with(kUnix) && host.size() > kUnix.size()) {
        add(std::string(host.substr(kUnix.size())));
    }
    // Only an absolute runtime folder: a relative one would depend on where
    // freeport was started.
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') {
        std::string dir = xdgRuntimeDir;
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        add(dir + "/docker.sock");
        add(dir + "/podman/podman.sock");
    }
    add("/var/run/docker.sock");
    add("/run/podman/podman.sock");
    return sockets;
}

std::vector<std::string> engineSockets() {
    return engineSockets(std::getenv("DOCKER_HOST"), std::getenv("XDG_RUNTIME_DIR"));
}

std::string_view statusName(const ManagedLookup& lookup) {
    switch (lookup.kind) {
        case Answer::Kind::Found:
            return lookup.shared ? "Shared" : "Found";
        case Answer::Kind::Absent:
            return lookup.asked ? "NotFound" : "NoEngine";
        case Answer::Kind::Denied:
            return "Denied";
        case Answer::Kind::Refused:
            return "Refused";
        case Answer::Kind::Failed:
            return "Failed";
        case Answer::Kind::TimedOut:
            return "TimedOut";
        case Answer::Kind::Interrupted:
            return "Interrupted";
    }
    return "";
}

namespace {

Lookup matchIn(const json& list, unsigned port, Protocol protocol, std::string_view hostAddress) {
    Lookup result;
    result.kind = Answer::Kind::Failed;
    std::optional<Address> host = parseAddress(hostAddress);
    if (!host) {
        result.detail = "not an address: " + std::string(hostAddress);
        return result;
    }
    if (!list.is_array()) {
        result.detail = list.is_discarded() ? "the container list is not JSON"
                                            : "the container list is not a list";
        return result;
    }
    const std::string_view type = protocol == Protocol::Tcp ? "tcp" : "udp";
    int best = 0;
    std::vector<const json*> found;
    for (const json& c : list) {
        if (!c.is_object() || !mayHoldPorts(c)) {
            continue;
        }
        int rank = containerRank(c, port, type, *host);
        if (rank > best) {
            best = rank;
            found.clear();
        }
        if (rank > 0 && rank == best) {
            found.push_back(&c);
        }
    }
    if (found.empty()) {
        result.kind = Answer::Kind::Absent;
        result.asked = true;
        return result;
    }
    if (found.size() > 1) {
        // Stopping either could be stopping the wrong one.
        result.detail = "more than one container publishes the port:";
        for (const json* c : found) {
            result.detail += " " + containerName(*c);
        }
        return result;
    }
    const json& c = *found.front();
    std::string id = stringField(c, "Id");
    if (id.size() < 12 || !isHex(id)) {
        result.detail = "the engine gave a container id that is not one: " + id.substr(0, 80);
        return result;
    }
    result.kind = Answer::Kind::Found;
    result.managed = containerIn(c, id);
    return result;
}

}  // namespace

Lookup matchPublisher(std::string_view text, unsigned port, Protocol protocol,
                      std::string_view hostAddress) {
    std::string why;
    json list = parseReply(text, &why);
    if (!why.empty()) {
        Lookup refused;
        refused.kind = Answer::Kind::Failed;
        refused.detail = notJson("the container list", why);
        return refused;
    }
    return matchIn(list, port, protocol, hostAddress);
}

std::string engineMessage(std::string_view body) {
    json reply = parseReply(body);
    std::string message = reply.is_object() ? stringField(reply, "message") : std::string();
    if (message.empty()) {
        message = body.substr(0, 200);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

namespace {

// The bindings of an inspect reply as {"80/tcp":[{"HostIp":"","HostPort":"8080"}]};
// those with a host port the engine chooses at each start are left out.
// Nothing where the reply names no bindings.
std::optional<std::vector<Binding>> bindingsIn(std::string_view inspectJson) {
    json reply = parseReply(inspectJson);
    const json* bindings = nullptr;
    if (reply.is_object()) {
        auto host = reply.find("HostConfig");
        if (host != reply.end() && host->is_object()) {
            auto found = host->find("PortBindings");
            if (found != host->end() && found->is_object()) {
                bindings = &*found;
            }
        }
    }
    if (bindings == nullptr) {
        return std::nullopt;
    }
    std::vector<Binding> all;
    for (const auto& [key, list] : bindings->items()) {
        std::size_t slash = key.find('/');
        std::string type = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
        if (!list.is_array() || (type != "tcp" && type != "udp")) {
            continue;  // SCTP's ports are no TCP or UDP port's business
        }
        for (const json& binding : list) {
            std::string hostPort = binding.is_object() ? stringField(binding, "HostPort") : "";
            unsigned port = 0;
            auto [end, error] =
                std::from_chars(hostPort.data(), hostPort.data() + hostPort.size(), port);
            if (hostPort.empty() || error != std::errc() ||
                end != hostPort.data() + hostPort.size() || port == 0 || port > 65535) {
                continue;  // none, or one the engine chooses when it starts
            }
            all.push_back({port, type == "tcp" ? Protocol::Tcp : Protocol::Udp,
                           stringField(binding, "HostIp")});
        }
    }
    return all;
}

}  // namespace

std::vector<Binding> portBindings(std::string_view inspectJson) {
    return bindingsIn(inspectJson).value_or(std::vector<Binding>{});
}

std::string bindingsAsPorts(std::string_view inspectJson) {
    std::optional<std::vector<Binding>> bindings = bindingsIn(inspectJson);
    if (!bindings) {
        return "null";
    }
    json ports = json::array();
    for (const Binding& b : *bindings) {
        json entry = {{"PublicPort", b.port},
                      {"Type", b.protocol == Protocol::Tcp ? "tcp" : "udp"}};
        if (!b.hostIp.empty()) {
            entry["IP"] = b.hostIp;
        }
        ports.push_back(std::move(entry));
    }
    return ports.dump();
}

const char* const kPublishersRequest = "/containers/json?all=1";
const char* const kRestartingRequest =
    "/containers/json?all=1&filters=%7B%22status%22%3A%5B%22restarting%22%5D%7D";
const char* const kPodmanReturningRequest =
    "/containers/json?all=1&filters=%7B%22status%22%3A%5B%22stopped%22%2C%22running%22%5D%7D";

std::optional<std::vector<std::pair<std::string, Managed>>> listedIn(
    std::string_view listJson, std::span<const std::string_view> states,
    const std::function<bool(unsigned, Protocol)>& wanted) {
    json list = parseReply(listJson);
    if (!list.is_array()) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, Managed>> found;
    for (const json& c : list) {
        std::string state = c.is_object() ? stringField(c, "State") : "";
        if (std::find(states.begin(), states.end(), state) == states.end()) {
            continue;
        }
        std::string id = stringField(c, "Id");
        if (id.size() < 12 || id.size() > 64 || !isHex(id)) {
            continue;  // it goes into a request's path: nothing but hex may
        }
        // A running container lists what it publishes; one between two runs
        // may list nothing, and its bindings are asked of it.
        auto ports = c.find("Ports");
        bool listsPorts = ports != c.end() && ports->is_array() && !ports->empty();
        if (listsPorts) {
            bool any = std::any_of(ports->begin(), ports->end(), [&](const json& p) {
                auto number = p.is_object() ? p.find("PublicPort") : p.end();
                // Read whole: a narrower read would make 2^32 + 80 port 80.
                return number != p.end() && number->is_number_unsigned() &&
                       number->get<std::uint64_t>() <= 65535 &&
                       wanted(static_cast<unsigned>(number->get<std::uint64_t>()),
                              stringField(p, "Type") == "udp" ? Protocol::Udp : Protocol::Tcp);
            });
            if (!any) {
                continue;
            }
        } else if (state == "running") {
            continue;
        }
        found.emplace_back(id, containerIn(c, id));
    }
    return found;
}

std::optional<long> mainPid(std::string_view inspectJson) {
    json reply = json::parse(inspectJson, nullptr, /*allow_exceptions=*/false);
    auto state = reply.is_object() ? reply.find("State") : reply.end();
    if (!reply.is_object() || state == reply.end() || !state->is_object()) {
        return std::nullopt;
    }
    auto pid = state->find("Pid");
    if (pid == state->end() || !pid->is_number_integer() || pid->get<long long>() < 0 ||
        pid->get<long long>() > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<long>(pid->get<long long>());
}

bool runningNow(std::string_view inspectJson) {
    json reply = parseReply(inspectJson);
    auto state = reply.is_object() ? reply.find("State") : reply.end();
    return reply.is_object() && state != reply.end() && state->is_object() &&
           (stringField(*state, "Status") == "running" ||
            stringField(*state, "Status") == "restarting");
}

bool runsAgain(std::string_view inspectJson) {
    json reply = parseReply(inspectJson);
    if (!reply.is_object()) {
        return false;
    }
    const json empty = json::object();
    auto objectAt = [&](const json& in, const char* key) -> const json& {
        auto it = in.find(key);
        return it != in.end() && it->is_object() ? *it : empty;
    };
    auto numberAt = [](const json& in, const char* key) -> long long {
        auto it = in.find(key);
        return it != in.end() && it->is_number_integer() ? it->get<long long>() : 0;
    };
    const json& state = objectAt(reply, "State");
    const json& policy = objectAt(objectAt(reply, "HostConfig"), "RestartPolicy");
    std::string status = stringField(state, "Status");
    std::string name = stringField(policy, "Name");
    if (status == "restarting") {
        return true;
    }
    long long restarts = numberAt(reply, "RestartCount");
    if (status == "running") {
        // Back already: the port was free at the first look.
        return restarts > 0 && !name.empty() && name != "no";
    }
    if (status != "stopped") {
        return false;
    }
    if (name == "always" || name == "unless-stopped") {
        return true;
    }
    long long most = numberAt(policy, "MaximumRetryCount");
    return name == "on-failure" && numberAt(state, "ExitCode") != 0 &&
           (most == 0 || restarts < most);
}

struct Engines::State {
    struct Engine {
        std::string socket;
        bool asked = false;
        Answer::Kind outcome = Answer::Kind::Failed;
        bool untrusted = false;  // not believed about the holder asked of: never asked
        bool podman = false;
        std::optional<unsigned long> server;  // who answered
        std::string note;                     // what went wrong, for people
        // The containers, once answered; held apart, so that moving an
        // engine cannot throw.
        std::unique_ptr<json> list = std::make_unique<json>(json::array());
    };
    std::vector<Engine> engines;
    Waiter waiter;
    unsigned long self = static_cast<unsigned long>(::geteuid());

    // What an engine's socket file says now, before it is asked about
    // `holder`'s processes.
    struct Look {
        std::size_t index = 0;
        bool root = false;     // root serves it
        bool present = false;  // a socket file, or one we may not look at
        std::string doubt;     // why it is not asked; empty: it is
    };
    Look look(std::size_t index, HolderOf holder) const {
        Look l;
        l.index = index;
        const Engine& engine = engines[index];
        int error = 0;
        std::optional<ResolvedSocket> file = resolveSocket(engine.socket, error);
        l.present = file ? S_ISSOCK(file->file.mode) : error == EACCES || error == EPERM;
        l.root = file && file->file.owner == 0;
        if (file) {
            l.doubt = doubt(self, file->file, file->file.owner, holder);
        }
        // Another holder's engine is not asked of this one's, nor is what
        // it said before believed of it.
        if (l.doubt.empty() && engine.asked && engine.server &&
            !speaksFor(self, *engine.server, holder)) {
            l.doubt = "served by user " + std::to_string(*engine.server) +
                      ", which speaks only of its own processes";
        }
        if (!l.doubt.empty()) {
            l.doubt = "not asked: " + engine.socket + " is " + l.doubt;
        }
        return l;
    }

    // The engines in the order they are asked about `holder`'s processes:
    // as root, those root serves (the system's) before any user's, which
    // the environment may have named.
    std::vector<Look> order(HolderOf holder) const {
        std::vector<Look> looks;
        for (std::size_t i = 0; i < engines.size(); ++i) {
            looks.push_back(look(i, holder));
        }
        if (self == 0) {
            std::stable_partition(looks.begin(), looks.end(), [](const Look& l) { return l.root; });
        }
        return looks;
    }

    // Each engine asked has a share of what is left of the time, so that
    // one that stalls leaves the others theirs; what one does not use goes
    // to those after it. `looks[at]` is the next to be asked; `anew`: each
    // is asked again, whatever it answered before.
    SteadyTime shareOf(SteadyTime deadline, const std::vector<Look>& looks, std::size_t at,
                       bool anew) const {
        std::size_t sharing = 0;
        for (std::size_t j = at; j < looks.size(); ++j) {
            sharing += (anew || !engines[looks[j].index].asked) && looks[j].present &&
                       looks[j].doubt.empty();
        }
        auto now = std::chrono::steady_clock::now();
        if (sharing <= 1 || deadline <= now) {
            return deadline;
        }
        return now + (deadline - now) / static_cast<long>(sharing);
    }

    // The engine's containers, asked once: those restarting are given their
    // bindings in "Ports", as the running ones have.
    Engine& listed(Engine& engine, HolderOf holder, SteadyTime deadline) {
        if (engine.asked) {
            return engine;
        }
        Exchange e = exchange(engine.socket, buildRequest("GET", kPublishersRequest), deadline,
                              waiter, holder);
        engine.outcome = e.kind;
        engine.untrusted = e.untrusted;
        // An interrupted question may be asked again: it had no answer; one
        // not asked of this holder may be of another's.
        engine.asked = e.kind != Answer::Kind::Interrupted && !e.untrusted;
        if (e.kind != Answer::Kind::Found) {
            engine.note = e.detail;
            return engine;
        }
        engine.server = e.server;
        engine.podman = engine.socket.find("podman") != std::string::npos ||
                        e.response.header("Server").value_or("").starts_with("Libpod");
        if (e.response.status != 200) {
            engine.outcome = Answer::Kind::Failed;
            engine.note = e.detail + ": " + engineMessage(e.response.body);
            return engine;
        }
        std::string why;
        *engine.list = parseReply(e.response.body, &why);
        if (!engine.list->is_array()) {
            engine.outcome = Answer::Kind::Failed;
            engine.note = engine.socket + ": " +
                          (engine.list->is_discarded() ? notJson("the container list", why)
                                                       : "the container list is not a list");
            *engine.list = json::array();
            return engine;
        }
        // Between two runs of a crash loop, or in a restart, a container
        // publishes nothing; its bindings say what it will hold again.
        std::size_t inspected = 0;
        for (json& c : *engine.list) {
            if (!c.is_object() || stringField(c, "State") != "restarting" ||
                inspected == kMostInspected) {
                continue;
            }
            auto ports = c.find("Ports");
            std::string id = stringField(c, "Id");
            if ((ports != c.end() && ports->is_array() && !ports->empty()) || id.size() < 12 ||
                id.size() > 64 || !isHex(id)) {
                continue;
            }
            ++inspected;
            Exchange more =
                exchange(engine.socket, buildRequest("GET", "/containers/" + id + "/json"),
                         deadline, waiter, holder);
            if (more.kind == Answer::Kind::Found && more.response.status == 200) {
                json bound = parseReply(bindingsAsPorts(more.response.body));
                if (bound.is_array()) {
                    c["Ports"] = std::move(bound);
                }
            }
        }
        return engine;
    }

    // Asks the engines in order until `match` finds something in one's list,
    // of those believed about `holder`'s processes.
    template <typename Match>
    Lookup ask(HolderOf holder, SteadyTime deadline, Match match) {
        bool denied = false;
        bool failed = false;
        bool notFound = false;
        bool docker = false;
        bool podman = false;
        std::vector<std::string> notes;
        std::vector<Look> looks = order(holder);
        for (std::size_t at = 0; at < looks.size(); ++at) {
            if (!looks[at].doubt.empty()) {
                notes.push_back(looks[at].doubt);
                continue;
            }
            Engine& engine =
                listed(engines[looks[at].index], holder, shareOf(deadline, looks, at, false));
            switch (engine.outcome) {
                case Answer::Kind::Absent:
                    notes.push_back(engine.note);
                    continue;
                case Answer::Kind::Denied:
                    denied = denied || !engine.untrusted;
                    notes.push_back(engine.note);
                    continue;
                case Answer::Kind::Refused:
                case Answer::Kind::Failed:
                case Answer::Kind::TimedOut:
                    failed = true;
                    notes.push_back(engine.note);
                    continue;
                case Answer::Kind::Interrupted: {
                    Lookup stopped;
                    stopped.kind = Answer::Kind::Interrupted;
                    stopped.detail = engine.note;
                    return stopped;
                }
                case Answer::Kind::Found:
                    break;
            }
            (engine.podman ? podman : docker) = true;
            Lookup found;
            try {
                found = match(*engine.list);
            } catch (const nlohmann::json::exception& x) {
                // Checked access should leave nothing to throw; an engine's
                // reply must not end freeport if something does all the same.
                found.kind = Answer::Kind::Failed;
                found.detail = x.what();
            }
            if (found.kind == Answer::Kind::Found) {
                keptBy(*found.managed, engine.socket, engine.podman);
                found.detail = engine.socket;
                found.server = engine.server;
                return found;
            }
            if (found.kind == Answer::Kind::Absent) {
                notFound = true;
                notes.push_back(engine.socket + ": " +
                                (found.detail.empty() ? "no such container" : found.detail));
            } else {
                failed = true;
                notes.push_back(engine.socket + ": " + found.detail);
            }
        }
        Lookup result;
        result.kind = denied   ? Answer::Kind::Denied
                      : failed ? Answer::Kind::Failed
                               : Answer::Kind::Absent;
        result.asked = notFound;
        result.dockerAnswered = docker;
        result.podmanAnswered = podman;
        result.detail = join(notes);
        return result;
    }
};

Engines::Engines(std::vector<std::string> sockets, Waiter waiter)
    : state_(std::make_unique<State>()) {
    for (std::string& socket : sockets) {
        state_->engines.emplace_back().socket = std::move(socket);
    }
    state_->waiter = std::move(waiter);
}

Engines::~Engines() = default;

Lookup Engines::publisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                          SteadyTime deadline, HolderOf holder) {
    return state_->ask(holder, deadline, [&](const json& list) {
        Lookup found = matchIn(list, port, protocol, hostAddress);
        if (found.kind == Answer::Kind::Absent) {
            found.detail = "no container publishes the port";
        }
        return found;
    });
}

Lookup Engines::byId(std::string_view id, SteadyTime deadline, HolderOf holder) {
    Lookup found = state_->ask(holder, deadline, [id](const json& list) {
        Lookup found;
        found.kind = Answer::Kind::Absent;
        found.asked = true;
        for (const json& c : list) {
            std::string full = c.is_object() ? stringField(c, "Id") : "";
            if (full.size() >= 12 && full == id && isHex(full)) {
                found.kind = Answer::Kind::Found;
                found.managed = containerIn(c, full);
                return found;
            }
        }
        return found;
    });
    if (found.kind != Answer::Kind::Found) {
        return found;
    }
    const std::string& socket = found.managed->manager;
    Exchange e = exchange(socket, buildRequest("GET", "/containers/" + std::string(id) + "/json"),
                          deadline, state_->waiter, holder);
    std::optional<long> pid;
    if (e.kind == Answer::Kind::Found && e.response.status == 200) {
        pid = mainPid(e.response.body);
    }
    if (!pid) {
        found.kind =
            e.kind == Answer::Kind::Interrupted ? Answer::Kind::Interrupted : Answer::Kind::Failed;
        found.detail =
            socket + ": " +
            (e.kind != Answer::Kind::Found ? e.detail
             : e.response.status != 200    ? e.detail + ": " + engineMessage(e.response.body)
                                           : "the container's inspect names no process");
        return found;
    }
    found.pid = *pid;
    return found;
}

ReturningLookup Engines::restarting(const std::function<bool(unsigned, Protocol)>& wanted,
                                    SteadyTime deadline) {
    using Status = Answer::Kind;
    ReturningLookup result;
    bool answered = false;
    std::vector<std::string> notes;
    // What an exchange that had no usable answer means for the whole.
    auto unasked = [&](const Exchange& e) {
        if (e.kind == Answer::Kind::Interrupted) {
            result.kind = Status::Interrupted;
        } else if (result.kind != Status::Interrupted) {
            result.kind = Status::Failed;
        }
        notes.push_back(e.detail);
    };
    // Of a port that no process holds, only the system's engines are
    // believed (as root): no user's engine speaks for it.
    const HolderOf nobody;
    std::vector<State::Look> looks = state_->order(nobody);
    for (std::size_t at = 0; at < looks.size(); ++at) {
        const State::Engine& engine = state_->engines[looks[at].index];
        if (result.kind == Status::Interrupted) {
            break;
        }
        if (!looks[at].doubt.empty()) {
            continue;
        }
        SteadyTime share = state_->shareOf(deadline, looks, at, true);
        Exchange e = exchange(engine.socket, buildRequest("GET", kRestartingRequest), share,
                              state_->waiter, nobody);
        if (e.kind == Answer::Kind::Absent || e.untrusted) {
            continue;
        }
        if (e.kind != Answer::Kind::Found) {
            unasked(e);
            continue;
        }
        bool podman = engine.socket.find("podman") != std::string::npos ||
                      e.response.header("Server").value_or("").starts_with("Libpod");
        static constexpr std::string_view kDocker[] = {"restarting"};
        static constexpr std::string_view kPodman[] = {"stopped", "running"};
        std::span<const std::string_view> states = kDocker;
        // Podman has no such state (4.3: "unknown container state:
        // restarting"): its cleanup of a container that exited ("stopped"
        // until then) starts it again at once, and blocks a list meanwhile,
        // which then shows it running again.
        if (podman && e.response.status != 200 &&
            engineMessage(e.response.body).find("restarting") != std::string::npos) {
            e = exchange(engine.socket, buildRequest("GET", kPodmanReturningRequest), share,
                         state_->waiter, nobody);
            if (e.kind != Answer::Kind::Found) {
                unasked(e);
                continue;
            }
            states = kPodman;
        }
        if (e.response.status != 200) {
            e.detail += ": " + engineMessage(e.response.body);
            unasked(e);
            continue;
        }
        auto listed = listedIn(e.response.body, states, wanted);
        if (!listed) {
            e.detail = engine.socket + ": the container list is " +
                       beyondBounds(e.response.body).value_or("not a list");
            unasked(e);
            continue;
        }
        answered = true;
        std::size_t inspected = 0;
        for (auto& [id, container] : *listed) {
            if (inspected++ == kMostInspected) {
                break;
            }
            Exchange more =
                exchange(engine.socket, buildRequest("GET", "/containers/" + id + "/json"), share,
                         state_->waiter, nobody);
            if (more.kind == Answer::Kind::Found && more.response.status == 404) {
                continue;  // removed meanwhile: it binds nothing again
            }
            if (more.kind != Answer::Kind::Found || more.response.status != 200) {
                if (more.kind == Answer::Kind::Found) {
                    more.detail += ": " + engineMessage(more.response.body);
                }
                unasked(more);
                if (result.kind == Status::Interrupted) {
                    break;
                }
                continue;
            }
            if (auto beyond = beyondBounds(more.response.body)) {
                more.detail += ": the container's details are " + *beyond;
                unasked(more);
                continue;
            }
            if (!runsAgain(more.response.body)) {
                continue;  // stopped for good, or started meanwhile by someone
            }
            keptBy(container, engine.socket, podman);
            for (const Binding& b : portBindings(more.response.body)) {
                if (!wanted(b.port, b.protocol)) {
                    continue;
                }
                std::string port = std::to_string(b.port);
                std::string local = b.hostIp.empty() ? "*:" + port
                                    : b.hostIp.find(':') != std::string::npos
                                        ? "[" + b.hostIp + "]:" + port
                                        : b.hostIp + ":" + port;
                result.found.push_back({b.port, b.protocol, std::move(local), container});
            }
        }
    }
    if (result.kind == Status::Absent && answered) {
        result.kind = Status::Found;
    }
    result.detail = join(notes);
    return result;
}

Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     const std::vector<std::string>& sockets, HolderOf holder) {
    Engines engines(sockets);
    return engines.publisher(port, protocol, hostAddress,
                             std::chrono::steady_clock::now() + kLookupTimeout, holder);
}

Lookup findPublisher(unsigned port, Protocol protocol, std::string_view hostAddress,
                     HolderOf holder) {
    return findPublisher(port, protocol, hostAddress, engineSockets(), holder);
}

ManagerStop stopContainer(const std::string& socketPath, const std::string& id, unsigned seconds,
                          SteadyTime deadline, const Waiter& waiter, HolderOf holder) {
    using Status = Answer::Kind;
    // The id goes into the request's path: nothing but hex may.
    if (id.empty() || id.size() > 64 || !isHex(id)) {
        return {{Status::Failed, "not a container id: " + id.substr(0, 80)}};
    }
    std::string request =
        buildRequest("POST", "/containers/" + id + "/stop?t=" + std::to_string(seconds));
    bool stopped = false;
    std::string refused;  // the engine's words for the last stop it did not take
    for (;;) {
        Exchange e = exchange(socketPath, request, deadline, waiter, holder);
        if (e.kind != Answer::Kind::Found) {
            return {{e.kind == Answer::Kind::Interrupted ? Status::Interrupted : Status::Failed,
                     e.detail}};
        }
        bool took = e.response.status == 204 || e.response.status == 304;
        if (!took) {
            refused =
                "HTTP " + std::to_string(e.response.status) + ": " + engineMessage(e.response.body);
        }
        stopped = stopped || e.response.status == 204;
        // Podman 4 starts a container of a crash loop again whatever a stop
        // between two runs said (not modified), even after one that met the
        // container's own exit (stopped), and refuses one that meets its
        // start; a docker restart in flight starts it after any stop: it is
        // looked at until it is down for good, and stopped again once it runs.
        Exchange look = exchange(socketPath, buildRequest("GET", "/containers/" + id + "/json"),
                                 deadline, waiter, holder);
        if (look.kind != Answer::Kind::Found || look.response.status != 200 ||
            (!runsAgain(look.response.body) && !runningNow(look.response.body))) {
            // Down, removed, or not to be seen: the port will tell.
            if (!took) {
                return {{Status::Failed, refused}};
            }
            return {{Status::Found, stopped ? "stopped" : "already stopped"}};
        }
        auto soon = std::min(SteadyTime(std::chrono::steady_clock::now() + kRetryPause), deadline);
        if (waiter(-1, 0, soon) == Wait::Interrupted) {
            return {{Status::Interrupted, "interrupted while it is started again"}};
        }
        if (soon == deadline) {
            return {{Status::Failed, refused.empty() ? "it keeps being started again" : refused}};
        }
    }
}

ManagerStop stopContainer(const std::string& socketPath, const std::string& id, unsigned seconds,
                          HolderOf holder) {
    return stopContainer(
        socketPath, id, seconds,
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + kStopMargin, pollUntil,
        holder);
}

}  // namespace freeport::containers
