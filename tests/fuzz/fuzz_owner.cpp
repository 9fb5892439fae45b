// Owner selection from arbitrary listing bytes and an arbitrary port text.
// Input: the port text, a line feed, then the listing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lines.h"
#include "owners/owner.h"

using namespace freeport;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What ownerOf promises of a line it accepts.
void checkOwner(std::string_view line, unsigned port, const std::string& pid) {
    auto aList = splitFields(line);
    require(aList.size() >= 4);
    require(aList[0] == "TCP" ? aList.size() >= 5 : aList[0] == "UDP");
    require(pid == aList.back());
    require(pid.find_first_not_of('0') != std::string::npos);
    std::string_view local = aList[1];
    std::string_view digits = local.substr(local.rfind(':') + 1);
    require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    unsigned value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        require(value <= 65535);
    }
    require(value == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t newline = input.find('\n');
    std::string_view port = input.substr(0, newline);
    std::string_view listing = newline == std::string_view::npos ? "" : input.substr(newline + 1);

    auto number = parsePort(port);
    if (number) {
        require(*number >= 1 && *number <= 65535);
    }
    // An invalid port still exercises the lines, against the port it is not.
    unsigned wanted = number.value_or(static_cast<unsigned>(size % 65536));
    LineSplitter lines;
    lines.feed(listing);
    while (auto line = lines.next()) {
        if (auto pid = ownerOf(*line, wanted)) {
            checkOwner(*line, wanted, *pid);
        }
    }
    return 0;
}
