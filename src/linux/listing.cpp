/*
 * Turns lines of the kernel's /proc/net socket tables into Socket values, and Socket values back
 * into the text of a netstat-style listing. Parsing cuts blank-separated fields off the front of a
 * shrinking view, so fields must be taken in the order the line holds them. Formatting appends
 * padded columns to one string, writing endpoints through a small stack buffer. The column widths
 * in appendLine must match the heading's text. Nothing is kept between calls.
 */
#include "linux/listing.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace freeport::kernel {

namespace {

// Cuts the next field off `rest`, which is left at the blank after it. Once the line is used up it
// returns an empty view, so a short line fails in the caller's checks.
std::string_view nextField(std::string_view& rest) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::size_t end = rest.find(' ', start);
    // Where no blank follows, `end` is npos and the length is still huge, which substr cuts to the
    // end of the line.
    std::string_view field = rest.substr(start, end - start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return field;
}

template <class T>
bool parseHex(std::string_view text, T& value) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The number must fill the whole text: "1F9G" fails, as does a value too large for T.
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as 32-bit words printed in host order, then
// the port.
bool parseEndpoint(std::string_view text, bool v6, Endpoint& endpoint) {
    std::size_t words = v6 ? 4 : 1;
    // Eight digits a word, the colon and four port digits: 13 characters for IPv4, 37 for IPv6.
    // The fixed length keeps the offsets below in range.
    if (text.size() != words * 8 + 5 || text[words * 8] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word;
        if (!parseHex(text.substr(i * 8, 8), word)) {
            return false;
        }
        // Copying the word's bytes undoes the kernel's host-order printing: on a little-endian
        // host 0100007F is stored as 7F 00 00 01, 127.0.0.1. The port needs no such step, 1F90
        // being simply 8080.
        std::memcpy(endpoint.addr.data() + i * 4, &word, 4);
    }
    return parseHex(text.substr(words * 8 + 1), endpoint.port);
}

}  // namespace

std::optional<Socket> parseProcNetLine(std::string_view line, Protocol protocol, bool v6) {
    Socket socket;
    socket.protocol = protocol;
    socket.v6 = v6;
    std::string_view rest = line;
    std::string_view slot = nextField(rest);
    // Entries begin with a slot number and a colon, as "0:"; the heading's first word has none and
    // is turned away here.
    if (slot.empty() || slot.back() != ':') {
        return std::nullopt;
    }
    if (!parseEndpoint(nextField(rest), v6, socket.local) ||
        !parseEndpoint(nextField(rest), v6, socket.remote) ||
        !parseHex(nextField(rest), socket.state)) {
        return std::nullopt;
    }
    // tx:rx queues, timer, retransmits, uid, timeout, then the inode.
    for (int skip = 0; skip < 3; ++skip) {
        nextField(rest);
    }
    std::string_view uid = nextField(rest);
    nextField(rest);
    std::string_view inode = nextField(rest);
    auto [uidEnd, uidError] = std::from_chars(uid.data(), uid.data() + uid.size(), socket.uid);
    if (uid.empty() || uidError != std::errc() || uidEnd != uid.data() + uid.size()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), socket.inode);
    if (inode.empty() || ec != std::errc() || end != inode.data() + inode.size()) {
        return std::nullopt;
    }
    return socket;
}

std::string_view stateName(unsigned state) {
    switch (state) {
        case 1:
            return "ESTABLISHED";
        case 2:
            return "SYN_SENT";
        case 3:
        case 12:  // a request socket, before accept
            return "SYN_RECEIVED";
        case 4:
            return "FIN_WAIT_1";
        case 5:
            return "FIN_WAIT_2";
        case 6:
            return "TIME_WAIT";
        case 7:
            return "CLOSED";
        case 8:
            return "CLOSE_WAIT";
        case 9:
            return "LAST_ACK";
        case 10:
            return "LISTENING";
        case 11:
            return "CLOSING";
        default:
            return "UNKNOWN";
    }
}

namespace {

// Writes a.b.c.d:port or [v6]:port into `text`; returns its length.
std::size_t writeEndpoint(const Endpoint& endpoint, bool v6, char* text) {
    char* p = text;
    if (v6) {
        *p++ = '[';
    }
    if (v6) {
        inet_ntop(AF_INET6, endpoint.addr.data(), p, INET6_ADDRSTRLEN);
        p += std::strlen(p);
    } else {
        // inet_ntop would go through printf, slow over tens of thousands of lines.
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                *p++ = '.';
            }
            // Three characters hold the largest byte, 255.
            p = std::to_chars(p, p + 3, endpoint.addr[static_cast<std::size_t>(i)]).ptr;
        }
    }
    if (v6) {
        *p++ = ']';
    }
    *p++ = ':';
    p = std::to_chars(p, p + 6, endpoint.port).ptr;
    return static_cast<std::size_t>(p - text);
}

// Room for the address with inet_ntop's terminating null, two brackets, the colon and the port's
// digits.
constexpr std::size_t kEndpointSize = INET6_ADDRSTRLEN + 10;

}  // namespace

std::string formatEndpoint(const Endpoint& endpoint, bool v6) {
    char text[kEndpointSize];
    return std::string(text, writeEndpoint(endpoint, v6, text));
}

std::string_view header() {
    return "\nActive Connections\n\n"
           "  Proto  Local Address          Foreign Address        State           PID\n";
}

namespace {

void pad(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    // Text as wide as its column or wider still gets one blank, so a long IPv6 endpoint shifts the
    // line but never runs into the next field.
    out.append(text.size() < width ? width - text.size() : 1, ' ');
}

bool isWildcard(const Endpoint& endpoint) {
    // The whole array is compared, which works for IPv4 because its unused twelve bytes stay zero.
    return endpoint.port == 0 && endpoint.addr == std::array<unsigned char, 16>{};
}

}  // namespace

void appendLine(std::string& out, const Socket& socket, long owner) {
    char text[kEndpointSize];
    out.append("  ");
    pad(out, socket.protocol == Protocol::Tcp ? "TCP" : "UDP", 7);
    pad(out, {text, writeEndpoint(socket.local, socket.v6, text)}, 23);
    if (socket.protocol == Protocol::Tcp) {
        // `text` can be used again because pad has already copied the local endpoint into `out`.
        pad(out, {text, writeEndpoint(socket.remote, socket.v6, text)}, 23);
        pad(out, stateName(socket.state), 16);
    } else if (isWildcard(socket.remote)) {
        // UDP shows no state, so this field spans both columns, 23 + 16 = 39, and the PID stays
        // aligned.
        pad(out, "*:*", 39);
    } else {
        pad(out, {text, writeEndpoint(socket.remote, socket.v6, text)}, 39);
    }
    // As Linux's own netstat shows an owner it may not see.
    if (owner < 0) {
        out += '-';
    } else {
        char number[24];
        out.append(number, std::to_chars(number, number + sizeof number, owner).ptr);
    }
    out += '\n';
}

std::string formatLine(const Socket& socket, long owner) {
    std::string line;
    appendLine(line, socket, owner);
    return line;
}

}  // namespace freeport::kernel
