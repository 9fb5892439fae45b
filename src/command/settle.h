#pragma once

// The watch over ports that have just come free: where a holder's parent
// lives on, it may be a supervisor about to start it again.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command/run_context.h"

namespace freeport::freeing {

class SettleWatch {
public:
    explicit SettleWatch(RunContext& run) : run_(run) {}

    // The children each parent has before its holders are ended, which
    // tell a supervisor from a script busy with children of its own. Only a
    // parent that may be watched for a restart needs them: not freeport's
    // own ancestors (init among them), which adopt daemons and start the
    // servers of scripts.
    void rememberBefore();

    // The ports are free now. Where a holder's parent lives on, it may be a
    // supervisor about to start it again: the ports are watched a little
    // longer before they are called free. Whatever else the parent does, the
    // watch lasts as long only after the last sign of a restart, which a busy
    // machine may slow down: the server's program running again as its
    // child, or any new child of a parent that had none but the holders (a
    // pause before the restart). False when a socket came back. What a
    // manager stopped (`managerStopped`) is watched too.
    bool settled(bool managerStopped);

private:
    bool mayRestart(std::optional<unsigned long> parent) const;
    std::set<unsigned long> livingParents();
    std::set<unsigned long> loneParents(const std::set<unsigned long>& parents);
    bool isEnded(const ProcessLink& link) const;
    bool isNew(const ProcessLink& link) const;
    bool restartSign(const std::set<unsigned long>& parents, const std::set<unsigned long>& lone);

    RunContext& run_;
    // What each parent that may be watched had before its holders were
    // ended, and when that was read.
    struct Before {
        std::uint64_t stamp = 0;
        std::vector<ProcessLink> children;
    };
    std::map<unsigned long, Before> before_;
    // The program each ended holder ran, by its parent.
    std::multimap<unsigned long, std::optional<std::string>> serverOf_;
    bool watchedForReturn_ = false;
};

}  // namespace freeport::freeing
