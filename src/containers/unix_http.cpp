/*
 * Carries one request and its response over a UnixStream, in the order connect, send, receive.
 * Received bytes go to a ResponseParser until it reports Done or Error, so a response that states
 * its own end is returned without waiting for the peer to close. Errors of the stream pass through
 * failure, while a malformed reply is described by the parser's message.
 */
#include "containers/unix_http.h"

#include <cerrno>

namespace freeport::containers {
namespace {

Exchange failure(const StreamError& error) {
    Exchange e;
    // Assigns the Answer part alone; `untrusted` is Exchange's own member and has to be copied
    // separately.
    static_cast<Answer&>(e) = error;
    e.untrusted = error.untrusted;
    // A deadline is one more way an exchange fails: the engines' callers
    // give up on it alike.
    if (e.kind == Answer::Kind::TimedOut) {
        e.kind = Answer::Kind::Failed;
        e.error = ETIMEDOUT;
    }
    return e;
}

}  // namespace

Exchange exchange(const std::string& socketPath, std::string_view request, SteadyTime deadline,
                  const Waiter& waiter, HolderOf holder) {
    UnixStream stream(deadline, waiter);
    if (auto failed = stream.connect(socketPath, holder)) {
        return failure(*failed);
    }
    if (auto failed = stream.send(request)) {
        return failure(*failed);
    }
    ResponseParser parser;
    std::string got;
    while (parser.progress() == ResponseParser::Progress::More) {
        got.clear();
        bool ended = false;
        if (auto failed = stream.receive(got, ended)) {
            return failure(*failed);
        }
        if (ended) {
            // finish leaves Done or Error, never More, so the loop ends here.
            parser.finish();
        } else {
            parser.feed(got);
        }
    }
    Exchange e;
    if (parser.progress() == ResponseParser::Progress::Error) {
        e.detail = socketPath + ": " + parser.error();
        return e;
    }
    e.kind = Answer::Kind::Found;
    e.server = stream.peer();
    e.response = parser.take();
    e.detail = socketPath + ": HTTP " + std::to_string(e.response.status) + " " + e.response.reason;
    return e;
}

}  // namespace freeport::containers
