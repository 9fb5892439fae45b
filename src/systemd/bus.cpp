/*
 * Speaks the client's side of D-Bus over one stream: a text authentication first, then binary
 * messages, with one call waiting for its reply at a time. open must come first, and it ends with
 * the Hello call. Received bytes gather in one buffer shared by both phases, and what lies beyond
 * the part just read is kept for the next read. Once an exchange fails, the connection is marked
 * broken and later calls are turned away without touching the stream.
 */
#include "systemd/bus.h"

namespace freeport::systemd {

namespace {

// A server's authentication line is short; one that goes on is no server.
constexpr std::size_t kMaxAuthLine = 1024;

}  // namespace

Reply Bus::failed(const StreamError& error) {
    broken_ = true;
    Reply reply;
    // Only the Answer part is filled in; message and errorName stay empty.
    static_cast<Answer&>(reply) = error;  // an untrusted bus is Denied
    // Its callers give up on a bus that did not answer in time as on one
    // that failed.
    if (reply.kind == Answer::Kind::TimedOut) {
        reply.kind = Answer::Kind::Failed;
    }
    return reply;
}

Reply Bus::open(const std::string& path, unsigned long uid, HolderOf holder) {
    if (auto error = stream_.connect(path, holder)) {
        return failed(*error);
    }
    if (auto error = stream_.send(dbus::authRequest(uid))) {
        return failed(*error);
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
        // Checked only while no line end has been found, so a peer that never sends one cannot
        // make the buffer grow without end.
        if (buffer_.size() > kMaxAuthLine) {
            broken_ = true;
            return {{Answer::Kind::Failed, path + ": not a message bus"}};
        }
        bool ended = false;
        if (auto error = stream_.receive(buffer_, ended)) {
            return failed(*error);
        }
        if (ended) {
            broken_ = true;
            return {{Answer::Kind::Failed, path + ": the bus closed the connection"}};
        }
    }
    std::string line = buffer_.substr(0, end);
    // Takes the line and its CRLF, and leaves anything after it for readReply: for "OK 1234" end
    // is 7 and 9 bytes go.
    buffer_.erase(0, end + 2);
    if (!line.starts_with("OK ")) {
        broken_ = true;
        return {{Answer::Kind::Denied, path + ": the bus refused us (" + line + ")"}};
    }
    if (auto error = stream_.send("BEGIN\r\n")) {
        return failed(*error);
    }
    // A bus takes no other call before Hello, so its reply decides whether open succeeded.
    return call(dbus::Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "Hello"));
}

Reply Bus::call(const dbus::Call& call) {
    if (broken_) {
        return {{Answer::Kind::Failed, "the bus connection failed before"}};
    }
    // Incremented before use, so the first serial is 1: D-Bus does not allow 0.
    std::uint32_t serial = ++serial_;
    if (auto error = stream_.send(call.encode(serial))) {
        return failed(*error);
    }
    return readReply(serial);
}

Reply Bus::readReply(std::uint32_t serial) {
    std::size_t used = 0;  // the messages at the buffer's front passed over
    for (;;) {
        // Taken anew on each pass, because receive and erase change the buffer under an older
        // view.
        std::string_view rest = std::string_view(buffer_).substr(used);
        auto size = dbus::messageSize(rest);
        if (!size) {
            broken_ = true;
            return {{Answer::Kind::Failed,
                     "the bus sent something that is no message, or one too large"}};
        }
        // Size 0 means that too little has arrived to tell the length; either way an incomplete
        // message falls through to receive.
        if (*size != 0 && rest.size() >= *size) {
            auto message = dbus::decode(rest.substr(0, *size));
            used += *size;
            if (!message) {
                broken_ = true;
                return {
                    {Answer::Kind::Failed, "the bus sent a malformed message, or one too large"}};
            }
            if (message->replyTo != serial ||
                (message->type != dbus::Type::Return && message->type != dbus::Type::Error)) {
                // A signal, or a reply to some other call: a bus that sends
                // nothing else still meets the deadline and interrupts.
                if (auto error = stream_.due("waiting for a reply from")) {
                    return failed(*error);
                }
                continue;
            }
            // Drops the reply and all that was passed over before it: a signal of 100 bytes and a
            // reply of 60 make used 160. Later bytes stay for the next call.
            buffer_.erase(0, used);
            Reply reply;
            if (message->type == dbus::Type::Error) {
                // An error reply is a complete exchange, so the connection is not marked broken
                // and can carry further calls.
                reply.kind = Answer::Kind::Refused;
                reply.errorName = message->errorName;
                reply.detail =
                    message->errorText().empty() ? message->errorName : message->errorText();
            } else {
                reply.kind = Answer::Kind::Found;
            }
            // Moved last, since the name and text above are read from it.
            reply.message = std::move(*message);
            return reply;
        }
        // Messages passed over go before more is read, and used returns to 0 because the
        // unfinished message now starts the buffer.
        buffer_.erase(0, used);
        used = 0;
        bool ended = false;
        if (auto error = stream_.receive(buffer_, ended)) {
            return failed(*error);
        }
        if (ended) {
            broken_ = true;
            return {{Answer::Kind::Failed, "the bus closed the connection"}};
        }
    }
}

}  // namespace freeport::systemd
