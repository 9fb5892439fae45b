// The kernel's socket tables as freeport reads them: a datagram of a socket
// diagnostics dump, and the lines of /proc/net/{tcp,tcp6,udp,udp6}. Input: a
// byte choosing which (and the table), then the datagram or the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "linux/diag.h"
#include "linux/listing.h"

using namespace freeport;
using namespace freeport::kernel;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void datagram(const std::uint8_t* data, std::size_t size, Protocol protocol) {
    // A buffer of its own, of exactly its size: a read past it is caught.
    std::vector<unsigned char> bytes(data, data + size);
    std::size_t visited = 0;
    DiagRead read = eachDiag(bytes.data(), bytes.size(), [&](const inet_diag_msg& diag) {
        ++visited;
        Socket s = diagSocket(diag, protocol);
        require(s.v6 == (diag.idiag_family == AF_INET6));
        require(s.protocol == protocol);
        std::string line = formatLine(s, static_cast<long>(s.inode % 4) - 1);
        require(!line.empty() && line.back() == '\n');
    });
    require(visited <= size / NLMSG_LENGTH(sizeof(inet_diag_msg)));
    require(read == DiagRead::More || read == DiagRead::Done || read == DiagRead::Refused);
}

void table(std::string_view text, Protocol protocol, bool v6) {
    // Cut as the table's reader cuts it.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (auto s = parseProcNetLine(text.substr(0, end), protocol, v6)) {
            require(s->protocol == protocol && s->v6 == v6);
            std::string shown = formatLine(*s, 0);
            require(!shown.empty() && shown.back() == '\n');
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Protocol protocol = (data[0] & 2) ? Protocol::Udp : Protocol::Tcp;
    if (data[0] & 1) {
        table(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), protocol,
              (data[0] & 4) != 0);
    } else {
        datagram(data + 1, size - 1, protocol);
    }
    return 0;
}
