/*
 * Checks the macOS rules with literal pids, paths, uids, ports and state numbers, so no real
 * process is needed. The path rules tell Apple's own programs, the AirPlay receiver and container
 * apps from look-alikes. For the latter two the answer is of kind Failed but carries `managed`,
 * which stopCommand turns into the text to show. TCP states pass through linuxTcpState and then
 * kernel::stateName, which checks the two as a pair.
 */
#include "darwin/rules.h"

#include <gtest/gtest.h>

#include "command/report.h"
#include "linux/listing.h"

#include <string>

namespace freeport::darwin {
namespace {

TEST(MacosNeverSignalled, TheKernelAndLaunchdAlone) {
    // Just the values 0 and 1 match. The false for -1 shows that this is no range test such as pid
    // <= 1.
    EXPECT_TRUE(neverSignalled(0));
    EXPECT_TRUE(neverSignalled(1));
    EXPECT_FALSE(neverSignalled(2));
    EXPECT_FALSE(neverSignalled(-1));
    EXPECT_FALSE(neverSignalled(501));
}

// `uid` is the user the process runs as. It decides the answer for /usr/sbin and /usr/libexec,
// while paths under /System count as Apple's for 501 and 0 alike.
struct AppleCase {
    std::string path;
    unsigned long uid;
    bool apple;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AppleCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const AppleCase& c, std::ostream* os) {
    *os << '"' << c.path << "\" run by " << c.uid;
}

class MacosAppleProcess : public testing::TestWithParam<AppleCase> {};

TEST_P(MacosAppleProcess, IsTold) {
    EXPECT_EQ(isAppleProcess(GetParam().path, GetParam().uid), GetParam().apple);
}

// A prefix has to end at a slash and have something below it: "/Systemd/x" and "/System" itself
// are both refused. The right prefix and uid are still not enough: "/usr/sbin/../../tmp/x" run by
// 0 resolves to /tmp/x, so it must be false.
INSTANTIATE_TEST_SUITE_P(
    MacosPaths, MacosAppleProcess,
    testing::Values(
        // The sealed system volume is Apple's, whoever runs it.
        AppleCase{"/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter",
                  501, true},
        AppleCase{"/System/Library/PrivateFrameworks/X.framework/Versions/A/XPCServices/y", 0,
                  true},
        // Its other volumes hold the users' files, seen from the system's.
        AppleCase{"/System/Volumes/Data/Users/bob/server", 501, false},
        AppleCase{"/System/Volumes/Data/usr/local/bin/node", 0, false},
        AppleCase{"/System/Volumes/Preboot/x", 0, false},
        // /usr/libexec and /usr/sbin only as root's.
        AppleCase{"/usr/libexec/rapportd", 0, true}, AppleCase{"/usr/sbin/sshd", 0, true},
        AppleCase{"/usr/sbin/sshd", 501, false}, AppleCase{"/usr/libexec/rapportd", 501, false},
        // Neighbours and look-alikes are anyone's.
        AppleCase{"/Systemd/x", 0, false}, AppleCase{"/System", 0, false},
        AppleCase{"/usr/libexecx/y", 0, false}, AppleCase{"/usr/local/sbin/nginx", 0, false},
        AppleCase{"/usr/bin/python3", 0, false}, AppleCase{"/Users/bob/System/x", 501, false},
        AppleCase{"/opt/homebrew/bin/redis-server", 501, false},
        // A path that climbs out of the folder it names is no one's.
        AppleCase{"/System/../Users/bob/x", 501, false},
        AppleCase{"/usr/sbin/../../tmp/x", 0, false}, AppleCase{"/System/./x", 0, false},
        AppleCase{"/System//x", 0, false}, AppleCase{"System/Library/x", 0, false},
        AppleCase{"", 0, false}));

const std::string kControlCenter =
    "/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter";

// Path and port must both match. The refusals below change one of them at a time, so a rule that
// looked at the port or the program alone would fail here.
TEST(MacosAirPlay, ControlCenterOnItsTwoPortsIsTurnedOffInSettings) {
    for (unsigned port : {5000u, 7000u}) {
        auto receiver = airPlayReceiver(kControlCenter, port);
        ASSERT_TRUE(receiver) << port;
        // Never Found: nothing may stop it for us, and its process is Apple's.
        EXPECT_EQ(receiver->kind, Answer::Kind::Failed);
        // ASSERT rather than EXPECT, because the next statement dereferences `managed`; a missing
        // one ends the test instead.
        ASSERT_TRUE(receiver->managed);
        EXPECT_EQ(stopCommand(*receiver->managed, false),
                  "turn off AirPlay Receiver in System Settings → General → AirDrop & Handoff");
    }
    EXPECT_FALSE(airPlayReceiver(kControlCenter, 5001));
    EXPECT_FALSE(airPlayReceiver(kControlCenter, 3000));
    // Another program on those ports, and a copy of ControlCenter elsewhere.
    EXPECT_FALSE(airPlayReceiver("/opt/homebrew/bin/python3", 5000));
    EXPECT_FALSE(
        airPlayReceiver("/Users/bob/ControlCenter.app/Contents/MacOS/ControlCenter", 7000));
    // This path ends with the whole of kControlCenter, so a rule that compared only the end of the
    // path would wrongly accept it.
    EXPECT_FALSE(airPlayReceiver("/System/Volumes/Data" + kControlCenter, 5000));
}

TEST(MacosContainerApp, EachEnginesOwnIsRefusedWithTheCommandToType) {
    struct Case {
        const char* path;
        const char* name;
    };
    // The app bundles match by folder, so helpers deep inside them count too, while limactl is
    // known by its file name under /opt/homebrew or /usr/local and is reported as Colima.
    for (Case c :
         {Case{"/Applications/Docker.app/Contents/MacOS/com.docker.backend", "Docker Desktop"},
          Case{"/Applications/Docker.app/Contents/Resources/bin/vpnkit-bridge", "Docker Desktop"},
          Case{"/Applications/OrbStack.app/Contents/Frameworks/OrbStack Helper.app/"
               "Contents/MacOS/OrbStack Helper",
               "OrbStack"},
          Case{"/opt/homebrew/Cellar/lima/1.0.3/bin/limactl", "Colima"},
          Case{"/usr/local/bin/limactl", "Colima"}}) {
        auto app = containerApp(c.path, 8080);
        ASSERT_TRUE(app) << c.path;
        EXPECT_EQ(app->kind, Answer::Kind::Failed);
        ASSERT_TRUE(app->managed);
        EXPECT_EQ(app->managed->name, c.name);
        // The port given to containerApp comes back in the command's filter: 8080 in, publish=8080
        // out.
        EXPECT_EQ(stopCommand(*app->managed, false),
                  "docker stop $(docker ps -q --filter publish=8080)");
    }
    // Near misses: the bundle folder with nothing below it, a longer name that merely starts the
    // same, a user's own copy, and paths that climb out with "..".
    for (const char* path :
         {"/Applications/Docker.app", "/Applications/Docker.appx/com.docker.backend",
          "/Users/bob/Applications/Docker.app/Contents/MacOS/com.docker.backend",
          "/Applications/Docker.app/../../tmp/x", "/Applications/OrbStack.app/../x",
          "/opt/homebrew/bin/node", "/Users/bob/bin/limactl", "/opt/homebrew/bin/limactl2",
          "/opt/homebrew/../../tmp/bin/limactl"}) {
        EXPECT_FALSE(containerApp(path, 8080)) << path;
    }
    // The simulation's own folder of applications, and none but it.
    EXPECT_TRUE(containerApp("/tmp/apps/Docker.app/Contents/MacOS/x", 1, "/tmp/apps"));
    // The third argument replaces /Applications rather than adding to it, so the usual place no
    // longer matches once another folder is given.
    EXPECT_FALSE(containerApp("/Applications/Docker.app/Contents/MacOS/x", 1, "/tmp/apps"));
}

TEST(MacosTcpState, EachMacStateShowsUnderItsOwnName) {
    // TSI_S_* in Apple's order, as the listing's layout names them.
    const char* names[] = {"CLOSED",      "LISTENING",  "SYN_SENT",   "SYN_RECEIVED",
                           "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
                           "LAST_ACK",    "FIN_WAIT_2", "TIME_WAIT"};
    // The index is the Mac's state number. State 1 must show as LISTENING, although Linux numbers
    // that state 10 and uses 1 for ESTABLISHED, so passing the number on untranslated would give
    // the wrong name.
    for (int state = 0; state < 11; ++state) {
        EXPECT_EQ(kernel::stateName(linuxTcpState(state)), names[state]) << state;
    }
    // TSI_S_RESERVED and beyond: no live socket's.
    for (int state : {11, -1, 1000}) {
        // An unknown number, negative ones included, falls back to the same name as state 0, so it
        // cannot pass for a listener.
        EXPECT_EQ(kernel::stateName(linuxTcpState(state)), "CLOSED") << state;
    }
}

}  // namespace
}  // namespace freeport::darwin
