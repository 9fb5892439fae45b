#pragma once

// The kernel's socket-diagnostics answers, read from the bytes of one
// datagram. Pure: no sockets here.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "linux/listing.h"

namespace freeport::kernel {

enum class DiagRead {
    More,     // the dump goes on in the next datagram
    Done,     // its end
    Refused,  // an error, or a message that is not one
};

// Hands each socket (of IPv4 or IPv6) in one datagram of a dump's answer to
// visit(const inet_diag_msg&). The messages are copied out, so `bytes` need
// not be aligned.
template <class Visit>
DiagRead eachDiag(const unsigned char* bytes, std::size_t size, Visit&& visit) {
    while (size >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) {
            return DiagRead::Refused;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            return DiagRead::Done;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            return DiagRead::Refused;
        }
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg diag;
            std::memcpy(&diag, bytes + NLMSG_HDRLEN, sizeof diag);
            if (diag.idiag_family == AF_INET || diag.idiag_family == AF_INET6) {
                visit(diag);
            }
        }
        std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size);
        bytes += step;
        size -= step;
    }
    return DiagRead::More;
}

// The socket that a message of the table of `protocol` names.
inline Socket diagSocket(const inet_diag_msg& diag, Protocol protocol) {
    Socket s;
    s.protocol = protocol;
    s.v6 = diag.idiag_family == AF_INET6;
    std::memcpy(s.local.addr.data(), diag.id.idiag_src, s.v6 ? 16 : 4);
    std::memcpy(s.remote.addr.data(), diag.id.idiag_dst, s.v6 ? 16 : 4);
    s.local.port = ntohs(diag.id.idiag_sport);
    s.remote.port = ntohs(diag.id.idiag_dport);
    s.state = diag.idiag_state;
    s.inode = diag.idiag_inode;
    s.uid = diag.idiag_uid;
    return s;
}

}  // namespace freeport::kernel
