#pragma once

// Who of a port's holders is refused, failed, stopped through its manager or
// ended, and why: one ordered table, the first rule that holds decides.

#include <span>
#include <string_view>

#include "command/outcome.h"
#include "containers/forwarder.h"
#include "managed.h"

namespace freeport::rules {

// What the rules ask of one holder, answered by the run that judges it.
// Each answer is read only when a rule asks it, and once: some ask the
// operating system: its executable, its manager.
class Facts {
public:
    virtual ~Facts() = default;
    // One of the system's own processes (init, Windows' System).
    virtual bool systemProcess() = 0;
    // Still running when it was looked into.
    virtual bool running() = 0;
    // Found by the first look, before anything was done.
    virtual bool firstLook() = 0;
    // When it started can be read.
    virtual bool startKnown() = 0;
    // It was there at the first look (the same process, not its PID's next).
    virtual bool thereAtFirstLook() = 0;
    // It started in the first look's own clock tick, and the first look's
    // table does not list it: it came after.
    virtual bool inFirstLookTick() = 0;
    virtual bool freeportItself() = 0;
    virtual bool freeportsParent() = 0;
    virtual bool freeportsAncestor() = 0;
    // Outside the user's guards: not whose --user says, not within
    // --within, not what --only names; false where the guard is not set.
    virtual bool outsideUser() = 0;
    virtual bool outsideWithin() = 0;
    virtual bool outsideOnly() = 0;
    // The container runtime's forwarder it is, by its executable.
    virtual containers::Forwarder forwarder() = 0;
    // What its manager (a unit, a service, a container) said of it.
    virtual const ManagedLookup& manager() = 0;
};

// What the run does with a holder a rule holds for.
enum class Verdict {
    Refuse,              // left alone, and the report says why (a dry run says nothing)
    Fail,                // left alone: what the run would do cannot be done
    Vanish,              // its PID is another's now: Failed, or Exited where the run only shows
    StopThroughManager,  // its manager stops it, with the others, once all are judged
    End,                 // ended (only shown, in a dry run or a list)
};

struct Rule {
    std::string_view name;
    bool (*holds)(Facts&);
    Verdict verdict;
    OwnerOutcome::Why why;
};

// In the order they are tried; rules.cpp says why each stands where it does.
std::span<const Rule> table();

// The first rule of the table that holds for `facts`; the last always does.
const Rule& judge(Facts& facts);

}  // namespace freeport::rules
