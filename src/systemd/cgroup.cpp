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

struct Hierarchy {
    std::string_view controllers;  // "name=systemd", "pids", "" (v2)
    std::string_view path;
};

struct Hierarchies {
    std::optional<Hierarchy> systemd;  // cgroup v1's "name=systemd", else v2's "0::"
    std::vector<Hierarchy> others;
};

Hierarchies hierarchies(std::string_view cgroup) {
    std::optional<Hierarchy> named, unified;
    Hierarchies found;
    for (std::string_view line : split(cgroup, '\n')) {
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        Hierarchy h{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
        if (h.controllers == "name=systemd") {
            named = h;
        } else if (line.substr(0, first) == "0" && h.controllers.empty()) {
            unified = h;
        } else {
            found.others.push_back(h);
        }
    }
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

// Where the walk down a path stands: who could have made the groups here.
enum class Zone {
    System,  // root: the system's slices, its services' and the engines' own groups
    User,    // the holder's own user, below their manager: names only their own
};

// What a group's name is, where it stands.
enum class Part {
    Slice,
    OwnManager,    // user@N.service at /user.slice/user-N.slice/, N the holder's uid
    OtherManager,  // the same for another user: nothing below it is the holder's to name
    Container,     // an engine's group for a container, or for its monitor
    Service,
    Scope,
    Other,  // the cgroupfs drivers' parents (/docker, /libpod_parent), a user's own folders
};

enum class Then {
    Continue,
    Stop,   // what is below says nothing more
    Enter,  // the holder's own manager: the user's zone below
};

struct Position {
    Zone zone;
    Part part;
    CgroupOwner::Kind names;
    Then then;
};

using Kind = CgroupOwner::Kind;

// Whoever may make a group below a delegation boundary (a user's manager, a
// service or scope with Delegate=) may name it as they like: there, only
// what the boundary's owner may be is named. What no row names is nothing.
constexpr Position kPositions[] = {
    {Zone::System, Part::Slice, Kind::None, Then::Continue},
    {Zone::System, Part::OwnManager, Kind::None, Then::Enter},
    {Zone::System, Part::OtherManager, Kind::None, Then::Stop},
    {Zone::System, Part::Container, Kind::Container, Then::Stop},
    {Zone::System, Part::Service, Kind::Unit, Then::Stop},
    {Zone::System, Part::Scope, Kind::Scope, Then::Stop},
    {Zone::System, Part::Other, Kind::None, Then::Continue},
    {Zone::User, Part::Slice, Kind::None, Then::Continue},
    {Zone::User, Part::Container, Kind::Container, Then::Stop},
    {Zone::User, Part::Service, Kind::UserUnit, Then::Stop},
    {Zone::User, Part::Scope, Kind::Scope, Then::Stop},
    {Zone::User, Part::Other, Kind::None, Then::Continue},
};

const Position& positionOf(Zone zone, Part part) {
    for (const Position& p : kPositions) {
        if (p.zone == zone && p.part == part) {
            return p;
        }
    }
    static constexpr Position kNothing{Zone::System, Part::Other, Kind::None, Then::Stop};
    return kNothing;
}

struct Walk {
    CgroupOwner owner;
    std::string container;  // a container's own group, from the top
};

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += '/';
        path += parts[i];
    }
    return path;
}

// What the path of one hierarchy says of a process of `uid`; with `units`,
// the systemd one's units and scopes too. `ours`: the groups of the
// containers we run inside, in this hierarchy, inside which the walk starts
// again as on a host of its own.
Walk walk(std::string_view path, unsigned long uid, bool units,
          const std::vector<std::string>& ours) {
    std::vector<std::string_view> parts = split(path, '/');
    Zone zone = Zone::System;
    std::size_t top = 0;  // where the zone's own groups start
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        std::string_view next = i + 1 < parts.size() ? parts[i + 1] : "";
        std::optional<ContainerPart> c = containerPart(part, next);
        if (c && zone == Zone::User && !part.ends_with(".scope")) {
            c.reset();  // a user's engine names its groups as systemd's units
        }
        std::optional<unsigned long> manager = userManager(part);
        Part kind = Part::Other;
        if (c) {
            kind = Part::Container;
        } else if (manager && zone == Zone::System && i == top + 2 && parts[top] == "user.slice" &&
                   parts[top + 1] == "user-" + std::to_string(*manager) + ".slice") {
            kind = *manager == uid ? Part::OwnManager : Part::OtherManager;
        } else if (part.size() > 8 && part.ends_with(".service")) {
            kind = Part::Service;
        } else if (part.size() > 6 && part.ends_with(".scope")) {
            kind = Part::Scope;
        } else if (part.ends_with(".slice")) {
            kind = Part::Slice;
        }
        const Position& at = positionOf(zone, kind);
        if (kind == Part::Container) {
            std::size_t end = i + (part == "docker" ? 2 : 1);
            std::string group = joined(parts, end);
            if (std::find(ours.begin(), ours.end(), group) != ours.end()) {
                zone = Zone::System;
                top = end;
                i = end - 1;
                continue;
            }
            CgroupOwner owner{Kind::Container, c->id, zone == Zone::User ? uid : 0, c->engine,
                              c->monitor};
            return {std::move(owner), std::move(group)};
        }
        if (at.then == Then::Enter) {
            zone = Zone::User;
            continue;
        }
        if (at.then == Then::Stop) {
            if (!units || at.names == Kind::None) {
                return {};
            }
            return {{at.names, std::string(part), zone == Zone::User ? uid : 0, {}, false}, {}};
        }
    }
    return {};
}

// The groups of the containers we run inside, by hierarchy: found as any
// holder's are, so that a name we cannot trust for a holder does not make
// us believe we run inside it either.
std::vector<std::pair<std::string_view, std::string>> oursIn(std::string_view own,
                                                             unsigned long ownUid) {
    std::vector<std::pair<std::string_view, std::string>> ours;
    Hierarchies all = hierarchies(own);
    if (all.systemd) {
        all.others.push_back(*all.systemd);
    }
    for (const Hierarchy& h : all.others) {
        std::vector<std::string> found;
        for (;;) {
            Walk w = walk(h.path, ownUid, false, found);
            if (w.owner.kind != Kind::Container) {
                break;
            }
            found.push_back(w.container);
        }
        for (std::string& group : found) {
            ours.emplace_back(h.controllers, std::move(group));
        }
    }
    return ours;
}

Walk walkIn(const Hierarchy& h, unsigned long uid, bool units,
            const std::vector<std::pair<std::string_view, std::string>>& ours) {
    std::vector<std::string> here;
    for (const auto& [controllers, group] : ours) {
        if (controllers == h.controllers) {
            here.push_back(group);
        }
    }
    return walk(h.path, uid, units, here);
}

}  // namespace

CgroupOwner cgroupOwner(std::string_view cgroup, unsigned long uid, std::string_view own,
                        unsigned long ownUid) {
    std::vector<std::pair<std::string_view, std::string>> ours = oursIn(own, ownUid);
    Hierarchies all = hierarchies(cgroup);
    if (all.systemd) {
        Walk w = walkIn(*all.systemd, uid, true, ours);
        if (w.owner.kind != Kind::None) {
            return w.owner;
        }
    }
    // Units are named in systemd's hierarchy only; a container in any.
    for (const Hierarchy& h : all.others) {
        Walk w = walkIn(h, uid, false, ours);
        if (w.owner.kind != Kind::None) {
            return w.owner;
        }
    }
    return {};
}

}  // namespace freeport::systemd
