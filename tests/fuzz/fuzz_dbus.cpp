// The D-Bus reader on what a bus sends once it has taken us in: messages one
// after the other, cut as the bus connection cuts them. What it accepts
// keeps the protocol's nesting limits and our caps; our own calls read back
// as they were written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "systemd/dbus.h"

using namespace freeport::dbus;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Count {
    int arrays = 0;
    int structs = 0;
    int total = 0;
};

// Each value's nesting, variants counted on into their contents.
void walk(const Value& v, Count depth, std::size_t& values) {
    ++values;
    switch (v.type) {
        case 'a':
            ++depth.arrays;
            ++depth.total;
            break;
        case '(':
            ++depth.structs;
            ++depth.total;
            require(!v.items.empty());
            break;
        case '{':
            ++depth.total;
            require(v.items.size() == 2);
            break;
        case 'v':
            ++depth.total;
            require(v.items.size() == 1);
            break;
        default:
            require(v.items.empty());
    }
    require(depth.arrays <= kMaxArrays && depth.structs <= kMaxStructs &&
            depth.total <= kMaxNesting);
    for (const Value& item : v.items) {
        walk(item, depth, values);
    }
}

void checkMessage(std::string_view bytes, const Message& m) {
    require(bytes.size() <= kMaxMessage);
    require(m.type != Type::Invalid && m.serial != 0);
    require(m.signature.size() <= 255);
    std::size_t values = 0;
    for (const Value& v : m.body) {
        walk(v, {}, values);
    }
    require(values <= kMaxValues);
    require(m.body.empty() == m.signature.empty());
    // Its size was known from the header's fixed part alone.
    require(messageSize(bytes.substr(0, 16)) == bytes.size());
}

// Our call, with arguments from the input, decoded as a peer would read it.
void roundTrip(std::string_view input) {
    std::vector<std::string> parts;
    std::string_view rest = input.substr(0, 512);
    for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos;) {
        parts.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    parts.emplace_back(rest);
    auto serial = static_cast<std::uint32_t>(input.size() + 1);
    std::string bytes = Call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", "ListUnitsByPatterns")
                            .strings(parts)
                            .string(parts.front())
                            .uint32(serial)
                            .encode(serial);
    require(messageSize(bytes) == bytes.size());
    auto m = decode(bytes);
    require(m.has_value());
    require(m->type == Type::Call && m->serial == serial && m->signature == "assu");
    require(m->body.size() == 3);
    require(m->body[0].strings() == parts);
    require(m->body[1].text == parts.front());
    require(m->body[2].number == serial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view rest = input;
    for (;;) {
        auto length = messageSize(rest);
        if (!length || *length == 0 || *length > rest.size()) {
            break;
        }
        require(*length >= 16 && *length <= kMaxMessage);
        std::string_view one = rest.substr(0, *length);
        if (auto m = decode(one)) {
            checkMessage(one, *m);
        }
        rest.remove_prefix(*length);
    }
    roundTrip(input);
    return 0;
}
