#include <cstdint>
#include <optional>
#include <string_view>

#include "dialogue.h"

#include "command/system.h"
#include "console.h"
#include "oserror.h"
#include "systools/findpid.h"
#include "systools/killpid.h"
#include "systools/owner.h"
#include "systools/services.h"
#include "systools/sysproc.h"

namespace freeport {

namespace {

constexpr std::string_view kPrompt = "输入端口号：";
constexpr std::string_view kDone = "完成";
constexpr std::string_view kInvalidPort = "端口号无效";
constexpr std::string_view kNoOwner = "未找到占用该端口的进程";
constexpr std::string_view kHiddenOwner = "无权查看占用该端口的进程";
constexpr std::string_view kUnseenOwner = "端口被占用，但看不到占用它的进程";
constexpr std::string_view kSystemProcess = "该端口由系统进程占用，无法结束";
constexpr std::string_view kOwnerExited = "占用该端口的进程已退出";
constexpr std::string_view kOsError = "操作系统错误";

bool heldUnseen(unsigned port) {
    return probePort(port, Protocol::Tcp) == Probe::InUse ||
           probePort(port, Protocol::Udp) == Probe::InUse;
}

// What comes of the port: 0 once the termination tool has been started, 1
// otherwise, with a line that says why.
int freePort(Console& console, const std::string& port) {
    if (!parsePort(port)) {
        console.writeLine(kInvalidPort);
        return 1;
    }
    try {
        // A process started after this moment is not the one the listing saw.
        std::uint64_t listedAt = processClock();
        Found found = findPid(port);
        auto number = found.pid ? pidNumber(*found.pid) : std::nullopt;
        // The termination tool takes a PID, not a process: it is checked here,
        // and what the tool looks up a moment later is what we saw.
        ListedOwner owner =
            number ? listedOwner(processStart(*number), listedAt) : ListedOwner::Listed;
        if (found.failed) {
            console.writeLine(kOsError);
        } else if (found.hidden) {
            console.writeLine(kHiddenOwner);
        } else if (!found.pid) {
            // Nothing listed may still hold it: a process of another PID
            // namespace, the kernel. A server's bind tells.
            console.writeLine(heldUnseen(*parsePort(port)) ? kUnseenOwner : kNoOwner);
        } else if (isSystemProcess(*found.pid) || isSharedServiceHost(*found.pid)) {
            // Ending a shared service host stops every service in it.
            console.writeLine(kSystemProcess);
        } else if (owner == ListedOwner::Newer) {
            console.writeLine(kOwnerExited);
        } else if (owner == ListedOwner::Unknown) {
            console.writeLine(kHiddenOwner);
        } else {
            killPid(*found.pid);
            return 0;
        }
    } catch (const OsError&) {
        console.writeLine(kOsError);
    }
    return 1;
}

}  // namespace

int runDialogue() {
    Console console;
    console.write(kPrompt);
    auto port = console.readLine();
    if (!port) {
        return 1;
    }
    int status = freePort(console, *port);
    console.write(kDone);
    // Keeps a console window open until the user has read it.
    console.readLine();
    return status;
}

}  // namespace freeport
