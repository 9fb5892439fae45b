// What a process's control group says keeps it.
#include "systemd/cgroup.h"

#include <gtest/gtest.h>

namespace freeport::systemd {
namespace {

using Kind = CgroupOwner::Kind;

// 64 hexadecimal digits, the length at which the rows below expect a name to count as a container
// ID; docker-abc.scope is too short and stays a plain scope.
const std::string kId = "3f2a9c1b7d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";
// A second ID, for a process in a different container from the one the caller runs in.
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One pair of control group texts and the owner they must give. The last three members have
// defaults, so a row names them only where they differ.
struct Case {
    const char* name;
    std::string cgroup;
    // The caller's own control group text. It decides whether a container in the path is the
    // caller's: with the same ID in both, the container is passed over and the unit inside it is
    // the answer.
    std::string own;
    Kind kind;
    std::string unit;  // or container ID
    unsigned long uid = 0;
    // The engine as the path spells it before the ID, so Podman's containers give libpod. It stays
    // empty for units and scopes.
    std::string engine = {};
    // True for a libpod-conmon scope, whose ID is still that of the container it watches.
    bool monitor = false;
};

class Owners : public testing::TestWithParam<Case> {};

// All five fields are compared, so a row that leaves out the last members also asserts that they
// stay 0, empty and false.
TEST_P(Owners, AreFoundInTheGroupPath) {
    const Case& c = GetParam();
    // Both texts are passed in, so no real control groups are needed and any layout can be tried
    // on any machine.
    CgroupOwner owner = cgroupOwner(c.cgroup, c.own);
    EXPECT_EQ(owner.kind, c.kind);
    EXPECT_EQ(owner.name, c.unit);
    EXPECT_EQ(owner.uid, c.uid);
    EXPECT_EQ(owner.engine, c.engine);
    EXPECT_EQ(owner.monitor, c.monitor);
}

// The unit is looked for along the path, not just at its end:
// /system.slice/docker.service/sub/leaf gives docker.service. In the v1 row the memory line comes
// first but names other.service; the name=systemd line decides, giving sshd.service. A container
// wins over units below it, so web.service under a foreign /docker/ ID gives the container. A bare
// .service has no name before its suffix and gives no owner, like the root group and empty text.
INSTANTIATE_TEST_SUITE_P(
    Texts, Owners,
    testing::Values(
        Case{"v2", "0::/system.slice/nginx.service\n", "0::/\n", Kind::Unit, "nginx.service"},
        Case{"v2Delegated", "0::/system.slice/docker.service/sub/leaf\n", "", Kind::Unit,
             "docker.service"},
        Case{"userService",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vite.service\n", "",
             Kind::UserUnit, "vite.service", 1000},
        // The user's manager and the terminals it starts are scopes of its own.
        Case{"userManagerItself", "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n",
             "", Kind::Scope, "init.scope", 1000},
        Case{"userTerminal",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
             "app-gnome-terminal-3.scope\n",
             "", Kind::Scope, "app-gnome-terminal-3.scope", 1000},
        // A process right in the user's manager's group: never that manager.
        Case{"userManagerGroup", "0::/user.slice/user-1000.slice/user@1000.service\n", "",
             Kind::None, ""},
        Case{"session", "0::/user.slice/user-1000.slice/session-3.scope\n", "", Kind::Scope,
             "session-3.scope"},
        Case{"root", "0::/\n", "0::/\n", Kind::None, ""},
        Case{"v1",
             "12:memory:/system.slice/other.service\n"
             "1:name=systemd:/system.slice/sshd.service\n",
             "", Kind::Unit, "sshd.service"},
        Case{"v1OtherControllerOnly", "4:memory:/system.slice/other.service\n", "", Kind::None, ""},
        Case{"justTheSuffix", "0::/.service\n", "", Kind::None, ""},
        Case{"empty", "", "", Kind::None, ""},
        // Containers: the systemd driver, the cgroupfs driver, Podman's
        // monitor; and whatever runs inside one (its own systemd's units).
        Case{"dockerScope", "0::/system.slice/docker-" + kId + ".scope\n", "", Kind::Container, kId,
             0, "docker"},
        Case{"dockerCgroupfs", "1:name=systemd:/docker/" + kId + "\n", "1:name=systemd:/\n",
             Kind::Container, kId, 0, "docker"},
        Case{"unitInsideAContainer", "0::/docker/" + kId + "/system.slice/web.service\n", "",
             Kind::Container, kId, 0, "docker"},
        Case{"podmanRootless",
             "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId +
                 ".scope/container\n",
             "", Kind::Container, kId, 0, "libpod"},
        Case{"podmanMonitor", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n", "",
             Kind::Container, kId, 0, "libpod", true},
        Case{"podmanCgroupfs", "0::/libpod_parent/libpod-" + kId + "\n", "", Kind::Container, kId,
             0, "libpod"},
        // Only systemd's hierarchy names units; any names a container.
        Case{"containerInAnotherHierarchy", "4:pids:/docker/" + kId + "\n", "", Kind::Container,
             kId, 0, "docker"},
        // Seen from inside the container: its own units, not the container.
        Case{"ourOwnContainer", "1:name=systemd:/docker/" + kId + "/system.slice/web.service\n",
             "1:name=systemd:/docker/" + kId + "/system.slice/ssh.service\n", Kind::Unit,
             "web.service"},
        Case{"ourOwnContainerRoot", "1:name=systemd:/docker/" + kId + "\n",
             "1:name=systemd:/docker/" + kId + "\n", Kind::None, ""},
        Case{"anotherContainerFromInsideOne", "1:name=systemd:/docker/" + kOther + "\n",
             "1:name=systemd:/docker/" + kId + "\n", Kind::Container, kOther, 0, "docker"},
        Case{"notAnId", "0::/system.slice/docker-abc.scope\n", "", Kind::Scope, "docker-abc.scope"},
        Case{"noTrailingLineBreak", "0::/system.slice/cron.service", "", Kind::Unit,
             "cron.service"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace freeport::systemd
