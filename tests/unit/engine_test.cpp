/*
 * Checks how the container that publishes a port is found and stopped over the HTTP API that
 * engines serve on Unix sockets. Tests of the parsing pass JSON text straight in; the others
 * connect to servers run on threads of the test itself. FakeEngine plays a script of replies and
 * records the requests, while Trickler sends bytes without end. A script is used up in order, one
 * reply per connection, so it must follow the order in which the tested code asks, and the number
 * of requests is often part of what is checked. Both servers listen before their constructors
 * return, so no test waits for them to start.
 */
#include "containers/engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command/report.h"
#include "containers/http.h"
#include "containers/json_bounds.h"
#include "containers/unix_http.h"
#include "linux/fd.h"

namespace freeport::containers {
namespace {

using namespace std::chrono_literals;

// For the two variables a null pointer stands for one that is not set and "" for one set to
// nothing; both must lead to the system's sockets alone.
struct SocketsCase {
    const char* name;
    const char* dockerHost;
    const char* xdgRuntimeDir;
    std::vector<std::string> sockets;
};
// GoogleTest finds this overload through the type's namespace and shows the name in place of the
// raw bytes of the struct.
void PrintTo(const SocketsCase& c, std::ostream* os) {
    *os << c.name;
}

class Sockets : public testing::TestWithParam<SocketsCase> {};

TEST_P(Sockets, AreAskedInOrderOnce) {
    EXPECT_EQ(engineSockets(GetParam().dockerHost, GetParam().xdgRuntimeDir), GetParam().sockets);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, Sockets,
    testing::Values(
        SocketsCase{"Unset", nullptr, nullptr, {"/var/run/docker.sock", "/run/podman/podman.sock"}},
        // The user's own engines before the system's, which the user may
        // not be allowed to use.
        SocketsCase{"UnixHost",
                    "unix:///home/u/.docker/run/docker.sock",
                    "/run/user/1000",
                    {"/home/u/.docker/run/docker.sock", "/run/user/1000/docker.sock",
                     "/run/user/1000/podman/podman.sock", "/var/run/docker.sock",
                     "/run/podman/podman.sock"}},
        SocketsCase{"TcpHost",
                    "tcp://10.0.0.5:2375",
                    "/run/user/1000/",
                    {"/run/user/1000/docker.sock", "/run/user/1000/podman/podman.sock",
                     "/var/run/docker.sock", "/run/podman/podman.sock"}},
        SocketsCase{"SshHost",
                    "ssh://me@host",
                    nullptr,
                    {"/var/run/docker.sock", "/run/podman/podman.sock"}},
        SocketsCase{"EmptyHost", "", "", {"/var/run/docker.sock", "/run/podman/podman.sock"}},
        SocketsCase{"UnixWithoutPath",
                    "unix://",
                    nullptr,
                    {"/var/run/docker.sock", "/run/podman/podman.sock"}},
        // Rootless Podman's socket named as DOCKER_HOST, as its manual says to.
        SocketsCase{"HostIsPodman",
                    "unix:///run/user/1000/podman/podman.sock",
                    "/run/user/1000",
                    {"/run/user/1000/podman/podman.sock", "/run/user/1000/docker.sock",
                     "/var/run/docker.sock", "/run/podman/podman.sock"}},
        SocketsCase{"RelativeRuntimeDir",
                    nullptr,
                    "run/user",
                    {"/var/run/docker.sock", "/run/podman/podman.sock"}}),
    [](const testing::TestParamInfo<SocketsCase>& info) { return std::string(info.param.name); });

TEST(Sockets, FollowTheEnvironment) {
    // The value is copied before the variable is changed, since the pointer from getenv() need not
    // survive setenv(). If the variable was not set, the unsetenv() below already leaves the
    // environment as it was found.
    const char* saved = std::getenv("DOCKER_HOST");
    std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("DOCKER_HOST", "unix:///tmp/engine.sock", 1);
    // Called without arguments, engineSockets() must read the environment at each call: the same
    // call gives another first socket once the variable is gone.
    EXPECT_EQ(engineSockets().front(), "/tmp/engine.sock");
    ::unsetenv("DOCKER_HOST");
    EXPECT_NE(engineSockets().front(), "/tmp/engine.sock");
    if (old) {
        ::setenv("DOCKER_HOST", old->c_str(), 1);
    }
}

// A reply of Docker 20.10 to GET /containers/json, trimmed to what matters:
// web publishes 8080 on both wildcards (tcp) and 5353 (udp), local only on
// 127.0.0.1:9000, v6only on [::1]:9001, and idle publishes nothing.
const char* const kList = R"([
 {"Id":"40a2d630aa96be8f7e0bc5f31735d59b4f7ce145d00c105a5f673c229635a3ac",
  "Names":["/web"],"Image":"nginx:1.25","State":"running",
  "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
           {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
           {"IP":"0.0.0.0","PrivatePort":53,"PublicPort":5353,"Type":"udp"},
           {"PrivatePort":443,"Type":"tcp"}]},
 {"Id":"b90cd9c0f1b6461b2b00e0427778466975dc30d8d140d4602c89401cbb029ac7",
  "Names":["/app/db","/local"],"Image":"sha256:b90cd9c0f1b6","State":"running",
  "Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":9000,"Type":"tcp"}]},
 {"Id":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "Names":["/v6only"],"Image":"freeport-test/busybox:1",
  "Ports":[{"IP":"::1","PrivatePort":80,"PublicPort":9001,"Type":"tcp"}]},
 {"Id":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
  "Names":["/idle"],"Image":"busybox","Ports":[]}
])";

// `status` is compared with the text of statusName(), which tells apart outcomes such as NotFound
// and NoEngine. `container` is looked at only when that text is "Found".
struct MatchCase {
    const char* name;
    std::string json;
    unsigned port;
    Protocol protocol;
    const char* host;
    std::string_view status;
    const char* container = "";  // the name, when Found
};
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Match : public testing::TestWithParam<MatchCase> {};

TEST_P(Match, FindsThePublisherOfThatAddress) {
    const MatchCase& c = GetParam();
    Lookup got = matchPublisher(c.json, c.port, c.protocol, c.host);
    EXPECT_EQ(statusName(got), c.status) << got.detail;
    if (c.status == "Found") {
        // An ASSERT, as the next line dereferences `managed`. In the other branch it must be
        // empty: a lookup that found nothing, or could not decide, names no container.
        ASSERT_TRUE(got.managed);
        EXPECT_EQ(got.managed->name, c.container);
    } else {
        EXPECT_FALSE(got.managed);
    }
}

// Two containers may publish one port on different addresses; only the one
// on the socket's own address is its publisher.
const char* const kSplit = R"([
 {"Id":"aaaaaaaaaaaaaaaa","Names":["/four"],"Image":"i",
  "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":7000,"Type":"tcp"}]},
 {"Id":"bbbbbbbbbbbbbbbb","Names":["/six"],"Image":"i",
  "Ports":[{"IP":"::","PrivatePort":80,"PublicPort":7000,"Type":"tcp"}]},
 {"Id":"cccccccccccccccc","Names":["/loop"],"Image":"i",
  "Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":7001,"Type":"tcp"}]},
 {"Id":"dddddddddddddddd","Names":["/loop2"],"Image":"i",
  "Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":7001,"Type":"tcp"}]}
])";

INSTANTIATE_TEST_SUITE_P(
    Replies, Match,
    testing::Values(
        MatchCase{"V4Wildcard", kList, 8080, Protocol::Tcp, "0.0.0.0", "Found", "web"},
        MatchCase{"V6Wildcard", kList, 8080, Protocol::Tcp, "::", "Found", "web"},
        MatchCase{"V6WildcardBracketed", kList, 8080, Protocol::Tcp, "[::]", "Found", "web"},
        MatchCase{"V6WildcardForV4Entry", kList, 5353, Protocol::Udp, "::", "Found", "web"},
        MatchCase{"UdpIsNotTcp", kList, 8080, Protocol::Udp, "0.0.0.0", "NotFound"},
        MatchCase{"TcpIsNotUdp", kList, 5353, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"PrivatePortIsNotPublished", kList, 80, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"UnpublishedPort", kList, 443, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"Loopback", kList, 9000, Protocol::Tcp, "127.0.0.1", "Found", "local"},
        MatchCase{"LoopbackMapped", kList, 9000, Protocol::Tcp, "::ffff:127.0.0.1", "Found",
                  "local"},
        MatchCase{"LoopbackOnlyIsNotWildcard", kList, 9000, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"WildcardIsNotLoopback", kList, 8080, Protocol::Tcp, "127.0.0.1", "NotFound"},
        MatchCase{"OtherLoopback", kList, 9000, Protocol::Tcp, "127.0.0.2", "NotFound"},
        MatchCase{"V6Loopback", kList, 9001, Protocol::Tcp, "::1", "Found", "v6only"},
        MatchCase{"V6LoopbackLongForm", kList, 9001, Protocol::Tcp, "0:0:0:0:0:0:0:1", "Found",
                  "v6only"},
        MatchCase{"V6LoopbackIsNotV4", kList, 9001, Protocol::Tcp, "127.0.0.1", "NotFound"},
        MatchCase{"ExactFamilyFirstV4", kSplit, 7000, Protocol::Tcp, "0.0.0.0", "Found", "four"},
        MatchCase{"ExactFamilyFirstV6", kSplit, 7000, Protocol::Tcp, "::", "Found", "six"},
        MatchCase{"TwoAlike", kSplit, 7001, Protocol::Tcp, "127.0.0.1", "Failed"},
        MatchCase{"NoAddress", R"([{"Id":"abcdefabcdef","Names":["/n"],
            "Ports":[{"PrivatePort":80,"PublicPort":7002,"Type":"tcp"}]}])",
                  7002, Protocol::Tcp, "::", "Found", "n"},
        MatchCase{"Empty", "[]", 8080, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"OddEntriesPassedOver", R"([1, "x", null, {"Ports": 5},
            {"Id":"abcdefabcdef","Names":"n","Ports":[7, {"PublicPort":"8080","Type":"tcp"},
             {"PublicPort":-8080,"Type":"tcp"}, {"PublicPort":8080.0,"Type":"tcp"}]}])",
                  8080, Protocol::Tcp, "0.0.0.0", "NotFound"},
        MatchCase{"IdNotHex", R"([{"Id":"../../volumes","Names":["/x"],
            "Ports":[{"IP":"0.0.0.0","PublicPort":8080,"Type":"tcp"}]}])",
                  8080, Protocol::Tcp, "0.0.0.0", "Failed"},
        MatchCase{"IdTooShort", R"([{"Id":"abc","Names":["/x"],
            "Ports":[{"IP":"0.0.0.0","PublicPort":8080,"Type":"tcp"}]}])",
                  8080, Protocol::Tcp, "0.0.0.0", "Failed"},
        MatchCase{"NotJson", "[{\"Id\":", 8080, Protocol::Tcp, "0.0.0.0", "Failed"},
        MatchCase{"NotAList", R"({"message":"page not found"})", 8080, Protocol::Tcp, "0.0.0.0",
                  "Failed"},
        MatchCase{"NotAnAddress", kList, 8080, Protocol::Tcp, "localhost", "Failed"}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// The id is cut to its first 12 digits. Of the names "/app/db" and "/local" the second is taken,
// though it comes later: the first has another slash inside, the form of a link from another
// container.
TEST(Match, GivesTheShortIdTheOwnNameAndTheImage) {
    Lookup got = matchPublisher(kList, 9000, Protocol::Tcp, "127.0.0.1");
    ASSERT_EQ(got.kind, Answer::Kind::Found);
    EXPECT_EQ(got.managed->id, "b90cd9c0f1b6");
    EXPECT_EQ(got.managed->name, "local");
    EXPECT_EQ(got.managed->image, "sha256:b90cd9c0f1b6");
}

// The JSON message is preferred; any other text is used as it stands, without its last newline.
// Whatever an engine sends, at most 200 characters of it go on: 1000 become 200.
TEST(EngineMessage, IsTheMessageElseTheText) {
    EXPECT_EQ(engineMessage("{\"message\":\"No such container: abc\"}\n"),
              "No such container: abc");
    EXPECT_EQ(engineMessage("page not found\n"), "page not found");
    EXPECT_EQ(engineMessage(std::string(1000, 'x')).size(), 200u);
}

TEST(StopContainer, SendsNothingButAHexId) {
    // Besides empty text and words, the cases hold a path that climbs, a query of its own and
    // capital digits, so only lower-case hex passes. The id becomes part of a request's path,
    // where a slash or question mark would change what is asked.
    for (const char* id : {"", "web", "../../containers/x", "abc?t=1", "ABCDEF"}) {
        // No engine at this path: a refusal must come before any connection.
        ManagerStop got = stopContainer("/nonexistent/engine.sock", id, 0);
        EXPECT_EQ(got.kind, Answer::Kind::Failed);
        EXPECT_NE(got.detail.find("not a container id"), std::string::npos) << got.detail;
    }
}

// A listening Unix socket in a temporary folder of its own, which goes with it.
class UnixListener {
public:
    UnixListener() {
        // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/engine_test.XXXXXX";
        dir_ = ::mkdtemp(dir);
        path_ = dir_ + "/engine.sock";
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path is 35 characters and a NUL, well within the 108 bytes Linux gives sun_path, so
        // the copy needs no check of length. Keep that in mind if the folder's name grows.
        std::strcpy(addr.sun_path, path_.c_str());
        // The socket is listening when the constructor ends. A client may then connect before the
        // server thread reaches accept(): the kernel queues up to 8 such connections.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_.get(), 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path_;
        }
    }
    ~UnixListener() { std::filesystem::remove_all(dir_); }
    // A copy would remove the same folder a second time, and perhaps while the first was still in
    // use.
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;
    const std::string& path() const { return path_; }
    int get() const { return fd_.get(); }
    // Ends a server thread's accept().
    void shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

private:
    std::string dir_;
    std::string path_;
    Fd fd_;
};

// A server on a Unix socket of a temporary folder that answers each
// connection with the next reply, sent in pieces of `piece` bytes, then
// closes it; a reply of nullopt is never sent (the connection is held).
class FakeEngine {
public:
    // Pieces of 7 bytes split status lines, headers and chunk sizes at odd places, so the reader
    // of the reply must put them together. Tests with large replies pass a bigger piece.
    FakeEngine(std::vector<std::optional<std::string>> replies, std::size_t piece = 7)
        : replies_(std::move(replies)), piece_(piece) {
        // The thread is started in the body, not in the initialiser list, because it uses the
        // mutex and the list of requests, which are declared after it and would not exist yet.
        server_ = std::thread([this] { serve(); });
    }
    ~FakeEngine() {
        // Shutting the listener down makes a blocked accept() fail, which ends serve(); only then
        // can join() return. The thread must be gone before the members it uses are destroyed.
        listener_.shutdown();
        server_.join();
    }
    const std::string& path() const { return listener_.path(); }
    std::vector<std::string> requests() const {
        // The server thread may be adding a request at this moment, so a copy is made under the
        // lock instead of handing out a reference.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        // One connection is served at a time and each uses up one reply, whatever it asks. When
        // the script is spent the thread ends; a later client can still connect, as the socket
        // goes on listening, but gets no answer.
        for (const auto& reply : replies_) {
            Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) {
                return;
            }
            std::string request;
            char buf[4096];
            // Only the head of a request is waited for, up to its blank line. A client that closes
            // early ends the loop too, and what came so far is recorded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = readSome(conn.get(), buf, sizeof buf);
                if (got <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(got));
            }
            {
                // The request is recorded before the reply is sent. A test that has its answer can
                // thus rely on requests() already holding the question, without further waiting;
                // the same goes for a connection that is held.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (!reply) {
                // Held until the client gives up and closes.
                while (readSome(conn.get(), buf, sizeof buf) > 0) {
                }
                continue;
            }
            for (std::size_t at = 0; at < reply->size(); at += piece_) {
                writeAll(conn.get(), std::string_view(*reply).substr(at, piece_));
            }
        }
    }

    std::vector<std::optional<std::string>> replies_;
    std::size_t piece_;
    UnixListener listener_;
    std::thread server_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Packs a body in the chunked coding of HTTP/1.1, at most 100 bytes to a chunk. Sizes are written
// in hex: 250 bytes go out as chunks of 64, 64 and 32, then the closing 0. An empty body is that
// closing chunk alone.
std::string chunked(std::string_view body) {
    std::string wire =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100) {
        std::string_view part = body.substr(at, 100);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        wire.append(size).append(part).append("\r\n");
    }
    return wire + "0\r\n\r\n";
}

// Podman 4 refuses the publish filter ("publish is an invalid filter"): the
// list is asked for whole and matched here, of every engine alike.
TEST(FindPublisher, AsksForTheListAndAnswersFromTheEngineThatKnows) {
    FakeEngine empty({chunked("[]")});
    FakeEngine knows({chunked(kList)});
    // Three sockets are tried in turn: one that does not exist, one whose engine lists nothing and
    // one that knows the port. Neither of the first two may end the search or spoil the answer.
    Lookup got = findPublisher(8080, Protocol::Tcp,
                               "::", {"/nonexistent/docker.sock", empty.path(), knows.path()});
    ASSERT_EQ(got.kind, Answer::Kind::Found) << got.detail;
    EXPECT_EQ(got.managed->name, "web");
    EXPECT_EQ(got.managed->kind, Managed::Kind::Container);
    // The socket that answered is kept with the container, so that a later stop can go to the same
    // engine. The command says docker, as this reply has no Server header that names Podman.
    EXPECT_EQ(got.managed->manager, knows.path());
    EXPECT_EQ(stopCommand(*got.managed, false), "docker stop web");
    ASSERT_EQ(knows.requests().size(), 1u);
    EXPECT_TRUE(
        knows.requests()[0].starts_with("GET " + std::string(kPublishersRequest) + " HTTP/1.1\r\n"))
        << knows.requests()[0];
}

// The empty engine has two replies because both lookups ask it. In the second its "none here" must
// not cover the failure of the engine before it, which might be the one holding the port; that
// engine's own words, "db locked", have to reach the detail.
TEST(FindPublisher, SaysNotFoundOnlyWhenNoEngineFailed) {
    FakeEngine empty({chunked("[]"), chunked("[]")});
    FakeEngine broken(
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 23\r\n\r\n"
         "{\"message\":\"db locked\"}"});
    Lookup notFound = findPublisher(8080, Protocol::Tcp, "0.0.0.0", {empty.path()});
    EXPECT_EQ(statusName(notFound), "NotFound") << notFound.detail;
    Lookup failed = findPublisher(8080, Protocol::Tcp, "0.0.0.0", {broken.path(), empty.path()});
    EXPECT_EQ(failed.kind, Answer::Kind::Failed);
    EXPECT_NE(failed.detail.find("db locked"), std::string::npos) << failed.detail;
}

TEST(FindPublisher, SaysNoEngineWhereNothingListens) {
    char dir[] = "/tmp/engine_test.XXXXXX";
    std::string folder = ::mkdtemp(dir);
    // A socket file left behind by an engine that has ended.
    std::string stale = folder + "/stale.sock";
    {
        // Closing a bound socket does not remove its file. The inner scope closes it, so `stale`
        // is a path that exists but refuses connections, while none.sock has no file at all. Both
        // count as no engine, not as a failed one.
        Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, stale.c_str());
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    Lookup got = findPublisher(8080, Protocol::Tcp, "0.0.0.0", {folder + "/none.sock", stale});
    EXPECT_EQ(statusName(got), "NoEngine") << got.detail;
    std::filesystem::remove_all(folder);
}

// The engine accepts and reads the request but never replies, so only the deadline of 200 ms can
// end the call. It is reported as ETIMEDOUT, which callers can tell from an engine that refuses.
TEST(Exchange, GivesUpOnAnEngineThatDoesNotAnswer) {
    FakeEngine silent({std::nullopt});
    Exchange got = exchange(silent.path(), buildRequest("GET", "/_ping"),
                            std::chrono::steady_clock::now() + 200ms);
    EXPECT_EQ(got.kind, Answer::Kind::Failed);
    EXPECT_EQ(got.error, ETIMEDOUT);
}

// The header promises 100 bytes, 2 arrive and the connection closes. Without the check against
// Content-Length the valid "[]" would pass for an engine with no containers.
TEST(Exchange, ReportsAReplyCutShort) {
    FakeEngine cut({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[]"});
    Exchange got =
        exchange(cut.path(), buildRequest("GET", "/_ping"), std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(got.kind, Answer::Kind::Failed);
    EXPECT_NE(got.detail.find("cut short"), std::string::npos) << got.detail;
}

// A stop answered "not modified" is asked about: a container between two
// runs of a crash loop (Podman's "stopped") is started again by its engine
// whatever the stop said, and is stopped once it runs.
TEST(StopContainer, StopsAContainerThatItsPolicyStartsAgainOnceItRuns) {
    const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string notModified = "HTTP/1.1 304 Not Modified\r\n\r\n";
    // An inspect reply with the parts that decide whether the container comes back. The exit code
    // is always 3, a failure, so an "on-failure" policy applies, and a retry count of 0 sets no
    // limit.
    auto inspect = [](std::string_view status, std::string_view policy, int restarts = 0) {
        return chunked(R"({"State":{"Status":")" + std::string(status) +
                       R"(","ExitCode":3},"RestartCount":)" + std::to_string(restarts) +
                       R"(,"HostConfig":{"RestartPolicy":{"Name":")" + std::string(policy) +
                       R"(","MaximumRetryCount":0}}})");
    };
    const std::string missing =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 37\r\n\r\n"
        "{\"message\":\"No such container: abc\"}\n";
    // `replies` alternates between the answer to a stop and the answer to the inspect after it.
    // `asked` is how many of them must be used, which tells a stop that was repeated from one that
    // was not.
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> replies;
        Answer::Kind status;
        std::size_t asked;
        const char* words;  // in the detail
    };
    // After each stop the container is looked at. Running means another stop; between two runs
    // under a policy that restarts it means waiting and asking again; exited, or with no policy,
    // means done. "Between two runs, then back" goes 304, stopped, 304, running, 204, exited: six
    // requests. A 404 after a 304 counts as already stopped, but a 404 to the stop itself is a
    // failure.
    for (const Case& c : {
             Case{"stopped now",
                  {noContent, inspect("exited", "always", 2)},
                  Answer::Kind::Found,
                  2,
                  "stopped"},
             Case{"stopped, then back by its cleanup",
                  {noContent, inspect("stopped", "always", 2), notModified,
                   inspect("running", "always", 3), noContent, inspect("exited", "always", 3)},
                  Answer::Kind::Found,
                  6,
                  "stopped"},
             Case{"started again meanwhile (docker restart)",
                  {notModified, inspect("running", "no", 0), noContent, inspect("exited", "no")},
                  Answer::Kind::Found,
                  4,
                  "stopped"},
             Case{"stopped before, for good",
                  {notModified, inspect("exited", "always")},
                  Answer::Kind::Found,
                  2,
                  "already stopped"},
             Case{"stopped, no policy",
                  {notModified, inspect("stopped", "no")},
                  Answer::Kind::Found,
                  2,
                  "already stopped"},
             Case{"removed meanwhile",
                  {notModified, missing},
                  Answer::Kind::Found,
                  2,
                  "already stopped"},
             Case{"between two runs, then back",
                  {notModified, inspect("stopped", "always", 7), notModified,
                   inspect("running", "always", 8), noContent, inspect("exited", "always", 8)},
                  Answer::Kind::Found,
                  6,
                  "stopped"},
             Case{"no such container",
                  {missing, missing},
                  Answer::Kind::Failed,
                  2,
                  "No such container: abc"},
             Case{"refused as it starts again, then stopped",
                  {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\n\r\n"
                   "{\"message\":\"x\"}",
                   inspect("running", "always", 4), noContent, inspect("exited", "always", 4)},
                  Answer::Kind::Found,
                  4,
                  "stopped"},
             // What it became is then for the port to tell.
             Case{"cannot be looked at",
                  {noContent,
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\n\r\n"
                   "{\"message\":\"x\"}"},
                  Answer::Kind::Found,
                  2,
                  "stopped"},
             Case{"back and not to be stopped",
                  {notModified, inspect("running", "always", 4),
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\n\r\n"
                   "{\"message\":\"x\"}",
                   inspect("exited", "always", 4)},
                  Answer::Kind::Failed,
                  4,
                  "HTTP 500: x"},
         }) {
        SCOPED_TRACE(c.what);
        FakeEngine engine(c.replies);
        // The last argument is the grace time in seconds, which has to appear in each stop as
        // t=10.
        ManagerStop got = stopContainer(engine.path(), "abcdef012345", 10);
        EXPECT_EQ(got.kind, c.status) << got.detail;
        EXPECT_NE(got.detail.find(c.words), std::string::npos) << got.detail;
        std::vector<std::string> asked = engine.requests();
        ASSERT_EQ(asked.size(), c.asked);
        // Stops have even places and inspects odd ones. A second stop without a look in between
        // would shift the order and fail here.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_TRUE(asked[i].starts_with(i % 2 == 0 ? "POST /containers/abcdef012345/stop?t=10 "
                                                        : "GET /containers/abcdef012345/json "))
                << asked[i];
        }
    }
    // A container that is never seen running is given up on by the deadline.
    std::vector<std::optional<std::string>> forever;
    // A hundred rounds are more than 300 ms should use, so the script does not run out and the
    // deadline is what ends the loop. Each round says "not modified", then "stopped" under a
    // policy that starts the container again.
    for (int i = 0; i < 100; ++i) {
        forever.push_back(notModified);
        forever.push_back(inspect("stopped", "on-failure", 1));
    }
    FakeEngine looping(forever);
    auto deadline = std::chrono::steady_clock::now() + 300ms;
    ManagerStop late = stopContainer(looping.path(), "abcdef012345", 0, deadline);
    EXPECT_EQ(late.kind, Answer::Kind::Failed) << late.detail;
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // Of the 200 replies fewer than 100 may be used. Without a pause between rounds the loop would
    // hammer the engine until the deadline.
    EXPECT_LT(looping.requests().size(), 100u) << "it waits between two asks";
    // An id that is not one never goes into a request.
    FakeEngine unused({noContent});
    // The server has a reply ready, so a request that did go out would show up in requests().
    EXPECT_EQ(stopContainer(unused.path(), "abc/../x", 0).kind, Answer::Kind::Failed);
    EXPECT_TRUE(unused.requests().empty());
}

// A peer that answers every connection one byte at a time, `pace` apart,
// from `reply` repeated for as long as the client listens.
class Trickler {
public:
    Trickler(std::string reply, std::chrono::milliseconds pace)
        : reply_(std::move(reply)), pace_(pace) {
        // As in FakeEngine, the thread starts once the members exist; `done_` and the counter are
        // declared after it.
        server_ = std::thread([this] { serve(); });
    }
    ~Trickler() {
        // The order matters: `done_` ends a reply in progress, which would otherwise repeat for as
        // long as the client reads, and the shutdown then ends the accept() that follows. Only
        // after both can the thread be joined.
        done_ = true;
        listener_.shutdown();
        server_.join();
    }
    const std::string& path() const { return listener_.path(); }
    int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.get() < 0) {
                return;
            }
            // Counted on accept, before a byte is sent, so a client that connects and gives up at
            // once is still seen. It is atomic because the test reads it from another thread.
            ++connections_;
            // The index wraps around to the start of the text. The 25 bytes of "100 Continue" with
            // its blank line thus become one complete interim response after another, and the
            // final response never comes.
            for (std::size_t at = 0; !done_; at = (at + 1) % reply_.size()) {
                // MSG_NOSIGNAL turns a client that has gone into a failed send; without it SIGPIPE
                // would end the whole test program. The loop then goes back to accept the next
                // client.
                if (::send(conn.get(), reply_.data() + at, 1, MSG_NOSIGNAL) != 1) {
                    break;
                }
                std::this_thread::sleep_for(pace_);
            }
        }
    }

    std::string reply_;
    std::chrono::milliseconds pace_;
    UnixListener listener_;
    std::thread server_;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
};

// An engine that trickles its reply, or sends interim responses forever,
// is given up on at the one deadline, however much keeps coming; and only
// once a run however many ports are asked about.
TEST(Engines, GiveUpOnAnEngineThatTricklesAtTheOneDeadlineAndAskItOnce) {
    // At one byte every 5 ms some 60 bytes at most arrive in 300 ms. The first text promises a
    // million, the second never gets to a final response; in both, data keeps flowing, so a time
    // limit that started afresh with each byte would never run out.
    for (const char* reply :
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n[", "HTTP/1.1 100 Continue\r\n\r\n"}) {
        SCOPED_TRACE(reply);
        Trickler engine(reply, 5ms);
        Engines engines({engine.path()});
        auto deadline = std::chrono::steady_clock::now() + 300ms;
        // Ten ports share one deadline. The first call uses up the time; the others, and byId()
        // after them, must report the same failure without connecting again, as the count of one
        // connection shows.
        for (unsigned port = 8080; port < 8090; ++port) {
            Lookup got = engines.publisher(port, Protocol::Tcp, "0.0.0.0", deadline);
            EXPECT_EQ(got.kind, Answer::Kind::Failed) << got.detail;
            EXPECT_NE(got.detail.find("no answer in the time given"), std::string::npos)
                << got.detail;
        }
        // An id of 64 digits has the right form, so the failure comes from the engine's missing
        // list and not from the id.
        EXPECT_EQ(engines.byId(std::string(64, 'a'), deadline).kind, Answer::Kind::Failed);
        EXPECT_GE(std::chrono::steady_clock::now(), deadline);
        EXPECT_EQ(engine.connections(), 1);
    }
}

// An engine that never answers has its share of the time and no more: the
// engines after it are asked within the same deadline, for a publisher, an
// id and the restarting containers alike.
TEST(Engines, OneThatStallsLeavesTheOthersTheirShareOfTheTime) {
    std::string list = kList;
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list;
    // Two connections are held, one for the list and one for the restarting containers. byId()
    // needs no third, as the list's failure is remembered.
    FakeEngine stalls({std::nullopt, std::nullopt});
    FakeEngine answers({reply, chunked(R"({"State":{"Pid":4242}})"),
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"});
    // The stalling engine comes first, so the second is reached only if the wait for the first is
    // cut to a part of the 3 seconds. All three questions share that deadline.
    Engines engines({stalls.path(), answers.path()});
    auto deadline = std::chrono::steady_clock::now() + 3s;
    Lookup web = engines.publisher(8080, Protocol::Tcp, "0.0.0.0", deadline);
    ASSERT_EQ(statusName(web), "Found") << web.detail;
    EXPECT_EQ(web.managed->name, "web");
    Lookup local =
        engines.byId("b90cd9c0f1b6461b2b00e0427778466975dc30d8d140d4602c89401cbb029ac7", deadline);
    EXPECT_EQ(statusName(local), "Found") << local.detail;
    ReturningLookup returning =
        engines.restarting([](unsigned, Protocol) { return true; }, deadline);
    // The first engine stalled, so nothing is claimed about its containers; but "Absent" would say
    // that no engine is there, and one did answer.
    EXPECT_NE(returning.kind, Answer::Kind::Absent) << returning.detail;
    // The list, the container found by its id inspected for its process, the restarting.
    EXPECT_EQ(answers.requests().size(), 3u);
    EXPECT_EQ(stalls.requests().size(), 2u);
}

// Ctrl+C ends the wait for an engine at once: the waiter says so, and the
// question may be asked again.
TEST(Engines, AnInterruptEndsTheWaitForAnEngine) {
    Trickler engine("HTTP/1.1 100 Continue\r\n\r\n", 5ms);
    int waits = 0;
    // The first three waits go through to the real poll and the fourth reports an interrupt, so it
    // strikes while the reply is being read. With 60 seconds to the deadline, an early end can
    // only come from the interrupt.
    Waiter interrupted = [&waits](int fd, short events, SteadyTime deadline) {
        return ++waits > 3 ? Wait::Interrupted : pollUntil(fd, events, deadline);
    };
    Engines engines({engine.path()}, interrupted);
    Lookup got =
        engines.publisher(8080, Protocol::Tcp, "0.0.0.0", std::chrono::steady_clock::now() + 60s);
    EXPECT_EQ(got.kind, Answer::Kind::Interrupted) << got.detail;
    // The counter is captured by reference and already past 3, so the stop is interrupted at its
    // first wait.
    ManagerStop stop = stopContainer(engine.path(), "abcdef012345", 0,
                                     std::chrono::steady_clock::now() + 60s, interrupted);
    EXPECT_EQ(stop.kind, Answer::Kind::Interrupted);
}

// Every engine's list is asked for once and answers every port and id; a
// Podman engine is known by its Server header, whatever its socket's name.
TEST(Engines, AskEachEngineOnceAndKnowPodmanByItsServer) {
    FakeEngine docker({chunked("[]")});
    std::string podmanList = kList;
    FakeEngine podman({"HTTP/1.1 200 OK\r\nServer: Libpod/4.3.1 (linux)\r\nContent-Length: " +
                           std::to_string(podmanList.size()) + "\r\n\r\n" + podmanList,
                       chunked(R"({"State":{"Status":"running","Pid":4242}})")});
    // Five lookups follow on one object. The lists are fetched during the first and serve the
    // rest; of those, only the id that is found needs one more request, for its process.
    Engines engines({docker.path(), podman.path()});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    Lookup web = engines.publisher(8080, Protocol::Tcp, "::", deadline);
    Lookup local = engines.publisher(9000, Protocol::Tcp, "127.0.0.1", deadline);
    // Port 7 is in neither list. The two flags checked below record that both kinds of engine did
    // answer, which is what makes NotFound a statement about both.
    Lookup none = engines.publisher(7, Protocol::Tcp, "0.0.0.0", deadline);
    Lookup byId =
        engines.byId("b90cd9c0f1b6461b2b00e0427778466975dc30d8d140d4602c89401cbb029ac7", deadline);
    // This id is well formed but not in a list, so it is answered without an inspect and leaves
    // Podman's count of requests at two.
    Lookup noId = engines.byId(std::string(64, 'e'), deadline);
    ASSERT_EQ(web.kind, Answer::Kind::Found) << web.detail;
    EXPECT_EQ(web.managed->name, "web");
    EXPECT_EQ(stopCommand(*web.managed, false), "podman stop web");
    EXPECT_EQ(web.managed->manager, podman.path());
    EXPECT_EQ(local.managed->name, "local");
    EXPECT_EQ(statusName(none), "NotFound");
    EXPECT_TRUE(none.dockerAnswered && none.podmanAnswered);
    ASSERT_EQ(byId.kind, Answer::Kind::Found) << byId.detail;
    EXPECT_EQ(byId.managed->id, "b90cd9c0f1b6");
    EXPECT_EQ(byId.managed->name, "local");
    EXPECT_EQ(byId.pid, 4242);
    EXPECT_EQ(statusName(noId), "NotFound");
    EXPECT_EQ(docker.requests().size(), 1u);
    // The list once; the container found by its id, inspected for its process.
    ASSERT_EQ(podman.requests().size(), 2u);
    EXPECT_TRUE(podman.requests()[1].starts_with(
        "GET /containers/b90cd9c0f1b6461b2b00e0427778466975dc30d8d140d4602c89401cbb029ac7/json "));
}

// A container named by its id is the engine's only with the process the
// engine gives it: where the engine will not say, the name is not confirmed.
TEST(Engines, ContainerByIdWithoutItsProcessIsNotConfirmed) {
    const std::string id(64, 'a');
    const std::string list = R"([{"Id":")" + id + R"(","Names":["/web"],"State":"running"}])";
    // Three ways for the engine not to give a process: it refuses, its state has no Pid, or its
    // reply is not JSON. The list did name the container, so the result is a failure, not
    // NotFound, and the pid stays 0.
    for (const std::string& inspect :
         {std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"),
          chunked(R"({"State":{"Status":"running"}})"), chunked("not json")}) {
        FakeEngine engine({chunked(list), inspect});
        Engines engines({engine.path()});
        Lookup found = engines.byId(id, std::chrono::steady_clock::now() + 5s);
        EXPECT_EQ(found.kind, Answer::Kind::Failed) << inspect;
        EXPECT_EQ(found.pid, 0);
    }
}

// A Pid of 0 is a valid answer, that of a container which is not running, and differs from no
// answer at all. Negative numbers, text, numbers too large for a process id (99999999999 is beyond
// 32 bits) and a Pid outside State give nothing.
TEST(MainPid, IsTheStatesPidAlone) {
    EXPECT_EQ(mainPid(R"({"State":{"Pid":123}})"), 123);
    EXPECT_EQ(mainPid(R"({"State":{"Status":"exited","Pid":0}})"), 0);
    EXPECT_EQ(mainPid(R"({"State":{"Pid":-1}})"), std::nullopt);
    EXPECT_EQ(mainPid(R"({"State":{"Pid":"123"}})"), std::nullopt);
    EXPECT_EQ(mainPid(R"({"State":{"Pid":99999999999}})"), std::nullopt);
    EXPECT_EQ(mainPid(R"({"Pid":123})"), std::nullopt);
    EXPECT_EQ(mainPid(R"([1])"), std::nullopt);
    EXPECT_EQ(mainPid(""), std::nullopt);
}

// A container in a crash loop between two runs publishes nothing in the
// list; its bindings, asked of it alone, say what it holds again.
TEST(Engines, FindARestartingContainerByItsBindings) {
    const std::string list =
        R"([{"Id":"4f1c0c4cbd3a9e6c2b5e0f6e1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d",
        "Names":["/crashloop"],"Image":"busybox","State":"restarting","Ports":[]}])";
    // Two bindings hold fixed ports. The third has an empty HostPort, which names no port to look
    // for and is passed over.
    const std::string inspect =
        R"({"Id":"4f1c0c4cbd3a9e6c2b5e0f6e1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d",
        "State":{"Status":"restarting"},"HostConfig":{"PortBindings":{
        "80/tcp":[{"HostIp":"","HostPort":"18557"}],"53/udp":[{"HostIp":"127.0.0.1","HostPort":"5353"}],
        "81/tcp":[{"HostIp":"","HostPort":""}]}}})";
    FakeEngine engine({chunked(list), chunked(inspect)});
    Engines engines({engine.path()});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    Lookup tcp = engines.publisher(18557, Protocol::Tcp, "::", deadline);
    Lookup udp = engines.publisher(5353, Protocol::Udp, "127.0.0.1", deadline);
    Lookup other = engines.publisher(5353, Protocol::Udp, "0.0.0.0", deadline);
    ASSERT_EQ(tcp.kind, Answer::Kind::Found) << tcp.detail;
    EXPECT_EQ(tcp.managed->name, "crashloop");
    EXPECT_EQ(udp.kind, Answer::Kind::Found) << udp.detail;
    EXPECT_EQ(statusName(other), "NotFound");
    // Three lookups cost two requests: the list and one inspect, whose bindings are kept for the
    // next port.
    ASSERT_EQ(engine.requests().size(), 2u);
    EXPECT_TRUE(engine.requests()[1].starts_with(
        "GET /containers/4f1c0c4cbd3a9e6c2b5e0f6e1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d/json "))
        << engine.requests()[1];
}

// The list names the containers in the states asked for whatever filter the
// engine heeded; of those that list ports, only those with a port wanted; a
// running one that lists none publishes none; an id that is not hex never
// goes into a request.
TEST(ListedIn, TakesContainersInTheStatesAskedForWithHexIds) {
    // An empty list of names and nullopt differ: the first is an engine with nothing that fits,
    // the second a reply that cannot be read as a list.
    struct Case {
        const char* list;
        std::optional<std::vector<std::string>> names;  // nullopt: not a list
    };
    static constexpr std::string_view kStates[] = {"restarting", "stopped", "running"};
    auto wanted = [](unsigned port, Protocol protocol) {
        return port == 8080 && protocol == Protocol::Tcp;
    };
    // In the long case only "back" is left: "other" has the wrong port, "udp" the wrong protocol,
    // "bare" runs without ports, and "odd" gives its port as text. A restarting container without
    // ports is kept, since its bindings are still to be asked for. The wrapping number is
    // 4294967296 + 8080 = 4294975376, which would pass as 8080 if cut to 32 bits before the check.
    for (const Case& c : {
             Case{"[]", std::vector<std::string>{}},
             Case{R"([{"Id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
                "Names":["/loop"],"Image":"busybox","State":"restarting"}])",
                  std::vector<std::string>{"loop"}},
             // An engine that ignored the filter lists others too.
             Case{R"([{"Id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
                "Names":["/old"],"State":"exited","Ports":[{"PublicPort":8080,"Type":"tcp"}]},
                {"Id":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
                "Names":["/loop"],"State":"restarting"}])",
                  std::vector<std::string>{"loop"}},
             Case{R"([{"Id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
                "Names":["/other"],"State":"stopped","Ports":[{"PublicPort":8081,"Type":"tcp"}]},
                {"Id":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
                "Names":["/udp"],"State":"stopped","Ports":[{"PublicPort":8080,"Type":"udp"}]},
                {"Id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
                "Names":["/bare"],"State":"running","Ports":[]},
                {"Id":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                "Names":["/back"],"State":"running","Ports":[{"PublicPort":8080,"Type":"tcp"}]},
                {"Id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "Names":["/odd"],"State":"stopped","Ports":[{"PublicPort":"8080"}]}])",
                  std::vector<std::string>{"back"}},
             Case{R"([{"Id":"../../containers/x/stop?","Names":["/evil"],"State":"restarting"},
                {"Id":"abc","Names":["/short"],"State":"restarting"},
                {"Names":["/none"],"State":"restarting"}, 7, null])",
                  std::vector<std::string>{}},
             // 2^32 + 8080 is no port 8080, whatever an unsigned int makes of it.
             Case{R"([{"Id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
                "Names":["/wraps"],"State":"stopped","Ports":[{"PublicPort":4294975376,
                "Type":"tcp"}]}])",
                  std::vector<std::string>{}},
             Case{R"({"message":"page not found"})", std::nullopt},
             Case{"not json", std::nullopt},
         }) {
        SCOPED_TRACE(c.list);
        auto got = listedIn(c.list, kStates, wanted);
        ASSERT_EQ(got.has_value(), c.names.has_value());
        if (!got) {
            continue;
        }
        std::vector<std::string> names;
        // Each entry pairs the full id, used in the next request, with a container that carries
        // the short form for display.
        for (const auto& [id, container] : *got) {
            names.push_back(container.name);
            EXPECT_EQ(id.size(), 64u) << "the id in full, to ask for it";
            EXPECT_EQ(container.id, id.substr(0, 12));
        }
        EXPECT_EQ(names, *c.names);
    }
}

// Which containers their restart policy runs again, as their engine's
// inspect reply says.
TEST(RunsAgain, TellsACrashLoopFromAContainerStoppedForGood) {
    // `most` is the policy's retry limit, where 0 means none: 9 restarts with a limit of 0 still
    // run again. With a limit of 5, a fourth restart leaves one to go and a fifth leaves none.
    // `restarts` also tells why a container runs: above 0 its policy brought it back.
    struct Case {
        const char* status;
        const char* policy;
        int most;
        int exitCode;
        int restarts;
        bool again;
    };
    // "stopped" and "exited" are told apart: the first is the state between two runs, the second
    // is final even under "always". "on-failure" needs an exit code other than 0 as well as
    // retries left.
    for (const Case& c : {
             Case{"restarting", "always", 0, 3, 4, true},
             Case{"stopped", "always", 0, 3, 0, true},
             Case{"stopped", "unless-stopped", 0, 0, 2, true},
             Case{"stopped", "on-failure", 0, 1, 9, true},
             Case{"stopped", "on-failure", 5, 1, 4, true},
             Case{"stopped", "on-failure", 5, 1, 5, false},  // retries spent
             Case{"stopped", "on-failure", 0, 0, 1, false},  // a clean exit
             Case{"stopped", "no", 0, 3, 0, false},
             Case{"stopped", "", 0, 3, 0, false},
             Case{"exited", "always", 0, 3, 5, false},   // stopped by someone, for good
             Case{"running", "always", 0, 0, 6, true},   // back by its policy
             Case{"running", "always", 0, 0, 0, false},  // started by someone
             Case{"running", "no", 0, 0, 2, false},
             Case{"paused", "always", 0, 0, 2, false},
         }) {
        std::string reply = R"({"State":{"Status":")" + std::string(c.status) + R"(","ExitCode":)" +
                            std::to_string(c.exitCode) + R"(},"RestartCount":)" +
                            std::to_string(c.restarts) +
                            R"(,"HostConfig":{"RestartPolicy":{"Name":")" + c.policy +
                            R"(","MaximumRetryCount":)" + std::to_string(c.most) + "}}}";
        EXPECT_EQ(runsAgain(reply), c.again) << reply;
    }
    // A restarting container counts as running here, since it has not come to rest. A state that
    // is not an object with a Status counts as not running.
    EXPECT_TRUE(runningNow(R"({"State":{"Status":"running"}})"));
    EXPECT_TRUE(runningNow(R"({"State":{"Status":"restarting"}})"));
    EXPECT_FALSE(runningNow(R"({"State":{"Status":"exited"}})"));
    EXPECT_FALSE(runningNow(R"({"State":"running"})"));
    EXPECT_FALSE(runningNow("[]"));
    // Replies without the expected parts say nothing of a restart, so the answer is false and
    // nothing is thrown. The last one has a valid state but a policy of the wrong type.
    for (const char* odd : {"", "[]", "{}", R"({"State":"stopped"})",
                            R"({"State":{"Status":"stopped"},"HostConfig":{"RestartPolicy":7}})"}) {
        EXPECT_FALSE(runsAgain(odd)) << odd;
    }
}

// A key is a port in the container and a protocol; without a protocol, as in "81", it is tcp. sctp
// is left out, and so are host ports that are empty, 0 or above 65535. One key may give several
// bindings, as 80/tcp does.
TEST(PortBindings, GiveEachHostPortWithItsProtocolAndAddress) {
    std::vector<Binding> got = portBindings(R"({"HostConfig":{"PortBindings":{
        "80/tcp":[{"HostIp":"","HostPort":"8080"},{"HostIp":"::1","HostPort":"8081"}],
        "53/udp":[{"HostIp":"127.0.0.1","HostPort":"5353"}],
        "9/sctp":[{"HostIp":"","HostPort":"9999"}],
        "81":[{"HostPort":"8082"}],
        "82/tcp":[{"HostIp":"","HostPort":""},{"HostPort":"0"},{"HostPort":"65536"}]}}})");
    std::vector<std::string> shown;
    for (const Binding& b : got) {
        shown.push_back(std::to_string(b.port) + (b.protocol == Protocol::Tcp ? "/tcp " : "/udp ") +
                        b.hostIp);
    }
    // Sorted so that the check does not depend on the order in which the JSON object's keys are
    // visited. An empty address shows as a trailing space.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"5353/udp 127.0.0.1", "8080/tcp ", "8081/tcp ::1",
                                               "8082/tcp "}));
    EXPECT_TRUE(portBindings("[]").empty());
    EXPECT_TRUE(portBindings(R"({"HostConfig":{"PortBindings":null}})").empty());
}

// Builds a reply of known length. An empty `server` leaves the header out altogether, and without
// it an engine is not taken for Podman.
std::string reply(std::string_view status, std::string_view server, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" +
           (server.empty() ? "" : "Server: " + std::string(server) + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each engine is asked for its restarting containers alone, then each of
// those for its bindings; only the ports wanted come back. Podman 4 has no
// restarting state and says so: that is an answer. Any other refusal is not.
TEST(Engines, AskForRestartingContainersAndTheirBindingsOnly) {
    const std::string id = "4f1c0c4cbd3a9e6c2b5e0f6e1b2a3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
    const std::string gone(64, 'e');
    // Three replies in the order asked: the list, the bindings of the first container, and a 404
    // for the second, which has gone since the list was made. That one is dropped without turning
    // the whole answer into a failure.
    FakeEngine docker({chunked(R"([{"Id":")" + id +
                               R"(","Names":["/loop"],"Image":"busybox","State":"restarting"},
                              {"Id":")" +
                               gone + R"(","Names":["/gone"],"State":"restarting"}])"),
                       chunked(R"({"State":{"Status":"restarting"},"HostConfig":{"PortBindings":{
                           "80/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}],
                           "81/tcp":[{"HostIp":"","HostPort":"18081"}]}}})"),
                       reply("404 Not Found", "", R"({"message":"No such container"})")});
    // The first reply refuses the filter with Podman's words for an unknown state, which leads to
    // a second request in Podman's own form. The empty list that follows adds nothing to what
    // Docker gave.
    FakeEngine podman({reply("500 Internal Server Error", "Libpod/4.3.1 (linux)",
                             R"({"cause":"invalid argument","message":"unknown container )"
                             R"(state: restarting: invalid argument","response":500})"),
                       reply("200 OK", "Libpod/4.3.1 (linux)", "[]")});
    auto wanted = [](unsigned port, Protocol protocol) {
        return (port == 18080 || port == 18081) && protocol == Protocol::Tcp;
    };
    auto deadline = std::chrono::steady_clock::now() + 5s;
    Engines engines({"/nonexistent/docker.sock", docker.path(), podman.path()});
    ReturningLookup got = engines.restarting(wanted, deadline);
    ASSERT_EQ(got.kind, Answer::Kind::Found) << got.detail;
    // One container gives two entries, one for each host port wanted. The empty HostIp is shown as
    // "*".
    ASSERT_EQ(got.found.size(), 2u);
    EXPECT_EQ(got.found[0].port, 18080u);
    EXPECT_EQ(got.found[0].local, "127.0.0.1:18080");
    EXPECT_EQ(got.found[1].local, "*:18081") << "bound on every address";
    const Managed& loop = got.found[0].managed;
    EXPECT_EQ(loop.kind, Managed::Kind::Container);
    EXPECT_EQ(loop.id, "4f1c0c4cbd3a");
    EXPECT_EQ(loop.name, "loop");
    EXPECT_EQ(loop.manager, docker.path());
    EXPECT_EQ(stopCommand(loop, false), "docker stop loop");
    std::vector<std::string> asked = docker.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked[0].starts_with("GET " + std::string(kRestartingRequest) + " HTTP/1.1\r\n"))
        << asked[0];
    EXPECT_TRUE(asked[1].starts_with("GET /containers/" + id + "/json ")) << asked[1];
    EXPECT_TRUE(asked[2].starts_with("GET /containers/" + gone + "/json ")) << asked[2];
    ASSERT_EQ(podman.requests().size(), 2u);
    EXPECT_TRUE(podman.requests()[1].starts_with("GET " + std::string(kPodmanReturningRequest)))
        << "Podman is asked for what it restarts its own way";

    // Where nothing answers at all, there is no engine; where one refuses the
    // question, the others' answers stand and the refusal is told.
    EXPECT_EQ(Engines({"/nonexistent/docker.sock"}).restarting(wanted, deadline).kind,
              Answer::Kind::Absent);
    // This refusal comes from Docker and does not speak of an unknown state, so no second question
    // follows and the whole answer is a failure, although the next engine answers with an empty
    // list.
    FakeEngine refusing({reply("500 Internal Server Error", "Docker/20.10.24 (linux)",
                               R"({"message":"invalid filter 'status=restarting'"})")});
    FakeEngine empty({chunked("[]")});
    ReturningLookup partly = Engines({refusing.path(), empty.path()}).restarting(wanted, deadline);
    EXPECT_EQ(partly.kind, Answer::Kind::Failed);
    EXPECT_TRUE(partly.found.empty());
    EXPECT_NE(partly.detail.find("invalid filter"), std::string::npos) << partly.detail;
    // The refusal did not keep the engine after it from being asked.
    EXPECT_EQ(empty.requests().size(), 1u);
}

// Podman has no restarting state: a container of a crash loop is "stopped"
// between two runs (its cleanup starts it again), or running again by the
// time the list answers. Those that bind a port wanted and that their policy
// runs again are found; a container stopped for good, or one started by
// someone, is not.
TEST(Engines, FindAPodmanCrashLoopBetweenTwoRunsOrBackAlready) {
    const std::string loop(64, 'a');
    const std::string back(64, 'b');
    const std::string once(64, 'c');
    const std::string other(64, 'd');
    // An entry of the list, with a port published on 127.0.0.1. Podman names the port even for a
    // container that is not running, which allows a choice before any inspect.
    auto entry = [](const std::string& id, const char* name, const char* state, unsigned port) {
        return R"({"Id":")" + id + R"(","Names":["/)" + name + R"("],"Image":"busybox","State":")" +
               state + R"(","Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":)" +
               std::to_string(port) + R"(,"Type":"tcp"}]})";
    };
    // The matching details: the state and restart count decide whether the container comes back,
    // and the bindings give the address reported for it.
    auto inspect = [](const char* state, const char* policy, int restarts, unsigned port) {
        return R"({"State":{"Status":")" + std::string(state) +
               R"(","ExitCode":3},"RestartCount":)" + std::to_string(restarts) +
               R"(,"HostConfig":{"RestartPolicy":{"Name":")" + policy +
               R"(","MaximumRetryCount":0},"PortBindings":{"80/tcp":[{"HostIp":"127.0.0.1",)" +
               R"("HostPort":")" + std::to_string(port) + R"("}]}}})";
    };
    const std::string server = "Libpod/4.3.1 (linux)";
    // The replies follow the requests: the refused filter, the list, then one inspect each for
    // loop, back and once, in the list's order. There is none for "other", whose port 19000 is not
    // wanted; asking about it would run past the script.
    FakeEngine podman(
        {reply("500 Internal Server Error", server,
               R"({"message":"unknown container state: restarting: invalid argument"})"),
         reply("200 OK", server,
               "[" + entry(loop, "loop", "stopped", 18080) + "," +
                   entry(back, "back", "running", 18081) + "," +
                   entry(once, "once", "stopped", 18082) + "," +
                   entry(other, "other", "stopped", 19000) + "]"),
         reply("200 OK", server, inspect("stopped", "always", 40, 18080)),
         reply("200 OK", server, inspect("running", "on-failure", 2, 18081)),
         reply("200 OK", server, inspect("stopped", "no", 0, 18082))});
    auto wanted = [](unsigned port, Protocol) { return port >= 18080 && port <= 18082; };
    ReturningLookup got =
        Engines({podman.path()}).restarting(wanted, std::chrono::steady_clock::now() + 5s);
    ASSERT_EQ(got.kind, Answer::Kind::Found) << got.detail;
    std::vector<std::string> found;
    for (const Returning& r : got.found) {
        found.push_back(r.managed.name + " " + r.local + " " + stopCommand(r.managed, false));
    }
    // "once" binds a wanted port and was inspected, but its policy is "no", so it stays down and
    // is left out. "back" counts because its restart count is 2: its policy, not a person, started
    // it.
    EXPECT_EQ(found, (std::vector<std::string>{"loop 127.0.0.1:18080 podman stop loop",
                                               "back 127.0.0.1:18081 podman stop back"}));
    std::vector<std::string> asked = podman.requests();
    ASSERT_EQ(asked.size(), 5u) << "a container with no port wanted is not asked about";
    EXPECT_TRUE(asked[2].starts_with("GET /containers/" + loop + "/json ")) << asked[2];

    // A list that Podman cannot give is no answer.
    FakeEngine failing({reply("500 Internal Server Error", server,
                              R"({"message":"unknown container state: restarting"})"),
                        reply("500 Internal Server Error", server, R"({"message":"db locked"})")});
    ReturningLookup failed =
        Engines({failing.path()}).restarting(wanted, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(failed.kind, Answer::Kind::Failed);
    EXPECT_NE(failed.detail.find("db locked"), std::string::npos) << failed.detail;
}

// A hung engine is given up on at the deadline, an interrupt at once.
TEST(Engines, AskingForRestartingContainersEndsByTheDeadlineOrAnInterrupt) {
    Trickler engine("HTTP/1.1 100 Continue\r\n\r\n", 5ms);
    auto any = [](unsigned, Protocol) { return true; };
    auto deadline = std::chrono::steady_clock::now() + 300ms;
    ReturningLookup late = Engines({engine.path()}).restarting(any, deadline);
    EXPECT_EQ(late.kind, Answer::Kind::Failed);
    EXPECT_NE(late.detail.find("no answer in the time given"), std::string::npos) << late.detail;
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    int waits = 0;
    // Three waits pass and the fourth is interrupted, well before the 60 seconds are over.
    Waiter interrupted = [&waits](int fd, short events, SteadyTime until) {
        return ++waits > 3 ? Wait::Interrupted : pollUntil(fd, events, until);
    };
    // This engine would hold its connection, so if it were asked after the interrupt its list of
    // requests would not be empty.
    FakeEngine never({std::nullopt});
    ReturningLookup stopped = Engines({engine.path(), never.path()}, interrupted)
                                  .restarting(any, std::chrono::steady_clock::now() + 60s);
    EXPECT_EQ(stopped.kind, Answer::Kind::Interrupted) << stopped.detail;
    EXPECT_TRUE(never.requests().empty()) << "nothing more is asked after an interrupt";
}

TEST(BindingsAsPorts, KeepOnlyHostPortsThatAreNumbers) {
    // Bindings are rewritten in the form of the list's Ports, so that the same matching can serve
    // both. Text that is no number, 70000 and 0 are dropped, and a null list of bindings gives
    // nothing.
    EXPECT_EQ(bindingsAsPorts(R"({"HostConfig":{"PortBindings":{"80/tcp":[{"HostIp":"::1",
        "HostPort":"8080"},{"HostPort":"x"},{"HostPort":"70000"},{"HostPort":"0"}],"9/udp":null}}})"),
              R"([{"IP":"::1","PublicPort":8080,"Type":"tcp"}])");
    // "null" says that there were no bindings to read, "[]" that they were read and are empty; the
    // two must not be mixed up.
    for (const char* none : {"", "[]", R"({"HostConfig":null})", R"({"HostConfig":{}})"}) {
        EXPECT_EQ(bindingsAsPorts(none), "null") << none;
    }
    EXPECT_EQ(bindingsAsPorts(R"({"HostConfig":{"PortBindings":{}}})"), "[]");
}

// Every level holds just the next one: nested(3) is "[[[]]]", three deep and three values.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A list of `count` values: the list, and count - 1 empty objects in it.
std::string values(std::size_t count) {
    // Counting starts at 1 because the list itself is a value: values(1) is "[]" and values(3) is
    // "[{},{}]".
    std::string list = "[";
    for (std::size_t i = 1; i < count; ++i) {
        list += i == 1 ? "{}" : ",{}";
    }
    return list + "]";
}

// The bounds count as the parser would build: brackets and commas in a
// string are none of theirs, and a text cut short is counted up to its end.
TEST(JsonBounds, CountDepthAndValuesAsTheParserMeetsThem) {
    struct Case {
        std::string text;
        std::optional<std::string> beyond;
    };
    const std::string deeper = "nested deeper than 32 levels";
    const std::string more = "made of more than 200000 values";
    // Both limits are tried at the bound and one past it. After 32 braces, one closed, the first
    // bracket is back at 32 and the second goes beyond. In the escape cases, `\"` leaves the
    // string open and hides the braces, while `\\` is a backslash of its own, so the next quote
    // ends the string and the braces count. A list with 200000 commas comes to at least 200001
    // values, though it never closes.
    const Case cases[] = {
        {"", std::nullopt},
        {"[]", std::nullopt},
        {nested(kMaxJsonDepth), std::nullopt},
        {nested(kMaxJsonDepth + 1), deeper},
        {std::string(kMaxJsonDepth + 1, '['), deeper},  // never closed
        {std::string(kMaxJsonDepth, '{') + "}" + std::string(kMaxJsonDepth, '['), deeper},
        {"[\"" + std::string(1000, '[') + "\"]", std::nullopt},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", std::nullopt},  // an escaped quote
        {"[\"\\\\\"" + std::string(1000, '{') + "]", deeper},        // an escaped backslash
        {"\"" + std::string(kMaxJsonValues * 2, ',') + "\"", std::nullopt},
        {values(kMaxJsonValues), std::nullopt},
        {values(kMaxJsonValues + 1), more},
        {"[" + std::string(kMaxJsonValues, ','), more},
        {R"({"a" : [ 1 , 2 ] , "b" : { } })", std::nullopt},
    };
    for (const Case& c : cases) {
        // Some texts run to hundreds of thousands of characters; the first 60 are enough to tell a
        // failing case.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(beyondBounds(c.text), c.beyond);
    }
    // Docker 20.10's entry of a running container with two published ports
    // and a compose project's labels, as many as fill a reply: within bounds.
    const std::string entry =
        R"({"Id":"ab2b464a43e7a288bf88f7a1700accdd4b64817bff09a632b00315b7abcccf0c","Names":["/web"],"Image":"busybox:1","ImageID":"sha256:bdc9eacf8d23bae66db6d9bbf687e4cf1339478d213a28c569956d51c6238ae2","Command":"/bin/busybox httpd -f -p 80","Created":1798956037,"Ports":[{"IP":"0.0.0.0","PrivatePort":81,"PublicPort":21005,"Type":"udp"},{"IP":"::","PrivatePort":81,"PublicPort":21005,"Type":"udp"},{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":20005,"Type":"tcp"},{"IP":"::","PrivatePort":80,"PublicPort":20005,"Type":"tcp"}],"Labels":{"com.docker.compose.config-hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","com.docker.compose.container-number":"1","com.docker.compose.oneoff":"False","com.docker.compose.project":"app-project","com.docker.compose.project.config_files":"/srv/app/docker-compose.yml","com.docker.compose.project.working_dir":"/srv/app","com.docker.compose.service":"web5","com.docker.compose.version":"2.20.2"},"State":"running","Status":"Up Less than a second","HostConfig":{"NetworkMode":"default"},"NetworkSettings":{"Networks":{"bridge":{"IPAMConfig":null,"Links":null,"Aliases":null,"NetworkID":"39233c884625ae6d783fcbcd393d94eb0cee8a8ec9bf6eeed40dcf3e24de4c36","EndpointID":"844c5ff9696eb134434d4739914a12ea2db1e1bea56e96bc88e4896196a9a000","Gateway":"172.17.0.1","IPAddress":"172.17.0.6","IPPrefixLen":16,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"MacAddress":"02:42:ac:11:00:06","DriverOpts":null}}},"Mounts":[{"Type":"bind","Source":"/tmp","Destination":"/data","Mode":"","RW":true,"Propagation":"rprivate"}]})";
    std::string many = "[" + entry;
    // The 2 stands for the comma before the next entry and the bracket that closes the list, so
    // the finished text is as full as whole entries can make it without passing kMaxResponse.
    while (many.size() + entry.size() + 2 <= kMaxResponse) {
        many += "," + entry;
    }
    EXPECT_EQ(beyondBounds(many + "]"), std::nullopt);
}

// An engine's reply beyond the bounds is a failure that says so, never "no
// container": the engine may be the one that holds the port.
TEST(Engines, RefuseRepliesBeyondTheBoundsAsAFailureThatSaysSo) {
    // 5000 levels would cost a recursive parser as many nested calls, so the depth has to be
    // checked on the text, before parsing.
    FakeEngine deep({chunked(nested(5000))}, 4096);
    Lookup got = findPublisher(8080, Protocol::Tcp, "0.0.0.0", {deep.path()});
    EXPECT_EQ(got.kind, Answer::Kind::Failed);
    EXPECT_NE(got.detail.find("the container list is nested deeper than 32 levels"),
              std::string::npos)
        << got.detail;
    // One value past the bound makes a body of 600001 bytes. In pieces of 7 it would take some
    // 90,000 writes, hence the large piece.
    FakeEngine wide({chunked(values(kMaxJsonValues + 1))}, 65536);
    got = findPublisher(8080, Protocol::Tcp, "0.0.0.0", {wide.path()});
    EXPECT_EQ(got.kind, Answer::Kind::Failed);
    EXPECT_NE(got.detail.find("made of more than 200000 values"), std::string::npos) << got.detail;
    // The matcher keeps the bound itself, also for a text that did not come through an engine's
    // connection: 40 levels are refused.
    EXPECT_EQ(matchPublisher(nested(40), 8080, Protocol::Tcp, "0.0.0.0").kind,
              Answer::Kind::Failed);

    // Of a restarting container, details beyond the bounds leave its return
    // unknown: a failure, not "it stays down".
    const std::string id(64, 'c');
    // The list is well within the bounds; it is the second reply, the details, that goes too deep,
    // with 40 levels where the bindings belong.
    FakeEngine restarting(
        {chunked(R"([{"Id":")" + id + R"(","Names":["/loop"],"State":"restarting"}])"),
         chunked(R"({"State":{"Status":"restarting"},"HostConfig":{"PortBindings":)" + nested(40) +
                 "}}")});
    auto any = [](unsigned, Protocol) { return true; };
    ReturningLookup back =
        Engines({restarting.path()}).restarting(any, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(back.kind, Answer::Kind::Failed);
    EXPECT_NE(back.detail.find("the container's details are nested deeper"), std::string::npos)
        << back.detail;
}

}  // namespace
}  // namespace freeport::containers
