#include "command/ending.h"

#include <algorithm>
#include <map>
#include <set>

namespace freeport::freeing {

namespace {

// What a force (SIGKILL, TerminateProcess) needs to show its effect: a grace
// period leaves this much of the wait, and the wait after a force lasts this
// long at least, so that the report says what the force did.
constexpr std::chrono::milliseconds kForceTakes{250};

}  // namespace

bool Ending::endTargets() {
    std::vector<Owner*> targets;
    for (auto& owner : run_.owners) {
        if (owner->target && open(*owner)) {
            targets.push_back(owner.get());
        }
    }
    if (targets.empty()) {
        return false;
    }
    if (run_.request.tree) {
        openTrees(targets);
    }
    if (run_.request.graceful) {
        // Each is given its grace from when it was asked, whichever
        // look found it; the deadline holds for all, less the moment
        // the force that follows needs to show.
        std::vector<Owner*> asked = askAll(targets);
        auto polite = std::min(run_.system.now() + seconds(*run_.request.graceful),
                               run_.deadline - Clock::duration(kForceTakes));
        if (!run_.system.await(handlesOf(asked), polite) || run_.interruptCame()) {
            run_.interrupted = true;
            return true;
        }
    }
    forceAll(targets);
    // A forced process ends a moment later: the report waits for it,
    // past the wait if need be, rather than call it still running.
    auto forced = std::max(run_.deadline, run_.system.now() + Clock::duration(kForceTakes));
    if (!run_.system.await(handlesOf(targets), forced)) {
        run_.interrupted = true;
    }
    return true;
}

// A hold on the owner as it was first seen; false, with its outcome
// settled, where there is none to be had.
bool Ending::open(Owner& owner) {
    owner.target = false;
    unsigned long pid = *owner.outcome.pid;
    if (owner.view.started) {
        owner.handle = run_.system.open(pid, *owner.view.started);
    }
    if (owner.handle) {
        owner.target = true;
        return true;
    }
    ProcessView now = run_.system.inspect(pid);
    if (now.exists && now.started == owner.view.started) {
        RunContext::fail(owner.outcome, Why::CannotOpen);
    } else {
        // It went by itself meanwhile; its PID may be another's by now.
        owner.outcome.result = Result::Ended;
    }
    return false;
}

// With --tree, each owner's descendants as they are now: a child's
// parent PID counts only where the child started after the parent.
void Ending::openTrees(const std::vector<Owner*>& targets) {
    std::vector<ProcessLink> links = run_.system.processes();
    std::map<unsigned long, const ProcessLink*> byPid;
    for (const ProcessLink& link : links) {
        byPid[link.pid] = &link;
    }
    for (Owner* owner : targets) {
        std::vector<const ProcessLink*> todo{byPid[*owner->outcome.pid]};
        std::set<unsigned long> seen{*owner->outcome.pid};
        while (!todo.empty()) {
            const ProcessLink* up = todo.back();
            todo.pop_back();
            if (up == nullptr) {
                continue;
            }
            for (const ProcessLink& link : links) {
                if (link.parent != up->pid || link.started < up->started ||
                    !seen.insert(link.pid).second || link.pid == run_.self ||
                    run_.ancestors.contains(link.pid) ||
                    isSystemProcess(run_.system.systemFacts(link.pid))) {
                    continue;
                }
                if (auto handle = run_.system.open(link.pid, link.started)) {
                    owner->tree.push_back({link.pid, std::move(handle)});
                } else if (run_.system.inspect(link.pid).exists) {
                    owner->unreached.push_back(link.pid);
                }
                todo.push_back(&link);
            }
        }
    }
}

// Asks every target to end; those the request reached. One that could
// not be asked (Windows' taskkill without /f refuses console programs) is
// no failure: the force follows, without waiting on it first.
std::vector<Owner*> Ending::askAll(const std::vector<Owner*>& targets) {
    std::vector<ProcessHandle*> handles;
    if (run_.interruptCame()) {
        return {};
    }
    for (Owner* owner : targets) {
        for (auto& child : owner->tree) {
            if (!child.handle->exited()) {
                handles.push_back(child.handle.get());
            }
        }
        handles.push_back(owner->handle.get());
    }
    // All at once, so that the grace period is one period however many.
    std::vector<ProcessHandle::Sent> answers = run_.system.askAll(handles);
    std::map<ProcessHandle*, ProcessHandle::Sent> answerOf;
    for (std::size_t i = 0; i < handles.size() && i < answers.size(); ++i) {
        answerOf[handles[i]] = answers[i];
    }
    std::vector<Owner*> asked;
    for (Owner* owner : targets) {
        const ProcessHandle::Sent& sent = answerOf[owner->handle.get()];
        if (sent.ok || sent.gone || owner->handle->exited()) {
            owner->signalled = true;
            owner->target = false;
            asked.push_back(owner);
        }
    }
    return asked;
}

void Ending::forceAll(const std::vector<Owner*>& targets) {
    for (Owner* owner : targets) {
        if (run_.interruptCame()) {
            break;
        }
        owner->target = false;
        // Children first, so that none is left to a dying parent's care.
        for (auto& child : owner->tree) {
            if (!child.handle->exited()) {
                child.handle->signal(true);
            }
        }
        if (owner->handle->exited()) {
            owner->signalled = true;
            continue;
        }
        ProcessHandle::Sent sent = owner->handle->signal(true);
        if (sent.ok || sent.gone || owner->handle->exited()) {
            owner->signalled = true;
        } else {
            RunContext::fail(owner->outcome, Why::Tool, sent.error);
        }
    }
}

std::vector<ProcessHandle*> Ending::handlesOf(const std::vector<Owner*>& targets) {
    std::vector<ProcessHandle*> handles;
    for (Owner* owner : targets) {
        if (owner->outcome.result != Result::Failed && owner->signalled) {
            handles.push_back(owner->handle.get());
        }
        for (auto& child : owner->tree) {
            handles.push_back(child.handle.get());
        }
    }
    return handles;
}

bool Ending::outlivedLook() {
    return std::any_of(run_.owners.begin(), run_.owners.end(), [this](const auto& owner) {
        return owner->signalled && owner->outcome.result != Result::Failed &&
               !owner->exitedBeforeLook && run_.holdsSomething(owner.get()) &&
               owner->handle->exited();
    });
}

std::vector<ProcessHandle*> Ending::stillDying() {
    std::vector<ProcessHandle*> dying;
    for (auto& owner : run_.owners) {
        if (owner->signalled && owner->outcome.result != Result::Failed &&
            !owner->handle->exited()) {
            dying.push_back(owner->handle.get());
        }
    }
    return dying;
}

// What became of each owner we signalled: ended only once it has exited.
void Ending::settleOutcomes() {
    for (auto& owner : run_.owners) {
        if (!owner->signalled || owner->outcome.result == Result::Failed) {
            continue;
        }
        if (owner->handle->exited()) {
            owner->outcome.result = Result::Ended;
            owner->outcome.why = Why::None;
            if (!run_.lookFailed && owner->exitedBeforeLook && run_.holdsSomething(owner.get())) {
                // Windows lists a socket under its creator: ended, the
                // creator leaves it to the children it handed it to. A
                // look from before its end says nothing of that.
                owner->outcome.why = Why::ChildrenHold;
                owner->outcome.mayHold = run_.childrenOf(
                    *owner->outcome.pid, owner->view.started.value_or(0), run_.system.stamp());
            } else if (std::vector<unsigned long> left = survivors(*owner); !left.empty()) {
                owner->outcome.why = Why::DescendantsLeft;
                owner->outcome.mayHold = run_.withNames(left);
            }
        } else if (run_.lookFailed) {
            run_.failedLook(owner->outcome);
        } else {
            RunContext::fail(owner->outcome,
                             run_.interrupted ? Why::Interrupted : Why::StillRunning);
        }
    }
    for (auto& owner : run_.owners) {
        if (owner->target || (run_.lookFailed && owner->gone)) {
            // Never reached, or gone with no later look to tell where its socket went.
            if (run_.lookFailed) {
                run_.failedLook(owner->outcome);
            } else {
                RunContext::fail(owner->outcome, Why::Interrupted);
            }
            continue;
        }
        // Listed, gone by itself, and its sockets went too.
        bool goneBefore =
            owner->outcome.why == Why::CreatorExited || owner->outcome.why == Why::PidReused;
        if (goneBefore && !run_.holdsSomething(owner.get())) {
            owner->outcome.result = Result::Exited;
            if (owner->outcome.why == Why::CreatorExited) {
                owner->outcome.why = Why::None;
            }
            owner->outcome.toolError.clear();
        }
    }
}

// With --tree, the descendants that run on after the wait: not ended,
// or never reached.
std::vector<unsigned long> Ending::survivors(const Owner& owner) {
    std::vector<unsigned long> left;
    for (const auto& child : owner.tree) {
        if (!child.handle->exited()) {
            left.push_back(child.pid);
        }
    }
    for (unsigned long pid : owner.unreached) {
        if (run_.system.inspect(pid).exists) {
            left.push_back(pid);
        }
    }
    return left;
}

}  // namespace freeport::freeing
