// Drives src/containers for the tests against a real engine:
//   engine_probe find PORT tcp|udp ADDRESS [SOCKET...]
//   engine_probe stop SOCKET ID SECONDS
// Each prints one JSON object (find: with the probe's peak resident memory,
// "peakKb", from /proc/self/status); the exit status is 2 for a usage error
// only.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "containers/engine.h"

namespace {

using freeport::Protocol;

// Of this program alone: a count its parent reads from wait4() also holds
// what the parent itself had when it started the probe.
long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Returns the status for main to pass on, and writes to stderr so that stdout carries nothing but
// JSON.
int usage() {
    std::fputs(
        "usage: engine_probe find PORT tcp|udp ADDRESS [SOCKET...]\n"
        "       engine_probe stop SOCKET ID SECONDS\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    nlohmann::json out;
    if (args.size() >= 4 && args[0] == "find" && (args[2] == "tcp" || args[2] == "udp")) {
        unsigned port = static_cast<unsigned>(std::stoul(args[1]));
        Protocol protocol = args[2] == "tcp" ? Protocol::Tcp : Protocol::Udp;
        freeport::containers::Lookup got =
            args.size() > 4 ? freeport::containers::findPublisher(port, protocol, args[3],
                                                                  {args.begin() + 4, args.end()})
                            : freeport::containers::findPublisher(port, protocol, args[3]);
        out["status"] = freeport::containers::statusName(got);
        out["socket"] = got.managed ? got.managed->manager : "";
        out["detail"] = got.detail;
        out["peakKb"] = peakKb();
        if (got.managed) {
            out["id"] = got.managed->id;
            out["name"] = got.managed->name;
            out["image"] = got.managed->image;
        }
    } else if (args.size() == 4 && args[0] == "stop") {
        freeport::ManagerStop got = freeport::containers::stopContainer(
            args[1], args[2], static_cast<unsigned>(std::stoul(args[3])));
        out["stopped"] = got.kind == freeport::Answer::Kind::Found;
        out["detail"] = got.detail;
    } else {
        return usage();
    }
    std::cout << out.dump() << '\n';
    return 0;
}
