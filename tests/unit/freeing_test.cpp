// The command line's rules, driven through a fake system: who is judged how,
// refused, ended and waited for.
#include "command/freeing.h"

#include <gtest/gtest.h>

#include "command/report.h"
#include "darwin/rules.h"
#include "fake_system.h"

#include <algorithm>
#include <functional>
#include <map>

namespace freeport {
namespace {

// Every line of the text report, in English or Chinese.
std::string wordsOf(const Freed& freed, bool chinese) {
    std::string words;
    for (const TextLine& line : textReport(freed.ports, chinese)) {
        words += line.text + "\n";
    }
    return words;
}

using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;
using Clock = System::Clock;
using fake::FakeProcess;
using fake::FakeSystem;
using fake::found;
using fake::Held;
using fake::keptByNone;
using fake::namesOf;
using fake::noManager;
using fake::ownerOf;
using fake::requestFor;
using fake::said;
using fake::unit;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Freeing, EndsTheHolderAndCallsThePortFreeOnlyOnceItsSocketIsGone) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    Freed freed = freePorts(system, requestFor({8080}));
    ASSERT_EQ(freed.ports.size(), 1u);
    EXPECT_TRUE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 1u);
    EXPECT_EQ(freed.ports[0].owners[0].result, Result::Ended);
    EXPECT_EQ(system.procs[50].forced, 1);
    EXPECT_EQ(system.procs[50].asked, 0);
}

TEST(Freeing, SharersFoundAfterTheFirstLookAreEndedToo) {
    FakeSystem system;
    for (unsigned long pid = 60; pid < 66; ++pid) {
        system.spawn(pid, {.sockets = {{3000, Protocol::Tcp, 7}}});
    }
    Freed freed = freePorts(system, requestFor({3000}));
    EXPECT_TRUE(freed.ports[0].free);
    EXPECT_EQ(freed.ports[0].owners.size(), 6u);
    for (unsigned long pid = 60; pid < 66; ++pid) {
        EXPECT_FALSE(system.procs[pid].alive) << pid;
        ASSERT_NE(ownerOf(freed, pid), nullptr);
        EXPECT_EQ(ownerOf(freed, pid)->result, Result::Ended);
    }
}

TEST(Freeing, AReusedPidIsNeverSignalled) {
    FakeSystem system;
    system.spawn(70, {.sockets = {{8080, Protocol::Tcp, 1}}});
    // Between the look and the termination the holder ends and a newcomer
    // gets its PID.
    system.beforeOpen = [&system] {
        system.procs[70].alive = false;
        system.spawn(70, {.name = "newcomer"});
    };
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_TRUE(system.procs[70].alive);
    EXPECT_EQ(system.procs[70].forced, 0);
    EXPECT_TRUE(freed.ports[0].free);
}

TEST(Freeing, APidReusedAfterTheListingNamesNoOneToEnd) {
    // The listed owner exits once the listing is out, and a newcomer gets its
    // PID before anything is done: it is neither ended, named nor listed.
    for (bool dryRun : {false, true}) {
        FakeSystem system;
        system.spawn(70, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.afterFirstLook = [&system] {
            system.procs[70].alive = false;
            system.spawn(70, {.name = "innocent"});
            system.spawn(71, {.parent = 70, .name = "its-child"});
        };
        Request request = requestFor({8080});
        request.dryRun = dryRun;
        request.tree = true;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(system.procs[70].alive && system.procs[71].alive);
        EXPECT_EQ(system.procs[70].forced + system.procs[71].forced, 0);
        const OwnerOutcome* owner = ownerOf(freed, 70);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, Result::Exited) << dryRun;
        EXPECT_EQ(owner->why, Why::PidReused);
        EXPECT_EQ(owner->name, std::nullopt);
        // Looked for again: the socket went with the listed owner.
        EXPECT_EQ(freed.ports[0].free, !dryRun);
    }
}

struct GoneCase {
    const char* name;
    bool secondPort;  // another port in the same call, whose holder is ended
};

TEST(Freeing, AnOwnerGoneByItselfWithItsSocketLeavesThePortFree) {
    for (GoneCase c : {GoneCase{"alone", false}, GoneCase{"beside another port", true}}) {
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}});
        system.afterFirstLook = [&system] { system.end(50); };
        Freed freed = freePorts(system, requestFor(c.secondPort ? std::vector<unsigned>{8080, 8081}
                                                                : std::vector<unsigned>{8080}));
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr) << c.name;
        EXPECT_EQ(owner->result, Result::Exited) << c.name;
        EXPECT_EQ(owner->why, Why::None) << c.name;
        EXPECT_EQ(exitStatus(freed.ports), 0) << c.name;
        EXPECT_EQ(system.procs[51].alive, !c.secondPort) << c.name;
    }
}

TEST(Freeing, ALaterLookThatFailsKeepsTheReportAndFailsTheUnknown) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}, .frozen = true});
    system.spawn(52, {.sockets = {{8082, Protocol::Tcp, 3}}});
    system.afterFirstLook = [&system] {
        system.end(52);
        system.laterLooksFail = {ListingFailure::What::ToolExited, 1};
    };
    Freed freed = freePorts(system, requestFor({8080, 8081, 8082}));
    EXPECT_EQ(freed.lookFailed, system.laterLooksFail);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    for (unsigned long unknown : {51ul, 52ul}) {
        const OwnerOutcome* owner = ownerOf(freed, unknown);
        EXPECT_EQ(owner->result, Result::Failed) << unknown;
        EXPECT_EQ(owner->why, Why::ListingFailed) << unknown;
        EXPECT_EQ(owner->lookFailure, system.laterLooksFail) << unknown;
    }
    for (const PortOutcome& port : freed.ports) {
        EXPECT_FALSE(port.free) << port.port;
    }
}

TEST(Freeing, TheLastLookBindsAsTheFirstDoes) {
    // A socket no table shows (bound on another address, not listening) is
    // left once the listener is ended.
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.probes[8080] = Probe::InUse;
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(system.procs[50].alive);
    EXPECT_FALSE(freed.ports[0].free);
    const auto& owners = freed.ports[0].owners;
    ASSERT_GE(owners.size(), 2u);
    EXPECT_EQ(owners[0].result, Result::Ended);
    for (std::size_t i = 1; i < owners.size(); ++i) {
        EXPECT_EQ(owners[i].why, Why::Unlisted);
    }
}

TEST(Freeing, AHolderWhoseStartCannotBeReadIsNeverCalledRestarted) {
    // A sharer seen at a later look whose start time is out of reach, and a
    // successor whose parent is process 0: neither is said to be restarted
    // by anyone it is not.
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.parent = 0, .sockets = {{8080, Protocol::Tcp, 1}}, .opaque = true});
    system.procs[50].onExit = [&system] {
        system.spawn(52, {.parent = 0, .sockets = {{8081, Protocol::Tcp, 2}}});
    };
    Freed freed = freePorts(system, requestFor({8080, 8081}));
    const OwnerOutcome* opaque = ownerOf(freed, 51);
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque->result, Result::Failed);
    EXPECT_EQ(opaque->why, Why::CannotOpen);
    EXPECT_FALSE(opaque->startedBy);
    const OwnerOutcome* successor = ownerOf(freed, 52);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(successor->why, Why::StartedLater);
    ASSERT_TRUE(successor->startedBy);
    EXPECT_EQ(successor->startedBy->pid, std::nullopt);
    EXPECT_TRUE(system.procs[51].alive && system.procs[52].alive);
}

TEST(Freeing, AnEndedCreatorWhoseChildKeepsTheSocketNamesTheChild) {
    // Windows lists the socket under its creator while a child it handed the
    // socket to lives on.
    class Creator : public FakeSystem {
    public:
        std::vector<PortSocket> sockets(const PortSet&, bool, bool, bool) override {
            if (!procs[41].alive) {
                return {};
            }
            return {{8080, Protocol::Tcp, "0.0.0.0:8080", 0, {40}, Unseen::None}};
        }
        bool held(const PortSet& ports, bool tcp, bool udp) override {
            return !sockets(ports, tcp, udp, false).empty();
        }
    };
    Creator system;
    system.spawn(40, {.name = "creator"});
    system.spawn(41, {.parent = 40, .name = "worker"});
    system.spawn(42, {.name = "stranger"});
    Freed freed = freePorts(system, requestFor({8080}));
    const OwnerOutcome* owner = ownerOf(freed, 40);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->result, Result::Ended);
    EXPECT_EQ(owner->why, Why::ChildrenHold);
    EXPECT_EQ(namesOf(owner->mayHold), "worker 41");
    EXPECT_TRUE(system.procs[41].alive);
    EXPECT_FALSE(freed.ports[0].free);
}

TEST(Freeing, AHolderRestartedBySupervisorIsReportedNotFought) {
    FakeSystem system;
    system.spawn(80, {.name = "supervisor"});
    system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
    system.procs[81].onExit = [&system] {
        system.spawn(82, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 2}}});
        system.units[82] = "web.service";
    };
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 81)->result, Result::Ended);
    const OwnerOutcome* successor = ownerOf(freed, 82);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(successor->result, Result::Refused);
    EXPECT_EQ(successor->why, Why::StartedLater);
    ASSERT_TRUE(successor->startedBy);
    EXPECT_EQ(successor->startedBy->pid, 80ul);
    EXPECT_EQ(successor->startedBy->name, "supervisor");
    EXPECT_EQ(successor->startedBy->unit, "web.service");
    EXPECT_TRUE(system.procs[82].alive);
    EXPECT_EQ(exitStatus(freed.ports), 1);
}

TEST(Freeing, AHolderThatComesBackWhileThePortSettlesIsCaught) {
    // The successor binds on the third look after the port came free; a
    // holder whose parent is freeport's own is not watched for a return.
    for (unsigned long parent : {80ul, 999ul}) {
        FakeSystem system;
        system.procs[999] = {.parent = 1, .started = 98, .name = "sh"};
        system.spawn(80, {.name = "nodemon"});
        system.spawn(81, {.parent = parent, .sockets = {{8080, Protocol::Tcp, 1}}});
        system.procs[81].onExit = [&system, parent] { system.spawn(82, {.parent = parent}); };
        int looks = 0;
        system.onHeld = [&] {
            if (system.procs.contains(82) && ++looks == 3) {
                system.procs[82].sockets = {{8080, Protocol::Tcp, 2}};
            }
        };
        Request request = requestFor({8080});
        request.wait = 2;
        Freed freed = freePorts(system, request);
        if (parent == 80) {
            EXPECT_FALSE(freed.ports[0].free);
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
            EXPECT_EQ(ownerOf(freed, 82)->startedBy->name, "nodemon");
        } else {
            EXPECT_TRUE(freed.ports[0].free);
            EXPECT_LT(looks, 3);
        }
    }
}

TEST(Freeing, AncestorsAndFreeportItselfAreRefused) {
    struct Case {
        unsigned long pid;
        Why why;
    };
    for (Case c : {Case{1000, Why::Self}, Case{999, Why::Parent}, Case{998, Why::Ancestor},
                   Case{1, Why::System}}) {
        FakeSystem system;
        system.procs[1] = {.parent = 0, .started = 0, .name = "init"};
        system.procs[998] = {.parent = 1, .started = 97, .name = "make"};
        system.procs[999] = {.parent = 998, .started = 98, .name = "sh"};
        system.procs[c.pid].sockets = {{9000, Protocol::Tcp, 1}};
        Freed freed = freePorts(system, requestFor({9000}));
        const OwnerOutcome* owner = ownerOf(freed, c.pid);
        ASSERT_NE(owner, nullptr) << c.pid;
        EXPECT_EQ(owner->result, Result::Refused) << c.pid;
        EXPECT_EQ(owner->why, c.why) << c.pid;
        EXPECT_EQ(system.procs[c.pid].forced, 0);
        EXPECT_FALSE(freed.ports[0].free);
    }
}

TEST(Freeing, WithNothingToEndTheFirstLookIsTheAnswer) {
    // The tables may lag behind the listing: nothing ended, nothing looked
    // at again.
    class Lagging : public FakeSystem {
    public:
        bool held(const PortSet&, bool, bool) override { return false; }
    };
    Lagging system;
    system.procs[1] = {.parent = 0, .started = 0, .name = "System"};
    system.procs[1].sockets = {{80, Protocol::Tcp, 1}};
    Freed freed = freePorts(system, requestFor({80}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(freed.ports[0].owners[0].why, Why::System);
}

// What a parent to watch had before the ending tells a supervisor from a
// script: it is asked of that parent alone, and the watch asks the same;
// a holder whose parent is freeport's own ancestor (a script's server, a
// daemon adopted by init) costs no such read. The whole table is read once,
// beside the first look.
TEST(Freeing, ThePartOfTheProcessesAParentToWatchHadIsReadForThatParentAlone) {
    for (bool parentIsAncestor : {true, false}) {
        SCOPED_TRACE(parentIsAncestor);
        FakeSystem system;
        system.procs[999] = {.parent = 0, .started = 50, .name = "sh"};
        system.spawn(60, {.name = "bash"});
        system.spawn(
            50, {.parent = parentIsAncestor ? 999ul : 60ul, .sockets = {{8080, Protocol::Tcp, 1}}});
        system.tableReads = 0;
        Freed freed = freePorts(system, requestFor({8080}));
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_EQ(system.tableReads, 1);
        if (parentIsAncestor) {
            EXPECT_EQ(system.childReads, 0);
        } else {
            // Before the ending, at the watch's start, and at each of its looks.
            EXPECT_GE(system.childReads, 3);
        }
    }
}

TEST(Freeing, AStaleParentLinkIsNoAncestor) {
    FakeSystem system;
    // Our parent PID names a process that started after us: the real parent
    // has gone and its PID was given to this one.
    system.procs[999] = {.parent = 1, .started = 500, .sockets = {{9000, Protocol::Tcp, 1}}};
    system.clock = 600;
    Freed freed = freePorts(system, requestFor({9000}));
    EXPECT_EQ(ownerOf(freed, 999)->result, Result::Ended);
}

TEST(Freeing, TreeEndsDescendantsButNotStaleChildren) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.parent = 50});
    system.spawn(52, {.parent = 51});
    // Its parent PID says 50, but it started before 50: that parent was another.
    system.procs[49] = {.parent = 50, .started = 0};
    Request request = requestFor({8080});
    request.tree = true;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(system.procs[50].alive);
    EXPECT_FALSE(system.procs[51].alive);
    EXPECT_FALSE(system.procs[52].alive);
    EXPECT_TRUE(system.procs[49].alive);
    EXPECT_TRUE(freed.ports[0].free);
}

// With --tree, a descendant left running is named, whatever kept it.
TEST(Freeing, TreeDescendantsLeftRunningAreNamed) {
    struct Case {
        const char* name;
        FakeProcess child;
        bool named;
    };
    for (const Case& c : {
             Case{"ended", {.parent = 50, .name = "worker"}, false},
             Case{"frozen", {.parent = 50, .name = "worker", .frozen = true}, true},
             Case{"refuses signals",
                  {.parent = 50, .name = "worker", .protectedProcess = true},
                  true},
             Case{"cannot be opened", {.parent = 50, .name = "worker", .closed = true}, true},
         }) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.spawn(51, c.child);
        Request request = requestFor({8080});
        request.tree = true;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.ports[0].free);
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, Result::Ended);
        EXPECT_EQ(owner->why, c.named ? Why::DescendantsLeft : Why::None);
        EXPECT_EQ(namesOf(owner->mayHold), c.named ? "worker 51" : "");
    }
}

TEST(Freeing, AFrozenHolderIsNotCalledEnded) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
    Request request = requestFor({8080});
    request.wait = 0.05;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::StillRunning);
}

TEST(Freeing, GracefulAsksFirstAndForcesOnlyThoseStillRunning) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8081, Protocol::Tcp, 2}}, .deaf = true});
    Request request = requestFor({8080, 8081});
    request.graceful = 0.01;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(system.procs[50].asked, 1);
    EXPECT_EQ(system.procs[50].forced, 0);
    EXPECT_EQ(system.procs[51].asked, 1);
    EXPECT_EQ(system.procs[51].forced, 1);
    EXPECT_TRUE(freed.ports[0].free && freed.ports[1].free);
}

TEST(Freeing, ARefusedRequestIsNoFailureTheForceFollowsWithoutTheWait) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .forceOnly = true});
    Request request = requestFor({8080});
    request.graceful = 3600;
    request.wait = 3600;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(system.procs[50].forced, 1);
    EXPECT_TRUE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::None);
}

TEST(Freeing, TheSystemProcessIsRefusedThoughNoProcessTableShowsIt) {
    FakeSystem system;
    system.procs[1] = {.parent = 0, .sockets = {{445, Protocol::Tcp, 1}}, .unseen = true};
    Freed freed = freePorts(system, requestFor({445}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 1)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 1)->why, Why::System);
}

TEST(Freeing, HoldersWithoutAProcessAreNeverFree) {
    struct Case {
        Unseen unseen;
        Why why;
        std::vector<unsigned long> unreadable{};  // processes root could not look into
        std::string mayBe{};                      // the processes the row names as what may hold it
    };
    for (const Case& c :
         {Case{Unseen::NotAllowed, Why::Hidden}, Case{Unseen::NotAllowedAsRoot, Why::HiddenAsRoot},
          Case{Unseen::NotAllowedAsRoot, Why::HiddenAsRoot, {70}, "agent 70"},
          Case{Unseen::Unreadable, Why::Unreadable, {1, 70}, "init 1, agent 70"},
          Case{Unseen::Unreadable, Why::Unreadable, {70, 1, 70, 1}, "agent 70, init 1"},
          Case{Unseen::Outside, Why::Outside}}) {
        FakeSystem system;
        system.procs[1] = {.parent = 0, .started = 0, .name = "init"};
        system.spawn(70, {.name = "agent"});
        system.unseen.push_back(
            {4789, Protocol::Udp, "0.0.0.0:4789", 5, {}, c.unseen, c.unreadable});
        for (bool dryRun : {false, true}) {
            Request request = requestFor({4789});
            request.dryRun = dryRun;
            Freed freed = freePorts(system, request);
            EXPECT_FALSE(freed.ports[0].free);
            ASSERT_EQ(freed.ports[0].owners.size(), 1u);
            EXPECT_FALSE(freed.ports[0].owners[0].pid);
            // A dry run judges nothing: it shows what it cannot see.
            EXPECT_EQ(freed.ports[0].owners[0].result, dryRun ? Result::Listed : Result::Failed);
            EXPECT_EQ(freed.ports[0].owners[0].why, c.why);
            EXPECT_EQ(namesOf(freed.ports[0].owners[0].mayHold), c.mayBe);
        }
    }
}

TEST(Freeing, APortNoOneListsIsProbed) {
    struct Case {
        Probe probe;
        bool free;
        Why why;
    };
    for (Case c : {Case{Probe::Free, true, Why::None}, Case{Probe::Reserved, false, Why::Reserved},
                   Case{Probe::InUse, false, Why::Unlisted}}) {
        FakeSystem system;
        system.probes[5000] = c.probe;
        Freed freed = freePorts(system, requestFor({5000}));
        EXPECT_EQ(freed.ports[0].free, c.free);
        if (!c.free) {
            ASSERT_FALSE(freed.ports[0].owners.empty());
            EXPECT_EQ(freed.ports[0].owners[0].why, c.why);
        }
    }
}

TEST(Freeing, OneRowPerSocketOfAnOwner) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{53, Protocol::Tcp, 1}, {53, Protocol::Udp, 2}}});
    Freed freed = freePorts(system, requestFor({53}));
    ASSERT_EQ(freed.ports[0].owners.size(), 2u);
    EXPECT_EQ(freed.ports[0].owners[0].protocol, "TCP");
    EXPECT_EQ(freed.ports[0].owners[1].protocol, "UDP");
    EXPECT_EQ(freed.ports[0].owners[1].result, Result::Ended);
}

TEST(Freeing, ARefusedSignalIsAFailureInTheSystemsWords) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .protectedProcess = true});
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
    EXPECT_EQ(ownerOf(freed, 50)->toolError, "Operation not permitted");
}

TEST(Freeing, AnInterruptedWaitSaysSo) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
    system.interrupt = true;
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_TRUE(freed.interrupted);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::Interrupted);
}

TEST(Freeing, DryRunListsEverySharerAndEndsNothing) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8080, Protocol::Tcp, 1}}});
    Request request = requestFor({8080});
    request.dryRun = true;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(freed.ports[0].owners.size(), 2u);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_TRUE(system.procs[50].alive && system.procs[51].alive);
    EXPECT_EQ(ownerOf(freed, 51)->result, Result::Listed);
}

TEST(Freeing, AListedCreatorThatHasExitedNamesItsChildren) {
    FakeSystem system;
    // The listing names 40, which has gone; its child holds the socket on.
    system.procs[40] = {.sockets = {{8080, Protocol::Tcp, 1}}};
    system.spawn(41, {.parent = 40, .name = "worker"});
    system.procs[40].alive = false;
    // The fake lists sockets of live processes only: list 40 by hand.
    class Creator : public FakeSystem {
    public:
        std::vector<PortSocket> sockets(const PortSet&, bool, bool, bool) override {
            return {{8080, Protocol::Tcp, "0.0.0.0:8080", 0, {40}, Unseen::None}};
        }
        bool held(const PortSet&, bool, bool) override { return true; }
    };
    Creator creator;
    creator.procs = system.procs;
    creator.clock = system.clock;
    Freed freed = freePorts(creator, requestFor({8080}));
    const OwnerOutcome* owner = ownerOf(freed, 40);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->result, Result::Failed);
    EXPECT_EQ(owner->why, Why::CreatorExited);
    EXPECT_EQ(namesOf(owner->mayHold), "worker 41");
    EXPECT_TRUE(creator.procs[41].alive);
    EXPECT_FALSE(freed.ports[0].free);
}

TEST(Freeing, AContainersForwarderIsNeverKilledItsContainerIsStopped) {
    struct Case {
        ManagedLookup engine;
        bool dryRun;
        Result result;
        bool stopped;
    };
    using Kind = Answer::Kind;
    for (Case c : {Case{said(Kind::Found), false, Result::Ended, true},
                   Case{said(Kind::Found), true, Result::Listed, false},
                   Case{said(Kind::Denied), false, Result::Failed, false},
                   Case{noManager(), false, Result::Failed, false}}) {
        SCOPED_TRACE(static_cast<int>(c.engine.kind) * 10 + c.dryRun);
        FakeSystem system;
        system.engine = c.engine;
        // One forwarder per family, one container behind both.
        system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
        system.spawn(31, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 2}}});
        system.published["127.0.0.1:18080"] = {Managed::Kind::Container, "web",       "",
                                               "3f2a9c1b7d4e",           "busybox:1", "docker"};
        Request request = requestFor({18080});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[30].forced + system.procs[31].forced, 0);
        EXPECT_EQ(system.stops.size(), c.stopped ? 1u : 0u);
        EXPECT_EQ(freed.ports[0].free, c.stopped);
        for (const OwnerOutcome& owner : freed.ports[0].owners) {
            EXPECT_EQ(owner.result, c.result);
            EXPECT_EQ(owner.managed.has_value(), c.engine.kind == Kind::Found);
            if (c.result == Result::Failed) {
                EXPECT_EQ(owner.why, Why::Forwarder);
                ASSERT_TRUE(owner.byHand);
                EXPECT_EQ(owner.byHand->port, 18080u);
            }
        }
    }
}

// The engine's word for the port is checked against what the forwarder's
// own command line says it serves: conmon's container, docker-proxy's host
// port. A container it does not serve is never stopped for it, and the
// forwarder is left, the port not free.
TEST(Freeing, AContainerIsStoppedForAForwarderOnlyWhereItsCommandLineAgrees) {
    const std::string id = "3f2a9c1b7d4e" + std::string(52, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool stopped;
    };
    for (const Case& c : {
             Case{"conmon", {"/usr/bin/conmon", "--api-version", "1", "-c", id, "-u", id}, true},
             Case{"conmon", {"/usr/bin/conmon", "--cid=" + id}, true},
             Case{"conmon", {"/usr/bin/conmon", "-c", std::string(64, 'b')}, false},
             // Nothing said: the engine's word stands.
             Case{"conmon", {}, true},
             Case{"docker-proxy",
                  {"/usr/sbin/docker-proxy", "-proto", "tcp", "-host-ip", "127.0.0.1", "-host-port",
                   "18080", "-container-ip", "172.17.0.2", "-container-port", "80"},
                  true},
             Case{"docker-proxy", {"/usr/sbin/docker-proxy", "-host-port", "18081"}, false},
         }) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.argv.size() > 4 ? c.argv[4] : ""));
        FakeSystem system;
        system.spawn(30, {.name = c.name, .sockets = {{18080, Protocol::Tcp, 1}}, .argv = c.argv});
        system.published["127.0.0.1:18080"] = {Managed::Kind::Container, "web",       "",
                                               "3f2a9c1b7d4e",           "busybox:1", "docker"};
        Freed freed = freePorts(system, requestFor({18080}));
        EXPECT_EQ(system.stops.size(), c.stopped ? 1u : 0u);
        EXPECT_EQ(system.procs[30].forced + system.procs[30].asked, 0);
        const OwnerOutcome* owner = ownerOf(freed, 30);
        EXPECT_EQ(owner->managed.has_value(), c.stopped);
        if (!c.stopped) {
            EXPECT_FALSE(freed.ports[0].free);
            EXPECT_EQ(owner->result, Result::Failed);
            EXPECT_EQ(owner->why, Why::Forwarder);
            std::string json = jsonReport(freed.ports);
            EXPECT_NE(json.find("the engine names container web for the port, but "),
                      std::string::npos)
                << json;
            std::string zh = wordsOf(freed, true);
            EXPECT_NE(zh.find("容器引擎说该端口属于容器 web，但 "), std::string::npos) << zh;
        }
    }
}

TEST(Freeing, AHiddenHolderIsToldHowToStopAContainerOnlyWhereAnEngineRefusedUs) {
    using Kind = Answer::Kind;
    for (const ManagedLookup& engine : {said(Kind::Denied), noManager(), keptByNone()}) {
        SCOPED_TRACE(static_cast<int>(engine.kind) * 2 + engine.asked);
        FakeSystem system;
        system.engine = engine;
        system.unseen.push_back({18080, Protocol::Tcp, "0.0.0.0:18080", 5, {}, Unseen::NotAllowed});
        Freed freed = freePorts(system, requestFor({18080}));
        EXPECT_FALSE(freed.ports[0].free);
        ASSERT_EQ(freed.ports[0].owners.size(), 1u);
        const OwnerOutcome& owner = freed.ports[0].owners[0];
        EXPECT_EQ(owner.result, Result::Failed);
        EXPECT_EQ(owner.why, Why::Hidden);
        EXPECT_FALSE(owner.managed);
        EXPECT_EQ(owner.byHand.has_value(), engine.kind == Kind::Denied);
        if (owner.byHand) {
            EXPECT_EQ(owner.byHand->engines, OwnerOutcome::ByHand::Engines::Refused);
            EXPECT_TRUE(owner.byHand->ifAny);
            EXPECT_EQ(owner.byHand->port, 18080u);
        }
        EXPECT_TRUE(system.stops.empty());
    }
}

// A holder out of sight (Docker's proxy to a docker group member; to root,
// a runtime that makes itself unreadable while it starts a container) on a
// port a container publishes: that container is stopped through its engine.
TEST(Freeing, AHiddenHoldersContainerIsStoppedThroughItsEngine) {
    Managed web;
    web.name = "web";
    web.id = "3f2a9c1b7d4e";
    for (Unseen unseen : {Unseen::NotAllowed, Unseen::Unreadable}) {
        SCOPED_TRACE(static_cast<int>(unseen));
        FakeSystem system;
        system.published["0.0.0.0:18080"] = web;
        system.unseen.push_back({18080, Protocol::Tcp, "0.0.0.0:18080", 5, {}, unseen});
        system.onStop = [&system](const Managed&) { system.unseen.clear(); };
        Freed freed = freePorts(system, requestFor({18080}));
        EXPECT_TRUE(freed.ports[0].free);
        ASSERT_EQ(freed.ports[0].owners.size(), 1u);
        const OwnerOutcome& owner = freed.ports[0].owners[0];
        EXPECT_EQ(owner.result, Result::Ended);
        ASSERT_TRUE(owner.managed);
        EXPECT_EQ(owner.managed->name, "web");
        EXPECT_EQ(system.stops, std::vector<std::string>{"3f2a9c1b7d4e"});
    }
    // Outside our PID namespace, or unreadable to a root without the
    // privilege to trace, nothing is asked.
    for (Unseen unseen : {Unseen::Outside, Unseen::NotAllowedAsRoot}) {
        FakeSystem system;
        system.published["0.0.0.0:18080"] = web;
        system.unseen.push_back({18080, Protocol::Tcp, "0.0.0.0:18080", 5, {}, unseen});
        Freed freed = freePorts(system, requestFor({18080}));
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_TRUE(system.askedFor.empty());
        EXPECT_TRUE(system.stops.empty());
    }
}

// A forwarder that every engine says serves no container (an orphan
// docker-proxy) is ended: that is what frees the port. Where an engine could
// not be asked, or the forwarder came after the first look, it is not.
TEST(Freeing, AnOrphanForwarderIsEndedOnlyWhereEveryEngineSaysNoContainer) {
    using Kind = Answer::Kind;
    struct Case {
        const char* what;
        ManagedLookup engine;
        bool dryRun;
        bool later;  // started after the first look
        Result result;
        Why why;
        bool ended;
    };
    for (Case c : {
             Case{"orphan", keptByNone(), false, false, Result::Ended, Why::None, true},
             Case{"dry run", keptByNone(), true, false, Result::Listed, Why::None, false},
             Case{"came later", keptByNone(), false, true, Result::Refused, Why::StartedLater,
                  false},
             Case{"denied", said(Kind::Denied), false, false, Result::Failed, Why::Forwarder,
                  false},
             Case{"no engine", noManager(), false, false, Result::Failed, Why::Forwarder, false},
             Case{"engine failed", said(Kind::Failed), false, false, Result::Failed, Why::Forwarder,
                  false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.engine = c.engine;
        if (c.later) {
            // The first look sees a server; the proxy takes the port after.
            system.spawn(29, {.sockets = {{18080, Protocol::Tcp, 1}}});
            system.procs[29].onExit = [&system] {
                system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 2}}});
            };
        } else {
            system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
        }
        Request request = requestFor({18080});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        const OwnerOutcome* owner = ownerOf(freed, 30);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.result);
        EXPECT_EQ(owner->why, c.why);
        EXPECT_FALSE(owner->managed);
        EXPECT_EQ(system.procs[30].alive, !c.ended);
        EXPECT_EQ(freed.ports[0].free, c.ended);
        EXPECT_TRUE(system.stops.empty());
        EXPECT_EQ(owner->byHand.has_value(), c.why == Why::Forwarder);
        if (owner->byHand) {
            using Engines = OwnerOutcome::ByHand::Engines;
            EXPECT_EQ(owner->byHand->engines, c.engine.kind == Kind::Denied ? Engines::Refused
                                              : c.engine.kind == Kind::Absent && !c.engine.asked
                                                  ? Engines::Absent
                                                  : Engines::Failed);
            EXPECT_FALSE(owner->byHand->podman);
        }
    }
}

// Podman's monitor (conmon, which holds a rootful container's port) and
// its rootless forwarder are Podman's: the engines are told so, and the
// advice names Podman.
TEST(Freeing, APodmanForwardersAdviceNamesPodman) {
    for (const char* name : {"conmon", "rootlessport", "docker-proxy"}) {
        SCOPED_TRACE(name);
        FakeSystem system;
        system.engine = noManager();
        system.spawn(30, {.name = name, .sockets = {{18080, Protocol::Tcp, 1}}});
        Freed freed = freePorts(system, requestFor({18080}));
        bool podman = std::string(name) != "docker-proxy";
        ASSERT_EQ(system.askedFor.size(), 1u);
        EXPECT_EQ(containers::podmanForwarder(system.askedFor[0]), podman);
        const OwnerOutcome* owner = ownerOf(freed, 30);
        EXPECT_EQ(owner->why, Why::Forwarder);
        ASSERT_TRUE(owner->byHand);
        EXPECT_EQ(owner->byHand->podman, podman);
        EXPECT_EQ(owner->byHand->engines, OwnerOutcome::ByHand::Engines::Absent);
        EXPECT_TRUE(system.procs[30].alive);
    }
}

// A holder in a container's control group (a --network host container's
// own process) whose engine cannot be asked is never ended: its restart
// policy would only start it again. It is named, with the command to stop
// it by hand.
TEST(Freeing, AContainersOwnProcessIsLeftAloneWhereItsEngineCannotBeAsked) {
    using Kind = Answer::Kind;
    for (const ManagedLookup& status : {said(Kind::Denied), noManager(), said(Kind::Failed)}) {
        for (bool dryRun : {false, true}) {
            SCOPED_TRACE(static_cast<int>(status.kind) * 10 + dryRun);
            FakeSystem system;
            system.spawn(50, {.name = "nginx", .sockets = {{80, Protocol::Tcp, 1}}});
            Managed container{
                Managed::Kind::Container,       "06b5406fdf02", "", "06b5406fdf02", "", "",
                {Managed::ByHand::Tool::Docker}};
            system.managers[50] = {status.kind, container, "no engine answers"};
            Request request = requestFor({80});
            request.dryRun = dryRun;
            Freed freed = freePorts(system, request);
            EXPECT_EQ(system.procs[50].forced + system.procs[50].asked, 0);
            EXPECT_TRUE(system.stops.empty());
            EXPECT_FALSE(freed.ports[0].free);
            const OwnerOutcome* owner = ownerOf(freed, 50);
            ASSERT_TRUE(owner->managed);
            EXPECT_EQ(stopCommand(*owner->managed, false), "docker stop 06b5406fdf02");
            EXPECT_EQ(owner->result, dryRun ? Result::Listed : Result::Failed);
            EXPECT_EQ(owner->why, dryRun ? Why::None : Why::Manager);
            EXPECT_EQ(owner->toolError, dryRun ? "" : "no engine answers");
        }
    }
}

// A process that bears a forwarder's name but runs a file the engine did
// not install (a user's copy), or a Windows name off Windows, is any
// holder: ended, no engine asked. The
// system is asked of its file only for a name that could be one.
TEST(Freeing, ACopyWithAForwardersNameIsEndedAsAnyHolder) {
    containers::Executable copy;
    copy.file = {2401, 0100755};
    copy.folders = {{2401, 040755}, {2401, 040755}, {0, 040755}, {0, 040755}};
    copy.samePath = true;
    copy.uid = 2401;
    for (const char* name : {"conmon", "docker-proxy", "rootlessport", "wslrelay.exe"}) {
        SCOPED_TRACE(name);
        FakeSystem system;
        // Windows' names are Windows' alone.
        copy.path = std::string("/home/u/bin/") + name;
        system.spawn(30, {.name = name, .sockets = {{18080, Protocol::Tcp, 1}}, .exe = copy});
        system.spawn(31, {.name = "server", .sockets = {{18081, Protocol::Tcp, 2}}});
        Freed freed = freePorts(system, requestFor({18080, 18081}));
        const OwnerOutcome* owner = ownerOf(freed, 30);
        EXPECT_EQ(owner->result, Result::Ended);
        EXPECT_EQ(owner->why, Why::None);
        EXPECT_FALSE(system.procs[30].alive);
        EXPECT_TRUE(system.askedFor.empty());
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_EQ(system.executableLooks, 1);
    }
}

// A rootless engine's forwarder (root's own file, run by the user whose
// engine it serves) is that user's engine's alone: where freeport runs as
// another user (root), the engines it asks say nothing of its containers,
// neither which nor none, so nothing is asked, nothing ended, and the user
// is named. Run by that user, freeport asks its engines.
TEST(Freeing, ARootlessForwarderIsAskedOnlyOfItsOwnUsersEngines) {
    for (unsigned long self : {0UL, 2401UL, 2402UL}) {
        for (const char* name : {"rootlessport", "pasta"}) {
            for (bool published : {false, true}) {
                SCOPED_TRACE(std::to_string(self) + name + (published ? " published" : ""));
                FakeSystem system;
                if (published) {
                    // The system's container, on the port the user's forwarder took.
                    system.published["127.0.0.1:18080"] = {
                        Managed::Kind::Container,       "web", "", "0123456789ab", "", "",
                        {Managed::ByHand::Tool::Docker}};
                }
                containers::Executable own = system.executable(system.selfPid);
                own.uid = self;
                system.procs[system.selfPid].exe = own;
                system.spawn(30, {.name = name, .sockets = {{18080, Protocol::Tcp, 1}}});
                containers::Executable users = system.executable(30);
                users.uid = 2401;
                system.procs[30].exe = users;
                Freed freed = freePorts(system, requestFor({18080}));
                const OwnerOutcome* owner = ownerOf(freed, 30);
                if (self == 2401) {
                    // Its engines answered.
                    EXPECT_EQ(system.askedFor.size(), 1u);
                    EXPECT_EQ(system.stops.size(), published ? 1u : 0u);
                    EXPECT_EQ(owner->managed.has_value(), published);
                    EXPECT_EQ(owner->result == Result::Ended, !published);
                    continue;
                }
                EXPECT_TRUE(system.askedFor.empty());
                EXPECT_TRUE(system.stops.empty());
                EXPECT_EQ(owner->result, Result::Failed);
                EXPECT_EQ(owner->why, Why::Forwarder);
                ASSERT_TRUE(owner->byHand);
                EXPECT_TRUE(owner->byHand->podman);
                std::string json = jsonReport(freed.ports);
                EXPECT_NE(json.find("it serves the rootless engine of user 2401, which only that "
                                    "user asks: as user 2401; "),
                          std::string::npos)
                    << json;
                std::string zh = wordsOf(freed, true);
                EXPECT_NE(zh.find("只有该用户能询问它：请以用户 2401 执行 podman ps"),
                          std::string::npos)
                    << zh;
                EXPECT_TRUE(system.procs[30].alive);
                EXPECT_FALSE(freed.ports[0].free);
            }
        }
    }
}

TEST(Freeing, DockerDesktopsForwardersAreRefused) {
    FakeSystem system;
    system.spawn(30, {.name = "wslrelay.exe", .sockets = {{3000, Protocol::Tcp, 1}}});
    Freed freed = freePorts(system, requestFor({3000}));
    EXPECT_EQ(ownerOf(freed, 30)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 30)->why, Why::DesktopForwarder);
    EXPECT_TRUE(system.procs[30].alive);
}

TEST(Freeing, ListShowsEveryHeldPortInOrderAndEndsNothing) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{53, Protocol::Udp, 2}}});
    system.unseen.push_back({4789, Protocol::Udp, "0.0.0.0:4789", 5, {}, Unseen::Outside});
    Request request;
    request.list = true;
    Freed freed = freePorts(system, request);
    ASSERT_EQ(freed.ports.size(), 3u);
    EXPECT_EQ(freed.ports[0].port, 53u);
    EXPECT_EQ(freed.ports[1].port, 4789u);
    EXPECT_EQ(freed.ports[2].port, 8080u);
    EXPECT_EQ(freed.ports[2].owners[0].result, Result::Listed);
    EXPECT_EQ(freed.ports[1].owners[0].why, Why::Outside);
    EXPECT_TRUE(system.procs[50].alive && system.procs[51].alive);
}

// A holder that a manager keeps (a unit, a service, a container it runs in)
// is stopped through the manager, never signalled; a manager that will not
// stop it leaves everything running and the port held.
TEST(Freeing, AManagedHolderIsStoppedThroughItsManagerNeverSignalled) {
    using Kind = Managed::Kind;
    using Stop = Answer::Kind;
    struct Case {
        const char* what;
        Kind kind;
        bool dryRun;
        Stop answer;
        bool manages;  // the manager's stop does end the holder
        Result result;
        Why why;
        bool free;
    };
    for (Case c : {
             Case{"unit", Kind::Unit, false, Stop::Found, true, Result::Ended, Why::None, true},
             Case{"service", Kind::Service, false, Stop::Found, true, Result::Ended, Why::None,
                  true},
             Case{"container", Kind::Container, false, Stop::Found, true, Result::Ended, Why::None,
                  true},
             Case{"dry run", Kind::Unit, true, Stop::Found, true, Result::Listed, Why::None, false},
             Case{"refused", Kind::Unit, false, Stop::Failed, true, Result::Failed, Why::Manager,
                  false},
             Case{"the manager says no", Kind::Service, false, Stop::Refused, true, Result::Refused,
                  Why::Manager, false},
             Case{"interrupted", Kind::Service, false, Stop::Interrupted, true, Result::Failed,
                  Why::Interrupted, false},
             Case{"says stopped, runs on", Kind::Unit, false, Stop::Found, false, Result::Failed,
                  Why::StillRunning, false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.name = "nginx", .sockets = {{80, Protocol::Tcp, 1}}});
        Managed managed = unit("nginx.service");
        managed.kind = c.kind;
        managed.id = c.kind == Kind::Container ? "3f2a9c1b7d4e" : "";
        system.managers[50] = found(managed);
        system.stopAnswer = {{c.answer, c.answer == Stop::Found ? "" : "Access denied"}};
        if (!c.manages) {
            system.onStop = [](const Managed&) {};
        }
        Request request = requestFor({80});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[50].forced + system.procs[50].asked, 0);
        EXPECT_EQ(system.stops.size(), c.dryRun ? 0u : 1u);
        EXPECT_EQ(freed.ports[0].free, c.free);
        EXPECT_EQ(freed.interrupted, c.answer == Stop::Interrupted);
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.result);
        EXPECT_EQ(owner->why, c.why);
        ASSERT_TRUE(owner->managed);
        EXPECT_EQ(owner->managed->kind, c.kind);
        if (c.why == Why::Manager) {
            EXPECT_EQ(owner->toolError, "Access denied");
            EXPECT_EQ(stopCommand(*owner->managed, false), "sudo systemctl stop nginx.service");
        }
    }
}

// The manager has the graceful seconds; every exchange with it ends within
// the wait.
TEST(Freeing, TheManagerGetsTheGracefulSecondsWithinTheWait) {
    for (std::optional<double> graceful : {std::optional<double>(), std::optional<double>(3.0)}) {
        FakeSystem system;
        system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
        system.managers[50] = found(unit("web.service"));
        Request request = requestFor({80});
        request.graceful = graceful;
        request.wait = 7;
        auto start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.ports[0].free);
        ASSERT_EQ(system.stopSeconds.size(), 1u);
        EXPECT_EQ(system.stopSeconds[0], graceful ? 3u : 0u);
        for (auto deadline : system.stopDeadlines) {
            EXPECT_EQ(deadline, start + std::chrono::seconds(7));
        }
        ASSERT_FALSE(system.lookupDeadlines.empty());
        EXPECT_EQ(system.lookupDeadlines[0], system.stopDeadlines[0]);
    }
}

// A manager's grace is what the wait leaves it, less the time for its kill
// after: -g 20 -w 1 takes no longer than a process would. Its exchanges
// get a little time even where the wait is none.
TEST(Freeing, AManagersGraceAndExchangesKeepWithinTheWait) {
    struct Case {
        double graceful;
        double wait;
        unsigned seconds;
        long long askedBy;  // ms after the start
    };
    for (Case c : {Case{20, 1, 0, 1000}, Case{20, 5, 3, 5000}, Case{2, 30, 2, 30000},
                   Case{20, 0, 0, 1000}}) {
        SCOPED_TRACE(c.wait);
        FakeSystem system;
        system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
        system.managers[50] = found(unit("web.service"));
        Request request = requestFor({80});
        request.graceful = c.graceful;
        request.wait = c.wait;
        auto start = system.time;
        freePorts(system, request);
        ASSERT_EQ(system.stopSeconds.size(), 1u);
        EXPECT_EQ(system.stopSeconds[0], c.seconds);
        EXPECT_EQ(system.stopDeadlines[0], start + milliseconds(c.askedBy));
        EXPECT_EQ(system.lookupDeadlines[0], start + milliseconds(c.askedBy));
    }
}

// While a stopped unit's processes exit, their socket may be seen with its
// holders out of sight: the port is watched until it goes, and the stopped
// unit is the only row.
TEST(Freeing, AStoppedUnitsSocketOutOfSightWhileItGoesIsWaitedFor) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.managers[50] = found(unit("web.service"));
    system.onStop = [&system](const Managed&) {
        system.end(50);
        system.unseen.push_back(
            {80, Protocol::Tcp, "127.0.0.1:80", 1, {}, Unseen::NotAllowedAsRoot});
        system.after(milliseconds(300), [&system] { system.unseen.clear(); });
    };
    Request request = requestFor({80});
    request.wait = 2;
    Freed freed = freePorts(system, request);
    EXPECT_TRUE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 1u);
    EXPECT_EQ(freed.ports[0].owners[0].result, Result::Ended);
    EXPECT_EQ(freed.ports[0].owners[0].managed->name, "web.service");
}

// Several services in one process: ending it takes them all down. Nothing
// is ended or stopped, and every service is named.
TEST(Freeing, ASharedServiceHostIsRefusedNamingItsServices) {
    FakeSystem system;
    system.spawn(50, {.name = "svchost.exe", .sockets = {{135, Protocol::Tcp, 1}}});
    system.managers[50] = ManagedLookup::sharedBy("RpcSs, RpcEptMapper");
    Freed freed = freePorts(system, requestFor({135}));
    EXPECT_TRUE(system.procs[50].alive);
    EXPECT_TRUE(system.stops.empty());
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 50)->why, Why::SharedHost);
    EXPECT_EQ(ownerOf(freed, 50)->toolError, "RpcSs, RpcEptMapper");
    EXPECT_FALSE(freed.ports[0].free);
}

// The system's own process hosting several services (Windows' svchost.exe)
// is refused as a shared host, each service named; one with none is a
// system process as ever. Nothing is stopped or ended either way.
TEST(Freeing, TheSystemsSharedServiceHostIsRefusedNamingItsServices) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        FakeSystem system;
        system.procs[1] = {
            .parent = 0, .started = 0, .name = "svchost.exe", .sockets = {{135, Protocol::Tcp, 1}}};
        if (shared) {
            system.managers[1] =
                ManagedLookup::sharedBy("RpcSs (Remote Procedure Call (RPC)), RpcEptMapper");
        }
        Freed freed = freePorts(system, requestFor({135}));
        EXPECT_EQ(system.procs[1].forced + system.procs[1].asked, 0);
        EXPECT_TRUE(system.stops.empty());
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 1)->result, Result::Refused);
        EXPECT_EQ(ownerOf(freed, 1)->why, shared ? Why::SharedHost : Why::System);
        EXPECT_EQ(ownerOf(freed, 1)->toolError,
                  shared ? "RpcSs (Remote Procedure Call (RPC)), RpcEptMapper" : "");
    }
}

// Ctrl+C while a manager is asked what keeps a holder: whether to stop it or
// end it is not known, and after the interrupt nothing else is ended either.
TEST(Freeing, AnInterruptWhileAManagerIsAskedEndsNothing) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{81, Protocol::Tcp, 2}}});
    system.managers[50] = {Answer::Kind::Interrupted, std::nullopt, {}};
    Freed freed = freePorts(system, requestFor({80, 81}));
    EXPECT_TRUE(freed.interrupted);
    for (unsigned long pid : {50ul, 51ul}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(system.procs[pid].alive);
        EXPECT_EQ(system.procs[pid].forced + system.procs[pid].asked, 0);
        EXPECT_EQ(ownerOf(freed, pid)->result, Result::Failed);
        EXPECT_EQ(ownerOf(freed, pid)->why, Why::Interrupted);
    }
    EXPECT_TRUE(system.stops.empty());
}

// A service its manager starts again after the stop (a recovery action, or
// another program's start) is caught, named, and left to run.
TEST(Freeing, AServiceStartedAgainAfterItsStopIsCaughtAndNamed) {
    FakeSystem system;
    Managed service{Managed::Kind::Service,
                    "MSSQLSERVER",
                    "SQL Server (MSSQLSERVER)",
                    "",
                    "",
                    "",
                    {Managed::ByHand::Tool::ServiceControl}};
    system.spawn(50, {.name = "sqlservr.exe", .sockets = {{1433, Protocol::Tcp, 1}}});
    system.managers[50] = found(service);
    system.onStop = [&](const Managed&) {
        system.end(50);
        system.spawn(51, {.name = "sqlservr.exe", .sockets = {{1433, Protocol::Tcp, 2}}});
        system.managers[51] = found(service);
    };
    Request request = requestFor({1433});
    request.wait = 1;
    Freed freed = freePorts(system, request);
    EXPECT_EQ(system.stops, std::vector<std::string>{"MSSQLSERVER"});
    EXPECT_FALSE(freed.ports[0].free);
    ASSERT_NE(ownerOf(freed, 51), nullptr);
    EXPECT_EQ(ownerOf(freed, 51)->result, Result::Refused);
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::StartedLater);
    EXPECT_EQ(ownerOf(freed, 51)->startedBy->unit, "MSSQLSERVER");
    EXPECT_TRUE(system.procs[51].alive);
    EXPECT_EQ(system.procs[51].forced + system.procs[51].asked, 0);
}

// Init holds a socket unit's socket: the unit is stopped, init is never
// signalled; with no unit behind it, init is refused as before.
TEST(Freeing, InitsSocketIsFreedByStoppingItsSocketUnit) {
    for (bool socketUnit : {true, false}) {
        SCOPED_TRACE(socketUnit);
        FakeSystem system;
        system.procs[1] = {
            .parent = 0, .started = 0, .name = "systemd", .sockets = {{22, Protocol::Tcp, 1}}};
        if (socketUnit) {
            system.managers[1] = found(unit("ssh.socket"));
            system.onStop = [&system](const Managed&) { system.procs[1].sockets.clear(); };
        }
        Freed freed = freePorts(system, requestFor({22}));
        EXPECT_TRUE(system.procs[1].alive);
        EXPECT_EQ(system.procs[1].forced + system.procs[1].asked, 0);
        EXPECT_EQ(freed.ports[0].free, socketUnit);
        EXPECT_EQ(ownerOf(freed, 1)->result, socketUnit ? Result::Ended : Result::Refused);
        EXPECT_EQ(ownerOf(freed, 1)->why, socketUnit ? Why::None : Why::System);
        EXPECT_EQ(system.stops,
                  socketUnit ? std::vector<std::string>{"ssh.socket"} : std::vector<std::string>{});
    }
}

// After a stop the port is watched as after a kill: what the manager brings
// back a moment later is caught, not called free.
TEST(Freeing, WhatAManagerBringsBackAfterItsStopIsCaught) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.managers[50] = found(unit("web.service"));
    int looks = 0;
    system.onHeld = [&] {
        if (!system.procs[50].alive && ++looks == 3) {
            system.spawn(51, {.sockets = {{80, Protocol::Tcp, 2}}});
        }
    };
    Request request = requestFor({80});
    request.wait = 2;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(freed.ports[0].free);
    ASSERT_NE(ownerOf(freed, 51), nullptr);
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::StartedLater);
    EXPECT_TRUE(system.procs[51].alive);
}

// A holder that a manager started after the first look is refused like any
// process started then, and its manager is left alone.
TEST(Freeing, AManagedHolderStartedAfterTheFirstLookIsRefused) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{80, Protocol::Tcp, 1}}});
    system.procs[50].onExit = [&system] {
        system.spawn(51, {.sockets = {{80, Protocol::Tcp, 2}}});
        system.managers[51] = found(unit("web.service"));
    };
    Freed freed = freePorts(system, requestFor({80}));
    EXPECT_TRUE(system.stops.empty());
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::StartedLater);
    EXPECT_EQ(ownerOf(freed, 51)->startedBy->unit, "web.service");
    EXPECT_FALSE(freed.ports[0].free);
}

// A port that no socket holds at the first look may be between two runs of
// a container in a crash loop, which its engine binds again a moment later:
// the container is stopped as any other and the port watched; a dry run or a
// list shows it. An engine that cannot be asked leaves a free port free, with
// a note, and an interrupt stops nothing.
TEST(Freeing, ARestartingContainerOnAFreePortIsStoppedAndThePortWatched) {
    using Status = Answer::Kind;
    using Stop = Answer::Kind;
    struct Case {
        const char* what;
        Status engines = Status::Found;
        bool restarting = true;  // a restarting container binds port 18080
        bool dryRun = false;
        bool list = false;
        bool interruptAsking = false;  // Ctrl+C while the engines are asked
        Stop stop = Stop::Found;
        bool comesBack = false;  // the engine starts it again all the same
        // What is expected.
        bool stopped = true;
        bool free = true;
        Result result = Result::Ended;
        Why why = Why::Restarting;
        bool note = false;
    };
    for (const Case& c : {
             Case{.what = "stopped"},
             Case{.what = "one engine failed, another found it",
             .engines = Status::Failed,
             .note = true},
             Case{.what = "engine failed",
             .engines = Status::Failed,
             .restarting = false,
             .stopped = false,
             .note = true},
             Case{.what = "nothing restarting", .restarting = false, .stopped = false},
             Case{.what = "no engine",
             .engines = Status::Absent,
             .restarting = false,
             .stopped = false},
             Case{.what = "dry run",
             .dryRun = true,
             .stopped = false,
             .free = false,
             .result = Result::Listed},
             Case{.what = "list",
             .list = true,
             .stopped = false,
             .free = false,
             .result = Result::Listed},
             Case{.what = "stop refused",
             .stop = Stop::Refused,
             .free = false,
             .result = Result::Refused,
             .why = Why::Manager},
             Case{.what = "interrupted while asked",
             .engines = Status::Interrupted,
             .restarting = false,
             .interruptAsking = true,
             .stopped = false,
             .note = true},
             Case{.what = "interrupted before the stop",
             .interruptAsking = true,
             .stopped = false,
             .free = false,
             .result = Result::Failed,
             .why = Why::Interrupted},
             Case{.what = "back after the stop", .comesBack = true, .free = false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        // 18081 is held by a server of its own, which is ended as ever.
        system.spawn(40, {.sockets = {{18081, Protocol::Tcp, 9}}});
        system.returning.kind = c.engines;
        if (c.engines == Status::Failed) {
            system.returning.detail = "connecting to /var/run/docker.sock: Permission denied";
        }
        if (c.restarting) {
            Managed web{Managed::Kind::Container,
                        "web",
                        "",
                        "3f2a9c1b7d4e",
                        "busybox:1",
                        "/var/run/docker.sock",
                        {Managed::ByHand::Tool::Docker}};
            system.returning.found.push_back({18080, Protocol::Tcp, "127.0.0.1:18080", web});
        }
        if (c.interruptAsking) {
            system.whileReturningAsked = [&system] { system.interrupt = true; };
        }
        if (c.stop != Stop::Found) {
            system.stopAnswer = {{c.stop, "dependents running"}};
        }
        if (c.comesBack) {
            system.onStop = [&system](const Managed&) {
                system.after(milliseconds(100), [&system] {
                    system.spawn(31,
                                 {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 2}}});
                });
            };
        }
        Request request =
            requestFor(c.list ? std::vector<unsigned>{} : std::vector{18080u, 18081u, 18082u});
        request.dryRun = c.dryRun;
        request.list = c.list;
        request.wait = 2;
        Freed freed = freePorts(system, request);

        // Asked once, of the ports no socket held.
        ASSERT_EQ(system.returningAsked.size(), 1u);
        EXPECT_TRUE(system.returningAsked[0].test(18080));
        EXPECT_TRUE(system.returningAsked[0].test(18082));
        EXPECT_FALSE(system.returningAsked[0].test(18081));
        EXPECT_EQ(system.stops, c.stopped || c.stop != Stop::Found
                                    ? std::vector<std::string>{"3f2a9c1b7d4e"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(freed.interrupted, c.interruptAsking);
        const PortOutcome* port = nullptr;
        for (const PortOutcome& each : freed.ports) {
            port = each.port == 18080 ? &each : port;
            if (each.port == 18082) {
                EXPECT_TRUE(each.free);
                EXPECT_EQ(each.enginesNotAsked.has_value(), c.note);
            }
            if (each.port == 18081) {
                EXPECT_FALSE(each.enginesNotAsked) << "held: not asked";
            }
        }
        if (!c.restarting) {
            ASSERT_NE(port, nullptr);
            EXPECT_TRUE(port->free);
            EXPECT_TRUE(port->owners.empty());
            EXPECT_EQ(port->enginesNotAsked.has_value(), c.note);
            continue;
        }
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->free, c.free);
        EXPECT_EQ(port->enginesNotAsked.has_value(), c.note && c.free);
        auto restarting = std::find_if(port->owners.begin(), port->owners.end(),
                                       [](const OwnerOutcome& o) { return !o.pid; });
        ASSERT_NE(restarting, port->owners.end());
        const OwnerOutcome& owner = *restarting;
        EXPECT_EQ(owner.local, "127.0.0.1:18080");
        ASSERT_TRUE(owner.managed);
        EXPECT_EQ(owner.managed->name, "web");
        EXPECT_EQ(owner.result, c.result);
        EXPECT_EQ(owner.why, c.why);
        if (c.comesBack) {
            // What the engine started after the stop is a newcomer's: refused.
            ASSERT_NE(ownerOf(freed, 31), nullptr);
            EXPECT_EQ(ownerOf(freed, 31)->why, Why::StartedLater);
            EXPECT_TRUE(system.procs[31].alive);
        } else {
            EXPECT_EQ(port->owners.size(), 1u);
        }
    }
}

// The rules about time, on the fake's clock: rows of a holder, a request and
// when things happen, with when the run was over.

TEST(FreeingTime, TheGracePeriodAsksFirstAndForcesOnlyWhenItIsOver) {
    struct Case {
        const char* what;
        std::optional<milliseconds> heeds;  // from the request to its end; none: it never does
        double graceful;
        double wait;
        std::optional<long long> forcedAt;  // ms after the start
        long long over;                     // the run is over by then, ms
    };
    for (const Case& c : {
             Case{"heeds within its grace", milliseconds(500), 3, 10, std::nullopt, 505},
             Case{"deaf: forced once its grace is over", std::nullopt, 3, 10, 3000, 3005},
             Case{"slow: forced once its grace is over", milliseconds(5000), 1, 10, 1000, 1005},
             // The force comes early enough to show before the wait is over.
             Case{"a grace beyond the wait: cut short", std::nullopt, 30, 2, 1750, 1755},
             Case{"a grace as long as the wait: cut short", std::nullopt, 1, 1, 750, 755},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}},
                          .deaf = !c.heeds,
                          .dying = c.heeds.value_or(milliseconds(0))});
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.wait = c.wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[50].asked, 1);
        EXPECT_EQ(system.procs[50].forced, c.forcedAt ? 1 : 0);
        if (c.forcedAt) {
            ASSERT_TRUE(system.procs[50].forcedAt);
            // The first look takes a moment before the request.
            auto forced =
                std::chrono::duration_cast<milliseconds>(*system.procs[50].forcedAt - start);
            EXPECT_GE(forced.count(), *c.forcedAt);
            EXPECT_LE(forced.count(), *c.forcedAt + 5);
        }
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
        EXPECT_LE(system.msSince(start), c.over);
    }
}

// Past the wait only by the moment a force is given to show.
TEST(FreeingTime, TheDeadlineHoldsAgainstAHolderThatWillNotEnd) {
    for (double wait : {0.0, 0.3, 2.0}) {
        SCOPED_TRACE(wait);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = true});
        Request request = requestFor({8080});
        request.wait = wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->why, Why::StillRunning);
        auto wanted = std::max<long long>(static_cast<long long>(wait * 1000), 250);
        EXPECT_GE(system.msSince(start), wanted);
        EXPECT_LE(system.msSince(start), wanted + 10);
    }
}

TEST(FreeingTime, LooksStartQuickAndSlowDownSoThatALongWaitCostsLittle) {
    // A stopped container's forwarder lingers a while: the port is watched
    // until it goes, quickly at first, at most a quarter second apart later.
    for (milliseconds lingers : {milliseconds(30), milliseconds(1000), milliseconds(4000)}) {
        SCOPED_TRACE(lingers.count());
        FakeSystem system;
        system.forwardersLinger = lingers;
        system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
        system.published["127.0.0.1:18080"] = {Managed::Kind::Container, "web",       "",
                                               "3f2a9c1b7d4e",           "busybox:1", "docker"};
        Request request = requestFor({18080});
        request.wait = 10;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_GE(system.msSince(start), lingers.count());
        // Then, the port free, the watch after a manager's stop.
        EXPECT_LE(system.msSince(start), lingers.count() + 250 + kSettle.count() + 10);
        // Two looks a round: 10, 20, 40, 80, 160 ms apart, then 250 ms; then
        // the watch: a look every 15 ms.
        EXPECT_LE(system.looks, 2 * (6 + lingers.count() / 250) + 2 + kSettle / milliseconds(15));
    }
}

TEST(FreeingTime, AnInterruptMidWaitSignalsNothingMoreAndSaysWhatWasLeft) {
    struct Case {
        const char* what;
        bool frozen;
        std::optional<double> graceful;
        milliseconds at;
        int forced;
    };
    for (const Case& c : {
             Case{"during the grace period", false, 3, milliseconds(500), 0},
             Case{"after the force", true, std::nullopt, milliseconds(500), 1},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .frozen = c.frozen, .deaf = true});
        system.after(c.at, [&system] { system.interrupt = true; });
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.wait = 10;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.interrupted);
        EXPECT_EQ(system.procs[50].forced, c.forced);
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Failed);
        EXPECT_EQ(ownerOf(freed, 50)->why, Why::Interrupted);
        EXPECT_EQ(system.msSince(start), c.at.count());
    }
}

TEST(FreeingTime, AnInterruptWhileTheLooksArePacedEndsTheWatch) {
    FakeSystem system;
    system.forwardersLinger = seconds(5);
    system.spawn(30, {.name = "docker-proxy", .sockets = {{18080, Protocol::Tcp, 1}}});
    system.published["127.0.0.1:18080"] = {Managed::Kind::Container, "web",       "",
                                           "3f2a9c1b7d4e",           "busybox:1", "docker"};
    system.after(milliseconds(700), [&system] { system.interrupt = true; });
    Request request = requestFor({18080});
    request.wait = 10;
    Clock::time_point start = system.time;
    Freed freed = freePorts(system, request);
    EXPECT_TRUE(freed.interrupted);
    EXPECT_FALSE(freed.ports[0].free);
    EXPECT_EQ(system.msSince(start), 700);
}

TEST(FreeingTime, TheSettleWatchCatchesARestartAndIsBoundedWhateverElseTheParentDoes) {
    struct Case {
        const char* what;
        unsigned long parent;                  // of the holder
        std::optional<milliseconds> restarts;  // after the holder's end, the server runs again
        milliseconds listens;                  // after it runs, it listens
        std::optional<milliseconds> children;  // the parent's own short children, this often
        milliseconds look;                     // what a look takes: more on a busy machine
        bool caught;
        long long over;  // the run is over by then, ms
    };
    const auto none = std::nullopt;
    const milliseconds quick(1);
    for (const Case& c : {
             Case{"at once", 80, milliseconds(0), quick, none, quick, true, 20},
             Case{"after 50 ms", 80, milliseconds(50), quick, none, quick, true, 70},
             Case{"after 300 ms", 80, milliseconds(300), quick, none, quick, true, 320},
             Case{"after 300 ms, busy", 80, milliseconds(300), milliseconds(900), none,
                  milliseconds(40), true, 1400},
             Case{"no restart: watched briefly", 80, none, quick, none, quick, false, 520},
             Case{"no restart, busy", 80, none, quick, none, milliseconds(40), false, 650},
             Case{"a parent looping on short children", 80, none, quick, milliseconds(50), quick,
                  false, 520},
             Case{"a pause longer than the watch", 80, milliseconds(2000), quick, none, quick,
                  false, 520},
             Case{"a server seen starting is waited for", 80, milliseconds(100), milliseconds(2000),
                  milliseconds(50), quick, true, 2120},
             Case{"freeport's own parent waits for it, not to restart", 999, milliseconds(50),
                  quick, none, quick, false, 10},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.lookTakes = c.look;
        system.procs[999] = {.parent = 1, .started = 98, .name = "sh"};
        system.spawn(80, {.name = "supervisor"});
        system.spawn(81, {.parent = c.parent, .sockets = {{8080, Protocol::Tcp, 1}}});
        // A watcher's `sleep`: one after another, each a new child.
        unsigned long next = 200;
        std::function<void()> tick;
        if (c.children) {
            tick = [&system, &c, &next, &tick] {
                system.end(next - 1);
                system.spawn(next++, {.parent = 80, .name = "sleep"});
                system.after(*c.children, tick);
            };
            system.spawn(next++, {.parent = 80, .name = "sleep"});
            system.after(*c.children, tick);
        }
        if (c.restarts) {
            system.procs[81].onExit = [&system, &c] {
                system.after(*c.restarts, [&system, &c] {
                    system.spawn(82, {.parent = c.parent});
                    system.after(c.listens, [&system] {
                        system.procs[82].sockets = {{8080, Protocol::Tcp, 2}};
                    });
                });
            };
        }
        Request request = requestFor({8080});
        request.wait = 5;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, !c.caught);
        EXPECT_EQ(ownerOf(freed, 81)->result, Result::Ended);
        if (c.caught) {
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
            ASSERT_TRUE(ownerOf(freed, 82)->startedBy);
            EXPECT_EQ(ownerOf(freed, 82)->startedBy->name, "supervisor");
        }
        EXPECT_LE(system.msSince(start), c.over);
    }
}

TEST(FreeingTime, ASupervisorsPauseIsWatchedToItsEndAndAsLongAgainAfter) {
    // A shell loop: the holder ends, the shell sleeps (a child of its own),
    // then starts the server again, which listens a while after.
    struct Case {
        const char* what;
        milliseconds pause;
        milliseconds forks;  // from the pause's end until the server runs
        bool lone;           // the holder was the parent's only child
        bool caught;
    };
    for (const Case& c : {
             Case{"300 ms, on a busy machine", milliseconds(300), milliseconds(400), true, true},
             Case{"a second", milliseconds(1000), milliseconds(10), true, true},
             Case{"a parent with children of its own is watched the fixed while",
                  milliseconds(1000), milliseconds(10), false, false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.lookTakes = milliseconds(20);
        system.spawn(80, {.name = "bash"});
        system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
        if (!c.lone) {
            system.spawn(79, {.parent = 80, .name = "tail"});
        }
        system.procs[81].onExit = [&system, &c] {
            system.spawn(90, {.parent = 80, .name = "sleep"});
            system.after(c.pause, [&system, &c] {
                system.end(90);
                system.after(c.forks, [&system] {
                    system.spawn(82, {.parent = 80});
                    system.after(milliseconds(900), [&system] {
                        system.procs[82].sockets = {{8080, Protocol::Tcp, 2}};
                    });
                });
            });
        };
        Request request = requestFor({8080});
        request.wait = 5;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, !c.caught);
        if (c.caught) {
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
        } else {
            EXPECT_LE(system.msSince(start), 600);
        }
    }
}

// A parent is lone by the children it had before the ending: one it starts
// after it, however soon, is a sign of a restart, whatever it runs, and
// the port is watched as long as it lives.
TEST(FreeingTime, AChildStartedRightAfterTheEndingLeavesItsParentLone) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "started before the ending" : "started after it");
        FakeSystem system;
        system.spawn(80, {.name = "supervisor"});
        system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
        auto wrapper = [&system] {
            system.spawn(82, {.parent = 80, .name = "wrapper"});
            system.after(milliseconds(2000), [&system] {
                system.procs[82].sockets = {{8080, Protocol::Tcp, 2}};
            });
        };
        if (before) {
            wrapper();
        } else {
            system.procs[81].onExit = wrapper;
        }
        Request request = requestFor({8080});
        request.wait = 5;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(ownerOf(freed, 81)->result, Result::Ended);
        if (before) {
            EXPECT_TRUE(freed.ports[0].free);
            EXPECT_LE(system.msSince(start), 600);
        } else {
            EXPECT_FALSE(freed.ports[0].free);
            ASSERT_NE(ownerOf(freed, 82), nullptr);
            EXPECT_EQ(ownerOf(freed, 82)->why, Why::StartedLater);
        }
    }
}

// An interrupt stops the run where it is: nothing is signalled after it,
// and what was not reached is reported as interrupted, never as ended.
TEST(Freeing, AfterAnInterruptNothingMoreIsSignalled) {
    struct Case {
        const char* what;
        std::optional<double> graceful;
        bool container;
        bool tree;
    };
    for (const Case& c : {
             Case{"plain", std::nullopt, false, false},
             Case{"graceful", 3.0, false, false},
             Case{"with its tree", std::nullopt, false, true},
             Case{"a container's", std::nullopt, true, false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.lookTakes = milliseconds(10);
        unsigned long holder = c.container ? 30 : 50;
        system.spawn(holder, {.name = c.container ? "docker-proxy" : "server",
                              .sockets = {{8080, Protocol::Tcp, 1}}});
        system.spawn(51, {.parent = holder});
        system.published["127.0.0.1:8080"] = {Managed::Kind::Container, "web",       "",
                                              "3f2a9c1b7d4e",           "busybox:1", "docker"};
        // During the first look.
        system.after(milliseconds(5), [&system] { system.interrupt = true; });
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.tree = c.tree;
        request.wait = 5;
        Freed freed = freePorts(system, request);
        EXPECT_TRUE(freed.interrupted);
        EXPECT_FALSE(freed.ports[0].free);
        for (unsigned long pid : {holder, 51ul}) {
            EXPECT_TRUE(system.procs[pid].alive) << pid;
            EXPECT_EQ(system.procs[pid].asked + system.procs[pid].forced, 0) << pid;
        }
        EXPECT_TRUE(system.stops.empty());
        ASSERT_EQ(freed.ports[0].owners.size(), 1u);
        EXPECT_EQ(freed.ports[0].owners[0].result, Result::Failed);
        EXPECT_EQ(freed.ports[0].owners[0].why, Why::Interrupted);
    }
}

TEST(Freeing, ASharerFoundAfterAnInterruptIsNotSignalled) {
    FakeSystem system;
    // The first look stops at one holder of the shared socket; the second
    // finds the other, and the interrupt comes while it looks.
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.spawn(51, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.after(milliseconds(2) + std::chrono::microseconds(500),
                 [&system] { system.interrupt = true; });
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_TRUE(freed.interrupted);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    EXPECT_EQ(system.procs[51].forced, 0);
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::Interrupted);
    EXPECT_FALSE(freed.ports[0].free);
}

TEST(FreeingTime, EverySharerIsAskedFirstAndForcedOnlyWhenItsOwnGraceIsOver) {
    struct Case {
        const char* what;
        double graceful;
        double wait;
        long long forcedAt;  // the late sharer, ms after the start
    };
    for (const Case& c : {
             Case{"its grace from when it was asked", 1, 10, 1100},
             Case{"cut short to leave the force time within the wait", 3, 2, 1750},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        // A prefork server: the sharers of its socket are all asked at once.
        system.spawn(60, {.sockets = {{3000, Protocol::Tcp, 7}}, .dying = milliseconds(100)});
        system.spawn(
            61, {.parent = 60, .sockets = {{3000, Protocol::Tcp, 7}}, .dying = milliseconds(100)});
        system.spawn(
            62, {.parent = 60, .sockets = {{3000, Protocol::Tcp, 7}}, .dying = milliseconds(100)});
        // One that was there from the start gets the socket handed over
        // before the first ones go; it will not go when asked.
        system.spawn(70, {.deaf = true});
        system.procs[60].onAsked = [&system] {
            system.after(milliseconds(50), [&system] {
                system.procs[70].sockets = {{3000, Protocol::Tcp, 8}};
            });
        };
        Request request = requestFor({3000});
        request.graceful = c.graceful;
        request.wait = c.wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        for (unsigned long pid : {60ul, 61ul, 62ul}) {
            EXPECT_EQ(system.procs[pid].asked, 1) << pid;
            EXPECT_EQ(system.procs[pid].forced, 0) << pid;
            EXPECT_EQ(ownerOf(freed, pid)->result, Result::Ended) << pid;
        }
        EXPECT_EQ(system.procs[70].asked, 1);
        ASSERT_TRUE(system.procs[70].forcedAt);
        auto forced = std::chrono::duration_cast<milliseconds>(*system.procs[70].forcedAt - start);
        EXPECT_GE(forced.count(), c.forcedAt);
        EXPECT_LE(forced.count(), c.forcedAt + 20);
        EXPECT_EQ(ownerOf(freed, 70)->result, Result::Ended);
        EXPECT_TRUE(freed.ports[0].free);
    }
}

// A socket whose holders have all been ended is theirs until the kernel has
// torn it down: no row of a holder nobody can see, and the port's status
// follows whether it has gone.
TEST(FreeingTime, ASocketLeftByEndedHoldersIsTheirsUntilItIsGone) {
    struct Case {
        const char* what;
        milliseconds lingers;
        double wait;
        std::optional<double> graceful;
        bool free;
    };
    for (const Case& c : {
             Case{"gone within the wait", milliseconds(30), 5, std::nullopt, true},
             Case{"no wait", milliseconds(30), 0, std::nullopt, false},
             Case{"graceful beyond the wait", milliseconds(300), 0.5, 1.0, false},
             Case{"there past the wait", milliseconds(10000), 1, std::nullopt, false},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50,
                     {.sockets = {{8080, Protocol::Tcp, 1}}, .deaf = true, .lingers = c.lingers});
        Request request = requestFor({8080});
        request.wait = c.wait;
        request.graceful = c.graceful;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, c.free);
        ASSERT_EQ(freed.ports[0].owners.size(), 1u);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
        EXPECT_EQ(exitStatus(freed.ports), c.free ? 0 : 1);
    }
    // One that nobody we ended was seen to hold is another matter.
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
    system.unseen.push_back({8080, Protocol::Tcp, "0.0.0.0:8080", 9, {}, Unseen::Outside});
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 2u);
    EXPECT_EQ(freed.ports[0].owners[1].why, Why::Outside);
}

TEST(Freeing, WhatRestartedAHolderIsWhatStartedItNeverAnAdopter) {
    struct Case {
        const char* what;
        unsigned long parent;  // of the process that holds the port again
        std::optional<unsigned long> named;
    };
    for (const Case& c : {
             Case{"its supervisor", 80, 80ul},
             Case{"the holder itself, forking as it goes", 81, 81ul},
             Case{"init, which adopted the orphan", 1, std::nullopt},
             Case{"a subreaper above it, which adopted it", 79, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.procs[1] = {.parent = 0, .started = 0, .name = "init"};
        system.spawn(79, {.name = "reaper"});
        system.spawn(80, {.parent = 79, .name = "supervisor"});
        system.spawn(
            81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}, .dying = milliseconds(20)});
        system.procs[81].onAsked = [&system, &c] {
            system.spawn(82, {.parent = c.parent, .sockets = {{8080, Protocol::Tcp, 2}}});
        };
        Request request = requestFor({8080});
        request.graceful = 1;
        Freed freed = freePorts(system, request);
        const OwnerOutcome* again = ownerOf(freed, 82);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->result, Result::Refused);
        EXPECT_EQ(again->why, Why::StartedLater);
        if (c.named) {
            ASSERT_TRUE(again->startedBy);
            EXPECT_EQ(again->startedBy->pid, c.named);
        } else {
            EXPECT_FALSE(again->startedBy && again->startedBy->pid);
        }
        EXPECT_TRUE(system.procs[82].alive);
    }
}

TEST(Freeing, ARestartUnderTheSamePidIsANewHolderWithItsOwnRow) {
    FakeSystem system;
    system.spawn(80, {.name = "supervisor"});
    system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 1}}});
    system.procs[81].onExit = [&system] {
        system.after(milliseconds(20), [&system] {
            system.spawn(81, {.parent = 80, .sockets = {{8080, Protocol::Tcp, 2}}});
        });
    };
    Freed freed = freePorts(system, requestFor({8080}));
    EXPECT_FALSE(freed.ports[0].free);
    ASSERT_EQ(freed.ports[0].owners.size(), 2u);
    const OwnerOutcome& before = freed.ports[0].owners[0];
    const OwnerOutcome& again = freed.ports[0].owners[1];
    EXPECT_EQ(before.pid, 81ul);
    EXPECT_EQ(before.result, Result::Ended);
    EXPECT_EQ(again.pid, 81ul);
    EXPECT_EQ(again.result, Result::Refused);
    EXPECT_EQ(again.why, Why::StartedLater);
    ASSERT_TRUE(again.startedBy);
    EXPECT_EQ(again.startedBy->name, "supervisor");
    EXPECT_TRUE(system.procs[81].alive);
    EXPECT_EQ(system.procs[81].forced, 0);
}

TEST(Freeing, AListJudgesNothingWhatCannotBeSeenIsShownSo) {
    for (bool list : {true, false}) {
        SCOPED_TRACE(list);
        FakeSystem system;
        system.unseen.push_back({4789, Protocol::Udp, "0.0.0.0:4789", 5, {}, Unseen::Outside});
        system.unseen.push_back({4790, Protocol::Tcp, "0.0.0.0:4790", 6, {}, Unseen::NotAllowed});
        Request request = requestFor({4789, 4790});
        request.list = list;
        request.dryRun = !list;
        Freed freed = freePorts(system, request);
        ASSERT_EQ(freed.ports.size(), 2u);
        for (const PortOutcome& port : freed.ports) {
            EXPECT_FALSE(port.free);
            ASSERT_EQ(port.owners.size(), 1u);
            EXPECT_EQ(port.owners[0].result, Result::Listed);
            EXPECT_FALSE(port.owners[0].pid);
        }
        EXPECT_EQ(freed.ports[0].owners[0].why, Why::Outside);
        EXPECT_EQ(freed.ports[1].owners[0].why, Why::Hidden);
    }
}

}  // namespace
}  // namespace freeport

namespace freeport {
namespace {

// A closed server's lingering connections keep every server from binding
// its port: free is said only once a bind would work.
TEST(Freeing, AnEndedServersLingeringConnectionsAreEndedOrWaitedFor) {
    struct Case {
        const char* name;
        FakeSystem::Lingers lingers;
        bool fromTheStart;  // no holder: a server that ended before the run
        bool dryRun;
        bool free;
        Why why;
        int ends;
    };
    for (const Case& c : {
             Case{"ended", {}, false, false, true, Why::None, 1},
             Case{"notAllowed", {.denied = true}, false, false, false, Why::Lingering, 0},
             Case{"kept",
                  {.error = "Operation not supported"},
                  false,
                  false,
                  false,
                  Why::LingeringKept,
                  0},
             Case{"goneWithinTheWait",
                  {.denied = true, .looksUntilGone = 3},
                  false,
                  false,
                  true,
                  Why::None,
                  0},
             Case{"fromTheStart", {}, true, false, true, Why::None, 1},
             Case{"dryRunEndsNothing", {}, true, true, false, Why::Lingering, 0},
         }) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        if (!c.fromTheStart) {
            system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
        }
        system.lingers[8080] = c.lingers;
        Request request = requestFor({8080});
        request.dryRun = c.dryRun;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, c.free);
        EXPECT_EQ(system.lingerEnds, c.ends);
        const OwnerOutcome* lingering = nullptr;
        for (const OwnerOutcome& owner : freed.ports[0].owners) {
            if (!owner.pid) {
                lingering = &owner;
            }
        }
        if (c.free) {
            EXPECT_EQ(lingering, nullptr);
        } else {
            ASSERT_NE(lingering, nullptr);
            // A dry run judges nothing: it shows them with their reason.
            EXPECT_EQ(lingering->result, c.dryRun ? Result::Listed : Result::Failed);
            EXPECT_EQ(lingering->why, c.why);
            EXPECT_EQ(lingering->goesWithin, 59u);
            EXPECT_EQ(lingering->local, c.fromTheStart ? "*:8080" : "127.0.0.1:8080");
        }
        if (!c.fromTheStart) {
            EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
        }
    }
}

// A force shows a moment later: with a grace as long as the wait, or longer,
// the report still says what the force did by the time it is written, and
// nothing is signalled after it.
TEST(FreeingTime, AGraceNoShorterThanTheWaitLeavesTheForceTimeToShow) {
    struct Case {
        const char* what;
        std::optional<double> graceful;
        double wait;
        milliseconds killTakes;
        Result result;
        Why why;
    };
    for (const Case& c : {
             Case{"-g 1 -w 1", 1.0, 1, milliseconds(100), Result::Ended, Why::None},
             Case{"-g 3 -w 2", 3.0, 2, milliseconds(100), Result::Ended, Why::None},
             Case{"-w 0", std::nullopt, 0, milliseconds(100), Result::Ended, Why::None},
             Case{"a force that does not show in time", 1.0, 1, milliseconds(5000), Result::Failed,
                  Why::StillRunning},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(
            50, {.sockets = {{8080, Protocol::Tcp, 1}}, .deaf = true, .killTakes = c.killTakes});
        Request request = requestFor({8080});
        request.graceful = c.graceful;
        request.wait = c.wait;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.result);
        EXPECT_EQ(owner->why, c.why);
        EXPECT_EQ(freed.ports[0].free, c.result == Result::Ended);
        EXPECT_EQ(system.procs[50].forced, 1);
        // What the report says is so when it is written.
        EXPECT_EQ(system.procs[50].alive, c.result != Result::Ended);
        EXPECT_LE(system.msSince(start),
                  std::max<long long>(static_cast<long long>(c.wait * 1000), 250) + 10);
    }
}

// A holder that exits just after a look that still shows it took its
// socket with it: no look that came before its end names children it has
// not got.
TEST(FreeingTime, AHolderGoneAfterTheLastLookIsLookedForAgain) {
    FakeSystem system;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}},
                      .deaf = true,
                      .killTakes = std::chrono::seconds(10)});
    Request request = requestFor({8080});
    request.graceful = 3;
    request.wait = 2;
    Clock::time_point deadline = system.time + std::chrono::seconds(2);
    system.afterEachLook = [&system, deadline] {
        if (system.time >= deadline) {
            system.end(50);
        }
    };
    Freed freed = freePorts(system, request);
    const OwnerOutcome* owner = ownerOf(freed, 50);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->result, Result::Ended);
    EXPECT_EQ(owner->why, Why::None);
    EXPECT_TRUE(owner->mayHold.empty());
    EXPECT_TRUE(freed.ports[0].free);
}

// Runs on the same ports take turns: a turn is asked for every port once, in
// ascending order, within the wait, and held while anything is signalled or
// probed.
TEST(FreeingTurns, EachRunTakesItsTurnAtItsPortsInAscendingOrder) {
    FakeSystem system;
    bool heldWhileForced = false;
    system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .onExit = [&system, &heldWhileForced] {
                          heldWhileForced = system.holdsTurn;
                      }});
    Request request = requestFor({8080, 3000, 8080, 80});
    request.wait = 3;
    Clock::time_point start = system.time;
    Freed freed = freePorts(system, request);
    ASSERT_EQ(system.turnsAsked.size(), 1u);
    EXPECT_EQ(system.turnsAsked[0], (std::vector<unsigned>{80, 3000, 8080}));
    EXPECT_EQ(system.turnDeadlines[0], start + std::chrono::seconds(3));
    EXPECT_TRUE(heldWhileForced);
    EXPECT_FALSE(system.holdsTurn);
    EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    // A list binds nothing: it waits for no one.
    FakeSystem listing;
    Request list;
    list.list = true;
    freePorts(listing, list);
    EXPECT_TRUE(listing.turnsAsked.empty());
}

TEST(FreeingTurns, ARunWaitsForAnotherRunsTurnWithinItsWait) {
    struct Case {
        const char* what;
        milliseconds othersLast;
        bool interrupt;
        long long forcedAt;  // ms after the start; -1: never
    };
    for (const Case& c : {
             Case{"the other run ends", milliseconds(300), false, 300},
             // The run goes on without its turn, and still tells the truth.
             Case{"the other run outlasts the wait", milliseconds(10000), false, 1000},
             Case{"an interrupt while waiting", milliseconds(10000), true, -1},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}, .killTakes = milliseconds(20)});
        system.othersTurn[8080] = system.time + c.othersLast;
        // A bind in the other run's look, for a moment.
        system.briefly[8081] = 2;
        if (c.interrupt) {
            system.after(milliseconds(100), [&system] { system.interrupt = true; });
        }
        Request request = requestFor({8080, 8081});
        request.wait = 1;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        const OwnerOutcome* owner = ownerOf(freed, 50);
        ASSERT_NE(owner, nullptr);
        if (c.forcedAt < 0) {
            EXPECT_EQ(system.procs[50].forced, 0);
            EXPECT_EQ(owner->why, Why::Interrupted);
            EXPECT_TRUE(freed.interrupted);
            continue;
        }
        ASSERT_TRUE(system.procs[50].forcedAt);
        auto forced = std::chrono::duration_cast<milliseconds>(*system.procs[50].forcedAt - start);
        EXPECT_GE(forced.count(), c.forcedAt);
        EXPECT_LE(forced.count(), c.forcedAt + 10);
        EXPECT_EQ(owner->result, Result::Ended);
        EXPECT_TRUE(freed.ports[0].free);
        EXPECT_TRUE(freed.ports[1].free);
        EXPECT_TRUE(freed.ports[1].owners.empty());
    }
}

// A probe that meets a bind of a moment is tried again before a verdict; one
// that stays in use is said so, within the wait or the shortest retry.
TEST(FreeingTurns, AProbeIsTriedAgainBeforeAPortIsCalledInUse) {
    struct Case {
        const char* what;
        int brief;  // probes in use before the port binds; -1: always
        double wait;
        bool free;
        long long over;  // the run is over by then, ms
    };
    for (const Case& c : {
             Case{"a moment's bind", 3, 5, true, 20},
             Case{"in use for good", -1, 5, false, 205},
             Case{"in use for good, no wait", -1, 0, false, 25},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        if (c.brief < 0) {
            system.probes[8080] = Probe::InUse;
        } else {
            system.briefly[8080] = c.brief;
        }
        Request request = requestFor({8080});
        request.wait = c.wait;
        request.udp = false;
        Clock::time_point start = system.time;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(freed.ports[0].free, c.free);
        EXPECT_EQ(freed.ports[0].owners.size(), c.free ? 0u : 1u);
        if (!c.free) {
            EXPECT_EQ(freed.ports[0].owners[0].why, Why::Unlisted);
            EXPECT_GE(system.probesMade, 3);
        }
        EXPECT_LE(system.msSince(start), c.over);
    }
}

// Another run ends a holder between our listing and our look at its
// descriptors: its socket is seen with no one to hold it, and is gone by the
// next look. Nothing is reported of it; one that stays is.
TEST(FreeingTurns, ASocketWhoseHolderWasGoingIsNotReportedOnceItHasGone) {
    for (bool stays : {false, true}) {
        SCOPED_TRACE(stays);
        FakeSystem system;
        system.spawn(50, {.sockets = {{8080, Protocol::Tcp, 1}}});
        system.unseen.push_back({8080, Protocol::Tcp, "127.0.0.1:8081", 9, {}, Unseen::Outside});
        if (!stays) {
            system.afterFirstLook = [&system] { system.unseen.clear(); };
        }
        Freed freed = freePorts(system, requestFor({8080}));
        EXPECT_EQ(freed.ports[0].free, !stays);
        EXPECT_EQ(freed.ports[0].owners.size(), stays ? 2u : 1u);
        EXPECT_EQ(ownerOf(freed, 50)->result, Result::Ended);
    }
}

// Every holder named says what it is, as far as the system says; its
// parents stop where a link's start time shows the PID reused.
TEST(Freeing, AHolderSaysWhatItIsAndWhatStartedIt) {
    FakeSystem system;
    system.users[2601] = "ann";
    system.spawn(40, {.name = "npm", .argv = {"npm", "run", "dev"}});
    system.spawn(50, {.parent = 40, .name = "sh"});
    system.spawn(60, {.parent = 50,
                      .name = "node",
                      .sockets = {{3000, Protocol::Tcp, 1}},
                      .argv = {"/usr/bin/node", "vite"},
                      .facts = {"/home/ann/web", 2601, 1'799'992'000}});
    // A PID that went to a process started after its child's own start.
    system.spawn(70, {.parent = 71,
                      .name = "py",
                      .sockets = {{3001, Protocol::Tcp, 2}},
                      .facts = {std::nullopt, 7, std::nullopt}});
    system.spawn(71, {.name = "newcomer"});
    Request request = requestFor({3000, 3001});
    request.dryRun = true;
    Freed freed = freePorts(system, request);
    const OwnerOutcome* node = ownerOf(freed, 60);
    ASSERT_TRUE(node && node->who);
    EXPECT_EQ(node->who->commandLine, (std::vector<std::string>{"/usr/bin/node", "vite"}));
    EXPECT_EQ(node->who->cwd, "/home/ann/web");
    EXPECT_EQ(node->who->uid, 2601u);
    EXPECT_EQ(node->who->user, "ann");
    EXPECT_EQ(node->who->up, 8000);
    ASSERT_EQ(node->who->parents.size(), 2u);
    EXPECT_EQ(node->who->parents[0].pid, 50u);
    EXPECT_EQ(node->who->parents[1].pid, 40u);
    EXPECT_EQ(node->who->parents[1].commandLine, (std::vector<std::string>{"npm", "run", "dev"}));
    const OwnerOutcome* py = ownerOf(freed, 70);
    ASSERT_TRUE(py && py->who);
    EXPECT_TRUE(py->who->parents.empty());
    EXPECT_EQ(py->who->uid, 7u);
    EXPECT_FALSE(py->who->user.has_value());  // no name for it: none guessed
    EXPECT_FALSE(py->who->up.has_value());
}

// Where one holder of a port is outside the guards, none of its holders is
// ended or stopped: the port could not be freed, and each says who stood in
// the way. Another port, all of whose holders match, is freed.
TEST(Freeing, AGuardedPortKeepsEveryHolderAndNamesTheOneInTheWay) {
    FakeSystem system;
    system.holding(50, 3000, {.name = "node", .facts = {"/home/ann/web", 1000, {}}});
    system.holding(51, 3000, {.name = "node", .facts = {"/home/bob/api", 1000, {}}});
    system.holding(52, 3000, {.name = "nginx", .facts = {"/home/ann/web", 1000, {}}});
    system.units[52] = "web.service";
    system.holding(53, 3001, {.name = "node", .facts = {"/home/ann/web/app", 1000, {}}});
    Request request = requestFor({3000, 3001});
    request.guards.within = "/home/ann/web";
    Freed freed = freePorts(system, request);
    EXPECT_TRUE(system.procs[50].alive && system.procs[51].alive && system.procs[52].alive);
    EXPECT_EQ(system.procs[50].forced + system.procs[50].asked, 0);
    EXPECT_TRUE(system.stops.empty());
    EXPECT_FALSE(freed.ports[0].free);
    const OwnerOutcome* mine = ownerOf(freed, 50);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->result, Result::Refused);
    EXPECT_EQ(mine->why, Why::GuardedPort);
    ASSERT_EQ(mine->mayHold.size(), 1u);
    EXPECT_EQ(mine->mayHold[0].pid, 51u);
    EXPECT_EQ(ownerOf(freed, 52)->why, Why::GuardedPort);
    EXPECT_EQ(ownerOf(freed, 51)->why, Why::NotWithin);
    EXPECT_FALSE(system.procs[53].alive);
    EXPECT_TRUE(freed.ports[1].free);
}

// Where users are SIDs (Windows), --user is the holder's token user: its
// SID, never a uid the holder does not have; the one refused is named.
TEST(Freeing, AUserBySidIsTheHoldersTokenUser) {
    const std::string ann = "S-1-5-21-7-8-9-1001";
    FakeSystem system;
    system.holding(50, 3000, {.name = "node.exe"});
    system.procs[50].facts.sid = ann;
    system.procs[50].facts.account = "ann";
    system.holding(51, 3001, {.name = "node.exe"});
    system.procs[51].facts.sid = "S-1-5-21-7-8-9-10011";
    system.procs[51].facts.account = "bob";
    system.holding(52, 3002, {.name = "node.exe"});  // its token not readable
    Request request = requestFor({3000, 3001, 3002});
    request.guards.sid = ann;
    Freed freed = freePorts(system, request);
    EXPECT_FALSE(system.procs[50].alive);
    EXPECT_EQ(ownerOf(freed, 50)->who->user, "ann");
    for (unsigned long pid : {51UL, 52UL}) {
        EXPECT_TRUE(system.procs[pid].alive);
        EXPECT_EQ(ownerOf(freed, pid)->why, Why::NotUser);
    }
    EXPECT_EQ(ownerOf(freed, 51)->guard, std::vector<std::string>{"bob"});
    EXPECT_TRUE(ownerOf(freed, 52)->guard.empty());
}

// A unit matches --only by its name, and is stopped through its manager.
TEST(Freeing, OnlyMatchesWhatKeepsAHolderByItsName) {
    FakeSystem system;
    system.holding(50, 3000, {.name = "nginx"});
    system.units[50] = "vite-dev.service";
    Request request = requestFor({3000});
    request.guards.only = {"vite*"};
    freePorts(system, request);
    EXPECT_EQ(system.stops, (std::vector<std::string>{"vite-dev.service"}));
}

// A forwarder is the container it serves: --only matches the name its
// engine gives for the port (never the engine's own unit), and only that
// container is stopped. A folder the forwarder works in is its engine's,
// which says nothing of the container: --within never lets one through.
// Where the container cannot be named, nothing is stopped.
TEST(Freeing, AForwarderPassesTheGuardsOnlyAsTheContainerItServes) {
    using Kind = Answer::Kind;
    struct Case {
        const char* what;
        Guards guards;
        ManagedLookup engine;
        bool stopped;
        Why why;  // for one that is not
    };
    auto only = [](std::vector<std::string> patterns) {
        Guards guards;
        guards.only = std::move(patterns);
        return guards;
    };
    Guards within;
    within.within = "/home/ann/web";
    Guards root;
    root.uid = 0;
    Guards ann;
    ann.uid = 1000;
    for (const Case& c : {
             Case{"its container's name", only({"web"}), said(Kind::Found), true, Why::None},
             Case{"a pattern of it", only({"vite", "w?b*"}), said(Kind::Found), true, Why::None},
             Case{"another name", only({"api"}), said(Kind::Found), false, Why::NotOnly},
             Case{"the engine's unit", only({"docker.service"}), said(Kind::Found), false,
                  Why::NotOnly},
             Case{"an engine that refuses", only({"web"}), said(Kind::Denied), false, Why::NotOnly},
             Case{"its engine's folder", within, said(Kind::Found), false, Why::NotWithin},
             Case{"its engine's user", root, said(Kind::Found), true, Why::None},
             Case{"another user", ann, said(Kind::Found), false, Why::NotUser},
         }) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.engine = c.engine;
        system.spawn(30, {.name = "docker-proxy",
                          .sockets = {{18080, Protocol::Tcp, 1}},
                          .facts = {"/home/ann/web", 0, {}}});
        system.units[30] = "docker.service";
        system.published["127.0.0.1:18080"] = {Managed::Kind::Container, "web",       "",
                                               "3f2a9c1b7d4e",           "busybox:1", "docker"};
        Request request = requestFor({18080});
        request.guards = c.guards;
        Freed freed = freePorts(system, request);
        EXPECT_EQ(system.procs[30].forced + system.procs[30].asked, 0);
        EXPECT_EQ(system.stops, c.stopped ? std::vector<std::string>{"3f2a9c1b7d4e"}
                                          : std::vector<std::string>{});
        EXPECT_EQ(freed.ports[0].free, c.stopped);
        const OwnerOutcome* owner = ownerOf(freed, 30);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.stopped ? Result::Ended : Result::Refused);
        EXPECT_EQ(owner->why, c.why);
        // One question of the engines, however many rules ask it.
        EXPECT_LE(system.askedFor.size(), 1u);
        if (c.why == Why::NotWithin) {
            EXPECT_EQ(owner->guard, std::vector<std::string>{"/home/ann/web"});
        }
    }
}

// A list under guards shows what they let through, nothing else: not the
// others' holders, not those out of sight.
TEST(Freeing, AListUnderGuardsShowsOnlyWhatTheyLetThrough) {
    FakeSystem system;
    system.holding(50, 3000, {.name = "node", .facts = {"/w", 1000, {}}});
    system.holding(51, 3001, {.name = "node", .facts = {"/w", 2601, {}}});
    system.holding(52, 3002, {.name = "node", .facts = {"/w", 1000, {}}});
    system.procs[52].unseen = true;
    Request request = requestFor({});
    request.list = true;
    request.guards.uid = 1000;
    Freed freed = freePorts(system, request);
    ASSERT_EQ(freed.ports.size(), 1u);
    EXPECT_EQ(freed.ports[0].port, 3000u);
    ASSERT_EQ(freed.ports[0].owners.size(), 1u);
    EXPECT_EQ(freed.ports[0].owners[0].pid, 50u);
}

// macOS: ControlCenter holds AirPlay Receiver's ports for as long as it is on.
// It is Apple's (a system process), and the user is told where to turn it off.
TEST(MacosAirPlay, TheReceiversPortIsRefusedWithWhereToTurnItOff) {
    for (unsigned port : {5000u, 7000u}) {
        FakeSystem system;
        system.spawn(1,
                     {.parent = 0, .name = "ControlCenter", .sockets = {{port, Protocol::Tcp, 9}}});
        system.managers[1] = *darwin::airPlayReceiver(
            "/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter", port);
        Freed freed = freePorts(system, requestFor({port}));
        ASSERT_EQ(freed.ports.size(), 1u);
        EXPECT_FALSE(freed.ports[0].free);
        EXPECT_EQ(system.procs[1].forced + system.procs[1].asked, 0);
        std::string text;
        for (const TextLine& line : textReport(freed.ports, false)) {
            text += line.text + "\n";
        }
        EXPECT_NE(text.find("stop it by hand: turn off AirPlay Receiver in System Settings → "
                            "General → AirDrop & Handoff)"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("administrator"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace freeport
