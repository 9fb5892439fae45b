#include "containers/unix_http.h"

#include <cerrno>

namespace freeport::containers {
namespace {

Exchange failure(const StreamError& error) {
    Exchange e;
    switch (error.kind) {
        case StreamError::Kind::NoServer:
            e.outcome = Exchange::Outcome::NoServer;
            break;
        case StreamError::Kind::Denied:
            e.outcome = Exchange::Outcome::Denied;
            break;
        case StreamError::Kind::TimedOut:
            e.outcome = Exchange::Outcome::Failed;
            e.error = ETIMEDOUT;
            break;
        case StreamError::Kind::Interrupted:
            e.outcome = Exchange::Outcome::Interrupted;
            break;
        case StreamError::Kind::Failed:
            e.outcome = Exchange::Outcome::Failed;
            break;
        case StreamError::Kind::Untrusted:
            e.outcome = Exchange::Outcome::Untrusted;
            break;
    }
    e.detail = error.detail;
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
    e.outcome = Exchange::Outcome::Answered;
    e.server = stream.peer();
    e.response = parser.take();
    e.detail = socketPath + ": HTTP " + std::to_string(e.response.status) + " " + e.response.reason;
    return e;
}

}  // namespace freeport::containers
