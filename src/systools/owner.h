#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace freeport {

// The port number in the user's text: decimal, 1 to 65535, ASCII or
// fullwidth digits, with spaces, tabs and ideographic spaces around it.
std::optional<unsigned> parsePort(std::string_view port);

// The pieces of a line between runs of white space.
std::vector<std::string_view> splitFields(std::string_view line);

// The owning process of a connection-listing line, if the line is a TCP or
// UDP socket whose local port is `port` and whose owner is a real process.
std::optional<std::string> ownerOf(std::string_view line, unsigned port);

}  // namespace freeport
