#include "command/rules.h"

#include <array>

namespace freeport::rules {

namespace {

using containers::Forwarder;
using Why = OwnerOutcome::Why;

bool shared(Facts& holder) {
    return holder.manager().shared;
}

bool managed(Facts& holder) {
    return holder.manager().managed.has_value();
}

// Read from the top: a rule holds only for a holder that no rule above it
// held for, so each row is also "and none of the above". Where a new rule
// goes is what it must win against: above a row it overrides, below one
// that overrides it.
constexpr std::array<Rule, 20> kRules{{
    // The system's own processes first, whatever else is seen of them:
    // Windows' System never exits, though a process table may not show it.
    // Init may hold a socket for a unit, which is stopped; init never is.
    {"the system's shared service host", [](Facts& h) { return h.systemProcess() && shared(h); },
     Verdict::Refuse, Why::SharedHost},
    {"a system process that a manager keeps",
     [](Facts& h) { return h.systemProcess() && managed(h); }, Verdict::StopThroughManager,
     Why::None},
    {"a system process", [](Facts& h) { return h.systemProcess(); }, Verdict::Refuse, Why::System},
    // Listed, yet gone: nothing of it is left to ask about. Where the
    // socket lives on, a process it started holds it (Windows lists the
    // creator).
    {"gone since the listing", [](Facts& h) { return !h.running(); }, Verdict::Fail,
     Why::CreatorExited},
    // The listed owner exited and its PID went to a process started since,
    // before anything below looks at the newcomer: it is none of ours to
    // touch or name, whatever it is.
    {"its PID reused since the first look",
     [](Facts& h) {
         return h.firstLook() && h.startKnown() && !h.thereAtFirstLook() && !h.inFirstLookTick();
     },
     Verdict::Vanish, Why::PidReused},
    // Freeport's own line, above every rule that could end or stop it
    // (its parent may be a forwarder's name, or a unit's process).
    {"freeport itself", [](Facts& h) { return h.freeportItself(); }, Verdict::Refuse, Why::Self},
    {"freeport's parent", [](Facts& h) { return h.freeportsParent(); }, Verdict::Refuse,
     Why::Parent},
    {"an ancestor of freeport", [](Facts& h) { return h.freeportsAncestor(); }, Verdict::Refuse,
     Why::Ancestor},
    // The user's guards: each only narrows what the rows below would end or
    // stop, so they stand above every row that ends or stops; below
    // freeport's own line, whose reasons say more.
    {"outside --user", [](Facts& h) { return h.outsideUser(); }, Verdict::Refuse, Why::NotUser},
    {"outside --within", [](Facts& h) { return h.outsideWithin(); }, Verdict::Refuse,
     Why::NotWithin},
    {"outside --only", [](Facts& h) { return h.outsideOnly(); }, Verdict::Refuse, Why::NotOnly},
    // Ending it takes all of Docker Desktop's or WSL's forwarding down,
    // whenever it started.
    {"Docker Desktop's or WSL's forwarder",
     [](Facts& h) {
         Forwarder forwarder = h.forwarder();
         return forwarder == Forwarder::DockerDesktop || forwarder == Forwarder::Wsl;
     },
     Verdict::Refuse, Why::DesktopForwarder},
    // Never killed: that leaves its container running, its port dead. The
    // container is stopped instead, once it is found. One started since the
    // first look falls through to the newcomers below.
    {"a container's forwarder",
     [](Facts& h) {
         return h.forwarder() != Forwarder::None && (h.firstLook() || h.thereAtFirstLook());
     },
     Verdict::Fail, Why::Forwarder},
    // Found at the first look, but it may have come just after: the safe
    // side is a newcomer's, below freeport's own line, which it may be.
    {"started in the first look's own tick",
     [](Facts& h) { return h.firstLook() && h.startKnown() && h.inFirstLookTick(); },
     Verdict::Refuse, Why::StartedLater},
    // A later look's holder must be told from a newcomer, by its start:
    // where it cannot be read, it cannot be opened either.
    {"a later look's holder whose start cannot be read",
     [](Facts& h) { return !h.firstLook() && !h.startKnown(); }, Verdict::Fail, Why::CannotOpen},
    // A service its supervisor started again: not ours to fight, even where
    // a manager keeps it, which is why it stands above the managers.
    {"started after the first look",
     [](Facts& h) { return !h.firstLook() && !h.thereAtFirstLook(); }, Verdict::Refuse,
     Why::StartedLater},
    // Ending a shared host takes every service it hosts down.
    {"a shared service host", shared, Verdict::Refuse, Why::SharedHost},
    // Whether a manager keeps it is not known: nothing is done to it.
    {"its manager's answer interrupted",
     [](Facts& h) { return h.manager().kind == Answer::Kind::Interrupted; }, Verdict::Fail,
     Why::Interrupted},
    // Ending what a manager keeps would only have it started again.
    {"a manager keeps it", managed, Verdict::StopThroughManager, Why::None},
    {"any other holder", [](Facts&) { return true; }, Verdict::End, Why::None},
}};

}  // namespace

std::span<const Rule> table() {
    return kRules;
}

const Rule& judge(Facts& facts) {
    for (const Rule& rule : kRules) {
        if (rule.holds(facts)) {
            return rule;
        }
    }
    return kRules.back();
}

}  // namespace freeport::rules
