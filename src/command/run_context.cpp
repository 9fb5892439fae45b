#include "command/run_context.h"

#include <algorithm>

namespace freeport::freeing {

RunContext::RunContext(System& system, const Request& request) : system(system), request(request) {
    for (unsigned port : request.ports) {
        ports.set(port);
    }
    if (request.list) {
        ports.set();
        ports.reset(0);
    }
}

bool RunContext::interruptCame() {
    interrupted = interrupted || system.interrupted();
    return interrupted;
}

void RunContext::addRow(Row row) {
    // A list of every port makes thousands of rows: a set says which are
    // there.
    if (rowKeys.emplace(row.port, row.protocol, row.local, row.owner).second) {
        rows.push_back(std::move(row));
    }
}

void RunContext::refuse(OwnerOutcome& outcome, Why why) const {
    if (!showOnly()) {
        outcome.result = Result::Refused;
        outcome.why = why;
    }
}

void RunContext::fail(OwnerOutcome& outcome, Why why, std::string detail) {
    outcome.result = Result::Failed;
    outcome.why = why;
    outcome.toolError = std::move(detail);
}

void RunContext::failedLook(OwnerOutcome& outcome) const {
    fail(outcome, Why::ListingFailed);
    outcome.lookFailure = lookFailed;
}

// Start times count clock ticks: one that started in the first look's
// own tick is told from a later one under the same PID by what the first
// look's table read for that PID.
bool RunContext::existedAtFirstLook(unsigned long pid, const ProcessView& view) {
    if (!view.started || *view.started > firstLook) {
        return false;
    }
    if (*view.started < firstLook) {
        return true;
    }
    awaitFirstTable();
    auto seen = startedAtFirstLook.find(pid);
    return seen != startedAtFirstLook.end() && (showOnly() || seen->second == *view.started);
}

void RunContext::awaitFirstTable() {
    if (firstTableRead) {
        return;
    }
    firstTableRead = true;
    if (firstTable.valid()) {
        for (const ProcessLink& link : firstTable.get()) {
            startedAtFirstLook.emplace(link.pid, link.started);
        }
    }
}

bool RunContext::holdsSomething(unsigned long pid) const {
    return std::any_of(last.begin(), last.end(), [pid](const PortSocket& socket) {
        return std::find(socket.holders.begin(), socket.holders.end(), pid) != socket.holders.end();
    });
}

// Each once, in the order given: a socket's listing may name one process
// for every family and table it looked in.
std::vector<OwnerOutcome::Process> RunContext::withNames(const std::vector<unsigned long>& pids) {
    std::vector<OwnerOutcome::Process> processes;
    std::set<unsigned long> seen;
    for (unsigned long pid : pids) {
        if (seen.insert(pid).second) {
            processes.push_back({pid, system.inspect(pid).name.value_or("?")});
        }
    }
    return processes;
}

// The running processes whose parent is `pid` and that started between
// `from` and `until`: a child of a process that got the PID later is
// none of its.
std::vector<OwnerOutcome::Process> RunContext::childrenOf(unsigned long pid, std::uint64_t from,
                                                          std::optional<std::uint64_t> until) {
    std::uint64_t lastStart = until.value_or(firstLook);
    std::vector<unsigned long> children;
    for (const ProcessLink& link : system.childrenOf(pid, from)) {
        // 0: a start that cannot be read.
        if (link.started == 0 || link.started <= lastStart) {
            children.push_back(link.pid);
        }
    }
    return withNames(children);
}

}  // namespace freeport::freeing
