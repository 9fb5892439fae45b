#pragma once

// The connection listing in the layout of Windows' `netstat -ano`, made from
// the kernel's socket tables.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ports.h"

namespace freeport::kernel {

struct Endpoint {
    // In network byte order; IPv4 uses the first four bytes.
    std::array<unsigned char, 16> addr{};
    std::uint16_t port = 0;
};

struct Socket {
    Protocol protocol = Protocol::Tcp;
    bool v6 = false;
    Endpoint local;
    Endpoint remote;
    unsigned state = 0;  // the kernel's TCP state number
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;  // the owner's user: whose processes to look at first
};

// One entry of /proc/net/{tcp,tcp6,udp,udp6}; nothing for the heading or a
// line that does not parse. Addresses there are words in this host's byte
// order, which only the kernel of the same host writes.
std::optional<Socket> parseProcNetLine(std::string_view line, Protocol protocol, bool v6);

// The Windows spelling of a kernel TCP state.
std::string_view stateName(unsigned state);

// a.b.c.d:port, or [v6]:port.
std::string formatEndpoint(const Endpoint& endpoint, bool v6);

std::string_view header();

// One listing line, with its line break; owner 0 where no process holds the
// socket, and a negative owner, shown as "-", where it could not be seen.
std::string formatLine(const Socket& socket, long owner);
// The same, appended to `out`.
void appendLine(std::string& out, const Socket& socket, long owner);

}  // namespace freeport::kernel
