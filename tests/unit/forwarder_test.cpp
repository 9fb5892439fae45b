/*
 * Checks how an executable's path is matched to a container port forwarder, and that the
 * forwarders have names. A table pairs each path with the expected value, and one parameterised
 * test body runs once per row, so a failing row doesn't stop the others. Covering another path
 * takes only a new row. A separate test goes through the enumerators by hand, so a new one is
 * covered only once it is added to that list.
 */
#include "containers/forwarder.h"

#include <gtest/gtest.h>

#include <string>

namespace freeport::containers {
namespace {

struct ForwarderCase {
    // A full path with either kind of separator, a bare file name, or nothing at all.
    std::string path;
    // The expected answer; None means that the path must not be taken for a forwarder.
    Forwarder forwarder;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ForwarderCase. Without it a failing row would be shown as raw bytes; the quotes keep an empty
// path visible.
void PrintTo(const ForwarderCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class Recognise : public testing::TestWithParam<ForwarderCase> {};

TEST_P(Recognise, NamesTheForwarder) {
    EXPECT_EQ(recogniseForwarder(GetParam().path), GetParam().forwarder);
}

// The rows pin down a match on the whole last path component. Case counts for the Linux names but
// not for the Windows ones: "WSLRELAY.EXE" gives Wsl, while "/usr/bin/Podman" gives None. Linux
// appends " (deleted)" to the link of a running program whose file was removed, as an upgrade
// does, so that ending must not hide docker-proxy.
INSTANTIATE_TEST_SUITE_P(
    Paths, Recognise,
    testing::Values(
        // Where distributions put docker-proxy, as /proc/PID/exe shows it.
        ForwarderCase{"/usr/sbin/docker-proxy", Forwarder::DockerProxy},
        ForwarderCase{"/usr/bin/docker-proxy", Forwarder::DockerProxy},
        ForwarderCase{"/usr/libexec/docker/docker-proxy", Forwarder::DockerProxy},
        ForwarderCase{"/usr/sbin/docker-proxy (deleted)", Forwarder::DockerProxy},
        ForwarderCase{"docker-proxy", Forwarder::DockerProxy},
        ForwarderCase{"/home/u/bin/rootlesskit", Forwarder::RootlessKit},
        ForwarderCase{"/usr/libexec/podman/rootlessport", Forwarder::Rootlessport},
        ForwarderCase{"/usr/libexec/podman/containers-rootlessport", Forwarder::Rootlessport},
        ForwarderCase{"/usr/bin/conmon", Forwarder::Conmon},
        ForwarderCase{"/usr/libexec/podman/conmon", Forwarder::Conmon},
        // Rootful Podman holds the ports while it starts a container.
        ForwarderCase{"/usr/bin/podman", Forwarder::Podman},
        ForwarderCase{"/usr/sbin/runc", Forwarder::Podman},
        ForwarderCase{"/usr/bin/crun", Forwarder::Podman},
        ForwarderCase{"/usr/bin/slirp4netns", Forwarder::Slirp4netns},
        ForwarderCase{"/usr/bin/pasta", Forwarder::Pasta},
        ForwarderCase{"/usr/bin/passt", Forwarder::Pasta},
        ForwarderCase{"/usr/bin/pasta.avx2", Forwarder::Pasta},
        ForwarderCase{"/Applications/Docker.app/Contents/MacOS/com.docker.backend",
                      Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\Program Files\Docker\Docker\resources\com.docker.backend.exe)",
                      Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\PROGRAM FILES\DOCKER\DOCKER\RESOURCES\COM.DOCKER.BACKEND.EXE)",
                      Forwarder::DockerDesktop},
        ForwarderCase{"com.docker.proxy.exe", Forwarder::DockerDesktop},
        ForwarderCase{"VpnKit.exe", Forwarder::DockerDesktop},
        ForwarderCase{R"(C:\Program Files\WSL\wslrelay.exe)", Forwarder::Wsl},
        ForwarderCase{"WSLRELAY.EXE", Forwarder::Wsl},
        // Near misses: a name inside a folder, a prefix or suffix, the engine
        // itself, Linux names in another case, no name at all.
        ForwarderCase{"/usr/libexec/docker-proxy/node", Forwarder::None},
        ForwarderCase{"/usr/sbin/docker-proxy2", Forwarder::None},
        ForwarderCase{"/usr/sbin/my-docker-proxy", Forwarder::None},
        ForwarderCase{"/usr/sbin/dockerd", Forwarder::None},
        ForwarderCase{"/usr/bin/Podman", Forwarder::None},
        ForwarderCase{"/usr/bin/Pasta", Forwarder::None},
        ForwarderCase{"docker-proxy.exe", Forwarder::None},
        ForwarderCase{"wslrelay", Forwarder::None},
        ForwarderCase{"wslrelay.exe.bak", Forwarder::None},
        ForwarderCase{"/usr/sbin/", Forwarder::None}, ForwarderCase{"", Forwarder::None}));

TEST(ForwarderName, EveryForwarderButNoneHasOne) {
    EXPECT_EQ(forwarderName(Forwarder::None), "");
    for (Forwarder f : {Forwarder::DockerProxy, Forwarder::RootlessKit, Forwarder::Rootlessport,
                        Forwarder::Conmon, Forwarder::Podman, Forwarder::Slirp4netns,
                        Forwarder::Pasta, Forwarder::DockerDesktop, Forwarder::Wsl}) {
        // Only that there is some text is checked, so a name can be reworded without touching this
        // test.
        EXPECT_FALSE(forwarderName(f).empty());
    }
}

}  // namespace
}  // namespace freeport::containers
