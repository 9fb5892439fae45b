#include "command/settle.h"

#include <algorithm>

#include "command/freeing.h"

namespace freeport::freeing {

namespace {

// How often a settling port is looked at.
constexpr std::chrono::milliseconds kSettlePace{15};

}  // namespace

void SettleWatch::rememberBefore() {
    if (beforeTaken_) {
        return;
    }
    bool watched = std::any_of(run_.owners.begin(), run_.owners.end(), [this](const auto& owner) {
        return owner->target && mayRestart(owner->view.parent);
    });
    if (watched) {
        beforeTaken_ = true;
        beforeTable_ = run_.system.processesMeanwhile();
    }
}

bool SettleWatch::settled(bool managerStopped) {
    // What a manager stopped is watched too: an engine or a socket unit
    // may still bring it back.
    bool managed = managerStopped && !watchedForReturn_;
    std::set<unsigned long> parents = livingParents();
    if (parents.empty() && !managed) {
        return true;
    }
    run_.awaitFirstTable();
    if (beforeTable_.valid()) {
        before_ = beforeTable_.get();
    }
    std::set<unsigned long> lone = loneParents(parents);
    auto until = std::min(run_.system.now() + kSettle, run_.deadline);
    for (;;) {
        if (restartSign(run_.system.processes(), parents, lone)) {
            until = std::max(until, std::min(run_.system.now() + kSettle, run_.deadline));
        }
        if (run_.system.now() >= until) {
            return true;
        }
        if (!run_.system.sleepUntil(std::min(run_.system.now() + kSettlePace, until)) ||
            run_.interruptCame()) {
            run_.interrupted = true;
            return true;
        }
        if (run_.system.held(run_.ports, run_.request.tcp, run_.request.udp)) {
            return false;
        }
    }
}

// Whether a holder's parent may start it again: not freeport, nor those
// that started freeport, which wait for its answer.
bool SettleWatch::mayRestart(std::optional<unsigned long> parent) const {
    return parent && *parent != run_.self && !run_.ancestors.contains(*parent);
}

// The parents, still alive, of the holders we ended that may start them
// again.
std::set<unsigned long> SettleWatch::livingParents() {
    std::set<unsigned long> parents;
    if (watchedForReturn_) {
        return parents;
    }
    watchedForReturn_ = true;
    for (auto& owner : run_.owners) {
        if (!owner->signalled || !mayRestart(owner->view.parent)) {
            continue;
        }
        unsigned long parent = *owner->view.parent;
        if (run_.system.inspect(parent).exists) {
            parents.insert(parent);
            serverOf_.emplace(parent, owner->view.path ? owner->view.path : owner->view.name);
        }
    }
    return parents;
}

// Those of `parents` whose every child, before anything was ended, was a
// holder we ended: a supervisor waiting on its server, not a script busy
// with children of its own.
std::set<unsigned long> SettleWatch::loneParents(const std::set<unsigned long>& parents) const {
    // Seen twice: a script between two children at one moment is
    // unlikely to be between two at the other.
    std::set<unsigned long> lone = parents;
    const std::vector<ProcessLink>& atFirstLook = run_.atFirstLook;
    for (const auto* links : {&atFirstLook, &before_}) {
        for (const ProcessLink& link : *links) {
            if (lone.contains(link.parent) && !isEnded(link)) {
                lone.erase(link.parent);
            }
        }
    }
    return lone;
}

bool SettleWatch::isEnded(const ProcessLink& link) const {
    auto known = run_.byPid.find(link.pid);
    return known != run_.byPid.end() && known->second->signalled &&
           known->second->view.started == link.started;
}

// A process that came after the first look and is no owner we know.
bool SettleWatch::isNew(const ProcessLink& link) const {
    auto known = run_.byPid.find(link.pid);
    return link.started >= run_.firstLook &&
           (known == run_.byPid.end() || known->second->view.started != link.started);
}

// Whether a new child of `parents` runs now that is a sign of a
// restart: any, for a lone parent; one that runs the program one of its
// ended children ran, for the others.
bool SettleWatch::restartSign(const std::vector<ProcessLink>& links,
                              const std::set<unsigned long>& parents,
                              const std::set<unsigned long>& lone) {
    for (const ProcessLink& link : links) {
        if (!parents.contains(link.parent) || !isNew(link)) {
            continue;
        }
        if (lone.contains(link.parent)) {
            return true;
        }
        ProcessView child = run_.system.inspect(link.pid);
        auto [first, end] = serverOf_.equal_range(link.parent);
        for (auto it = first; it != end; ++it) {
            if (it->second && (child.path ? child.path : child.name) == it->second) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace freeport::freeing
