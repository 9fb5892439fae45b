#include "containers/json_bounds.h"

#include <array>

namespace freeport::containers {

std::optional<std::string> beyondBounds(std::string_view text) {
    // A value is the whole text, or one that opens a list or object (the
    // first thing in it), or one after a comma.
    std::size_t values = 1;
    std::size_t depth = 0;
    std::array<bool, kMaxJsonDepth + 1>
        opened{};  // whether the list or object at a depth has a value yet
    bool inString = false;
    auto another = [&]() -> std::optional<std::string> {
        if (++values > kMaxJsonValues) {
            return "made of more than " + std::to_string(kMaxJsonValues) + " values";
        }
        return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // what it escapes ends no string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == ']' || c == '}') {
            depth -= depth > 0 ? 1 : 0;
            continue;
        }
        if (depth > 0 && !opened[depth]) {
            opened[depth] = true;
            if (auto beyond = another()) {
                return beyond;
            }
        }
        if (c == ',') {
            if (auto beyond = another()) {
                return beyond;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            }
            opened[depth] = false;
        }
    }
    return std::nullopt;
}

}  // namespace freeport::containers
