// What a process's control group says keeps it, and where a name is believed.
#include "systemd/cgroup.h"

#include <gtest/gtest.h>

namespace freeport::systemd {
namespace {

using Kind = CgroupOwner::Kind;

const std::string kId = "3f2a9c1b7d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The attacker's own delegated manager, and the group of one of their terminals.
const std::string kMallory = "/user.slice/user-2301.slice/user@2301.service";
constexpr unsigned long kMalloryUid = 2301;

struct Case {
    const char* name;
    std::string cgroup;
    unsigned long uid;  // the holder's real uid
    std::string own;
    unsigned long ownUid;
    Kind kind;
    std::string unit;  // or container ID
    unsigned long ownerUid = 0;
    // The engine as the path spells it before the ID, so Podman's containers give libpod. It stays
    // empty for units and scopes.
    std::string engine = {};
    // True for a libpod-conmon scope, whose ID is still that of the container it watches.
    bool monitor = false;
};

class Owners : public testing::TestWithParam<Case> {};

TEST_P(Owners, AreFoundOnlyWhereTheirNameIsBelieved) {
    const Case& c = GetParam();
    CgroupOwner owner = cgroupOwner(c.cgroup, c.uid, c.own, c.ownUid);
    EXPECT_EQ(owner.kind, c.kind);
    EXPECT_EQ(owner.name, c.unit);
    EXPECT_EQ(owner.uid, c.ownerUid);
    EXPECT_EQ(owner.engine, c.engine);
    EXPECT_EQ(owner.monitor, c.monitor);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Owners,
    testing::Values(
        Case{"v2", "0::/system.slice/nginx.service\n", 33, "0::/\n", 0, Kind::Unit,
             "nginx.service"},
        // A delegated service's own groups below it name nothing more.
        Case{"v2Delegated", "0::/system.slice/docker.service/sub/leaf\n", 0, "", 0, Kind::Unit,
             "docker.service"},
        Case{"containerBelowADelegatedService",
             "0::/system.slice/build.service/docker-" + kId + ".scope\n", 0, "", 0, Kind::Unit,
             "build.service"},
        Case{"userService",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vite.service\n", 1000, "",
             0, Kind::UserUnit, "vite.service", 1000},
        // The user's manager and the terminals it starts are scopes of its own.
        Case{"userManagerItself", "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n",
             1000, "", 0, Kind::Scope, "init.scope", 1000},
        Case{"userTerminal",
             "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
             "app-gnome-terminal-3.scope\n",
             1000, "", 0, Kind::Scope, "app-gnome-terminal-3.scope", 1000},
        // A process right in the user's manager's group: never that manager.
        Case{"userManagerGroup", "0::/user.slice/user-1000.slice/user@1000.service\n", 1000, "", 0,
             Kind::None, ""},
        Case{"session", "0::/user.slice/user-1000.slice/session-3.scope\n", 1000, "", 0,
             Kind::Scope, "session-3.scope"},
        Case{"root", "0::/\n", 0, "0::/\n", 0, Kind::None, ""},
        Case{"v1",
             "12:memory:/system.slice/other.service\n"
             "1:name=systemd:/system.slice/sshd.service\n",
             0, "", 0, Kind::Unit, "sshd.service"},
        Case{"v1OtherControllerOnly", "4:memory:/system.slice/other.service\n", 0, "", 0,
             Kind::None, ""},
        Case{"justTheSuffix", "0::/.service\n", 0, "", 0, Kind::None, ""},
        Case{"empty", "", 0, "", 0, Kind::None, ""},
        // Containers: the systemd driver, the cgroupfs driver, Podman's
        // monitor; and whatever runs inside one (its own systemd's units).
        Case{"dockerScope", "0::/system.slice/docker-" + kId + ".scope\n", 0, "", 0,
             Kind::Container, kId, 0, "docker"},
        Case{"dockerCgroupfs", "1:name=systemd:/docker/" + kId + "\n", 0, "1:name=systemd:/\n", 0,
             Kind::Container, kId, 0, "docker"},
        Case{"unitInsideAContainer", "0::/docker/" + kId + "/system.slice/web.service\n", 0, "", 0,
             Kind::Container, kId, 0, "docker"},
        // A container's user is anyone inside it; the host sees the container.
        Case{"containerOfAnotherUid", "0::/docker/" + kId + "\n", 100999, "", 0, Kind::Container,
             kId, 0, "docker"},
        Case{"podmanRootless",
             "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId +
                 ".scope/container\n",
             1000, "", 0, Kind::Container, kId, 1000, "libpod"},
        Case{"dockerRootless",
             "0::/user.slice/user-1000.slice/user@1000.service/user.slice/docker-" + kId +
                 ".scope\n",
             1000, "0::/\n", 0, Kind::Container, kId, 1000, "docker"},
        Case{"podmanMonitor", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n", 0, "", 0,
             Kind::Container, kId, 0, "libpod", true},
        Case{"podmanCgroupfs", "0::/libpod_parent/libpod-" + kId + "\n", 0, "", 0, Kind::Container,
             kId, 0, "libpod"},
        // Only systemd's hierarchy names units; any names a container.
        Case{"containerInAnotherHierarchy", "4:pids:/docker/" + kId + "\n", 0, "", 0,
             Kind::Container, kId, 0, "docker"},
        // Seen from inside the container: its own units, not the container.
        Case{"ourOwnContainer", "1:name=systemd:/docker/" + kId + "/system.slice/web.service\n", 0,
             "1:name=systemd:/docker/" + kId + "/system.slice/ssh.service\n", 0, Kind::Unit,
             "web.service"},
        Case{"ourOwnContainerRoot", "1:name=systemd:/docker/" + kId + "\n", 0,
             "1:name=systemd:/docker/" + kId + "\n", 0, Kind::None, ""},
        Case{"anotherContainerFromInsideOne", "1:name=systemd:/docker/" + kOther + "\n", 0,
             "1:name=systemd:/docker/" + kId + "\n", 0, Kind::Container, kOther, 0, "docker"},
        // Inside our own container, its users' managers are delegated as a host's.
        Case{"userOfOurOwnContainer",
             "0::/docker/" + kId +
                 "/user.slice/user-1000.slice/user@1000.service/app.slice/docker-" + kOther +
                 ".scope\n",
             0, "0::/docker/" + kId + "\n", 0, Kind::None, ""},
        Case{"notAnId", "0::/system.slice/docker-abc.scope\n", 0, "", 0, Kind::Scope,
             "docker-abc.scope"},
        Case{"noTrailingLineBreak", "0::/system.slice/cron.service", 0, "", 0, Kind::Unit,
             "cron.service"},

        // A user names their own groups as they like. A real container's id,
        // read from any of its processes' /proc/PID/cgroup: the user's engine's
        // container at most, never the system's.
        Case{"attackerNamesAContainer",
             "9:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope\n", kMalloryUid,
             "9:name=systemd:/\n", 0, Kind::Container, kId, kMalloryUid, "docker"},
        Case{"attackerNamesAMonitor",
             "0::" + kMallory + "/app.slice/libpod-conmon-" + kId + ".scope\n", kMalloryUid, "", 0,
             Kind::Container, kId, kMalloryUid, "libpod", true},
        // The cgroupfs drivers' forms are root's alone.
        Case{"attackerCgroupfsForm", "0::" + kMallory + "/docker/" + kId + "\n", kMalloryUid, "", 0,
             Kind::None, ""},
        Case{"attackerCgroupfsLibpod", "0::" + kMallory + "/libpod-" + kId + "\n", kMalloryUid, "",
             0, Kind::None, ""},
        // Another user's manager, or root's, made inside the attacker's tree.
        // At most the attacker's own unit, asked of the attacker's own manager.
        Case{"attackerNamesAnotherUsersUnit",
             "0::" + kMallory + "/user.slice/user-2002.slice/user@2002.service/backup.service\n",
             kMalloryUid, "", 0, Kind::UserUnit, "user@2002.service", kMalloryUid},
        Case{"attackerNamesRootsUnit", "0::" + kMallory + "/user@0.service/root-agent.service\n",
             kMalloryUid, "", 0, Kind::UserUnit, "user@0.service", kMalloryUid},
        // The same groups with a process of another uid in them: not its to name.
        Case{"anotherUidInAUsersTree", "0::" + kMallory + "/app.slice/web.service\n", 0, "", 0,
             Kind::None, ""},
        Case{"anotherUsersManagerPosition",
             "0::/user.slice/user-2002.slice/user@2002.service/backup.service\n", kMalloryUid, "",
             0, Kind::None, ""},
        // A manager's name with a slice of another user's.
        Case{"managerInTheWrongSlice",
             "0::/user.slice/user-2301.slice/user@2002.service/backup.service\n", 2002, "", 0,
             Kind::Unit, "user@2002.service"},
        // freeport run from a shell in the attacker's group named as a
        // container: not ours, so what is below is not the system's units.
        Case{"attackerNamesOurContainer",
             "1:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope/ssh.service\n",
             kMalloryUid, "1:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope\n", 0,
             Kind::Container, kId, kMalloryUid, "docker"},
        Case{"attackerNamesOurContainerRootsProcess",
             "1:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope/ssh.service\n", 0,
             "1:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope\n", 0, Kind::None,
             ""},
        // Our container's id on another group than ours is not ours.
        Case{"ourIdElsewhere",
             "1:name=systemd:" + kMallory + "/app.slice/docker-" + kId + ".scope/ssh.service\n",
             kMalloryUid, "1:name=systemd:/docker/" + kId + "\n", 0, Kind::Container, kId,
             kMalloryUid, "docker"},
        // A user's own unit in their own tree stays theirs.
        Case{"attackersOwnUnit", "0::" + kMallory + "/app.slice/docker-" + kId + "-x.service\n",
             kMalloryUid, "", 0, Kind::UserUnit, "docker-" + kId + "-x.service", kMalloryUid}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace freeport::systemd
