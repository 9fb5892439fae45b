#pragma once

// The ending of the holders judged to be ended: a hold on each, asked
// first where the request says so, forced, with their trees under --tree,
// and waited for; then what became of each.

#include <vector>

#include "command/run_context.h"

namespace freeport::freeing {

class Ending {
public:
    explicit Ending(RunContext& run) : run_(run) {}

    // Ends every owner marked as a target, asking first where the request
    // says so, and waits for them; false when nothing was to be ended.
    bool endTargets();

    // The processes we signalled that have not been seen to exit.
    std::vector<ProcessHandle*> stillDying();
    // Whether a holder we signalled has exited since the latest look, which
    // still shows it holding a socket.
    bool outlivedLook();

    // What became of each owner we signalled, and of those never reached.
    void settleOutcomes();

private:
    bool open(Owner& owner);
    void openTrees(const std::vector<Owner*>& targets);
    std::vector<Owner*> askAll(const std::vector<Owner*>& targets);
    void forceAll(const std::vector<Owner*>& targets);
    static std::vector<ProcessHandle*> handlesOf(const std::vector<Owner*>& targets);
    std::vector<unsigned long> survivors(const Owner& owner);

    RunContext& run_;
};

}  // namespace freeport::freeing
