// Drives the real Windows System for the Wine tests: one command per run,
// what the System said on standard output, a line per fact, in UTF-8.
//
//   sockets [--tcp|--udp] PORT...   the listing's sockets of the ports
//   held [--tcp|--udp] PORT...      whether the socket tables show one live
//   free PORT...                    ends every holder by its handle, waits for them
//   stale PID                       opens PID with a start time before its own
//   ask PID                         the close request to PID
//   end PID                         ends PID by its handle
//   await PID SECONDS               waits for PID to end
//   sleep SECONDS                   sleeps
//   probe PORT tcp|udp              what a bind says of the port
//   turn SECONDS PORT...            waits that long for a turn at the ports,
//                                   held until standard input ends
//   inspect PID, unit PID           what is seen of PID
//   system PID                      whether PID is one of the system's own
//   processes                       "PID name" of every process there is
//   manager PID                     what keeps PID: the service it is
//   stop NAME SECONDS               stops service NAME through its manager
#include <chrono>
#include <string>
#include <vector>

#include "command/report.h"
#include "command/system.h"
#include "oserror.h"
#include "win32.h"

#include <shellapi.h>

using namespace freeport;

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done,
              nullptr);
}

const char* name(Protocol protocol) {
    return protocol == Protocol::Tcp ? "TCP" : "UDP";
}

const char* name(Probe probe) {
    switch (probe) {
        case Probe::Free:
            return "Free";
        case Probe::InUse:
            return "InUse";
        case Probe::Reserved:
            return "Reserved";
        case Probe::Unknown:
            break;
    }
    return "Unknown";
}

std::string sent(const ProcessHandle::Sent& s) {
    return std::string("ok=") + (s.ok ? "1" : "0") + " gone=" + (s.gone ? "1" : "0") +
           " error=" + s.error;
}

System::Clock::time_point after(double seconds) {
    return System::Clock::now() + std::chrono::duration_cast<System::Clock::duration>(
                                      std::chrono::duration<double>(seconds));
}

struct Ports {
    PortSet set;
    bool tcp = true;
    bool udp = true;
};

Ports portsOf(const std::vector<std::string>& args) {
    Ports ports;
    for (const std::string& arg : args) {
        if (arg == "--tcp") {
            ports.udp = false;
        } else if (arg == "--udp") {
            ports.tcp = false;
        } else {
            ports.set.set(std::stoul(arg));
        }
    }
    return ports;
}

// The process `pid` as it is now, held by its start time.
std::unique_ptr<ProcessHandle> openNow(System& system, unsigned long pid) {
    auto view = system.inspect(pid);
    if (!view.started) {
        say("no start time for " + std::to_string(pid));
        return nullptr;
    }
    return system.open(pid, *view.started);
}

// By name, so that a reason added elsewhere never shifts what the tests read.
std::string unseenName(Unseen unseen) {
    switch (unseen) {
        case Unseen::None:
            return "none";
        case Unseen::NotAllowed:
            return "not-allowed";
        case Unseen::NotAllowedAsRoot:
            return "not-allowed-as-root";
        case Unseen::Unreadable:
            return "unreadable";
        case Unseen::Outside:
            return "outside";
        case Unseen::NotAProcessId:
            return "not-a-pid";
    }
    return "unknown";
}

int run(System& system, const std::string& command, const std::vector<std::string>& args) {
    if (command == "sockets") {
        Ports ports = portsOf(args);
        for (const PortSocket& s : system.sockets(ports.set, ports.tcp, ports.udp, true)) {
            std::string holders;
            for (unsigned long pid : s.holders) {
                if (!holders.empty()) {
                    holders += ',';
                }
                holders += std::to_string(pid);
            }
            say(std::to_string(s.port) + " " + name(s.protocol) + " " + s.local +
                " holders=" + holders + " unseen=" + unseenName(s.unseen));
        }
        return 0;
    }
    if (command == "held") {
        Ports ports = portsOf(args);
        say(system.held(ports.set, ports.tcp, ports.udp) ? "held" : "not held");
        return 0;
    }
    if (command == "free") {
        Ports ports = portsOf(args);
        std::vector<std::unique_ptr<ProcessHandle>> handles;
        for (const PortSocket& s : system.sockets(ports.set, ports.tcp, ports.udp, true)) {
            for (unsigned long pid : s.holders) {
                auto handle = openNow(system, pid);
                if (!handle) {
                    say("not opened " + std::to_string(pid));
                    continue;
                }
                say("ended " + std::to_string(pid) + " " + sent(handle->signal(true)));
                handles.push_back(std::move(handle));
            }
        }
        std::vector<ProcessHandle*> waited;
        for (auto& handle : handles) {
            waited.push_back(handle.get());
        }
        bool whole = system.await(waited, after(60));
        std::string exited;
        for (auto& handle : handles) {
            exited += handle->exited() ? "1" : "0";
        }
        say(std::string("await ") + (whole ? "true" : "false") + " exited=" + exited);
        return 0;
    }
    if (command == "stop") {
        Managed service;
        service.kind = Managed::Kind::Service;
        service.name = args.at(0);
        say("stopping");
        ManagerStop stop = system.stop(service, 0, after(std::stod(args.at(1))));
        // In the words test_services.py reads.
        const char* said = stop.kind == Answer::Kind::Found         ? "Stopped"
                           : stop.kind == Answer::Kind::Interrupted ? "Interrupted"
                           : stop.kind == Answer::Kind::Refused     ? "Refused"
                                                                    : "Failed";
        say(std::string(said) + " detail=" + managerWords(stop.fact, stop.detail, {}, false));
        return 0;
    }
    unsigned long pid = args.empty() ? 0 : std::stoul(args[0]);
    if (command == "stale") {
        auto view = system.inspect(pid);
        if (!view.started) {
            say("no start time");
            return 1;
        }
        // The listing saw a process that started before this one: not it.
        auto earlier = system.open(pid, *view.started - 1);
        say(earlier ? "opened earlier" : "not opened earlier");
        if (earlier) {
            say("ended " + sent(earlier->signal(true)));
        }
        say(system.open(pid, *view.started) ? "opened itself" : "not opened itself");
        return 0;
    }
    if (command == "ask") {
        auto handle = openNow(system, pid);
        if (!handle) {
            say("not opened");
            return 1;
        }
        say("asked " + sent(handle->signal(false)));
        return 0;
    }
    if (command == "end") {
        auto handle = openNow(system, pid);
        say(handle ? "ended " + sent(handle->signal(true)) : "not opened");
        return handle ? 0 : 1;
    }
    if (command == "await") {
        auto handle = openNow(system, pid);
        if (!handle) {
            say("not opened");
            return 1;
        }
        say("waiting");
        bool whole = system.await({handle.get()}, after(std::stod(args.at(1))));
        say(std::string("await ") + (whole ? "true" : "false") +
            " exited=" + (handle->exited() ? "1" : "0"));
        return 0;
    }
    if (command == "sleep") {
        say("sleeping");
        say(std::string("slept ") +
            (system.sleepUntil(after(std::stod(args.at(0)))) ? "true" : "false"));
        return 0;
    }
    if (command == "turn") {
        std::vector<unsigned> ports;
        for (std::size_t i = 1; i < args.size(); ++i) {
            ports.push_back(static_cast<unsigned>(std::stoul(args[i])));
        }
        auto turn = system.takeTurn(ports, after(std::stod(args.at(0))));
        say(turn ? "turn taken" : "turn not taken");
        char byte = 0;
        DWORD got = 0;
        while (turn && ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) &&
               got == 1) {
        }
        return 0;
    }
    if (command == "probe") {
        bool udp = args.size() > 1 && args[1] == "udp";
        say(name(system.probe(static_cast<unsigned>(pid), udp ? Protocol::Udp : Protocol::Tcp)));
        return 0;
    }
    if (command == "inspect") {
        auto view = system.inspect(pid);
        say(std::string("exists=") + (view.exists ? "1" : "0") +
            " name=" + view.name.value_or("-") +
            " parent=" + (view.parent ? std::to_string(*view.parent) : "-") +
            " started=" + (view.started ? "1" : "0") +
            " beforeNow=" + (view.started && *view.started <= system.stamp() ? "1" : "0") +
            " path=" + view.path.value_or("-"));
        return 0;
    }
    if (command == "system") {
        say(isSystemProcess(system.systemFacts(pid)) ? "system" : "not system");
        return 0;
    }
    if (command == "processes") {
        for (const ProcessLink& link : system.processes()) {
            say(std::to_string(link.pid) + " " + system.inspect(link.pid).name.value_or("-"));
        }
        return 0;
    }
    if (command == "unit") {
        PortSocket socket;
        ManagedLookup lookup = system.managerOf(pid, socket, System::Clock::now());
        std::string said = managerWords(lookup.fact, lookup.detail, {}, false);
        say(lookup.managed ? lookup.managed->name : said.empty() ? "none" : said);
        return 0;
    }
    if (command == "manager") {
        PortSocket socket;
        ManagedLookup lookup = system.managerOf(pid, socket, after(30));
        using Kind = Answer::Kind;
        std::string line = lookup.kind == Kind::Found    ? (lookup.shared ? "Shared" : "Found")
                           : lookup.kind == Kind::Absent ? (lookup.asked ? "NotFound" : "NoEngine")
                           : lookup.kind == Kind::Denied ? "Denied"
                                                         : "Failed";
        if (lookup.managed) {
            line += " name=" + lookup.managed->name + " display=" + lookup.managed->displayName +
                    " stop=" + stopCommand(*lookup.managed, false);
        }
        say(line + " detail=" + managerWords(lookup.fact, lookup.detail, {}, false));
        return 0;
    }
    say("unknown command");
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        args.push_back(win32::wideToUtf8(argv[i]));
    }
    std::string command = argc > 1 ? win32::wideToUtf8(argv[1]) : "";
    LocalFree(argv);
    auto system = makeSystem();
    try {
        return run(*system, command, args);
    } catch (const ListingFailed& failed) {
        say("ListingFailed: " + listingFailureWords(failed.failure(), false));
        return 3;
    } catch (const OsError& error) {
        say("OsError: " + std::to_string(error.code()));
        return 4;
    }
}
