// Ends a process by its ID, as freeport asks of Windows' taskkill:
// `taskkill /pid N [/t] [/f]` sends SIGKILL with /f, SIGTERM without; /t
// ends the process's descendants too.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "ending.h"
#include "linux/procfs.h"

namespace {

// Every process's parent, from /proc.
std::multimap<long, long> childrenByParent() {
    std::multimap<long, long> children;
    for (long pid : freeport::procPids()) {
        std::string stat;
        if (freeport::readFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat) != 0) {
            continue;  // ended meanwhile
        }
        auto ppid = freeport::statField(stat, 4);
        long parent = 0;
        if (ppid &&
            std::from_chars(ppid->data(), ppid->data() + ppid->size(), parent).ec == std::errc()) {
            children.emplace(parent, pid);
        }
    }
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    // Descendants come from /proc: never 0 or a negative number, and init
    // is never ended.
    return freeport::taskkill::run(
        argc, argv,
        {childrenByParent, [](long pid) { return pid <= freeport::kInitPid; },
         "process 1 is the system's init process and is never ended"});
}
