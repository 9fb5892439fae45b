// The command line's Linux system, driven line by line from a test: each
// line on standard input is one request, answered by one line (a look by
// one line per socket, then "end"). Given arguments, runs that one request.
//
//   look PORTS tcp|udp|both complete|any  socket PORT PROTO LOCAL KEY UNSEEN PID,PID...
//   held PORTS tcp|udp|both               held yes|no
//   inspect PID                           exists 0|1 name N started S parent P path X
//   unit PID                              unit NAME|-
//   open PID STARTED                      opened INDEX | none
//   signal INDEX force|term               ok | gone | error WORDS
//   exited INDEX                          exited yes|no
//   await MILLISECONDS INDEX...           await true|false
//   sleep MILLISECONDS                    sleep true|false
//   probe PORT tcp|udp                    probe Free|InUse|Reserved|Unknown
//   turn MILLISECONDS PORT...             turn taken|not taken (held until release)
//   release                               released
//   time PORTS complete|any|held ROUNDS   time MEDIAN-MICROSECONDS (sockets() or held())
//
// PORTS: 8080, 3000-3005, or such pieces joined by commas.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "command/report.h"
#include "command/system.h"
#include "linux/fd.h"

namespace {

using freeport::Protocol;

// Turns PORTS into a set, piece by piece. from_chars stops at the first character that is no
// digit, so "3000-3005" gives 3000 for the first number without cutting the text at the dash. A
// range whose end is below its start sets nothing.
freeport::PortSet parsePorts(const std::string& text) {
    freeport::PortSet ports;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        unsigned first = 0, last = 0;
        std::size_t dash = piece.find('-');
        std::from_chars(piece.data(), piece.data() + piece.size(), first);
        // A single port becomes a range of one: "8080" runs the loop below from 8080 to 8080.
        last = first;
        if (dash != std::string::npos) {
            std::from_chars(piece.data() + dash + 1, piece.data() + piece.size(), last);
        }
        // The check against ports.size() keeps set() in range and ends the loop even when the last
        // number is the largest an unsigned can hold, where p <= last alone never would.
        for (unsigned p = first; p <= last && p < ports.size(); ++p) {
            ports.set(p);
        }
    }
    return ports;
}

// The switch has no default, so that a compiler can warn of an enumerator added later and not
// named here. The "?" is for a value outside the enumeration.
const char* unseenName(freeport::Unseen u) {
    switch (u) {
        case freeport::Unseen::None:
            return "None";
        case freeport::Unseen::NotAllowed:
            return "NotAllowed";
        case freeport::Unseen::NotAllowedAsRoot:
            return "NotAllowedAsRoot";
        case freeport::Unseen::Unreadable:
            return "Unreadable";
        case freeport::Unseen::Outside:
            return "Outside";
        case freeport::Unseen::NotAProcessId:
            return "NotAProcessId";
    }
    return "?";
}

// Carries the state that requests share: processes opened by one line are signalled or awaited by
// later ones, and a turn taken by one line is held until another lets it go.
class Driver {
public:
    void run(const std::string& line) {
        std::stringstream in(line);
        std::string what;
        in >> what;
        // A failed listing is an answer like any other, and the next line is still served. Other
        // exceptions pass through and end the program, such as the one at() throws for an INDEX
        // that was never opened.
        try {
            answer(what, in);
        } catch (const freeport::ListingFailed& failed) {
            std::cout << "failed " << freeport::listingFailureWords(failed.failure(), false)
                      << "\n";
        }
        // On a pipe, standard output is not flushed at each line; without this a test waiting for
        // the answer would wait forever.
        std::cout.flush();
    }

private:
    // Takes the request's words from the stream in the order the table above gives them. A number
    // left off the end of the line keeps the value its variable was set to.
    void answer(const std::string& what, std::stringstream& in) {
        using namespace std::chrono;
        if (what == "look") {
            std::string ports, protocols, how;
            in >> ports >> protocols >> how;
            // The two flags ask for TCP and for UDP, and each is phrased as "not the other one",
            // so that "both" turns on both. A listing that fails throws before anything is
            // printed: the test then reads one "failed" line and no "end".
            for (const auto& s : system_->sockets(parsePorts(ports), protocols != "udp",
                                                  protocols != "tcp", how == "complete")) {
                std::cout << "socket " << s.port << " "
                          << (s.protocol == Protocol::Tcp ? "TCP" : "UDP") << " " << s.local << " "
                          << s.key << " " << unseenName(s.unseen) << " ";
                // With no holders the line ends after the space, and the last field is empty.
                for (std::size_t i = 0; i < s.holders.size(); ++i) {
                    std::cout << (i ? "," : "") << s.holders[i];
                }
                std::cout << "\n";
            }
            std::cout << "end\n";
        } else if (what == "held") {
            std::string ports, protocols;
            in >> ports >> protocols;
            bool held = system_->held(parsePorts(ports), protocols != "udp", protocols != "tcp");
            std::cout << "held " << (held ? "yes" : "no") << "\n";
        } else if (what == "inspect") {
            unsigned long pid = 0;
            in >> pid;
            auto v = system_->inspect(pid);
            std::cout << "exists " << v.exists << " name " << v.name.value_or("-") << " started "
                      << (v.started ? std::to_string(*v.started) : "-") << " parent "
                      << (v.parent ? std::to_string(*v.parent) : "-") << " path "
                      << v.path.value_or("-") << "\n";
        } else if (what == "children") {
            // Answers on one line with PID:PARENT:STARTED for each link, or the bare word
            // "children" when there are none. The second number of the request is passed on as the
            // start time to count from.
            unsigned long pid = 0;
            std::uint64_t since = 0;
            in >> pid >> since;
            std::cout << "children";
            for (const auto& link : system_->childrenOf(pid, since)) {
                std::cout << " " << link.pid << ":" << link.parent << ":" << link.started;
            }
            std::cout << "\n";
        } else if (what == "unit") {
            unsigned long pid = 0;
            in >> pid;
            // The request names a PID and no socket, so an empty PortSocket goes in its place.
            freeport::ManagedLookup lookup =
                system_->managerOf(pid, freeport::PortSocket{}, freeport::System::Clock::now());
            std::cout << "unit " << (lookup.managed ? lookup.managed->name : "-") << "\n";
        } else if (what == "open") {
            unsigned long pid = 0;
            std::uint64_t started = 0;
            in >> pid >> started;
            auto handle = system_->open(pid, started);
            // No handle takes no index: the next process opened gets the number this one would
            // have had.
            if (!handle) {
                std::cout << "none\n";
                return;
            }
            // The index answered is the handle's place in the vector. Nothing is ever removed from
            // it, so an index stays good for the whole run, also after its process has exited.
            handles_.push_back(std::move(handle));
            std::cout << "opened " << handles_.size() - 1 << "\n";
        } else if (what == "signal") {
            std::size_t index = 0;
            std::string how;
            in >> index >> how;
            // Any word but "force" asks for the gentle signal.
            auto sent = handles_.at(index)->signal(how == "force");
            // The order of the tests matters: a process already gone is told apart from a real
            // error, and the error's words are printed only when neither of the first two holds.
            std::cout << (sent.ok ? "ok" : sent.gone ? "gone" : "error " + sent.error) << "\n";
        } else if (what == "exited") {
            std::size_t index = 0;
            in >> index;
            std::cout << "exited " << (handles_.at(index)->exited() ? "yes" : "no") << "\n";
        } else if (what == "await" || what == "sleep") {
            long ms = 0;
            in >> ms;
            // The deadline is fixed before the indexes are read, and 0 milliseconds makes it the
            // present moment, which turns the wait into a single look.
            auto deadline = freeport::System::Clock::now() + milliseconds(ms);
            bool done;
            if (what == "await") {
                std::vector<freeport::ProcessHandle*> which;
                std::size_t index;
                // Reads indexes until the line runs out. The pointers are borrowed: handles_ still
                // owns the processes while await looks at them.
                while (in >> index) {
                    which.push_back(handles_.at(index).get());
                }
                done = system_->await(which, deadline);
            } else {
                done = system_->sleepUntil(deadline);
            }
            std::cout << what << " " << (done ? "true" : "false") << "\n";
        } else if (what == "turn") {
            long ms = 0;
            in >> ms;
            std::vector<unsigned> ports;
            for (unsigned port = 0; in >> port;) {
                ports.push_back(port);
            }
            // The new turn is asked for while an earlier one is still held; the assignment then
            // lets the earlier one go, even if the answer is "not taken".
            turn_ = system_->takeTurn(ports, freeport::System::Clock::now() + milliseconds(ms));
            std::cout << (turn_ ? "turn taken" : "turn not taken") << "\n";
        } else if (what == "release") {
            // Destroying the PortTurn is what gives the turn up; with none held this does nothing.
            turn_.reset();
            std::cout << "released\n";
        } else if (what == "probe") {
            unsigned port = 0;
            std::string protocol;
            in >> port >> protocol;
            // Indexed by the enumerator's number, so the names must stand in the order in which
            // the probe's results are declared.
            const char* names[] = {"Free", "InUse", "Reserved", "Unknown"};
            auto p = system_->probe(port, protocol == "udp" ? Protocol::Udp : Protocol::Tcp);
            std::cout << "probe " << names[static_cast<int>(p)] << "\n";
        } else if (what == "time") {
            std::string ports, how;
            int rounds = 1;
            in >> ports >> how >> rounds;
            auto set = parsePorts(ports);
            std::vector<double> took;
            for (int i = 0; i < rounds; ++i) {
                auto t0 = steady_clock::now();
                if (how == "held") {
                    bool held = system_->held(set, true, true);
                    // The clock is read before the result is judged or printed, so the figure
                    // covers the call alone.
                    took.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
                    // A round that found nothing would time the wrong work, so it ends the whole
                    // measurement instead of being counted.
                    if (!held) {
                        std::cout << "failed nothing held\n";
                        return;
                    }
                    continue;
                }
                auto found = system_->sockets(set, true, true, how == "complete");
                took.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
                if (found.empty() || found.front().holders.empty()) {
                    std::cout << "failed nobody found\n";
                    return;
                }
            }
            // The median is not moved by a single slow round. Of 5 rounds it is the third
            // smallest; of 4, index 2, the upper of the middle two.
            std::sort(took.begin(), took.end());
            std::cout << "time " << took[took.size() / 2] << "\n";
        } else {
            // Even a request it does not know gets its one line, which keeps requests and answers
            // in step.
            std::cout << "unknown " << what << "\n";
        }
    }

    // Declared first and so destroyed last: the turn and the handles go before the system that
    // gave them.
    std::unique_ptr<freeport::System> system_ = freeport::makeSystem();
    std::vector<std::unique_ptr<freeport::ProcessHandle>> handles_;
    std::unique_ptr<freeport::PortTurn> turn_;
};

}  // namespace

int main(int argc, char** argv) {
    Driver driver;
    if (argc > 1) {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            // Joins the arguments with single spaces into the same text a line of standard input
            // would hold, so both ways go through run().
            line += std::string(i > 1 ? " " : "") + argv[i];
        }
        driver.run(line);
        return 0;
    }
    // Read through interruptions: the system's handlers for SIGINT and
    // SIGTERM only note them, and a test sends them.
    std::string pending;
    // A read may end in the middle of a line or bring several. The loop below runs every complete
    // line and leaves the rest in pending for the next read; text with no line feed when the input
    // ends is not run.
    char buf[4096];
    ssize_t got;
    while ((got = freeport::readSome(STDIN_FILENO, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            driver.run(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return 0;
}
