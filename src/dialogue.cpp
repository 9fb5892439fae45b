#include <string_view>

#include "console.h"
#include "oserror.h"
#include "systools/findpid.h"
#include "systools/killpid.h"
#include "systools/owner.h"

namespace freeport {

namespace {

constexpr std::string_view kPrompt = "输入端口号：";
constexpr std::string_view kDone = "完成";
constexpr std::string_view kInvalidPort = "端口号无效";
constexpr std::string_view kNoOwner = "未找到占用该端口的进程";
constexpr std::string_view kOsError = "操作系统错误";

// 0 once the termination tool has been started, 1 otherwise.
int run(Console& console) {
    console.write(kPrompt);
    auto port = console.readLine();
    if (!port) {
        return 1;
    }
    int status = 1;
    if (!parsePort(*port)) {
        console.writeLine(kInvalidPort);
    } else {
        try {
            if (auto pid = findPid(*port)) {
                killPid(*pid);
                status = 0;
            } else {
                console.writeLine(kNoOwner);
            }
        } catch (const OsError&) {
            console.writeLine(kOsError);
        }
    }
    console.write(kDone);
    // Keeps a console window open until the user has read it.
    console.readLine();
    return status;
}

}  // namespace

}  // namespace freeport

int main() {
    freeport::Console console;
    return freeport::run(console);
}
