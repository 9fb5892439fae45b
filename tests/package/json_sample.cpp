// Writes one --json report in which every field the report can carry is
// there at least once, and every result: what the npm package's TypeScript
// declarations must describe exactly.
#include <cstdio>

#include "command/report.h"

using freeport::OwnerOutcome;
using freeport::PortOutcome;
using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

namespace {

// Fills the six fields that the records below have in common and leaves the rest at their
// defaults, so main sets startedBy, managed and toolError afterwards on the records that need
// them. An empty optional for pid or name stands for a value that is not known.
OwnerOutcome owner(std::optional<unsigned long> pid, std::optional<std::string> name,
                   std::string protocol, std::string local, Result result, Why why = Why::None) {
    OwnerOutcome outcome;
    outcome.pid = pid;
    outcome.name = std::move(name);
    outcome.protocol = std::move(protocol);
    outcome.local = std::move(local);
    outcome.result = result;
    outcome.why = why;
    return outcome;
}

}  // namespace

int main() {
    OwnerOutcome ended = owner(1234, "node", "TCP", "0.0.0.0:3000", Result::Ended);
    // The starter is given here as a pid and a name, with no third value. The copy below swaps it
    // for one with only the third value, so both shapes reach the report.
    OwnerOutcome restarted =
        owner(1300, "node", "TCP", "[::]:3000", Result::Refused, Why::StartedLater);
    restarted.startedBy = OwnerOutcome::Starter{1200, "nodemon", std::nullopt};
    OwnerOutcome restartedUnit = restarted;
    restartedUnit.startedBy = OwnerOutcome::Starter{std::nullopt, std::nullopt, "web.service"};
    OwnerOutcome forwarder = owner(900, "docker-proxy", "TCP", "0.0.0.0:5432", Result::Ended);
    // The values go in by position and five strings stand in a row, so a member added or moved in
    // Managed could shift them without a compile error.
    forwarder.managed = freeport::Managed{freeport::Managed::Kind::Container,
                                          "db",
                                          "",
                                          "3f2a9c1b7d4e",
                                          "postgres:16",
                                          "/var/run/docker.sock",
                                          {freeport::Managed::ByHand::Tool::Docker}};
    OwnerOutcome unit = owner(1400, "nginx", "TCP", "0.0.0.0:8080", Result::Ended);
    // Differs from the container in carrying a description, leaving the next two strings empty and
    // setting the second value of the last member.
    unit.managed = freeport::Managed{freeport::Managed::Kind::Unit,
                                     "nginx.service",
                                     "A high performance web server",
                                     "",
                                     "",
                                     "/run/dbus/system_bus_socket",
                                     {freeport::Managed::ByHand::Tool::Systemctl, true}};
    OwnerOutcome service =
        owner(1500, "sqlservr.exe", "TCP", "0.0.0.0:8080", Result::Failed, Why::Manager);
    service.managed = freeport::Managed{freeport::Managed::Kind::Service,
                                        "MSSQLSERVER",
                                        "SQL Server (MSSQLSERVER)",
                                        "",
                                        "",
                                        "",
                                        {freeport::Managed::ByHand::Tool::ServiceControl}};
    // Set on this record alone, beside Why::Manager.
    service.toolError = "Access is denied.";
    // Neither pid nor name is known here, while listed below has a pid but no name.
    OwnerOutcome hidden =
        owner(std::nullopt, std::nullopt, "UDP", "127.0.0.1:5432", Result::Failed, Why::Outside);
    OwnerOutcome listed = owner(77, std::nullopt, "UDP", "0.0.0.0:8080", Result::Listed);
    OwnerOutcome exited = owner(78, "node", "TCP", "127.0.0.1:8081", Result::Exited);
    // The braces copy the records, so later changes to them would not reach the report. Port 8082
    // covers an empty owner list.
    std::vector<PortOutcome> ports{
        {3000, true, {ended, restarted, restartedUnit}},
        {5432, false, {forwarder, hidden}},
        {8080, false, {listed, unit, service}},
        {8081, true, {exited}},
        {8082, true, {}},
    };
    std::fputs(freeport::jsonReport(ports).c_str(), stdout);
}
