#include "command/settle.h"

#include <algorithm>

#include "command/freeing.h"

namespace freeport::freeing {

namespace {

// How often a settling port is looked at.
constexpr std::chrono::milliseconds kSettlePace{15};

}  // namespace

void SettleWatch::rememberBefore() {
    for (const auto& owner : run_.owners) {
        if (!owner->target || !mayRestart(owner->view.parent) ||
            before_.contains(*owner->view.parent)) {
            continue;
        }
        unsigned long parent = *owner->view.parent;
        Before& seen = before_[parent];
        seen.stamp = run_.system.stamp();
        seen.children = run_.system.childrenOf(parent, 0);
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
    std::set<unsigned long> lone = loneParents(parents);
    auto until = std::min(run_.system.now() + kSettle, run_.deadline);
    for (;;) {
        if (restartSign(parents, lone)) {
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
std::set<unsigned long> SettleWatch::loneParents(const std::set<unsigned long>& parents) {
    // Seen twice: a script between two children at one moment is
    // unlikely to be between two at the other. The second look, now,
    // counts only the children that started before the ending.
    std::set<unsigned long> lone;
    for (unsigned long parent : parents) {
        auto seen = before_.find(parent);
        if (seen == before_.end()) {
            lone.insert(parent);
            continue;
        }
        std::vector<ProcessLink> now = run_.system.childrenOf(parent, 0);
        std::erase_if(
            now, [&seen](const ProcessLink& link) { return link.started >= seen->second.stamp; });
        auto other = [this](const ProcessLink& link) { return !isEnded(link); };
        if (std::none_of(seen->second.children.begin(), seen->second.children.end(), other) &&
            std::none_of(now.begin(), now.end(), other)) {
            lone.insert(parent);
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
bool SettleWatch::restartSign(const std::set<unsigned long>& parents,
                              const std::set<unsigned long>& lone) {
    std::vector<ProcessLink> links;
    for (unsigned long parent : parents) {
        std::vector<ProcessLink> started = run_.system.childrenOf(parent, run_.firstLook);
        links.insert(links.end(), started.begin(), started.end());
    }
    for (const ProcessLink& link : links) {
        if (!isNew(link)) {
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
