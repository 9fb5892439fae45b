// The engines' JSON as the rules read it: a container list (what publishes a
// port, what may come back) and an inspect reply (bindings, restart policy),
// and the bounds checked before either is parsed. Input: a byte choosing the
// port, protocol and address asked about, then the reply.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "containers/engine.h"
#include "containers/json_bounds.h"

using namespace freeport;
using namespace freeport::containers;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool isHex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Where the bounds let a text through, the parser meets no more than they say.
void checkBounds(std::string_view text) {
    if (beyondBounds(text)) {
        return;
    }
    std::size_t values = 0;
    nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json&) {
        require(depth >= 0 && static_cast<std::size_t>(depth) <= kMaxJsonDepth);
        if (event == nlohmann::json::parse_event_t::value ||
            event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
            require(++values <= kMaxJsonValues);
        }
        return true;
    };
    (void)nlohmann::json::parse(text, count, /*allow_exceptions=*/false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static constexpr std::string_view kAddresses[] = {"0.0.0.0", "::", "127.0.0.1", "[::1]"};
    static constexpr unsigned kPorts[] = {8080, 80, 5353, 18080};
    const unsigned port = kPorts[data[0] & 3];
    const Protocol protocol = (data[0] & 4) ? Protocol::Udp : Protocol::Tcp;
    const std::string_view address = kAddresses[(data[0] >> 3) & 3];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    checkBounds(text);

    Lookup found = matchPublisher(text, port, protocol, address);
    if (found.kind == Answer::Kind::Found) {
        require(found.managed && found.managed->id.size() == 12 && isHex(found.managed->id));
    } else {
        require(!found.managed);
        require((found.kind == Answer::Kind::Absent && found.asked) || !found.detail.empty());
    }

    static constexpr std::string_view kStates[] = {"restarting", "stopped", "running"};
    auto wanted = [&](unsigned p, Protocol q) { return p == port && q == protocol; };
    if (auto listed = listedIn(text, kStates, wanted)) {
        nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        for (const auto& [id, container] : *listed) {
            require(id.size() >= 12 && id.size() <= 64 && isHex(id));
            require(container.id == id.substr(0, 12));
            // Taken for a port wanted only where an entry of that id lists
            // that very port, or lists none.
            bool justified = false;
            for (const nlohmann::json& c : list) {
                if (!c.is_object() || c.value("Id", nlohmann::json()) != id) {
                    continue;
                }
                auto ports = c.find("Ports");
                bool none = ports == c.end() || !ports->is_array() || ports->empty();
                justified = justified || none;
                for (const nlohmann::json& p : none ? nlohmann::json::array() : *ports) {
                    auto number = p.is_object() ? p.find("PublicPort") : p.end();
                    nlohmann::json type =
                        p.is_object() ? p.value("Type", nlohmann::json()) : nullptr;
                    justified = justified || (number != p.end() && number->is_number_unsigned() &&
                                              number->get<std::uint64_t>() == port &&
                                              (type == "udp") == (protocol == Protocol::Udp));
                }
            }
            require(justified);
        }
    }

    (void)runsAgain(text);
    (void)runningNow(text);
    for (const Binding& b : portBindings(text)) {
        require(b.port >= 1 && b.port <= 65535);
    }
    // What the list is given for a restarting container is JSON of our own.
    std::string ports = bindingsAsPorts(text);
    nlohmann::json again = nlohmann::json::parse(ports, nullptr, /*allow_exceptions=*/false);
    require(again.is_null() || again.is_array());
    require(engineMessage(text).size() <= std::max<std::size_t>(text.size(), 200));
    return 0;
}
