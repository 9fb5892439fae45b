#include "systools/killpid.h"

#include "systools/toolrun.h"

namespace freeport {

void killPid(const std::string& pid) {
    ToolRun taskkill("taskkill", {"/pid", pid, "/f"});
    // What the tool reports on its standard output is not for the user.
    taskkill.closeOutput();
}

Verdict endPid(const std::string& pid, bool force, bool tree) {
    std::vector<std::string> args{"/pid", pid};
    if (tree) {
        args.push_back("/t");
    }
    if (force) {
        args.push_back("/f");
    }
    ToolRun taskkill("taskkill", args, ToolRun::Read::Stderr);
    Verdict verdict;
    auto add = [&verdict](const std::string& line) {
        if (!line.empty()) {
            verdict.error += verdict.error.empty() ? line : "\n" + line;
        }
    };
    std::string line;
    while (taskkill.readLine(line)) {
        add(line);
    }
    if (auto last = taskkill.unterminated()) {
        add(*last);
    }
    taskkill.closeOutput();
    // A whole tree of processes can take a while; a tool that hangs cannot.
    verdict.done = taskkill.wait(std::chrono::seconds(30)) == 0ul;
    return verdict;
}

}  // namespace freeport
