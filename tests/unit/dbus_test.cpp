// The D-Bus wire format as systemd's manager and the bus daemon send it.
#include "systemd/dbus.h"

#include <gtest/gtest.h>

namespace freeport::dbus {
namespace {

// Builds a message the way a peer of either byte order would: a writer of
// our own for the tests, independent of Call's.
class Peer {
public:
    // Alignment is counted from the start of `out`, so a Peer holds either a header or a body, not
    // both. message() pads the header to a multiple of 8 before joining the two, which keeps
    // offsets aligned within the body aligned within the whole message.
    explicit Peer(bool big) : big_(big) {}

    void align(std::size_t n) {
        while (out.size() % n) {
            out += '\0';
        }
    }
    void u8(std::uint8_t v) { out += static_cast<char>(v); }
    void u32(std::uint32_t v) {
        // A 32-bit number aligns itself, so callers need align() by hand only before structs. `>>`
        // binds tighter than `&`: a byte is shifted down, then masked. 99 becomes 63 00 00 00 in
        // hex when little-endian and 00 00 00 63 when big-endian.
        align(4);
        for (int i = 0; i < 4; ++i) {
            int shift = big_ ? 8 * (3 - i) : 8 * i;
            out += static_cast<char>(v >> shift & 0xFF);
        }
    }
    void str(std::string_view s) {
        // The length leaves out the closing NUL: "Stream" is written as 6, its six letters and a
        // NUL, 11 bytes in all.
        u32(static_cast<std::uint32_t>(s.size()));
        out += s;
        out += '\0';
    }
    void sig(std::string_view s) {
        // A signature's length is a single byte, so unlike str() it needs no padding before it:
        // "a(ss)" takes 7 bytes wherever it starts.
        u8(static_cast<std::uint8_t>(s.size()));
        out += s;
        out += '\0';
    }
    // Starts an array: its length is patched by end().
    std::size_t begin(std::size_t elementAlignment) {
        u32(0);
        std::size_t at = out.size() - 4;
        // The padding before the first element follows the length but is not counted in it, so the
        // start is noted only after align() has run.
        align(elementAlignment);
        starts_.push_back(out.size());
        return at;
    }
    void end(std::size_t at) {
        // The starts form a stack, so nested arrays must be ended in the reverse order of begin();
        // ending the outer one first would measure it from the inner one's start.
        auto length = static_cast<std::uint32_t>(out.size() - starts_.back());
        starts_.pop_back();
        for (int i = 0; i < 4; ++i) {
            int shift = big_ ? 8 * (3 - i) : 8 * i;
            out[at + static_cast<std::size_t>(i)] = static_cast<char>(length >> shift & 0xFF);
        }
    }

    std::string out;

private:
    bool big_;
    std::vector<std::size_t> starts_;
};

// A whole message: header with a reply serial, an error name where given,
// the signature, then the body that `body` writes (aligned from offset 0).
std::string message(bool big, Type type, std::uint32_t replyTo, std::string_view signature,
                    const std::function<void(Peer&)>& body, std::string_view errorName = {}) {
    // The body is built first because its size goes into the header at offset 4.
    Peer b(big);
    body(b);
    Peer h(big);
    h.u8(big ? 'B' : 'l');
    h.u8(static_cast<std::uint8_t>(type));
    h.u8(0);
    h.u8(1);
    h.u32(static_cast<std::uint32_t>(b.out.size()));
    h.u32(99);
    // The fixed part ends at offset 12, the array's length fills 12 to 15, and the fields start at
    // 16. Each field is a struct, hence the align(8) before it: a code, the signature of its
    // value, then the value. The reply serial takes 16 to 23.
    std::size_t fields = h.begin(8);
    h.align(8);
    h.u8(5);
    h.sig("u");
    h.u32(replyTo);
    if (!errorName.empty()) {
        h.align(8);
        h.u8(4);
        h.sig("s");
        h.str(errorName);
    }
    if (!signature.empty()) {
        h.align(8);
        h.u8(8);
        h.sig("g");
        h.sig(signature);
    }
    // The array must be ended before the last padding, which lies between header and body and is
    // counted in neither's length.
    h.end(fields);
    h.align(8);
    return h.out + b.out;
}

// A socket unit's Listen property as Get returns it: v of a(ss).
std::string listenReply(bool big) {
    return message(big, Type::Return, 7, "v", [](Peer& p) {
        // Offsets in this body: the signature at 0, the array's length at 8, the first struct at
        // 16, the second at 48, the end at 72. So the array's length is 56, and the body's size
        // fits the one byte that MalformedMessagesAreRefused reads back.
        p.sig("a(ss)");
        std::size_t array = p.begin(8);
        for (auto [type, address] : {std::pair{"Stream", "0.0.0.0:22"}, {"Stream", "[::]:22"}}) {
            p.align(8);
            p.str(type);
            p.str(address);
        }
        p.end(array);
    });
}

TEST(Dbus, RepliesOfEitherByteOrderDecodeAlike) {
    for (bool big : {false, true}) {
        std::string bytes = listenReply(big);
        ASSERT_EQ(messageSize(bytes), bytes.size());
        auto m = decode(bytes);
        ASSERT_TRUE(m) << big;
        EXPECT_EQ(m->type, Type::Return);
        EXPECT_EQ(m->serial, 99u);
        EXPECT_EQ(m->replyTo, 7u);
        EXPECT_EQ(m->signature, "v");
        ASSERT_EQ(m->body.size(), 1u);
        // The body's one value is a variant, so the array inside is reached through unwrapped();
        // items[1].items[1] is then the address in the second struct.
        const Value& listen = m->body[0].unwrapped();
        ASSERT_EQ(listen.type, 'a');
        ASSERT_EQ(listen.items.size(), 2u);
        EXPECT_EQ(listen.items[1].items[0].text, "Stream");
        EXPECT_EQ(listen.items[1].items[1].text, "[::]:22");
    }
}

TEST(Dbus, AnErrorCarriesItsNameAndWords) {
    std::string bytes = message(
        false, Type::Error, 3, "s", [](Peer& p) { p.str("Interactive authentication required."); },
        "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
    auto m = decode(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type::Error);
    EXPECT_EQ(m->errorName, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
    EXPECT_EQ(m->errorText(), "Interactive authentication required.");
}

// Our calls, read back by the same decoder a peer's replies go through.
TEST(Dbus, ACallCarriesItsArgumentsAligned) {
    // Padding is needed twice here. The two strings end at 24, the number at 28 and the list's
    // length at 32; "*.socket" ends at 45, so "x" starts at 48, ends at 54, and the last number
    // goes to 56.
    std::string bytes = Call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", "KillUnit")
                            .string("web.service")
                            .string("all")
                            .int32(9)
                            .strings({"*.socket", "x"})
                            .uint32(7)
                            .encode(42);
    auto m = decode(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, Type::Call);
    EXPECT_EQ(m->serial, 42u);
    EXPECT_EQ(m->signature, "ssiasu");
    ASSERT_EQ(m->body.size(), 5u);
    EXPECT_EQ(m->body[0].text, "web.service");
    EXPECT_EQ(m->body[1].text, "all");
    EXPECT_EQ(m->body[2].number, 9u);
    EXPECT_EQ(m->body[3].strings(), (std::vector<std::string>{"*.socket", "x"}));
    EXPECT_EQ(m->body[4].number, 7u);
    // An empty list of strings is a valid argument too.
    auto empty = decode(Call("d", "/p", "i", "m").strings({}).strings({"a"}).encode(1));
    // The second list shows that reading goes on at the right offset after an array of length 0.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->body[0].strings().empty());
    EXPECT_EQ(empty->body[1].strings(), std::vector<std::string>{"a"});
}

TEST(Dbus, EveryCutOfAMessageWaitsForTheRest) {
    std::string bytes = listenReply(false);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::string_view part(bytes.data(), cut);
        // A size of 0 means that too few bytes are there to tell; once it can be told it must be
        // that of the whole message. An empty optional would be a refusal, which an unfinished
        // message does not deserve.
        auto size = messageSize(part);
        ASSERT_TRUE(size) << cut;
        EXPECT_TRUE(*size == 0 || *size == bytes.size()) << cut;
        EXPECT_FALSE(decode(part)) << cut;
    }
}

// A peer's lies: each is refused, none is read past its end.
TEST(Dbus, MalformedMessagesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string good = listenReply(false);
    // One byte is changed in a copy of a valid message, so that byte alone is the ground for
    // refusal. From the start, offset 1 is the type, 3 the version and 4 the low byte of the
    // body's size.
    auto with = [&good](std::size_t at, char byte) {
        std::string bad = good;
        bad[at] = byte;
        return bad;
    };
    // The body: the variant's signature "a(ss)", then at 8 the array's length.
    std::size_t body = good.size() - static_cast<unsigned char>(good[4]);
    // `body` is 104 - 72 = 32, so the array's length sits at 40. Changing its top byte, at 43,
    // claims more than two billion bytes; changing its low byte turns 56 into 3.
    std::vector<Case> cases = {
        {"notAMessage", "GET / HTTP/1.1\r\n\r\n"},
        {"version", with(3, 2)},
        {"type", with(1, 9)},
        {"bodyTooLong", with(4, static_cast<char>(0xFF))},
        {"arrayPastItsEnd", with(body + 8 + 3, 0x7F)},
        {"arrayShorterThanItsElements", with(body + 8, 3)},
        {"signatureOpen", message(false, Type::Return, 1, "(ss",
                                  [](Peer& p) {
                                      p.align(8);
                                      p.str("a");
                                      p.str("b");
                                  })},
        {"badBool", message(false, Type::Return, 1, "b", [](Peer& p) { p.u32(2); })},
        {"stringWithoutNul",
         [] {
             std::string bad = message(false, Type::Return, 1, "s", [](Peer& p) { p.str("ab"); });
             bad.back() = 'x';
             return bad;
         }()},
        {"paddingNotZero", message(false, Type::Return, 1, "yu",
                                   [](Peer& p) {
                                       p.u8(1);
                                       // The literal is appended as a C string, so only the byte 1
                                       // goes in; u32() then pads with two zeros. The bytes are 1,
                                       // 1, 0, 0 and the number 5, with the second one standing
                                       // where padding must be zero.
                                       p.out += "\1\0\0";
                                       p.u32(5);
                                   })},
        {"variantOfTwoTypes", message(false, Type::Return, 1, "v",
                                      [](Peer& p) {
                                          p.sig("ss");
                                          p.str("a");
                                          p.str("b");
                                      })},
        {"tooDeep", message(false, Type::Return, 1, "v",
                            [](Peer& p) {
                                // With the message's own "v" this makes 101 variants, one in the
                                // other.
                                for (int i = 0; i < 100; ++i) {
                                    p.sig("v");
                                }
                                p.sig("y");
                                p.u8(1);
                            })},
        {"bodyLongerThanItsSignature", message(false, Type::Return, 1, "u",
                                               [](Peer& p) {
                                                   p.u32(1);
                                                   p.u32(2);
                                               })},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(decode(c.bytes)) << c.name;
    }
}

// Nesting as the protocol limits it: 32 arrays, 32 structs, 64 containers
// in all, variants among them and counted on into each variant's own
// signature.
TEST(Dbus, NestingIsCountedOnceAcrossVariants) {
    auto repeat = [](std::string_view text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    // `n` variants, one in the other, around the signature `inner`
    // whose value `write` writes.
    auto variants = [](int n, const std::string& inner, const std::function<void(Peer&)>& write) {
        return message(false, Type::Return, 1, n > 0 ? "v" : inner, [=](Peer& p) {
            // The message's signature is already the first variant, so n - 1 more are written, and
            // the last one carries `inner`. With n = 1 the loop writes nothing.
            for (int i = 1; i < n; ++i) {
                p.sig("v");
            }
            if (n > 0) {
                p.sig(inner);
            }
            write(p);
        });
    };
    auto emptyArray = [](Peer& p) { p.u32(0); };  // of arrays, aligned as its length is
    auto byte = [](Peer& p) {
        // Structs start on a multiple of 8. For 64 variants around a plain byte this adds nothing:
        // 64 signatures of 3 bytes end at 192, which is such a multiple.
        p.align(8);
        p.u8(1);
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    };
    // The limits of 32 and the total of 64 are each tried at the limit and one past it: 32
    // variants around 32 arrays are 64 containers, 33 around them 65. A variant type below 32
    // arrays and 32 structs is still read, as the empty array holds no variant value to be the
    // 65th.
    std::vector<Case> cases = {
        {"32arrays", variants(0, repeat("a", 32) + "y", emptyArray), true},
        {"33arrays", variants(0, repeat("a", 33) + "y", emptyArray), false},
        {"32structs", variants(0, repeat("(", 32) + "y" + repeat(")", 32), byte), true},
        {"33structs", variants(0, repeat("(", 33) + "y" + repeat(")", 33), byte), false},
        {"64variants", variants(64, "y", byte), true},
        {"65variants", variants(65, "y", byte), false},
        {"32variantsAround32arrays", variants(32, repeat("a", 32) + "y", emptyArray), true},
        {"33variantsAround32arrays", variants(33, repeat("a", 32) + "y", emptyArray), false},
        {"32arraysOf32structs",
         variants(0, repeat("a", 32) + repeat("(", 32) + "y" + repeat(")", 32), emptyArray), true},
        {"aVariantIn32arraysOf32structs",
         variants(0, repeat("a", 32) + repeat("(", 32) + "v" + repeat(")", 32), emptyArray), true},
        // The struct's last field, an empty array, sits one past the limit:
        // read as no value, then measured as no type at all.
        {"emptyArrayPastTheLimitInAStruct",
         variants(63, "(" + repeat("y", 14) + "ay)",
                  [](Peer& p) {
                      // 63 variants and the struct make 64 containers, so "ay" would be the 65th.
                      // The 14 bytes before it are padded to 16, where its length of 0 goes.
                      p.align(8);
                      for (int i = 0; i < 14; ++i) {
                          p.u8(1);
                      }
                      p.u32(0);
                  }),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes).has_value(), c.read) << c.name;
    }
}

// A reply's size and its count of values are capped, whatever they hold.
TEST(Dbus, RepliesAreCapped) {
    auto bytes = [](std::size_t n) {
        // Each byte of the array decodes to a value of its own, so 17,000 bytes break the cap on
        // values while staying a small message.
        return message(false, Type::Return, 1, "ay", [n](Peer& p) {
            std::size_t array = p.begin(1);
            p.out.append(n, 'x');
            p.end(array);
        });
    };
    auto text = [](std::size_t n) {
        return message(false, Type::Return, 1, "s", [n](Peer& p) { p.str(std::string(n, 'x')); });
    };
    EXPECT_TRUE(decode(bytes(16'000)));
    EXPECT_FALSE(decode(bytes(17'000))) << "more values than the cap";
    // Header and string framing add 37 bytes to the text: 32 of header, 4 of length and a NUL. A
    // text 100 short of the cap therefore fits, and one as long as the cap does not.
    EXPECT_TRUE(decode(text(kMaxMessage - 100)));
    std::string large = text(kMaxMessage);
    EXPECT_FALSE(messageSize(large)) << "larger than the cap, refused from its header alone";
    // The first 16 bytes hold the body's size and the length of the field array, enough to know
    // the whole size.
    EXPECT_FALSE(messageSize(std::string_view(large).substr(0, 16)));
    EXPECT_FALSE(decode(large));
}

TEST(Dbus, AuthenticationNamesTheUserInHex) {
    // The user id is sent as decimal digits, each then written in hex: 1000 gives 31 30 30 30. The
    // lengths are passed because the text starts with a NUL, at which a C string would end.
    EXPECT_EQ(authRequest(1000), std::string("\0AUTH EXTERNAL 31303030\r\n", 25));
    EXPECT_EQ(authRequest(0), std::string("\0AUTH EXTERNAL 30\r\n", 19));
}

}  // namespace
}  // namespace freeport::dbus
