#include <cstdint>
#include <optional>
#include <string_view>

#include "dialogue.h"

#include "command/system.h"
#include "console.h"
#include "oserror.h"
#include "owners/owner.h"
#include "owners/services.h"
#include "owners/sysproc.h"
#include "systools/findpid.h"
#include "systools/killpid.h"

namespace freeport {

namespace {

constexpr std::string_view kPrompt = "输入端口号：";
constexpr std::string_view kDone = "完成";
constexpr std::string_view kInvalidPort = "端口号无效";
constexpr std::string_view kNoOwner = "未找到占用该端口的进程";
constexpr std::string_view kHiddenOwner = "无权查看占用该端口的进程";
constexpr std::string_view kUnseenOwner = "端口被占用，但看不到占用它的进程";
constexpr std::string_view kLingeringOnly =
    "没有进程占用该端口，只有尚未关闭的连接（稍后自行消失）";
constexpr std::string_view kSystemProcess = "该端口由系统进程占用，无法结束";
constexpr std::string_view kOwnerExited = "占用该端口的进程已退出";
constexpr std::string_view kOsError = "操作系统错误";

// Why a port that no listed process holds cannot be bound, if it cannot:
// a process of another PID namespace, the kernel, or only connections that
// outlived their process, which no process is to be blamed for.
std::string_view unlisted(unsigned port) {
    bool tcp = probePort(port, Protocol::Tcp) == Probe::InUse;
    if (probePort(port, Protocol::Udp) == Probe::InUse || (tcp && lingeringAt(port) == 0)) {
        return kUnseenOwner;
    }
    return tcp ? kLingeringOnly : kNoOwner;
}

// Why the listed owner is not to be ended, as the dialogue says it; empty
// when it is to be ended.
std::string_view refusal(const Found& found, ListedOwner owner, unsigned port) {
    if (found.failed) {
        return kOsError;
    }
    if (found.hidden) {
        return kHiddenOwner;
    }
    if (!found.pid) {
        // Nothing listed may still hold it. A server's bind tells.
        return unlisted(port);
    }
    // Ending a shared service host stops every service in it.
    if (isSystemProcess(*found.pid) || isSharedServiceHost(*found.pid)) {
        return kSystemProcess;
    }
    if (owner == ListedOwner::Newer) {
        return kOwnerExited;
    }
    if (owner == ListedOwner::Unknown) {
        return kHiddenOwner;
    }
    return {};
}

// What comes of the port: 0 once the termination tool has been started, 1
// otherwise, with a line that says why.
int freePort(Console& console, const std::string& port) {
    std::optional<unsigned> number = parsePort(port);
    if (!number) {
        console.writeLine(kInvalidPort);
        return 1;
    }
    try {
        // A process started after this moment is not the one the listing saw.
        std::uint64_t listedAt = processClock();
        Found found = findPid(port);
        auto pid = found.pid ? pidNumber(*found.pid) : std::nullopt;
        // The termination tool takes a PID, not a process: it is checked here,
        // and what the tool looks up a moment later is what we saw.
        ListedOwner owner = pid ? listedOwner(processStart(*pid), listedAt) : ListedOwner::Listed;
        std::string_view why = refusal(found, owner, *number);
        if (why.empty()) {
            killPid(*found.pid);
            return 0;
        }
        console.writeLine(why);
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
