// What the Windows service control manager's answers mean for the rules.
#include "command/services.h"

#include <gtest/gtest.h>

#include "command/report.h"

namespace freeport {
namespace {

// Sample services, each a service name followed by its display name. The lookup's text puts a
// differing display name in brackets after the service name, while kBare, whose two names are
// equal, must come out as plain "agent".
const HostedService kSql{"MSSQLSERVER", "SQL Server (MSSQLSERVER)"};
const HostedService kRpc{"RpcSs", "Remote Procedure Call (RPC)"};
const HostedService kMapper{"RpcEptMapper", "RPC Endpoint Mapper"};
const HostedService kBare{"agent", "agent"};  // created without a display name

// The number of services is weighed together with the system flag: kRpc alone in a system process
// gives Absent, yet kRpc with kMapper in one is still Shared, with both named in the detail.
TEST(ServiceLookup, OneServiceIsStoppedThroughTheManagerSeveralAreEachNamed) {
    struct Case {
        const char* what;
        std::vector<HostedService> services;
        bool system;
        const char* status;  // Found, Absent (none kept), Shared
        std::string detail;
    };
    for (const Case& c : {
             Case{"no service", {}, false, "Absent", ""},
             Case{"a system process with none", {}, true, "Absent", ""},
             Case{"its own process", {kSql}, false, "Found", ""},
             // The system's own service is not stopped for a port.
             Case{"a system process with one", {kRpc}, true, "Absent", ""},
             Case{"a shared host",
                  {kRpc, kMapper, kBare},
                  false,
                  "Shared",
                  "RpcSs (Remote Procedure Call (RPC)), RpcEptMapper (RPC Endpoint Mapper), agent"},
             Case{"the system's shared host",
                  {kRpc, kMapper},
                  true,
                  "Shared",
                  "RpcSs (Remote Procedure Call (RPC)), RpcEptMapper (RPC Endpoint Mapper)"},
         }) {
        SCOPED_TRACE(c.what);
        ManagedLookup lookup = serviceLookup(c.services, c.system);
        // A string_view makes the comparisons below go by characters; comparing the const char*
        // itself would compare addresses.
        std::string_view status = c.status;
        // Shared counts as Found here too, so only `shared` and `managed` tell the two apart: a
        // shared host leaves `managed` empty.
        EXPECT_EQ(lookup.kind, status == "Absent" ? Answer::Kind::Absent : Answer::Kind::Found);
        EXPECT_EQ(lookup.asked, status == "Absent");
        EXPECT_EQ(lookup.shared, status == "Shared");
        EXPECT_EQ(lookup.detail, c.detail);
        EXPECT_EQ(lookup.managed.has_value(), status == "Found");
    }
    ManagedLookup sql = serviceLookup({kSql}, false);
    // This has to be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(sql.managed);
    EXPECT_EQ(sql.managed->kind, Managed::Kind::Service);
    EXPECT_EQ(sql.managed->name, "MSSQLSERVER");
    EXPECT_EQ(sql.managed->displayName, "SQL Server (MSSQLSERVER)");
    // The command takes the service name, not the display name with its spaces and brackets.
    EXPECT_EQ(stopCommand(*sql.managed, false), "sc stop MSSQLSERVER");
}

TEST(ServiceLookup, AManagersNoIsARefusalAndNoAnswerAFailure) {
    using Stop = Answer::Kind;
    using Said = Answer::Kind;
    struct Case {
        const char* name;
        // An answer with its detail, then two flags that rows may leave out: "dependents" sets the
        // first, "pending" the second.
        ServiceStop stop;
        Said said;
        std::string detail;
    };
    // Every row carries this same detail, so the expected text shows where it is passed on
    // (Denied, Refused, Failed) and where it is dropped or replaced (Found, TimedOut,
    // Interrupted).
    const std::string denied = "Access is denied.";
    for (const Case& c : {
             Case{"stopped", {{Stop::Found, denied}}, Said::Found, ""},
             Case{"denied", {{Stop::Denied, denied}}, Said::Refused, "Access is denied."},
             Case{
                 "dependents", {{Stop::Refused, denied}, true}, Said::Refused, "Access is denied."},
             Case{"unstoppable", {{Stop::Refused, denied}}, Said::Refused, "Access is denied."},
             Case{"pending",
                  {{Stop::TimedOut, denied}, false, true},
                  Said::Failed,
                  "still stopping when the wait was over"},
             Case{"unanswered",
                  {{Stop::TimedOut, denied}},
                  Said::Failed,
                  "the service control manager did not take the request in time"},
             Case{"interrupted", {{Stop::Interrupted, denied}}, Said::Interrupted, ""},
             Case{"failed", {{Stop::Failed, denied}}, Said::Failed, "Access is denied."},
         }) {
        SCOPED_TRACE(c.name);
        ManagerStop said = managerStop(c.stop);
        EXPECT_EQ(said.kind, c.said);
        // The wording is what separates "pending" from "unanswered", since both end as Failed.
        EXPECT_EQ(managerWords(said.fact, said.detail, {}, false), c.detail);
    }
}

}  // namespace
}  // namespace freeport
