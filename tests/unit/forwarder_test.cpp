/*
 * Table-driven checks of how a process that holds a port is recognised as a container engine's
 * forwarder, and of what follows from that. The path alone goes through forwarderNamed. An
 * Executable with owners, modes and folders goes through recogniseForwarder, starting from the
 * good state enginesOwn builds and altered by a case's change. The last tests read a container id
 * or a port from a command line, want a name for each forwarder, and check how publisherFor weighs
 * an engine's "none". Nothing here touches a real process or file: every input is built in memory.
 */
#include "containers/forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace freeport::containers {
namespace {

// One path and the forwarder its last component should name. The file's owner and mode play no
// part at this level, so a copy in a home folder still counts here.
struct ForwarderCase {
    std::string path;
    // Chooses the set of names and the way they are compared: WSLRELAY.EXE matches when this is
    // true, while /usr/bin/Podman does not match when it is false.
    bool windows;
    Forwarder forwarder;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ForwarderCase. Without it a failing case would be shown as raw bytes instead of its path.
void PrintTo(const ForwarderCase& c, std::ostream* os) {
    *os << '"' << c.path << (c.windows ? "\" on Windows" : "\" on Linux");
}

// Empty, as the parameter is all a case needs; TEST_P and the instantiation below are tied
// together by this name.
class Named : public testing::TestWithParam<ForwarderCase> {};

TEST_P(Named, NamesTheForwarder) {
    EXPECT_EQ(forwarderNamed(GetParam().path, GetParam().windows), GetParam().forwarder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Named,
    testing::Values(
        // Where distributions put docker-proxy, as /proc/PID/exe shows it.
        ForwarderCase{"/usr/sbin/docker-proxy", false, Forwarder::DockerProxy},
        ForwarderCase{"/usr/bin/docker-proxy", false, Forwarder::DockerProxy},
        ForwarderCase{"/usr/libexec/docker/docker-proxy", false, Forwarder::DockerProxy},
        ForwarderCase{"/usr/sbin/docker-proxy (deleted)", false, Forwarder::DockerProxy},
        ForwarderCase{"docker-proxy", false, Forwarder::DockerProxy},
        ForwarderCase{"/home/u/bin/rootlesskit", false, Forwarder::RootlessKit},
        ForwarderCase{"/usr/libexec/podman/rootlessport", false, Forwarder::Rootlessport},
        ForwarderCase{"/usr/libexec/podman/containers-rootlessport", false,
                      Forwarder::Rootlessport},
        ForwarderCase{"/usr/bin/conmon", false, Forwarder::Conmon},
        ForwarderCase{"/usr/libexec/podman/conmon", false, Forwarder::Conmon},
        // Rootful Podman holds the ports while it starts a container.
        ForwarderCase{"/usr/bin/podman", false, Forwarder::Podman},
        ForwarderCase{"/usr/sbin/runc", false, Forwarder::Podman},
        ForwarderCase{"/usr/bin/crun", false, Forwarder::Podman},
        ForwarderCase{"/usr/bin/slirp4netns", false, Forwarder::Slirp4netns},
        ForwarderCase{"/usr/bin/pasta", false, Forwarder::Pasta},
        ForwarderCase{"/usr/bin/passt", false, Forwarder::Pasta},
        ForwarderCase{"/usr/bin/pasta.avx2", false, Forwarder::Pasta},
        ForwarderCase{"/Applications/Docker.app/Contents/MacOS/com.docker.backend", false,
                      Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\Program Files\Docker\Docker\resources\com.docker.backend.exe)", true,
                      Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\PROGRAM FILES\DOCKER\DOCKER\RESOURCES\COM.DOCKER.BACKEND.EXE)", true,
                      Forwarder::DockerDesktop},
        ForwarderCase{"com.docker.proxy.exe", true, Forwarder::DockerDesktop},
        ForwarderCase{"VpnKit.exe", true, Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\Program Files\WSL\wslrelay.exe)", true, Forwarder::Wsl},
        ForwarderCase{"WSLRELAY.EXE", true, Forwarder::Wsl},
        // Near misses: a name inside a folder, a prefix or suffix, the engine
        // itself, Linux names in another case, no name at all.
        ForwarderCase{"/usr/libexec/docker-proxy/node", false, Forwarder::None},
        ForwarderCase{"/usr/sbin/docker-proxy2", false, Forwarder::None},
        ForwarderCase{"/usr/sbin/my-docker-proxy", false, Forwarder::None},
        ForwarderCase{"/usr/sbin/dockerd", false, Forwarder::None},
        ForwarderCase{"/usr/bin/Podman", false, Forwarder::None},
        ForwarderCase{"/usr/bin/Pasta", false, Forwarder::None},
        ForwarderCase{"docker-proxy.exe", true, Forwarder::None},
        ForwarderCase{"wslrelay", false, Forwarder::None},
        ForwarderCase{"wslrelay.exe.bak", true, Forwarder::None},
        // Each platform's names count on it alone.
        ForwarderCase{"/home/u/WSLRelay.exe", false, Forwarder::None},
        ForwarderCase{"/home/u/com.docker.backend.exe", false, Forwarder::None},
        ForwarderCase{R"(C:\Users\u\conmon)", true, Forwarder::None},
        ForwarderCase{R"(C:\Users\u\docker-proxy)", true, Forwarder::None},
        ForwarderCase{"/usr/sbin/", false, Forwarder::None},
        ForwarderCase{"", false, Forwarder::None}));

// The engine's own file, as the Linux system sees it: root's, no one else
// may write it or a folder above it, run by root, at the path it runs from.
Executable enginesOwn(std::string path) {
    // Takes the path by value and moves it into exe, so the lines below must read exe.path and not
    // path, which is left unspecified by the move.
    Executable exe;
    exe.path = std::move(path);
    // Owner 0, then the mode as stat reports it: 0100000 marks a regular file and 0755 lets its
    // owner alone write. The folders below use 040000, the mark of a directory.
    exe.file = {0, 0100755};
    // One folder for each slash, the nearest first: /usr/bin/conmon has three slashes, giving
    // /usr/bin at index 0, /usr at 1 and / at 2. Cases that alter folders[n] rely on this order
    // and count, so a change of path there can shift which folder is meant.
    auto depth = static_cast<std::size_t>(std::count(exe.path.begin(), exe.path.end(), '/'));
    exe.folders.assign(depth, {0, 040755});
    exe.samePath = true;
    exe.ownMounts = true;
    exe.uid = 0;
    return exe;
}

// One departure from the state enginesOwn builds, and what recognition should then answer.
struct TrustCase {
    std::string what;
    std::string path;
    // Applied after the Executable is built. Left empty where the path alone is the case, as with
    // root's copy in /tmp/x.
    std::function<void(Executable&)> change;
    Forwarder forwarder;
};
void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.what;
}

// Separate from Named because its parameter is a TrustCase: a fixture takes a single parameter
// type.
class Trusted : public testing::TestWithParam<TrustCase> {};

TEST_P(Trusted, OnlyTheEnginesOwnFileIsAForwarder) {
    Executable exe = enginesOwn(GetParam().path);
    // An empty std::function throws bad_function_call when called, and many rows leave change
    // empty.
    if (GetParam().change) {
        GetParam().change(exe);
    }
    // A refusal is the same None as an unknown name, so a row that expects None should differ from
    // an accepted one in a single respect; otherwise it may pass for another reason.
    EXPECT_EQ(recogniseForwarder(exe), GetParam().forwarder);
}

// Stands for an ordinary user; what matters to the cases is that it is not 0, the uid enginesOwn
// gives to the process, the file and the folders.
constexpr unsigned long kUser = 2401;
// Captures uid by value, since the lambda is stored in a TrustCase and runs long after this call
// has returned. It alters who runs the process and leaves the file root's own.
auto runBy(unsigned long uid) {
    return [uid](Executable& e) { e.uid = uid; };
}

// Accepted rows come first and fix which folder goes with which name: conmon passes in
// /usr/libexec/podman but not in /usr/libexec/docker. The refused rows then break one condition
// after another.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trusted,
    testing::Values(
        // Where the engines' packages install them.
        TrustCase{"debian docker-proxy", "/usr/sbin/docker-proxy", {}, Forwarder::DockerProxy},
        TrustCase{"docker's docker-proxy",
                  "/usr/libexec/docker/docker-proxy",
                  {},
                  Forwarder::DockerProxy},
        TrustCase{
            "debian rootlessport", "/usr/lib/podman/rootlessport", {}, Forwarder::Rootlessport},
        TrustCase{
            "fedora rootlessport", "/usr/libexec/podman/rootlessport", {}, Forwarder::Rootlessport},
        TrustCase{"fedora conmon", "/usr/libexec/podman/conmon", {}, Forwarder::Conmon},
        TrustCase{"conmon", "/usr/bin/conmon", {}, Forwarder::Conmon},
        TrustCase{"runc", "/usr/sbin/runc", {}, Forwarder::Podman},
        TrustCase{"crun from source", "/usr/local/bin/crun", {}, Forwarder::Podman},
        TrustCase{"pasta", "/usr/bin/pasta.avx2", {}, Forwarder::Pasta},
        TrustCase{"slirp4netns", "/usr/bin/slirp4netns", {}, Forwarder::Slirp4netns},
        TrustCase{"rootlesskit", "/usr/bin/rootlesskit", {}, Forwarder::RootlessKit},
        TrustCase{"docker desktop", "/opt/docker-desktop/bin/com.docker.backend", runBy(kUser),
                  Forwarder::DockerDesktop},
        // A rootless engine's forwarders run as its user; rootful ones as root.
        TrustCase{"a user's rootlessport", "/usr/lib/podman/rootlessport", runBy(kUser),
                  Forwarder::Rootlessport},
        TrustCase{"a user's pasta", "/usr/bin/pasta", runBy(kUser), Forwarder::Pasta},
        TrustCase{"a user's slirp4netns", "/usr/bin/slirp4netns", runBy(kUser),
                  Forwarder::Slirp4netns},
        TrustCase{"a user's rootlesskit", "/usr/bin/rootlesskit", runBy(kUser),
                  Forwarder::RootlessKit},
        TrustCase{"conmon run by a user", "/usr/bin/conmon", runBy(kUser), Forwarder::None},
        TrustCase{"docker-proxy run by a user", "/usr/sbin/docker-proxy", runBy(kUser),
                  Forwarder::None},
        TrustCase{"podman run by a user", "/usr/bin/podman", runBy(kUser), Forwarder::None},
        TrustCase{"runc run by a user", "/usr/sbin/runc", runBy(kUser), Forwarder::None},
        TrustCase{"whose process is unknown", "/usr/bin/pasta",
                  [](Executable& e) { e.uid.reset(); }, Forwarder::None},
        // Copies that bear the name.
        TrustCase{"in a user's folder", "/home/u/conmon",
                  [](Executable& e) {
                      // Both the file and its nearest folder, /home/u, become the user's, as they
                      // would be for a program someone put in their own home.
                      e.file->owner = kUser;
                      e.folders[0].owner = kUser;
                  },
                  Forwarder::None},
        TrustCase{"root's copy elsewhere", "/tmp/x/conmon", {}, Forwarder::None},
        TrustCase{
            "root's copy in /usr/local/lib", "/usr/local/lib/docker-proxy", {}, Forwarder::None},
        TrustCase{"docker desktop's name in /usr/bin",
                  "/usr/bin/com.docker.backend",
                  {},
                  Forwarder::None},
        TrustCase{"conmon in docker's folder", "/usr/libexec/docker/conmon", {}, Forwarder::None},
        TrustCase{"a user's file in /usr/bin", "/usr/bin/conmon",
                  [](Executable& e) { e.file->owner = kUser; }, Forwarder::None},
        TrustCase{"group-writable", "/usr/bin/conmon",
                  [](Executable& e) { e.file->mode = 0100775; }, Forwarder::None},
        TrustCase{"world-writable", "/usr/bin/conmon",
                  [](Executable& e) { e.file->mode = 0100757; }, Forwarder::None},
        TrustCase{"not a regular file", "/usr/bin/conmon",
                  [](Executable& e) { e.file->mode = 020755; }, Forwarder::None},
        TrustCase{"unread file", "/usr/bin/conmon", [](Executable& e) { e.file.reset(); },
                  Forwarder::None},
        TrustCase{"its folder writable by a group", "/usr/bin/conmon",
                  [](Executable& e) { e.folders[0].mode = 040775; }, Forwarder::None},
        TrustCase{"a folder above it a user's", "/usr/local/bin/crun",
                  [](Executable& e) { e.folders[1].owner = kUser; }, Forwarder::None},
        TrustCase{"/ writable by all", "/usr/bin/conmon",
                  [](Executable& e) { e.folders[2].mode = 041777; }, Forwarder::None},
        TrustCase{"a folder a link", "/usr/bin/conmon",
                  [](Executable& e) { e.folders[1].mode = 0120777; }, Forwarder::None},
        TrustCase{"a folder unread", "/usr/bin/conmon", [](Executable& e) { e.folders.pop_back(); },
                  Forwarder::None},
        TrustCase{"a path that climbs", "/usr/bin/../bin/conmon", {}, Forwarder::None},
        TrustCase{"a relative path", "usr/bin/conmon", {}, Forwarder::None},
        // Another file bound over the path in the process's own mounts.
        TrustCase{"another file at its path here", "/usr/bin/conmon",
                  [](Executable& e) { e.samePath = false; }, Forwarder::None},
        TrustCase{"replaced by an upgrade", "/usr/sbin/docker-proxy",
                  [](Executable& e) {
                      // A deleted file no longer sits at its path, so samePath is false here too.
                      // With deleted set and ownMounts still true it is accepted, which keeps a
                      // docker-proxy recognised while it runs on after its package was upgraded.
                      e.samePath = false;
                      e.deleted = true;
                  },
                  Forwarder::DockerProxy},
        TrustCase{"deleted in another mount namespace", "/usr/sbin/docker-proxy",
                  [](Executable& e) {
                      e.samePath = false;
                      e.deleted = true;
                      // The one difference from the case above, and enough to turn the answer to
                      // None: the path of a deleted file is not accepted when the process has
                      // other mounts.
                      e.ownMounts = false;
                  },
                  Forwarder::None},
        // Windows' names, and only there, by the image path alone.
        TrustCase{"wsl's relay on windows", R"(C:\Program Files\WSL\wslrelay.exe)",
                  [](Executable& e) {
                      // Drops the owner, modes and folders that enginesOwn filled in, so that the
                      // result rests on the path and the windows flag. It clears the path as well,
                      // which is why that is set again below.
                      e = {};
                      e.windows = true;
                      e.path = R"(C:\Program Files\WSL\wslrelay.exe)";
                  },
                  Forwarder::Wsl},
        TrustCase{"wsl's relay's name on linux", "/usr/bin/WSLRelay.exe", {}, Forwarder::None},
        TrustCase{"a linux name on windows", R"(C:\conmon)",
                  [](Executable& e) {
                      // Cleared as in the relay's case, so what remains to refuse it is the name:
                      // conmon is not one of the names that count on Windows.
                      e = {};
                      e.windows = true;
                      e.path = R"(C:\conmon)";
                  },
                  Forwarder::None}));

TEST(CommandLine, SaysWhatTheForwarderServes) {
    using Argv = std::vector<std::string>;
    // Sixty-four characters, the length of a full container id. The short values "a" and "b" below
    // are accepted too, so the length is not checked.
    const std::string id(64, 'c');
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "-c", id, "-u", "x"}), id);
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "--cid", id}), id);
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "--cid=" + id}), id);
    // The last one given is the one taken; a value never counts as an option.
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "-c", "a", "-c", "b"}), "b");
    // Here -c is the value of -u, not an option, so no id was given. A plain search for -c would
    // miss this and run past the end of the arguments.
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "-u", "-c"}), "");
    // The first argument is the program's own name and is skipped even when it looks like an
    // option, which leaves the id as a stray word.
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"-c", id}), "");
    // A bare -- ends the options, so what follows it is not read as one.
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "--", "-c", id}), "");
    // A value joined to the short option is not accepted; only --cid= takes its value in the same
    // argument.
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{"conmon", "-cx"}), "");
    EXPECT_EQ(monitoredContainer(Forwarder::Conmon, Argv{}), "");
    // The arguments have a meaning only for the forwarder they belong to: the same -c under Podman
    // gives nothing.
    EXPECT_EQ(monitoredContainer(Forwarder::Podman, Argv{"podman", "-c", id}), "");

    // Options that are not asked for, such as -proto, are passed over with their values.
    EXPECT_EQ(proxiedPort(Forwarder::DockerProxy,
                          Argv{"docker-proxy", "-proto", "tcp", "-host-port", "18080"}),
              18080u);
    // Two dashes and an equals sign are accepted as well as one dash and a separate value.
    EXPECT_EQ(proxiedPort(Forwarder::DockerProxy, Argv{"docker-proxy", "--host-port=53"}), 53u);
    // Only whole numbers from 1 to 65535 are ports. 0 and 65536 lie just outside, 80x has a tail
    // that must not be cut off to give 80, and the last is too large even for 64 bits, so it must
    // not wrap into range.
    for (const char* bad : {"", "0", "65536", "80x", "-1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(proxiedPort(Forwarder::DockerProxy, Argv{"docker-proxy", "-host-port", bad}),
                  std::nullopt);
    }
    EXPECT_EQ(proxiedPort(Forwarder::DockerProxy, Argv{"docker-proxy"}), std::nullopt);
    // A well-formed option is still ignored under a forwarder other than docker-proxy.
    EXPECT_EQ(proxiedPort(Forwarder::Conmon, Argv{"conmon", "-host-port", "80"}), std::nullopt);
}

TEST(ForwarderName, EveryForwarderButNoneHasOne) {
    EXPECT_EQ(forwarderName(Forwarder::None), "");
    // Written out by hand, as C++ cannot list an enum's values: a new forwarder goes unchecked
    // until it is added here.
    for (Forwarder f : {Forwarder::DockerProxy, Forwarder::RootlessKit, Forwarder::Rootlessport,
                        Forwarder::Conmon, Forwarder::Podman, Forwarder::Slirp4netns,
                        Forwarder::Pasta, Forwarder::DockerDesktop, Forwarder::Wsl}) {
        EXPECT_FALSE(forwarderName(f).empty());
    }
}

// An engine's "none" counts only for the containers it runs.
TEST(PublisherFor, NoneOnlyFromAnEngineThatRunsTheForwardersContainers) {
    using Kind = Answer::Kind;
    // An engine lookup with the engines that answered it, and what that should mean for one
    // forwarder. DockerProxy with only Podman answering becomes "nobody to ask", since Podman's
    // "none" says nothing about Docker's containers.
    struct Case {
        Forwarder forwarder;
        ManagedLookup status;
        bool docker, podman;
        // The expected kind and asked flag; the expected text is kept apart in detail, because the
        // row's value is built without one.
        ManagedLookup meant;
        std::string detail;
    };
    // The last two rows show that Denied and Failed pass through unchanged even when neither
    // engine answered: only a "none" is weighed. Forwarder None has no engine of its own, so there
    // a "none" stands as it is.
    for (const Case& c : std::vector<Case>{
             {Forwarder::DockerProxy, ManagedLookup::keptByNone(), true, false,
              ManagedLookup::keptByNone(), "asked"},
             {Forwarder::DockerProxy, ManagedLookup::keptByNone(), false, true, ManagedLookup{},
              "no Docker engine answers (asked)"},
             {Forwarder::RootlessKit, ManagedLookup::keptByNone(), false, false, ManagedLookup{},
              "no Docker engine answers (asked)"},
             {Forwarder::Conmon, ManagedLookup::keptByNone(), true, false, ManagedLookup{},
              "no Podman engine answers (asked)"},
             {Forwarder::Pasta, ManagedLookup::keptByNone(), false, true,
              ManagedLookup::keptByNone(), "asked"},
             {Forwarder::None, ManagedLookup::keptByNone(), false, false,
              ManagedLookup::keptByNone(), "asked"},
             {Forwarder::Conmon, ManagedLookup{Kind::Denied, std::nullopt}, false, false,
              ManagedLookup{Kind::Denied, std::nullopt}, "asked"},
             {Forwarder::DockerProxy, ManagedLookup{Kind::Failed, std::nullopt}, false, false,
              ManagedLookup{Kind::Failed, std::nullopt}, "asked"},
         }) {
        PublisherLookup found;
        // Assigns the base part alone and leaves the two answered flags to be set below. It also
        // overwrites detail, so detail has to be set after it.
        static_cast<ManagedLookup&>(found) = c.status;
        found.detail = "asked";
        found.dockerAnswered = c.docker;
        found.podmanAnswered = c.podman;
        ManagedLookup meant = publisherFor(found, c.forwarder);
        EXPECT_EQ(meant.kind, c.meant.kind) << forwarderName(c.forwarder);
        // Checked besides the kind, so that "asked, and none keeps it" cannot pass for "no engine
        // there to ask".
        EXPECT_EQ(meant.asked, c.meant.asked) << forwarderName(c.forwarder);
        EXPECT_EQ(meant.detail, c.detail) << forwarderName(c.forwarder);
    }
    // With no detail from the lookup, the message should stand alone, without an empty pair of
    // brackets after it.
    PublisherLookup bare;
    static_cast<ManagedLookup&>(bare) = ManagedLookup::keptByNone();
    EXPECT_EQ(publisherFor(bare, Forwarder::Rootlessport).detail, "no Podman engine answers");
}

}  // namespace
}  // namespace freeport::containers
