/*
 * Works out from the text of a process's cgroup file which systemd unit, scope or container it
 * belongs to. hierarchies splits the text into paths, and ownerIn walks each from the root down,
 * asking containerPart and userManager about its components. The caller's own cgroup text goes
 * through containersIn first, so that a container the caller itself runs in is looked through and
 * not reported as the owner.
 */
#include "systemd/cgroup.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace freeport::systemd {

namespace {

// Drops empty parts, so "/a//b/" gives "a" and "b", and "/" gives nothing. The parts point into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        std::size_t end = text.find(by);
        std::string_view part = text.substr(0, end);
        if (!part.empty()) {
            parts.push_back(part);
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return parts;
}

struct Hierarchies {
    std::optional<std::string_view> systemd;  // cgroup v1's "name=systemd", else v2's "0::"
    std::vector<std::string_view> others;
};

// Each line reads ID:controllers:path. Only the first two colons divide it, so a path may hold
// more of them. "0::/system.slice/ssh.service" has them at 1 and 2: no controllers, and the rest
// is the path.
Hierarchies hierarchies(std::string_view cgroup) {
    std::optional<std::string_view> named, unified;
    Hierarchies found;
    for (std::string_view line : split(cgroup, '\n')) {
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (controllers == "name=systemd") {
            named = path;
        } else if (line.substr(0, first) == "0" && controllers.empty()) {
            unified = path;
        } else {
            found.others.push_back(path);
        }
    }
    // Where both are there, the v1 path wins, whichever line came first.
    found.systemd = named ? named : unified;
    return found;
}

// Lower case only, as container IDs are written.
bool isHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

struct ContainerPart {
    std::string engine;
    std::string id;
    // Set for conmon's group: conmon watches over the container from outside it, yet its group
    // carries the same ID.
    bool monitor = false;
};

// A container's own group: docker-ID.scope, libpod-ID.scope and
// libpod-conmon-ID.scope (the systemd driver), docker/ID and libpod-ID (the
// cgroupfs driver). `next` is the component after `part`, for docker/ID.
std::optional<ContainerPart> containerPart(std::string_view part, std::string_view next) {
    constexpr std::size_t kIdLength = 64;
    // "docker" alone proves nothing, so the ID must follow it.
    if (part == "docker" && next.size() == kIdLength && isHex(next)) {
        return ContainerPart{"docker", std::string(next), false};
    }
    if (part.ends_with(".scope")) {
        part.remove_suffix(6);
    }
    struct Prefix {
        std::string_view text;
        const char* engine;
        bool monitor;
    };
    for (const Prefix& prefix :
         {Prefix{"docker-", "docker", false}, Prefix{"libpod-conmon-", "libpod", true},
          Prefix{"libpod-", "libpod", false}}) {
        if (part.starts_with(prefix.text)) {
            std::string_view id = part.substr(prefix.text.size());
            // The exact length keeps the prefixes apart: after "libpod-", a conmon group leaves
            // "conmon-" and the ID, 71 characters, and fails here.
            if (id.size() == kIdLength && isHex(id)) {
                return ContainerPart{prefix.engine, std::string(id), prefix.monitor};
            }
        }
    }
    return std::nullopt;
}

// The same ID may come once for each hierarchy; that does no harm, as the list is only searched.
std::vector<std::string> containersIn(std::string_view own) {
    std::vector<std::string> ids;
    Hierarchies all = hierarchies(own);
    if (all.systemd) {
        all.others.push_back(*all.systemd);
    }
    for (std::string_view path : all.others) {
        std::vector<std::string_view> parts = split(path, '/');
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (auto c = containerPart(parts[i], i + 1 < parts.size() ? parts[i + 1] : "")) {
                ids.push_back(c->id);
            }
        }
    }
    return ids;
}

std::optional<unsigned long> userManager(std::string_view part) {
    // user@1000.service
    if (!part.starts_with("user@") || !part.ends_with(".service")) {
        return std::nullopt;
    }
    std::string_view number = part.substr(5, part.size() - 5 - 8);
    unsigned long uid = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), uid);
    // Refuses trailing characters and numbers too large for the type; such a name is then treated
    // as a plain service.
    if (error != std::errc() || end != number.data() + number.size() || number.empty()) {
        return std::nullopt;
    }
    return uid;
}

// What the path of one hierarchy says; with `units`, the systemd one's
// units and scopes too.
CgroupOwner ownerIn(std::string_view path, bool units, const std::vector<std::string>& ours) {
    std::vector<std::string_view> parts = split(path, '/');
    CgroupOwner owner;
    bool inUser = false;  // below a user's own manager
    unsigned long uid = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        // Comes before the test for units, since docker-ID.scope would otherwise pass for a plain
        // scope.
        if (auto c = containerPart(part, i + 1 < parts.size() ? parts[i + 1] : "")) {
            if (std::find(ours.begin(), ours.end(), c->id) != ours.end()) {
                // Ours: what is inside is as on a host of its own.
                owner = {};
                // `uid` may keep its old value: it is read only while `inUser` is set.
                inUser = false;
                continue;
            }
            // Whatever is inside it is the container's to manage.
            return {CgroupOwner::Kind::Container, c->id, 0, c->engine, c->monitor};
        }
        if (!units) {
            continue;
        }
        if (auto user = userManager(part)) {
            // The user's manager itself runs in a scope of its own below.
            inUser = true;
            uid = *user;
            owner = {};
            continue;
        }
        // The length rules out a bare ".service", which names no unit.
        if (part.size() > 8 && part.ends_with(".service")) {
            owner = {inUser ? CgroupOwner::Kind::UserUnit : CgroupOwner::Kind::Unit,
                     std::string(part),
                     inUser ? uid : 0,
                     {},
                     false};
        } else if (part.size() > 6 && part.ends_with(".scope")) {
            owner = {CgroupOwner::Kind::Scope, std::string(part), inUser ? uid : 0, {}, false};
        }
        // Slices, and the groups a delegated service makes below its own,
        // change nothing.
    }
    return owner;
}

}  // namespace

CgroupOwner cgroupOwner(std::string_view cgroup, std::string_view own) {
    // Taken from all hierarchies of `own`, since any of them may name the container.
    std::vector<std::string> ours = containersIn(own);
    Hierarchies all = hierarchies(cgroup);
    if (all.systemd) {
        CgroupOwner owner = ownerIn(*all.systemd, true, ours);
        // A unit found here settles it, and the other hierarchies are not searched.
        if (owner.kind != CgroupOwner::Kind::None) {
            return owner;
        }
    }
    // Units are named in systemd's hierarchy only; a container in any.
    for (std::string_view path : all.others) {
        CgroupOwner owner = ownerIn(path, false, ours);
        if (owner.kind != CgroupOwner::Kind::None) {
            return owner;
        }
    }
    return {};
}

}  // namespace freeport::systemd
