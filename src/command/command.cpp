#include "command/command.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "command/args.h"
#include "command/report.h"
#include "console.h"
#include "oserror.h"
#include "systools/findpid.h"
#include "systools/killpid.h"
#include "systools/owner.h"
#include "systools/sysproc.h"

namespace freeport {

namespace {

using Clock = std::chrono::steady_clock;
using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

// A listing tool that did not end well: nothing it said can be trusted.
struct ListingFailed {};

// How often the listing is read again while waiting for the ports.
constexpr std::chrono::milliseconds kPollEvery{20};

std::chrono::duration<double> seconds(double value) {
    return std::chrono::duration<double>(value);
}

// One owner process, whatever ports it holds.
struct Owner {
    OwnerOutcome outcome;  // port-neutral: protocol and local stay empty
    ProcessInfo info;      // as first seen
    bool target = false;   // to be ended
};

// One owner of one port, as the listing first showed it.
struct PortOwner {
    std::string owner;  // the listing's owner field: the key into the owners
    std::string protocol;
    std::string local;
};

class Freeing {
public:
    explicit Freeing(const Request& request)
        : request_(request), self_(ownPid()), parent_(parentPid()) {
        for (unsigned port : request.ports) {
            ports_.set(port);
        }
    }

    std::vector<PortOutcome> run() {
        auto start = Clock::now();
        // Who existed at the first listing: a process that later shows up
        // with the port is ended only if it was there then.
        firstListing_ = processClock();
        for (unsigned long pid : processIds()) {
            existing_.insert(pid);
        }
        auto rows = list();
        take(rows, true);
        if (!request_.dryRun) {
            endTargets(start);
            auto deadline = start + seconds(request_.wait);
            for (;;) {
                rows = list();
                take(rows, false);
                endTargets(start);
                if (allFree(rows) || Clock::now() >= deadline || nothingLeftToDo(rows)) {
                    break;
                }
                std::this_thread::sleep_for(kPollEvery);
            }
        }
        std::vector<PortOutcome> outcomes;
        for (unsigned port : request_.ports) {
            PortOutcome& outcome = outcomes.emplace_back();
            outcome.port = port;
            outcome.free = std::none_of(rows.begin(), rows.end(),
                                        [port](const Holding& row) { return row.port == port; });
            for (const PortOwner& listed : portOwners_[port]) {
                OwnerOutcome owner = owners_.at(listed.owner).outcome;
                owner.protocol = listed.protocol;
                owner.local = listed.local;
                outcome.owners.push_back(std::move(owner));
            }
        }
        return outcomes;
    }

private:
    std::vector<Holding> list() {
        Holdings holdings = listHoldings(ports_);
        if (holdings.failed) {
            throw ListingFailed{};
        }
        std::vector<Holding> rows;
        for (Holding& row : holdings.sockets) {
            if ((row.protocol == "TCP" && request_.tcp) ||
                (row.protocol == "UDP" && request_.udp)) {
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }

    // Records the owners of `rows`, judging each new one before anything is
    // done to it.
    void take(const std::vector<Holding>& rows, bool first) {
        for (const Holding& row : rows) {
            auto [it, isNew] = owners_.try_emplace(row.pid);
            if (isNew) {
                judge(row.pid, it->second, first);
            }
            std::vector<PortOwner>& listed = portOwners_[row.port];
            if (std::none_of(listed.begin(), listed.end(),
                             [&row](const PortOwner& owner) { return owner.owner == row.pid; })) {
                listed.push_back({row.pid, row.protocol, row.local});
            }
        }
    }

    void judge(const std::string& pid, Owner& owner, bool first) {
        OwnerOutcome& outcome = owner.outcome;
        outcome.result = request_.dryRun ? Result::Listed : Result::Refused;
        if (pid == kHiddenOwner) {
            refuse(outcome, Result::Failed, Why::Hidden);
            return;
        }
        auto number = pidNumber(pid);
        if (!number) {
            refuse(outcome, Result::Failed, Why::NotAPid);
            return;
        }
        outcome.pid = *number;
        owner.info = inspectProcess(*number);
        outcome.name = owner.info.name;
        if (*number == self_) {
            refuse(outcome, Result::Refused, Why::Self);
        } else if (parent_ == *number) {
            refuse(outcome, Result::Refused, Why::Parent);
        } else if (isSystemProcess(pid)) {
            refuse(outcome, Result::Refused, Why::System);
        } else if (!first && !existedAtFirstListing(*number, owner.info)) {
            // A service its supervisor started again: not ours to fight.
            refuse(outcome, Result::Refused, Why::StartedLater);
        } else if (!request_.dryRun) {
            owner.target = true;
        }
    }

    // Its PID was there, and its start time (coarse: 10 ms on Linux) is not
    // later, so the PID was not given to a new process since.
    bool existedAtFirstListing(unsigned long pid, const ProcessInfo& info) const {
        return existing_.contains(pid) && (!info.started || *info.started <= firstListing_);
    }

    void refuse(OwnerOutcome& outcome, Result result, Why why) {
        // A dry run refuses nothing, but an owner it cannot see is a failure
        // to see it all the same.
        if (request_.dryRun && result != Result::Failed) {
            return;
        }
        outcome.result = result;
        outcome.why = why;
    }

    bool alive(const Owner& owner) {
        ProcessInfo now = inspectProcess(*owner.outcome.pid);
        return now.exists &&
               (!now.started || !owner.info.started || *now.started == *owner.info.started);
    }

    // Ends every owner marked as a target, asking first where the request
    // says so.
    void endTargets(Clock::time_point start) {
        std::vector<std::pair<const std::string*, Owner*>> targets;
        for (auto& [pid, owner] : owners_) {
            if (owner.target) {
                owner.target = false;
                targets.emplace_back(&pid, &owner);
            }
        }
        if (targets.empty()) {
            return;
        }
        if (request_.graceful && !asked_) {
            asked_ = true;
            for (auto [pid, owner] : targets) {
                endPid(*pid, false, request_.tree);
            }
            auto deadline = start + seconds(*request_.graceful);
            while (Clock::now() < deadline) {
                bool any = false;
                for (auto [pid, owner] : targets) {
                    any = any || alive(*owner);
                }
                if (!any) {
                    break;
                }
                std::this_thread::sleep_for(kPollEvery);
            }
        }
        std::vector<unsigned long> ended;
        for (auto [pid, owner] : targets) {
            // Gone is ended only for a process that was there to end: the
            // listing may name one that never was.
            bool existed = owner->info.exists;
            Verdict verdict;
            if (existed && !alive(*owner)) {
                verdict.done = true;  // the request was enough, or it went meanwhile
            } else {
                verdict = endPid(*pid, true, request_.tree);
            }
            // "No such process" from a tool that came too late is no failure.
            if (verdict.done || (existed && !alive(*owner))) {
                settle(*owner, Result::Ended, Why::None, {});
                ended.push_back(*owner->outcome.pid);
            } else {
                settle(*owner, Result::Failed, Why::Tool, verdict.error);
            }
        }
        awaitEnded(ended, start);
    }

    void awaitEnded(const std::vector<unsigned long>& pids, Clock::time_point start) {
        // A listing taken while they die would still show them: one look
        // after they have gone is enough.
        auto deadline = start + seconds(request_.wait);
        for (unsigned long pid : pids) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() > 0) {
                awaitExit(pid, std::min(left, std::chrono::milliseconds(1000)));
            }
        }
    }

    void settle(Owner& owner, Result result, Why why, const std::string& error) {
        owner.outcome.result = result;
        owner.outcome.why = why;
        owner.outcome.toolError = error;
    }

    bool allFree(const std::vector<Holding>& rows) const { return rows.empty(); }

    // Every owner still listed was refused or could not be ended: waiting
    // longer changes nothing.
    bool nothingLeftToDo(const std::vector<Holding>& rows) const {
        for (const Holding& row : rows) {
            auto it = owners_.find(row.pid);
            if (it == owners_.end() || it->second.target ||
                it->second.outcome.result == Result::Ended) {
                return false;
            }
        }
        return true;
    }

    const Request& request_;
    unsigned long self_;
    std::optional<unsigned long> parent_;
    PortSet ports_;
    std::map<std::string, Owner> owners_;                    // by the listing's owner field
    std::map<unsigned, std::vector<PortOwner>> portOwners_;  // by port, in listing order
    std::uint64_t firstListing_ = 0;
    std::set<unsigned long> existing_;
    bool asked_ = false;
};

}  // namespace

int runCommand(const std::vector<std::string>& args) {
    Console console;
    bool chinese = chineseUser();
    auto parsed = parseArguments(args, kArgumentStyle);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        console.writeErrorLine(usageMessage(*error, chinese));
        console.writeErrorLine(chinese ? "用法：freeport [选项] 端口...（freeport --help 查看说明）"
                                       : "usage: freeport [options] PORT...  (freeport --help)");
        return 2;
    }
    const Request& request = std::get<Request>(parsed);
    if (request.help) {
        console.write(helpText(chinese));
        return 0;
    }
    if (request.version) {
        console.writeLine("freeport " FREEPORT_VERSION);
        return 0;
    }
    std::vector<PortOutcome> outcome;
    try {
        outcome = Freeing(request).run();
    } catch (const OsError&) {
        console.writeErrorLine(toolFailedMessage(chinese));
        return 3;
    } catch (const ListingFailed&) {
        console.writeErrorLine(listingFailedMessage(chinese));
        return 3;
    }
    if (request.json) {
        console.writeUtf8(jsonReport(outcome));
    }
    for (const TextLine& line : textReport(outcome, chinese)) {
        if (!request.json && !request.quiet) {
            console.writeLine(line.text);
        } else if (line.problem) {
            console.writeErrorLine(line.text);
        }
    }
    return exitStatus(outcome);
}

}  // namespace freeport
