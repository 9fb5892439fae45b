#pragma once

// Bounds on an engine's JSON, checked before it is parsed: a parsed value
// costs tens of bytes for every byte or three of text, and nesting costs the
// parser a frame per level. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace freeport::containers {

// Docker 20.10's and Podman 4.3's container lists and inspect replies nest
// 7 deep at most.
inline constexpr std::size_t kMaxJsonDepth = 32;
// Docker's list holds 47 values per container (two published ports, a
// compose project's labels), Podman's 40: a reply of kMaxResponse bytes
// holds some 160,000.
inline constexpr std::size_t kMaxJsonValues = 200000;

// Why `text` is not to be parsed, in words that follow "the reply is";
// nullopt where it is within the bounds. Counted as the parser would meet
// them, up to where it would stop.
std::optional<std::string> beyondBounds(std::string_view text);

}  // namespace freeport::containers
