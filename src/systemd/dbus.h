#pragma once

// The little of the D-Bus wire protocol that asking systemd needs: method
// calls out, their replies in. Pure: no sockets here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace freeport::dbus {

// What a reply may hold, checked before it is read further, so that a peer
// cannot make us hold much more than these. The protocol allows 128 MiB;
// the largest answer asked for here, the list of socket units, takes some
// 250 bytes and 11 values a unit. A value read costs some 70 bytes whatever
// it takes on the wire (a byte array's byte as much as a string), hence a
// count of its own: 16384, some 1500 socket units, about 1 MB held.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
inline constexpr std::size_t kMaxValues = 16384;
// The protocol's own limits on nesting, variants counted in `kMaxNesting`.
inline constexpr int kMaxArrays = 32;
inline constexpr int kMaxStructs = 32;
inline constexpr int kMaxNesting = 64;

// One value as read: numbers in `number`, strings, object paths and
// signatures in `text`; an array's elements, a struct's fields, a dict
// entry's key and value, a variant's one value in `items`.
struct Value {
    char type = 0;  // its signature's first character: 's', 'u', 'a', '(', '{', 'v'...
    std::uint64_t number = 0;
    std::string text;
    std::vector<Value> items;

    // For a variant, the value inside; else the value itself.
    const Value& unwrapped() const;
    // For an array of strings: them, else none.
    std::vector<std::string> strings() const;
};

// A method call to send: arguments of signature s, o, u, i and as only.
class Call {
public:
    Call(std::string destination, std::string path, std::string interface, std::string member);
    Call& string(std::string_view value);
    Call& int32(std::int32_t value);
    Call& uint32(std::uint32_t value);
    Call& strings(const std::vector<std::string>& values);
    // The whole message, little-endian, with `serial`.
    std::string encode(std::uint32_t serial) const;

private:
    std::string destination_, path_, interface_, member_;
    std::string signature_;
    std::string body_;  // aligned as if it started at an 8-byte boundary
};

enum class Type : std::uint8_t { Invalid = 0, Call = 1, Return = 2, Error = 3, Signal = 4 };

struct Message {
    Type type = Type::Invalid;
    std::uint32_t serial = 0;
    std::optional<std::uint32_t> replyTo;
    std::string errorName;
    std::string signature;
    std::vector<Value> body;  // one per complete type of the signature
    // An error's message: its first argument where that is a string.
    std::string errorText() const;
};

// How many bytes the message that `bytes` starts with takes: 0 while its
// header's fixed part has not all come, nothing where it cannot be a message
// (or is larger than kMaxMessage).
std::optional<std::size_t> messageSize(std::string_view bytes);

// One whole message, as messageSize() measured it; nothing where it is
// malformed or goes past the limits above.
std::optional<Message> decode(std::string_view bytes);

// The authentication's first line: a NUL byte (the credentials), then
// EXTERNAL with the user's ID, hex-encoded as the protocol wants it.
std::string authRequest(unsigned long uid);

}  // namespace freeport::dbus
