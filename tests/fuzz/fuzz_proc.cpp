// The /proc files freeport parses: a process's stat line, its cgroup file
// (against freeport's own), and an io_uring's fdinfo. Input: a byte choosing
// which, then the file (for cgroup: the process's, a NUL, freeport's own).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linux/procfs.h"
#include "systemd/cgroup.h"

using namespace freeport;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void statLine(std::string_view text) {
    for (int field = 1; field <= 60; ++field) {
        if (auto value = statField(text, field)) {
            require(value->data() >= text.data() &&
                    value->data() + value->size() <= text.data() + text.size());
            if (field >= 3) {
                require(value->find_first_of(" \n") == std::string_view::npos);
            }
        }
    }
    if (auto parsed = parseStat(text)) {
        // The name is what stands between the first '(' and the last ')'.
        std::size_t open = text.find('(');
        require(parsed->name == text.substr(open + 1, text.rfind(')') - open - 1));
        require(runningSince(text, parsed->started) == parsed->running());
        require(!runningSince(text, parsed->started + 1));
    }
}

void cgroup(std::uint8_t users, std::string_view text) {
    std::size_t nul = text.find('\0');
    std::string_view mine = text.substr(0, nul);
    std::string_view own = nul == std::string_view::npos ? "" : text.substr(nul + 1);
    // Root, and two users, for the holder and for us.
    constexpr unsigned long kUids[] = {0, 1000, 2002};
    unsigned long uid = kUids[users % 3];
    unsigned long ownUid = kUids[users / 3 % 3];
    using Kind = systemd::CgroupOwner::Kind;
    systemd::CgroupOwner owner = systemd::cgroupOwner(mine, uid, own, ownUid);
    // A user's group never names another user's unit or container.
    require(owner.uid == 0 || owner.uid == uid);
    switch (owner.kind) {
        case Kind::None:
            break;
        case Kind::Container:
            require(!owner.name.empty() &&
                    owner.name.find_first_not_of("0123456789abcdef") == std::string::npos);
            require(!owner.engine.empty());
            break;
        case Kind::Scope:
        case Kind::Unit:
        case Kind::UserUnit:
            // A unit's name goes to its manager: one name, no path, no line.
            require(!owner.name.empty() && owner.name.find_first_of("/\n") == std::string::npos);
            break;
    }
}

void fdinfo(std::string_view text) {
    std::vector<std::uint64_t> inodes;
    ringFiles(text, inodes);
    // Each one a line of its own after "UserFiles:".
    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    require(inodes.size() <= lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            statLine(text);
            break;
        case 1:
            cgroup(static_cast<std::uint8_t>(data[0] / 3), text);
            break;
        default:
            fdinfo(text);
            break;
    }
    return 0;
}
