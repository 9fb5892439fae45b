/*
 * Turns method calls into D-Bus bytes and received bytes back into bounded values. A call's
 * arguments go through Writer into the body while a signature string grows beside it, and encode()
 * then puts the header in front. On the way in, messageSize() tells how many bytes to gather, and
 * decode() runs a single Reader over the header, its fields and the body. completeType() must
 * accept a signature before Reader::value() walks it from the same Depth, because the walk indexes
 * the signature on that promise. A failed read marks the Reader for good, so one ok() check covers
 * all the reads before it.
 */
#include "systemd/dbus.h"

#include <cstring>

namespace freeport::dbus {

namespace {

// How deep a value sits, counted on from a variant's container into the
// variant's own signature: one count for the whole message.
struct Depth {
    // Each step inward returns a raised copy, so siblings do not add up: in "(aiai)" both arrays
    // are read with arrays = 1 and total = 2.
    int arrays = 0;
    int structs = 0;
    int total = 0;  // arrays, structs, dict entries and variants

    Depth array() const { return {arrays + 1, structs, total + 1}; }
    Depth structure() const { return {arrays, structs + 1, total + 1}; }
    // A dict entry is only ever an array's element, counted there.
    Depth entry() const { return {arrays, structs, total + 1}; }
    // Only the total grows here. As each variant brings a signature of its own, this count is what
    // ends a chain of variants within variants.
    Depth variant() const { return {arrays, structs, total + 1}; }
    // The limits are inclusive: a 32nd nested array passes, a 33rd does not.
    bool within() const {
        return arrays <= kMaxArrays && structs <= kMaxStructs && total <= kMaxNesting;
    }
};

// The default covers the 32-bit types, and also strings, object paths and arrays, since those
// start with a 4-byte length. A struct or dict entry starts on 8 whatever it holds.
std::size_t alignmentOf(char type) {
    switch (type) {
        case 'y':
        case 'g':
        case 'v':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 4;
    }
}

// strchr() also finds the terminating NUL of its list, so a NUL byte in a signature has to be
// turned away first.
bool basic(char type) {
    return type != '\0' && std::strchr("ybnqiuxtdhsog", type) != nullptr;
}

// Where the single complete type that starts at `at` ends, its containers
// counted on from `depth`; npos for none.
std::size_t completeType(std::string_view sig, std::size_t at, Depth depth) {
    if (at >= sig.size()) {
        return std::string_view::npos;
    }
    char type = sig[at];
    if (basic(type) || type == 'v') {
        return at + 1;  // a variant's contents are counted as they are read
    }
    switch (type) {
        case 'a': {
            Depth inside = depth.array();
            // The depth is checked before going further in, which also bounds this function's own
            // recursion on a long run of 'a'.
            return inside.within() ? completeType(sig, at + 1, inside) : std::string_view::npos;
        }
        case '(': {
            Depth inside = depth.structure();
            std::size_t i = at + 1;
            if (!inside.within() || (i < sig.size() && sig[i] == ')')) {
                return std::string_view::npos;  // an empty struct is no type
            }
            // Each round steps over one whole field, nested containers included. Running out of
            // signature before the ')' gives npos below.
            while (i < sig.size() && sig[i] != ')') {
                i = completeType(sig, i, inside);
                if (i == std::string_view::npos) {
                    return i;
                }
            }
            return i < sig.size() ? i + 1 : std::string_view::npos;
        }
        case '{': {
            // A basic key, one value; only as an array's element, which
            // the caller's context cannot tell here: accepted wherever.
            Depth inside = depth.entry();
            // In "a{sv}" the brace is at 1, the key at 2 and the value at 3; the value ends at 4,
            // where '}' must stand, and the result is 5.
            std::size_t key = at + 1;
            if (!inside.within() || key >= sig.size() || !basic(sig[key])) {
                return std::string_view::npos;
            }
            std::size_t value = completeType(sig, key + 1, inside);
            if (value == std::string_view::npos || value >= sig.size() || sig[value] != '}') {
                return std::string_view::npos;
            }
            return value + 1;
        }
        default:
            return std::string_view::npos;
    }
}

// Appends little-endian values to `out`. Padding is worked out from the size of `out`, so its
// first byte must land on an 8-byte boundary of the final message.
class Writer {
public:
    std::string out;

    // Rounds the size up to a multiple of n with zero bytes: 13 bytes aligned to 8 become 16, and
    // 16 stay 16.
    void align(std::size_t n) { out.resize((out.size() + n - 1) / n * n, '\0'); }
    void byte(std::uint8_t value) { out += static_cast<char>(value); }
    void u32(std::uint32_t value) {
        align(4);
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>(value >> (8 * i) & 0xFF);
        }
    }
    // Overwrites four bytes already written, for lengths known only after what they measure. It
    // neither aligns nor grows `out`, so `at` must come from an earlier u32().
    void patch32(std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
        }
    }
    void string(std::string_view text) {
        // The length leaves out the NUL that follows: "abc" is written as 3, then four bytes.
        u32(static_cast<std::uint32_t>(text.size()));
        out += text;
        out += '\0';
    }
    void signature(std::string_view text) {
        // Unlike a string, a signature has a one-byte length and therefore needs no padding before
        // it.
        byte(static_cast<std::uint8_t>(text.size()));
        out += text;
        out += '\0';
    }
};

// Reads values in order from a whole message. `base` is an offset into `data`, not a cut, so that
// alignment still counts from the message's first byte; it must not lie past the end.
class Reader {
public:
    Reader(std::string_view data, bool bigEndian, std::size_t base = 0)
        : data_(data), big_(bigEndian), pos_(base) {}

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }

    bool align(std::size_t n) {
        std::size_t to = (pos_ + n - 1) / n * n;
        if (to > data_.size()) {
            return fail();
        }
        for (; pos_ < to; ++pos_) {
            if (data_[pos_] != '\0') {
                return fail();  // padding is zeros
            }
        }
        return true;
    }

    std::uint64_t number(std::size_t size) {
        // A number is aligned to its own size. align() leaves the position within the data when it
        // succeeds, so the subtraction cannot wrap.
        if (!align(size) || data_.size() - pos_ < size) {
            fail();
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // Takes the most significant byte first in either order. Little-endian 2A 01 is read
            // from its far end, 01 then 2A, giving 0x012A, or 298.
            auto byte = static_cast<unsigned char>(data_[pos_ + (big_ ? i : size - 1 - i)]);
            value = value << 8 | byte;
        }
        pos_ += size;
        return value;
    }

    std::string text(std::size_t length) {
        // The text, then its terminating NUL; none inside.
        if (data_.size() - pos_ < length + 1 || data_[pos_ + length] != '\0') {
            fail();
            return {};
        }
        std::string out(data_.substr(pos_, length));
        if (out.find('\0') != std::string::npos) {
            fail();
        }
        pos_ += length + 1;
        return out;
    }

    // Its length is a byte: at most 255, the protocol's own limit.
    std::string signature() {
        if (pos_ >= data_.size()) {
            fail();
            return {};
        }
        auto length = static_cast<unsigned char>(data_[pos_++]);
        return text(length);
    }

    // The value of the single complete type at sig[at...], which the caller
    // has checked with completeType() from the same `depth`.
    Value value(std::string_view sig, std::size_t at, Depth depth) {
        Value v;
        v.type = sig[at];
        // Counts containers as well as what they hold, over the Reader's whole life, so many small
        // values cannot take far more memory than their bytes on the wire.
        if (++values_ > kMaxValues) {
            fail();
            return v;
        }
        switch (v.type) {
            case 'y':
                // Signed types keep their raw bits, without sign extension: a 16-bit -1 is held as
                // 65535. A double is likewise held as its 64 bits.
                v.number = number(1);
                break;
            case 'n':
            case 'q':
                v.number = number(2);
                break;
            case 'b':
            case 'i':
            case 'u':
            case 'h':
                v.number = number(4);
                // A boolean takes four bytes on the wire, but only 0 and 1 are valid.
                if (v.type == 'b' && v.number > 1) {
                    fail();
                }
                break;
            case 'x':
            case 't':
            case 'd':
                v.number = number(8);
                break;
            case 's':
            case 'o': {
                auto length = number(4);
                if (ok_) {
                    v.text = text(static_cast<std::size_t>(length));
                }
                break;
            }
            case 'g':
                v.text = signature();
                break;
            case 'v': {
                v.text = signature();
                Depth inside = depth.variant();
                // The signature must be exactly one complete type. "ii" ends at 1 and not at its
                // size 2, and an empty one gives npos, so both fail before value() indexes them.
                if (ok_ && (!inside.within() || completeType(v.text, 0, inside) != v.text.size())) {
                    fail();
                }
                if (ok_) {
                    v.items.push_back(value(v.text, 0, inside));
                }
                break;
            }
            case 'a': {
                auto length = number(4);
                char element = sig[at + 1];
                // The padding before the first element is not part of the length, and it is there
                // even when the array is empty. It has to be skipped before the end is worked out.
                if (!ok_ || !align(alignmentOf(element)) || length > data_.size() - pos_) {
                    fail();
                    break;
                }
                // Every element takes a byte at least: the loop ends.
                std::size_t end = pos_ + static_cast<std::size_t>(length);
                while (ok_ && pos_ < end) {
                    Value item = value(sig, at + 1, depth.array());
                    if (ok_) {
                        v.items.push_back(std::move(item));
                    }
                }
                // The last element may have read beyond the length the array declared; the
                // elements must end exactly on it.
                if (pos_ != end) {
                    fail();
                }
                break;
            }
            case '(': {
                if (!align(8)) {
                    break;
                }
                Depth inside = depth.structure();
                // value() consumes the bytes of a field and completeType() finds where the next
                // field starts in the signature, so the two must go in step with the same depth.
                for (std::size_t i = at + 1; ok_;) {
                    if (i >= sig.size()) {
                        fail();  // not what completeType() accepted
                    } else if (sig[i] == ')') {
                        break;
                    } else {
                        v.items.push_back(value(sig, i, inside));
                        i = completeType(sig, i, inside);
                    }
                }
                break;
            }
            case '{': {
                if (align(8)) {
                    // The key is a basic type, one character long, so the value's type is always
                    // two past the brace.
                    v.items.push_back(value(sig, at + 1, depth.entry()));
                    v.items.push_back(value(sig, at + 2, depth.entry()));
                }
                break;
            }
            default:
                fail();
        }
        return v;
    }

private:
    bool fail() {
        // Moving to the end leaves nothing for later reads to take, and the flag is never cleared.
        // Returning false lets align() fail in one statement.
        ok_ = false;
        pos_ = data_.size();
        return false;
    }

    std::string_view data_;
    bool big_;
    std::size_t pos_;
    bool ok_ = true;
    std::size_t values_ = 0;
};

// Header fields by their code.
enum Field : std::uint8_t {
    // encode() writes the path, interface, member, destination and signature; decode() acts on the
    // error name, reply serial and signature and passes over other codes.
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSignature = 8,
};

std::size_t roundUp8(std::size_t n) {
    return (n + 7) / 8 * 8;
}

}  // namespace

const Value& Value::unwrapped() const {
    // Takes off one layer only: a variant within a variant comes back as the inner variant.
    return type == 'v' && items.size() == 1 ? items.front() : *this;
}

std::vector<std::string> Value::strings() const {
    std::vector<std::string> out;
    const Value& v = unwrapped();
    if (v.type == 'a') {
        for (const Value& item : v.items) {
            // Elements of other types are left out, so an array of object paths gives an empty
            // list.
            if (item.type == 's') {
                out.push_back(item.text);
            }
        }
    }
    return out;
}

Call::Call(std::string destination, std::string path, std::string interface, std::string member)
    : destination_(std::move(destination)),
      path_(std::move(path)),
      interface_(std::move(interface)),
      member_(std::move(member)) {}

Call& Call::string(std::string_view value) {
    // The body moves into a Writer and back, so padding goes on from what earlier arguments left.
    // After "ab", 7 bytes, an int32 starts at 8.
    Writer w{std::move(body_)};
    w.string(value);
    body_ = std::move(w.out);
    signature_ += 's';
    return *this;
}

Call& Call::int32(std::int32_t value) {
    Writer w{std::move(body_)};
    w.u32(static_cast<std::uint32_t>(value));
    body_ = std::move(w.out);
    signature_ += 'i';
    return *this;
}

Call& Call::uint32(std::uint32_t value) {
    Writer w{std::move(body_)};
    w.u32(value);
    body_ = std::move(w.out);
    signature_ += 'u';
    return *this;
}

Call& Call::strings(const std::vector<std::string>& values) {
    Writer w{std::move(body_)};
    w.u32(0);
    // Taken after u32() has aligned, so it points at the length itself. Strings align to 4, hence
    // the elements start right behind it; for {"*.socket"} the length becomes 4 + 8 + 1 = 13.
    std::size_t length = w.out.size() - 4;
    std::size_t start = w.out.size();
    for (const std::string& value : values) {
        w.string(value);
    }
    w.patch32(length, static_cast<std::uint32_t>(w.out.size() - start));
    body_ = std::move(w.out);
    signature_ += "as";
    return *this;
}

std::string Call::encode(std::uint32_t serial) const {
    Writer w;
    // The fixed part is 16 bytes: byte order, type, flags and protocol version, then the body's
    // length, the serial and the fields' length at 4, 8 and 12.
    w.byte('l');
    w.byte(static_cast<std::uint8_t>(Type::Call));
    w.byte(0);
    w.byte(1);
    w.u32(static_cast<std::uint32_t>(body_.size()));
    w.u32(serial);
    w.u32(0);  // the fields' length, once known
    std::size_t start = w.out.size();
    // Writes one struct of a code and a variant: the struct's alignment, the code, the variant's
    // signature, then the value in the form that signature asks for.
    auto field = [&w](Field code, const char* type, std::string_view value) {
        w.align(8);
        w.byte(code);
        w.signature(type);
        if (type[0] == 'g') {
            w.signature(value);
        } else {
            w.string(value);
        }
    };
    field(kPath, "o", path_);
    if (!interface_.empty()) {
        field(kInterface, "s", interface_);
    }
    field(kMember, "s", member_);
    if (!destination_.empty()) {
        field(kDestination, "s", destination_);
    }
    if (!signature_.empty()) {
        field(kSignature, "g", signature_);
    }
    // Patched before the final padding, which the fields' length must not count though the body
    // starts after it.
    w.patch32(12, static_cast<std::uint32_t>(w.out.size() - start));
    w.align(8);
    return w.out + body_;
}

std::string Message::errorText() const {
    if (!body.empty() && body.front().type == 's') {
        return body.front().text;
    }
    return {};
}

std::optional<std::size_t> messageSize(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    // Checked on the first byte alone, so a stream that is not D-Bus is refused without waiting
    // for 16 bytes.
    if (bytes[0] != 'l' && bytes[0] != 'B') {
        return std::nullopt;
    }
    if (bytes.size() < 16) {
        return 0;
    }
    Reader r(bytes, bytes[0] == 'B', 4);
    std::uint64_t body = r.number(4);
    r.number(4);
    std::uint64_t fields = r.number(4);
    // Each length is bounded before the two are added, so the sum below cannot overflow.
    if (body > kMaxMessage || fields > kMaxMessage) {
        return std::nullopt;
    }
    // The header is padded to 8 and the body is not: with 50 bytes of fields and 10 of body, 66
    // rounds up to 72 and the size is 82.
    std::size_t size =
        roundUp8(16 + static_cast<std::size_t>(fields)) + static_cast<std::size_t>(body);
    if (size > kMaxMessage) {
        return std::nullopt;
    }
    return size;
}

std::optional<Message> decode(std::string_view bytes) {
    auto size = messageSize(bytes);
    // An exact match is needed: bytes of a following message must be cut off by the caller first.
    // It also ensures the 16 fixed bytes exist before they are indexed.
    if (!size || *size == 0 || *size != bytes.size() || bytes[3] != 1) {
        return std::nullopt;
    }
    bool big = bytes[0] == 'B';
    Message m;
    auto type = static_cast<std::uint8_t>(bytes[1]);
    if (type < 1 || type > 4) {
        return std::nullopt;
    }
    m.type = static_cast<Type>(type);
    Reader r(bytes, big, 4);
    auto bodyLength = static_cast<std::size_t>(r.number(4));
    m.serial = static_cast<std::uint32_t>(r.number(4));
    // The fields are read as an ordinary array of structs, its length at offset 12. The signature
    // is a constant that fits the limits, so completeType() need not check it.
    Value fields = r.value("a(yv)", 0, {});
    if (!r.ok() || m.serial == 0) {
        return std::nullopt;
    }
    for (const Value& field : fields.items) {
        if (field.items.size() != 2) {
            return std::nullopt;
        }
        const Value& value = field.items[1].unwrapped();
        // Where a code is repeated, the last one wins. A known code with the wrong type rejects
        // the whole message.
        switch (field.items[0].number) {
            case kErrorName:
                if (value.type != 's') {
                    return std::nullopt;
                }
                m.errorName = value.text;
                break;
            case kReplySerial:
                if (value.type != 'u') {
                    return std::nullopt;
                }
                m.replyTo = static_cast<std::uint32_t>(value.number);
                break;
            case kSignature:
                if (value.type != 'g') {
                    return std::nullopt;
                }
                m.signature = value.text;
                break;
            default:
                break;
        }
    }
    if (!r.align(8) || bytes.size() - r.pos() != bodyLength) {
        return std::nullopt;
    }
    // The body is read on by the same reader: its alignment counts from the
    // message's start, and the count of values is the whole message's.
    for (std::size_t i = 0; i < m.signature.size();) {
        // An empty signature skips this loop, and the check after it then accepts only an empty
        // body.
        std::size_t end = completeType(m.signature, i, {});
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        m.body.push_back(r.value(m.signature, i, {}));
        if (!r.ok()) {
            return std::nullopt;
        }
        i = end;
    }
    // Bytes left over mean that the body holds more than its signature describes.
    if (r.pos() != bytes.size()) {
        return std::nullopt;
    }
    return m;
}

std::string authRequest(unsigned long uid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each decimal digit is encoded as its ASCII character: 1000 becomes "31303030".
    for (char c : std::to_string(uid)) {
        hex += kHex[static_cast<unsigned char>(c) >> 4];
        hex += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    // The NUL is built by count, because a literal starting with one would be taken as an empty C
    // string.
    return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
}

}  // namespace freeport::dbus
