// Which servers root believes: the rule as a table, and real servers of
// another user (a child of the test that listens as that user) that root's
// engines and connections must not believe about anyone else's processes.
#include "linux/trust.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "containers/engine.h"
#include "linux/fd.h"
#include "linux/stream.h"
#include "systemd/systemd.h"

namespace freeport {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kUser = 2501;
constexpr unsigned long kOther = 2502;
constexpr unsigned kSocket = S_IFSOCK | 0660;

struct TrustCase {
    const char* name;
    unsigned long self;
    unsigned long owner;
    unsigned mode;
    bool foldersSafe;
    unsigned long peer;
    HolderOf holder;
    bool speaks;
};
void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, SpeaksOrIsSkipped) {
    const TrustCase& c = GetParam();
    SocketFile file{c.owner, c.mode, c.foldersSafe};
    EXPECT_EQ(believes(c.self, file, c.peer, c.holder), c.speaks);
    EXPECT_EQ(doubt(c.self, file, c.peer, c.holder).empty(), c.speaks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trust,
    testing::Values(
        // Root's own servers speak of anyone, and of a port no one holds.
        TrustCase{"RootsOfRoot", 0, 0, kSocket, true, 0, {0}, true},
        TrustCase{"RootsOfAUser", 0, 0, kSocket, true, 0, {kUser}, true},
        TrustCase{"RootsOfNoOne", 0, 0, kSocket, true, 0, {}, true},
        // A user's server speaks of that user's processes alone.
        TrustCase{"UsersOfTheUser", 0, kUser, kSocket, true, kUser, {kUser}, true},
        TrustCase{"UsersOfRoot", 0, kUser, kSocket, true, kUser, {0}, false},
        TrustCase{"UsersOfAnother", 0, kUser, kSocket, true, kUser, {kOther}, false},
        TrustCase{"UsersOfNoOne", 0, kUser, kSocket, true, kUser, {}, false},
        // A socket bound by one and listened on by another was handed over.
        TrustCase{"RootFileUserPeer", 0, 0, kSocket, true, kUser, {kUser}, false},
        TrustCase{"RootFileUserPeerOfRoot", 0, 0, kSocket, true, kUser, {0}, false},
        TrustCase{"UserFileRootPeer", 0, kUser, kSocket, true, 0, {kUser}, false},
        TrustCase{"UserFileOtherPeer", 0, kUser, kSocket, true, kOther, {kUser}, false},
        // Where others may have put it, it is no one's word.
        TrustCase{"UnsafeFolders", 0, 0, kSocket, false, 0, {0}, false},
        TrustCase{"UnsafeFoldersOfItsUser", 0, kUser, kSocket, false, kUser, {kUser}, false},
        TrustCase{"NotASocket", 0, 0, S_IFREG | 0600, true, 0, {0}, false},
        TrustCase{"ALink", 0, 0, S_IFLNK | 0777, true, 0, {0}, false},
        // A user's own engines and buses are theirs to ask, as they always were.
        TrustCase{"AUserAsksTheirOwn", kUser, kUser, kSocket, false, kUser, {kUser}, true},
        TrustCase{"AUserAsksAnothers", kUser, kOther, kSocket, true, kOther, {}, true},
        TrustCase{"AUserAsksRoots", kUser, 0, kSocket, true, 0, {0}, true}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

// As root, the environment never leads to a user's bus: the system's and a
// user's are where systemd puts them.
TEST(Buses, RootTakesNoBusFromTheEnvironment) {
    const char* session = "unix:path=/home/u/bus,guid=1";
    EXPECT_EQ(systemd::systemBus(0, "unix:path=/home/u/system"), "/run/dbus/system_bus_socket");
    EXPECT_EQ(systemd::systemBus(1000, "unix:path=/home/u/system"), "/home/u/system");
    EXPECT_EQ(systemd::systemBus(1000, nullptr), "/run/dbus/system_bus_socket");
    EXPECT_EQ(systemd::userBus(0, 0, session, "/run/user/1000"), "/run/user/0/bus");
    EXPECT_EQ(systemd::userBus(1000, 0, session, "/run/user/1000"), "/run/user/1000/bus");
    EXPECT_EQ(systemd::userBus(1000, 1000, session, "/run/user/1000"), "/home/u/bus");
    EXPECT_EQ(systemd::userBus(1000, 1000, nullptr, "/tmp/rt"), "/tmp/rt/bus");
    EXPECT_EQ(systemd::userBus(1001, 1000, session, "/tmp/rt"), "/run/user/1001/bus");
}

// A folder of the test's own, removed with everything in it.
class Folder {
public:
    Folder() {
        char dir[] = "/tmp/trust_test.XXXXXX";
        path_ = ::mkdtemp(dir);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A socket bound at `path`, not yet listening: its descriptor, the caller's.
int bound(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd.release();
}

TEST(ResolveSocket, FollowsLinksAndChecksEveryFolder) {
    Folder folder;
    Fd s(bound(folder.path() + "/engine.sock"));
    ASSERT_EQ(
        ::symlink((folder.path() + "/engine.sock").c_str(), (folder.path() + "/link.sock").c_str()),
        0);
    int error = 0;
    auto found = resolveSocket(folder.path() + "/link.sock", error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->path, folder.path() + "/engine.sock");
    EXPECT_TRUE(S_ISSOCK(found->file.mode));
    EXPECT_EQ(found->file.owner, ::geteuid());
    // /tmp is sticky: what is ours there stays ours.
    EXPECT_TRUE(found->file.foldersSafe);
    // A folder anyone may write, unsticky: anyone could have put it there.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    found = resolveSocket(folder.path() + "/engine.sock", error);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->file.foldersSafe);
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    EXPECT_TRUE(resolveSocket(folder.path() + "/engine.sock", error)->file.foldersSafe);
    EXPECT_FALSE(resolveSocket(folder.path() + "/none.sock", error));
    EXPECT_EQ(error, ENOENT);
}

// A server whose listening socket is bound by the test (as root) at a file
// owned by `fileOwner`, and listened on by a child of the test running as
// `serverUser`: the kernel's peer credentials are the listener's. It
// answers every request with `reply`, and counts its connections and the
// requests it read.
class ServerOf {
public:
    ServerOf(const std::string& path, unsigned long fileOwner, unsigned long serverUser,
             std::string reply)
        : path_(path) {
        Fd listener(bound(path));
        EXPECT_EQ(
            ::chown(path.c_str(), static_cast<uid_t>(fileOwner), static_cast<gid_t>(fileOwner)), 0);
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            auto uid = static_cast<uid_t>(serverUser);
            auto gid = static_cast<gid_t>(serverUser);
            if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::listen(listener.get(), 16) != 0) {
                ::_exit(1);
            }
            static_cast<void>(::write(report[1], "L", 1));
            for (;;) {
                int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    ::_exit(0);
                }
                static_cast<void>(::write(report[1], "c", 1));
                char buf[4096];
                std::string request;
                ssize_t got = 0;
                while (request.find("\r\n\r\n") == std::string::npos &&
                       (got = ::read(conn, buf, sizeof buf)) > 0) {
                    request.append(buf, static_cast<std::size_t>(got));
                }
                if (!request.empty()) {
                    static_cast<void>(::write(report[1], "r", 1));
                    static_cast<void>(::write(conn, reply.data(), reply.size()));
                }
                ::close(conn);
            }
        }
        ::close(report[1]);
        report_.reset(report[0]);
        char listening = 0;
        EXPECT_EQ(::read(report_.get(), &listening, 1), 1);
        ::fcntl(report_.get(), F_SETFL, O_NONBLOCK);
    }
    ~ServerOf() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    ServerOf(const ServerOf&) = delete;
    ServerOf& operator=(const ServerOf&) = delete;
    const std::string& path() const { return path_; }
    // What the child reported so far: connections and requests.
    int connections() { return drain(), connections_; }
    int requests() { return drain(), requests_; }

private:
    void drain() {
        // The child reports before it answers: what we were answered is on
        // record already.
        char buf[64];
        ssize_t got;
        while ((got = ::read(report_.get(), buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                connections_ += buf[i] == 'c';
                requests_ += buf[i] == 'r';
            }
        }
    }

    std::string path_;
    pid_t child_ = -1;
    Fd report_;
    int connections_ = 0;
    int requests_ = 0;
};

std::string listing(const std::string& name, unsigned port) {
    std::string body = R"([{"Id":")" + std::string(64, name[0] == 's' ? 'a' : 'b') +
                       R"(","Names":["/)" + name + R"("],"Image":"busybox","State":"running",)" +
                       R"("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":)" +
                       std::to_string(port) + R"(,"Type":"tcp"}]}])";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class AsRoot : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "root's rules, and a server of another user, take root";
        }
    }
};

// The user's engine, found through the environment, claims that its
// container publishes the port: believed of that user's processes alone.
TEST_F(AsRoot, AUsersEngineSpeaksOnlyOfThatUsersProcesses) {
    Folder folder;
    ServerOf user(folder.path() + "/user.sock", kUser, kUser, listing("web", 18080));
    ServerOf system(folder.path() + "/system.sock", 0, 0, "HTTP/1.1 200 OK\r\n\r\n[]");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (HolderOf holder : {HolderOf{0}, HolderOf{}, HolderOf{kOther}}) {
        containers::Engines engines({user.path(), system.path()});
        containers::Lookup got =
            engines.publisher(18080, Protocol::Tcp, "0.0.0.0", deadline, holder);
        EXPECT_EQ(containers::statusName(got), "NotFound") << got.detail;
        EXPECT_FALSE(got.managed);
        EXPECT_NE(got.detail.find("not asked: " + user.path()), std::string::npos) << got.detail;
        containers::Lookup id = engines.byId(std::string(64, 'b'), deadline, holder);
        EXPECT_EQ(containers::statusName(id), "NotFound") << id.detail;
        ManagerStop stop =
            containers::stopContainer(user.path(), "bbbbbbbbbbbb", 0, deadline, pollUntil, holder);
        EXPECT_EQ(stop.kind, Answer::Kind::Failed);
    }
    EXPECT_EQ(user.connections(), 0) << "never even connected to";
    containers::Engines engines({user.path(), system.path()});
    containers::Lookup got =
        engines.publisher(18080, Protocol::Tcp, "0.0.0.0", deadline, HolderOf{kUser});
    ASSERT_EQ(containers::statusName(got), "Found") << got.detail;
    EXPECT_EQ(got.managed->name, "web");
    EXPECT_EQ(got.managed->manager, user.path());
    // What it said of its user is not believed of root's afterwards.
    got = engines.publisher(18080, Protocol::Tcp, "0.0.0.0", deadline, HolderOf{0});
    EXPECT_EQ(containers::statusName(got), "NotFound") << got.detail;
    EXPECT_EQ(user.requests(), 1);
}

// Where root's engine and a user's both claim the port, root's is asked
// first whatever order the environment gives.
TEST_F(AsRoot, RootsEnginesAreAskedFirst) {
    Folder folder;
    ServerOf user(folder.path() + "/user.sock", kUser, kUser, listing("web", 18080));
    ServerOf system(folder.path() + "/system.sock", 0, 0, listing("sys", 18080));
    containers::Engines engines({user.path(), system.path()});
    containers::Lookup got = engines.publisher(
        18080, Protocol::Tcp, "0.0.0.0", std::chrono::steady_clock::now() + 10s, HolderOf{kUser});
    ASSERT_EQ(containers::statusName(got), "Found") << got.detail;
    EXPECT_EQ(got.managed->name, "sys");
    EXPECT_EQ(user.requests(), 0);
}

// A socket file of root's that a user listens on (handed over): not
// believed of anyone, and left at once, with nothing sent to it.
TEST_F(AsRoot, ASocketServedByAnotherThanItsOwnerIsLeft) {
    Folder folder;
    ServerOf handed(folder.path() + "/handed.sock", 0, kUser, listing("web", 18080));
    for (HolderOf holder : {HolderOf{0}, HolderOf{kUser}, HolderOf{}}) {
        UnixStream stream(std::chrono::steady_clock::now() + 5s, pollUntil);
        auto error = stream.connect(handed.path(), holder);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->untrusted);
        EXPECT_EQ(error->kind, Answer::Kind::Denied);
        EXPECT_NE(error->detail.find("served by user 2501, not by its owner, user 0"),
                  std::string::npos)
            << error->detail;
    }
    containers::Engines engines({handed.path()});
    containers::Lookup got = engines.publisher(
        18080, Protocol::Tcp, "0.0.0.0", std::chrono::steady_clock::now() + 5s, HolderOf{kUser});
    EXPECT_EQ(containers::statusName(got), "NoEngine") << got.detail;
    EXPECT_EQ(handed.requests(), 0);
    // A bus alike: never asked to authenticate.
    systemd::Bus bus(std::chrono::steady_clock::now() + 5s, pollUntil);
    EXPECT_EQ(bus.open(handed.path(), 0, HolderOf{kUser}).kind, Answer::Kind::Denied);
    EXPECT_EQ(handed.requests(), 0);
}

// A user's bus speaks of that user's units: as root, connected to for them
// alone.
TEST_F(AsRoot, AUsersBusIsOpenedOnlyForThatUsersProcesses) {
    Folder folder;
    ServerOf bus(folder.path() + "/bus", kUser, kUser, "");
    for (HolderOf holder : {HolderOf{0}, HolderOf{kOther}, HolderOf{}}) {
        systemd::Bus connection(std::chrono::steady_clock::now() + 5s, pollUntil);
        systemd::Reply reply = connection.open(bus.path(), 0, holder);
        EXPECT_EQ(reply.kind, Answer::Kind::Denied) << reply.detail;
    }
    EXPECT_EQ(bus.connections(), 0);
    UnixStream stream(std::chrono::steady_clock::now() + 5s, pollUntil);
    EXPECT_FALSE(stream.connect(bus.path(), HolderOf{kUser}));
    EXPECT_EQ(stream.peer(), kUser);
}

}  // namespace
}  // namespace freeport
