#pragma once

// The words for a port that every layer shares, from the kernel's socket
// tables up to the rules: which protocol, and which ports.

#include <bitset>

namespace freeport {

enum class Protocol { Tcp, Udp };

// A set of port numbers.
using PortSet = std::bitset<65536>;

}  // namespace freeport
