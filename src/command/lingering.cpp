/*
 * Clears TCP ports that no listed socket holds but that still cannot be bound. foundAt only
 * remembers ports, so it has to run before end, which adds those of signalled owners and then ends
 * connections, probes and sleeps in rounds. Ports still in use at the close become rows and
 * blocked entries in the shared run context.
 */
#include "command/lingering.h"

#include <algorithm>
#include <map>

namespace freeport::freeing {

bool LingeringConnections::foundAt(unsigned port) {
    if (run_.system.lingering(port).left) {
        ports_.insert(port);
        return true;
    }
    return false;
}

void LingeringConnections::end() {
    if (run_.lookFailed) {
        return;  // no port is called free after a failed look
    }
    std::set<unsigned> ports = ports_;
    if (run_.request.tcp && !run_.interrupted) {
        for (const Row& row : run_.rows) {
            // A port with a socket in the last look has a holder, so it is not treated as
            // lingering. The probe comes last and runs only where the other conditions hold.
            bool gone = std::none_of(run_.last.begin(), run_.last.end(),
                                     [&row](const PortSocket& s) { return s.port == row.port; });
            if (row.owner && row.protocol == Protocol::Tcp && row.owner->signalled && gone &&
                !run_.blocked.contains(row.port) && !ports.contains(row.port) &&
                run_.system.probe(row.port, Protocol::Tcp) == Probe::InUse) {
                ports.insert(row.port);
            }
        }
    }
    std::map<unsigned, Lingering> left;
    bool mayEnd = !run_.showOnly();
    LingeringEnd refusal;  // the first refusal to end them
    auto pace = std::chrono::duration_cast<Clock::duration>(kFirstPace);
    while (!ports.empty()) {
        for (auto port = ports.begin(); port != ports.end();) {
            if (mayEnd) {
                LingeringEnd ended = run_.system.endLingering(*port);
                // One refusal stops the attempts at every port; from then on the loop only waits.
                if (ended.denied || !ended.error.empty()) {
                    mayEnd = false;
                    refusal = ended;
                }
            }
            Lingering found = run_.system.lingering(*port);
            // The probe alone decides whether a port stays; the connections found only shape its
            // row.
            if (run_.system.probe(*port, Protocol::Tcp) != Probe::InUse) {
                left.erase(*port);
                port = ports.erase(port);
            } else {
                left[*port] = found;
                ++port;
            }
        }
        // Checked after a full pass, so each remaining port has its entry in left even when the
        // deadline had already passed.
        if (ports.empty() || run_.showOnly() || run_.interrupted ||
            run_.system.now() >= run_.deadline) {
            break;
        }
        // After an interrupted sleep the ports are looked at once more before the loop ends.
        if (!run_.system.sleepUntil(std::min(run_.system.now() + pace, run_.deadline))) {
            run_.interrupted = true;
        }
        pace = std::min<Clock::duration>(pace * 2, kLastPace);
    }
    bool kept = !refusal.denied && !refusal.error.empty();
    for (const auto& entry : left) {
        unsigned port = entry.first;
        const Lingering& found = entry.second;
        auto held = std::find_if(run_.rows.begin(), run_.rows.end(), [port](const Row& row) {
            return row.port == port && row.protocol == Protocol::Tcp;
        });
        // In use with no connection found is Unlisted; a denied refusal counts as plain Lingering,
        // and only another error gives LingeringKept.
        Row row{port, Protocol::Tcp,
                held == run_.rows.end() ? "*:" + std::to_string(port) : held->local, nullptr,
                found.left == 0 ? Why::Unlisted
                : kept          ? Why::LingeringKept
                                : Why::Lingering};
        if (found.left) {
            row.error = kept ? refusal.error : "";
            // Rounds up to whole seconds: 1500 gives 2, and 1 gives 1 rather than 0.
            row.lingering = static_cast<unsigned>((found.lastGoes.count() + 999) / 1000);
        }
        run_.addRow(std::move(row));
        run_.blocked.insert(port);
    }
}

}  // namespace freeport::freeing
