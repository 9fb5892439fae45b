// The rule table (src/command/rules.cpp) proven row by row: one case per
// rule, each a world where the rule holds and, where there is one, what a
// rule further down would have done instead (a manager that keeps the
// holder, most often), so that a row moved below another fails here.
#include "command/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "command/freeing.h"
#include "fake_system.h"

namespace freeport {
namespace {

using fake::FakeProcess;
using fake::FakeSystem;
using fake::found;
using fake::ownerOf;
using fake::requestFor;
using fake::said;
using fake::unit;
using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;
using Kind = Answer::Kind;

constexpr unsigned kPort = 8080;

// freeport (1000) under sh (999) under make (998) under init (1).
void freeportsLine(FakeSystem& system) {
    system.procs[1] = {.parent = 0, .started = 0, .name = "init"};
    system.procs[998] = {.parent = 1, .started = 97, .name = "make"};
    system.procs[999] = {.parent = 998, .started = 98, .name = "sh"};
}

struct RuleCase {
    const char* rule;  // its name in rules::table()
    std::function<void(FakeSystem&)> world;
    unsigned long pid;  // the holder judged
    Result result;
    Why why;
    bool signalled = false;            // ended by a signal of ours
    std::vector<std::string> stops{};  // what its manager was asked to stop
    bool laterLook = false;            // the holder is found by a look after something was ended
    Guards guards{};                   // the user's --only, --within, --user
};

const std::vector<RuleCase>& cases() {
    static const std::vector<RuleCase> rows{
        {"the system's shared service host",
         [](FakeSystem& s) {
             s.procs[1] = {.parent = 0, .started = 0, .name = "svchost.exe"};
             s.procs[1].sockets = {{kPort, Protocol::Tcp, 1}};
             s.managers[1] = ManagedLookup::sharedBy("RpcSs, RpcEptMapper");
         },
         1, Result::Refused, Why::SharedHost},
        {"a system process that a manager keeps",
         [](FakeSystem& s) {
             s.procs[1] = {.parent = 0, .started = 0, .name = "systemd"};
             s.procs[1].sockets = {{kPort, Protocol::Tcp, 1}};
             s.managers[1] = found(unit("web.socket"));
             s.onStop = [&s](const Managed&) { s.procs[1].sockets.clear(); };
         },
         1,
         Result::Ended,
         Why::None,
         false,
         {"web.socket"}},
        // Windows' System: no process table shows it, and it never exits.
        {"a system process",
         [](FakeSystem& s) {
             s.procs[1] = {.parent = 0, .started = 0, .name = "System", .unseen = true};
             s.procs[1].sockets = {{kPort, Protocol::Tcp, 1}};
         },
         1, Result::Refused, Why::System},
        // The listing names 40, gone since; its child holds the socket on.
        {"gone since the listing",
         [](FakeSystem& s) {
             s.procs[40] = {.started = 2, .alive = false};
             s.spawn(41, {.parent = 40, .name = "worker"});
             s.unseen.push_back({kPort, Protocol::Tcp, "0.0.0.0:8080", 0, {40}, Unseen::None});
             s.units[40] = "web.service";
         },
         40, Result::Failed, Why::CreatorExited},
        // The listed holder goes once the listing is out, and its PID goes to
        // a newcomer that a manager keeps.
        {"its PID reused since the first look",
         [](FakeSystem& s) {
             s.holding(50, kPort);
             s.afterFirstLook = [&s] {
                 s.procs[50].alive = false;
                 s.spawn(50, {.name = "innocent"});
                 s.units[50] = "innocent.service";
             };
         },
         50, Result::Exited, Why::PidReused},
        {"freeport itself",
         [](FakeSystem& s) {
             freeportsLine(s);
             s.procs[1000].sockets = {{kPort, Protocol::Tcp, 1}};
             s.units[1000] = "freeport.service";
         },
         1000, Result::Refused, Why::Self},
        {"freeport's parent",
         [](FakeSystem& s) {
             freeportsLine(s);
             s.procs[999].sockets = {{kPort, Protocol::Tcp, 1}};
             s.units[999] = "session.scope";
         },
         999, Result::Refused, Why::Parent},
        // An ancestor that is a forwarder is still an ancestor.
        {"an ancestor of freeport",
         [](FakeSystem& s) {
             freeportsLine(s);
             s.procs[998].name = "wslrelay.exe";
             s.procs[998].sockets = {{kPort, Protocol::Tcp, 1}};
             s.units[998] = "build.service";
         },
         998,
         Result::Refused,
         Why::Ancestor,
         false,
         {},
         false,
         {.only = {"vite"}, .within = {}, .uid = {}, .userName = {}}},
        // Each guard's world also fails the guards below it, holds what a
        // manager keeps, and a forwarder's name (which is never within a
        // folder: --only's world sets none).
        {"outside --user",
         [](FakeSystem& s) {
             s.holding(50, kPort, {.name = "wslrelay.exe", .facts = {"/home/ann/other", 2601, {}}});
             s.units[50] = "web.service";
         },
         50,
         Result::Refused,
         Why::NotUser,
         false,
         {},
         false,
         {.only = {"vite"}, .within = "/home/ann/web", .uid = 1000, .userName = {}}},
        {"outside --within",
         [](FakeSystem& s) {
             s.holding(50, kPort, {.name = "wslrelay.exe", .facts = {"/home/ann/other", 1000, {}}});
             s.units[50] = "web.service";
         },
         50,
         Result::Refused,
         Why::NotWithin,
         false,
         {},
         false,
         {.only = {"vite"}, .within = "/home/ann/web", .uid = 1000, .userName = {}}},
        {"outside --only",
         [](FakeSystem& s) {
             s.holding(50, kPort,
                       {.name = "wslrelay.exe", .facts = {"/home/ann/web/app", 1000, {}}});
             s.units[50] = "web.service";
         },
         50,
         Result::Refused,
         Why::NotOnly,
         false,
         {},
         false,
         {.only = {"vite"}, .within = {}, .uid = 1000, .userName = {}}},
        {"Docker Desktop's or WSL's forwarder",
         [](FakeSystem& s) {
             s.holding(50, kPort, {.name = "wslrelay.exe"});
             s.units[50] = "relay.service";
         },
         50, Result::Refused, Why::DesktopForwarder},
        // No engine answers which container it serves.
        {"a container's forwarder",
         [](FakeSystem& s) {
             s.holding(50, kPort, {.name = "docker-proxy"});
             s.engine = said(Kind::Failed);
             s.units[50] = "docker.service";
         },
         50, Result::Failed, Why::Forwarder},
        // It started in the very tick of the stamp taken before the first
        // look, once its table was read: a newcomer, though the look found
        // it.
        {"started in the first look's own tick",
         [](FakeSystem& s) {
             s.afterFirstTable = [&s] {
                 s.procs[50] = {.started = s.clock, .name = "web"};  // clock: the stamp's
                 s.procs[50].sockets = {{kPort, Protocol::Tcp, 50}};
                 s.units[50] = "web.service";
             };
         },
         50, Result::Refused, Why::StartedLater},
        // A sharer that only a later look finds (the first stops at 50).
        {"a later look's holder whose start cannot be read",
         [](FakeSystem& s) {
             s.holding(50, kPort);
             s.spawn(51, {.sockets = {{kPort, Protocol::Tcp, 50}}, .opaque = true});
             s.units[51] = "web.service";
         },
         51,
         Result::Failed,
         Why::CannotOpen,
         false,
         {},
         true},
        // Started again as 51 when 50 is ended, by a unit's manager.
        {"started after the first look",
         [](FakeSystem& s) {
             s.holding(50, kPort);
             s.procs[50].onExit = [&s] {
                 s.holding(51, kPort);
                 s.managers[51] = found(unit("web.service"));
             };
         },
         51,
         Result::Refused,
         Why::StartedLater,
         false,
         {},
         true},
        {"a shared service host",
         [](FakeSystem& s) {
             s.holding(50, kPort, {.name = "svchost.exe"});
             s.managers[50] = ManagedLookup::sharedBy("Dnscache, NlaSvc");
         },
         50, Result::Refused, Why::SharedHost},
        {"its manager's answer interrupted",
         [](FakeSystem& s) {
             s.holding(50, kPort);
             s.managers[50] = said(Kind::Interrupted);
         },
         50, Result::Failed, Why::Interrupted},
        {"a manager keeps it",
         [](FakeSystem& s) {
             s.holding(50, kPort);
             s.managers[50] = found(unit("web.service"));
         },
         50,
         Result::Ended,
         Why::None,
         false,
         {"web.service"}},
        {"any other holder", [](FakeSystem& s) { s.holding(50, kPort); }, 50, Result::Ended,
         Why::None, true},
    };
    return rows;
}

TEST(Rules, EveryRuleHasItsCaseInTheTablesOrder) {
    std::vector<std::string> rules;
    for (const rules::Rule& rule : rules::table()) {
        rules.emplace_back(rule.name);
    }
    std::vector<std::string> proven;
    for (const RuleCase& c : cases()) {
        proven.emplace_back(c.rule);
    }
    EXPECT_EQ(proven, rules);
    EXPECT_EQ(std::set<std::string>(rules.begin(), rules.end()).size(), rules.size());
}

TEST(Rules, EachRuleDecidesItsHolder) {
    for (const RuleCase& c : cases()) {
        SCOPED_TRACE(c.rule);
        FakeSystem system;
        c.world(system);
        Request request = requestFor({kPort});
        request.guards = c.guards;
        Freed freed = freePorts(system, request);
        const OwnerOutcome* owner = ownerOf(freed, c.pid);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, c.result);
        EXPECT_EQ(owner->why, c.why);
        const FakeProcess& process = system.procs.at(c.pid);
        EXPECT_EQ(process.forced + process.asked > 0, c.signalled);
        EXPECT_EQ(system.stops, c.stops);
    }
}

// A dry run decides nothing: what would be refused, stopped or ended is
// only listed, and nothing is signalled or stopped; what cannot be done, or
// has gone, says so even there. It makes one look, which sees every holder
// there is: none is a later look's.
TEST(Rules, ADryRunOnlyShowsWhatEachRuleWouldDo) {
    for (const RuleCase& c : cases()) {
        SCOPED_TRACE(c.rule);
        if (c.laterLook) {
            continue;
        }
        FakeSystem system;
        c.world(system);
        Request request = requestFor({kPort});
        request.dryRun = true;
        request.guards = c.guards;
        Freed freed = freePorts(system, request);
        if (c.guards.any()) {
            // A list under guards shows only what they let through: none
            // of these holders matches them all.
            EXPECT_EQ(ownerOf(freed, c.pid), nullptr);
            EXPECT_TRUE(system.stops.empty());
            continue;
        }
        const rules::Rule* rule = nullptr;
        for (const rules::Rule& row : rules::table()) {
            rule = row.name == c.rule ? &row : rule;
        }
        ASSERT_NE(rule, nullptr);
        bool shows =
            rule->verdict == rules::Verdict::Fail || rule->verdict == rules::Verdict::Vanish;
        const OwnerOutcome* owner = ownerOf(freed, c.pid);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->result, shows ? c.result : Result::Listed);
        EXPECT_EQ(owner->why, shows ? c.why : Why::None);
        const FakeProcess& process = system.procs.at(c.pid);
        EXPECT_EQ(process.forced + process.asked, 0);
        EXPECT_TRUE(system.stops.empty());
    }
}

}  // namespace
}  // namespace freeport
