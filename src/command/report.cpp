/*
 * Turns what was decided for each port's owners into words: one JSON document, or lines of English
 * or Chinese text, besides the usage errors and the help. Both reports walk the ports and then
 * their owners, and both take the cause from reason(), which starts from a fixed phrase per Why
 * and adds or substitutes the details the outcome carries. The functions keep no state: each
 * builds a string from its arguments. Names and tool output go through cleaned() before they
 * leave, for JSON inside appendJsonString() and for text on the finished line, whose width then
 * decides how much of the process's description still fits.
 */
#include "command/report.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace freeport {

namespace {

using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

// Only Windows counts it among the system's processes.
constexpr unsigned long kWindowsSystemPid = 4;

// The words of each reason: English for JSON and the English report,
// Chinese for the Chinese one. Keyed by the reason, so that a reason without
// words fails to compile (-Wswitch).
struct Reason {
    const char* en;
    const char* zh;
};
Reason reasonWords(Why why) {
    switch (why) {
        case Why::None:
            // Empty words mean there is nothing to explain: jsonReport() turns an empty reason
            // into null and textReport() leaves out the brackets.
            return {"", ""};
        case Why::System:
            return {"system process", "系统进程"};
        case Why::Self:
            return {"freeport itself", "freeport 自身"};
        case Why::Parent:
            return {"freeport's parent process", "freeport 的父进程"};
        case Why::StartedLater:
            return {"started after the first listing", "在第一次列出之后才启动"};
        case Why::Hidden:
            return {"owner not visible to this user: run as root (sudo)",
                    "当前用户无权查看占用者：请用 root（sudo）运行"};
        case Why::NotAPid:
            return {"the listing's owner field is not a process ID", "连接列表中的进程号无效"};
        case Why::Tool:
            return {"the termination tool failed", "结束进程的工具运行失败"};
        case Why::Ancestor:
            return {"an ancestor of freeport", "freeport 的上级进程"};
        case Why::HiddenAsRoot:
            return {
                "owner not visible even to root: it needs CAP_SYS_PTRACE, or a security module "
                "(Yama, AppArmor, SELinux) forbids it; run where those allow it (in a container: "
                "--cap-add SYS_PTRACE, or from the host)",
                "即使是 root 也无权查看占用者：需要 CAP_SYS_PTRACE，"
                "或被安全模块（Yama、AppArmor、SELinux）禁止；"
                "请在允许的环境中运行（容器中加 --cap-add SYS_PTRACE，或在宿主机上运行）"};
        case Why::Outside:
            return {
                "held outside freeport's view: by a process of another PID namespace (a "
                "container), by the kernel, or by a descriptor in flight",
                "占用者不在 freeport 的视野内："
                "另一个 PID 命名空间（容器）中的进程、内核，或正在传递中的描述符"};
        case Why::StillRunning:
            return {"still running after the signal", "收到信号后仍在运行"};
        case Why::CreatorExited:
            return {"listed, but it has exited: the socket lives on in a process it started",
                    "列出的进程已退出：套接字仍由它启动的进程持有"};
        case Why::Reserved:
            return {
                "no process holds it, but the system reserves the port (Windows: netsh int ipv4 "
                "show excludedportrange protocol=tcp; as administrator, net stop winnat then net "
                "start winnat)",
                "没有进程占用，但该端口被系统保留（Windows：netsh int ipv4 show excludedportrange "
                "protocol=tcp；以管理员身份运行 net stop winnat 再 net start winnat）"};
        case Why::Unlisted:
            return {"no listed process holds it, yet it cannot be bound",
                    "没有列出的进程占用它，但仍无法绑定"};
        case Why::Interrupted:
            return {"interrupted before it was ended", "在结束之前被中断"};
        case Why::Forwarder:
            return {
                "a container's port forwarder or monitor, and no engine said which container: it "
                "is not killed while a container may stand behind it, which would leave the "
                "container running",
                "容器的端口转发或监控进程，且没有容器引擎说明是哪个容器："
                "只要其背后可能有容器就不会结束它（那样容器仍在运行）"};
        case Why::DesktopForwarder:
            return {
                "a port forwarder of Docker Desktop or WSL 2: ending it takes their forwarding "
                "down; stop what is behind it (docker ps --filter publish=PORT, then docker stop "
                "NAME; for WSL, end the server inside WSL)",
                "Docker Desktop 或 WSL 2 的端口转发进程：结束它会使其转发全部失效；"
                "请停止其背后的服务（docker ps --filter publish=端口，再 docker stop 名称；"
                "WSL 中的服务请在 WSL 内结束）"};
        case Why::PidReused:
            return {
                "its process ID now names a process started after the listing, which was left "
                "alone",
                "其进程号现属于列出之后才启动的另一个进程，未对其做任何操作"};
        case Why::ChildrenHold:
            // Starts with "but" because textReport() puts it in brackets right after the result,
            // as in "ended (but the socket lives on in a process it started)". DescendantsLeft is
            // worded the same way, so a change to either phrase has to read well after the result.
            return {"but the socket lives on in a process it started",
                    "但套接字仍由它启动的进程持有"};
        case Why::ListingFailed:
            return {"the connection listing failed", "连接列表工具运行失败"};
        case Why::Lingering:
        case Why::LingeringKept:
            // Both lingering reasons share this description. What differs, whether root could end
            // them or the system refused, is added by reason() after the time they have left.
            return {
                "held by lingering connections (FIN-WAIT, TIME-WAIT) of a server that has ended: "
                "it had clients and had not set SO_REUSEADDR, so no server can bind the port until "
                "they go",
                "被已结束的服务器遗留的连接（FIN-WAIT、TIME-WAIT）占用：它曾有客户端连接且未设置 "
                "SO_REUSEADDR，在这些连接消失之前任何服务器都无法绑定该端口"};
        case Why::Unreadable:
            return {
                "owner not visible even to root with CAP_SYS_PTRACE: some processes' descriptors "
                "cannot be read (a security module forbids it, or they belong to a user namespace "
                "above ours)",
                "即使是拥有 CAP_SYS_PTRACE 的 root 也无法查看占用者："
                "部分进程的描述符无法读取（被安全模块禁止，或它们属于上层用户命名空间）"};
        case Why::Manager:
            return {"its manager did not stop it", "其管理者未能停止它"};
        case Why::SharedHost:
            return {"it hosts several services, and ending it would take them all down",
                    "它承载多个服务，结束它会使这些服务一同停止"};
        case Why::CannotOpen:
            return {"the process cannot be opened", "无法打开该进程"};
        case Why::DescendantsLeft:
            return {"but some of its descendants run on", "但部分子孙进程仍在运行"};
        case Why::Restarting:
            return {
                "in a crash loop: its restart policy runs it again and again, and its engine binds "
                "the port at each run",
                "处于崩溃循环中：重启策略会一次又一次地重新运行它，容器引擎每次运行都会绑定该端口"};
        case Why::NotOnly:
            // A fallback for an outcome whose guard list is empty. Where the patterns are known,
            // reason() returns a sentence that names them instead.
            return {"does not match --only", "与 --only 不符"};
        case Why::NotWithin:
            return {"not within --within", "不在 --within 之内"};
        case Why::NotUser:
            // Stands when guard does not hold exactly one entry. With one, reason() says whom the
            // process belongs to, so these words are kept for a user that could not be read.
            return {"its user cannot be read", "无法读取其用户"};
        case Why::GuardedPort:
            return {"another holder of the port is outside the guards, so nothing on it is ended",
                    "该端口的另一个占用者不在限定范围内，因此该端口上的进程都不结束"};
    }
    // No enumerator gets here, as each case above returns. The return stands after the switch
    // rather than under a default label, because a default would silence the warning that catches
    // a reason without words.
    return {"", ""};
}

// Processes by name and PID: "node (41), node (42)", "node（进程 41）、node（进程 42）".
std::string processWords(const std::vector<OwnerOutcome::Process>& processes, bool chinese) {
    std::string words;
    for (const OwnerOutcome::Process& process : processes) {
        // The separator depends on what has been written so far, so the first process gets none
        // and an empty list gives an empty string. An entry is never empty, since it has at least
        // its brackets and PID.
        words += words.empty() ? "" : (chinese ? "、" : ", ");
        words += process.name + (chinese ? "（进程 " : " (") + std::to_string(process.pid) +
                 (chinese ? "）" : ")");
    }
    return words;
}

}  // namespace

// The meaning of failure.number depends on failure.what: seconds for ToolTimedOut, an exit status
// for ToolExited, an error number for System. The other kinds leave it out of the words. The
// system's own text, where there is any, follows after a colon whatever the kind. Both reason()
// and listingFailedMessage() use the result as the tail of a longer sentence.
std::string listingFailureWords(const ListingFailure& failure, bool chinese) {
    using What = ListingFailure::What;
    std::string number = std::to_string(failure.number);
    std::string words;
    switch (failure.what) {
        case What::SocketTables:
            words = chinese ? "无法读取套接字表" : "cannot read the socket tables";
            break;
        case What::Holders:
            words = chinese ? "无法读取各进程的描述符" : "cannot read the processes' descriptors";
            break;
        case What::ToolTimedOut:
            words = chinese ? "列表工具未在 " + number + " 秒内结束"
                            : "the listing tool did not end within " + number + " s";
            break;
        case What::ToolExited:
            words = chinese ? "列表工具以状态 " + number + " 退出"
                            : "the listing tool exited with status " + number;
            break;
        case What::System:
            words = chinese ? "操作系统错误 " + number : "operating-system error " + number;
            break;
        case What::ForeignProc:
            words = chinese ? "/proc 属于另一个 PID 命名空间，其中的进程号不是本空间的"
                            : "/proc belongs to another PID namespace; its PIDs are not ours";
            break;
    }
    if (!failure.system.empty()) {
        words += (chinese ? "：" : ": ") + failure.system;
    }
    return words;
}

// Words for why a manager did not stop its process. reason() passes the owner's toolError as
// detail and the managed ID as container; which of them is used depends on the fact. With
// ManagerFact::None the detail is the whole answer, so an empty detail gives an empty string and
// reason() then adds nothing.
std::string managerWords(ManagerFact fact, const std::string& detail, const std::string& container,
                         bool chinese) {
    switch (fact) {
        case ManagerFact::None:
            return detail;
        case ManagerFact::NoAnswerInTime:
            return chinese ? "服务控制管理器未及时应答"
                           : "the service control manager did not answer in time";
        case ManagerFact::ServiceManager:
            return (chinese ? "服务控制管理器：" : "the service control manager: ") + detail;
        case ManagerFact::NotTakenInTime:
            return chinese ? "服务控制管理器未及时接受停止请求"
                           : "the service control manager did not take the request in time";
        case ManagerFact::StillStopping:
            return chinese ? "等待结束时仍在停止中" : "still stopping when the wait was over";
        case ManagerFact::NoEngineRunsIt:
            return (chinese ? "应答的容器引擎都没有运行容器 "
                            : "no engine that answered runs container ") +
                   container;
        case ManagerFact::OnlyItsUserTurnsItOff:
            return chinese ? "ControlCenter 为它保留端口 5000 和 7000，只有其用户能将它关闭"
                           : "ControlCenter keeps ports 5000 and 7000 for it, and only its user "
                             "may turn it off";
        case ManagerFact::NoEngineOfItsUser:
            // The detail is optional here: it goes in brackets after the sentence, and the
            // brackets go with it when it is empty.
            return (chinese ? "它发布了某个容器的端口，而其用户的容器引擎都没有应答"
                            : "it publishes a container's port, and no engine of its user "
                              "answers") +
                   (detail.empty() ? ""
                                   : (chinese ? "（" : " (") + detail + (chinese ? "）" : ")"));
        case ManagerFact::NotItsUsersEngine:
            // Here the detail is the subject of the sentence, so it has to be something that reads
            // as the name of an engine, not a full message as in the ServiceManager case.
            return detail + (chinese ? " 不是该容器所属用户的引擎"
                                     : " is not the engine of the container's user");
    }
    return detail;
}

namespace {

// Why the engines could not say which container it is, where they were
// asked and failed, or not asked at all: followed by how to find it.
std::string whyNotAsked(const OwnerOutcome::ByHand& hand, const std::string& engines,
                        bool chinese) {
    // The most specific explanation wins: a rootless engine's user, then a doubt about the
    // container named, then the engines' own words. Each ends in a separator or a lead-in, because
    // byHandWords() appends the command straight after it. For user 1000 the English is "it serves
    // the rootless engine of user 1000, which only that user asks: as user 1000; " and then the
    // command.
    if (hand.rootlessUser) {
        std::string user = std::to_string(*hand.rootlessUser);
        return chinese ? "它服务于用户 " + user + " 的无根容器引擎，只有该用户能询问它：请以用户 " +
                             user + " 执行 "
                       : "it serves the rootless engine of user " + user +
                             ", which only that user asks: as user " + user + "; ";
    }
    if (hand.doubt) {
        const OwnerOutcome::ByHand::Doubt& doubt = *hand.doubt;
        // A doubt rests on one of two facts. A non-empty monitors means the holder is conmon,
        // which watches another container; otherwise it is docker-proxy, which forwards another
        // port. value_or(0) lets the sentence be built even if that port was not filled in.
        std::string but =
            !doubt.monitors.empty()
                ? (chinese ? "conmon 监视的是容器 " : "conmon monitors container ") + doubt.monitors
                : (chinese ? "docker-proxy 转发的是端口 " : "docker-proxy forwards port ") +
                      std::to_string(doubt.forwards.value_or(0));
        return chinese ? "容器引擎说该端口属于容器 " + doubt.named + "，但 " + but + "；"
                       : "the engine names container " + doubt.named + " for the port, but " + but +
                             "; ";
    }
    // Without words from the engines nothing is put before the command, not even the separator.
    return engines.empty() ? "" : engines + (chinese ? "；" : "; ");
}

// How to find and stop by hand the container that may stand behind a
// holder, with what asking the engines came to; `engines` are their own
// words where they failed.
std::string byHandWords(const OwnerOutcome::ByHand& hand, const std::string& engines,
                        bool chinese) {
    using Engines = OwnerOutcome::ByHand::Engines;
    std::string port = std::to_string(hand.port);
    // NAME stays a placeholder for the reader, since no engine settled which container it is.
    // Docker can filter by the published port, so for port 8080 the text is "docker ps --filter
    // publish=8080, then docker stop NAME". The Podman text does not use the port and sends the
    // reader to the PORTS column.
    std::string how =
        hand.podman ? (chinese ? "podman ps（看 PORTS 一列），再 podman stop 名称"
                               : "podman ps (its PORTS column), then podman stop NAME")
                    : (chinese ? "docker ps --filter publish=" + port + "，再 docker stop 名称"
                               : "docker ps --filter publish=" + port + ", then docker stop NAME");
    std::string words;
    switch (hand.engines) {
        case Engines::Refused:
            // The two languages put the command in different places: Chinese names the user first
            // and ends with the command, English gives the command and then the user. So `how` is
            // joined inside each branch and not once after the switch.
            words = chinese ? (hand.podman ? "容器引擎拒绝了我们：请以运行该容器的用户执行 "
                                           : "容器引擎拒绝了我们：请以有权使用它的用户（root 或 "
                                             "docker 组成员）执行 ") +
                                  how
                            : "the container engine refused us: " + how +
                                  (hand.podman ? " as the user who runs it"
                                               : " as a user who may (root or the docker group)");
            break;
        case Engines::Absent:
            words = chinese ? (hand.podman ? "没有 Podman 引擎应答（podman system service "
                                             "可启动一个）："
                                           : "没有容器引擎应答：") +
                                  how
                            : (hand.podman ? "no Podman engine answers (podman system service "
                                             "starts one): "
                                           : "no container engine answers: ") +
                                  how;
            break;
        case Engines::Failed:
            // whyNotAsked() is called for Engines::Failed alone, so a rootless user or a doubt
            // shows up in the words only when `engines` has that value, which is also its default.
            words = whyNotAsked(hand, engines, chinese) + how;
            break;
    }
    if (hand.ifAny) {
        // Put in front last, so that the condition covers the whole sentence, the engine's state
        // as well as the command.
        words = (chinese ? "若有容器发布该端口，" : "if a container publishes it, ") + words;
    }
    return words;
}

// The termination tool's own words where it has any, in whatever language
// it speaks.
std::string reason(const OwnerOutcome& owner, bool chinese) {
    if (owner.why == Why::Tool && !owner.toolError.empty()) {
        // The tool's message replaces the general phrase and ends the function, so no detail from
        // further down is added. An empty message falls through to "the termination tool failed".
        return owner.toolError;
    }
    // From here on the phrase is either extended or replaced. The blocks that append run in the
    // order the sentence is read, so moving one changes the wording. The guard blocks return a
    // complete sentence of their own, and so skip the words on who restarted the process.
    Reason text = reasonWords(owner.why);
    std::string why = chinese ? text.zh : text.en;
    // Windows' System process holds ports for the kernel's own servers: say
    // which, and what stands behind it.
    if (owner.why == Why::System && owner.pid == kWindowsSystemPid) {
        bool smb = owner.local.ends_with(":445") || owner.local.ends_with(":139");
        why += chinese ? (smb ? "：内核的 SMB 文件共享服务（LanmanServer）"
                              : "：内核的 HTTP 服务器 HTTP.sys，代表某个服务（如 IIS 的 W3SVC、SQL "
                                "Server Reporting）；netsh http show servicestate view=requestq "
                                "列出其背后的进程，停止该服务即可")
                       : (smb ? ": the kernel's SMB file sharing (the LanmanServer service)"
                              : ": the kernel's HTTP server, HTTP.sys, on behalf of a service "
                                "(IIS's W3SVC, SQL Server Reporting, others); netsh http show "
                                "servicestate view=requestq lists the processes behind it: stop "
                                "that service");
    }
    if ((owner.why == Why::HiddenAsRoot || owner.why == Why::Unreadable) &&
        !owner.mayHold.empty()) {
        // These processes are suspects: their descriptors could not be read, so the words say "may
        // be held by". With no suspects the general phrase stands alone.
        why += (chinese ? "；可能的占用者：" : "; it may be held by: ") +
               processWords(owner.mayHold, chinese);
    }
    if ((owner.why == Why::Forwarder || owner.why == Why::Hidden) && owner.byHand) {
        // For these two reasons toolError holds the engines' words, not a termination tool's, and
        // goes on to byHandWords() as such.
        why += (chinese ? "；" : "; ") + byHandWords(*owner.byHand, owner.toolError, chinese);
    }
    if (owner.why == Why::Lingering || owner.why == Why::LingeringKept) {
        if (owner.goesWithin) {
            // Continues the general phrase, which ends in "until they go": with goesWithin at 60
            // it reads "until they go, within 60 s". Without a known time the sentence simply
            // stops there.
            why += chinese ? "（约 " + std::to_string(*owner.goesWithin) + " 秒内消失）"
                           : ", within " + std::to_string(*owner.goesWithin) + " s";
        }
        if (owner.why == Why::Lingering) {
            why += chinese ? "；以 root（sudo）运行，freeport 会结束它们"
                           : "; as root (sudo), freeport ends them";
        } else {
            why += chinese ? "；系统不允许 freeport 结束它们"
                           : "; the system would not let freeport end them";
            why += owner.toolError.empty() ? "" : (chinese ? "：" : ": ") + owner.toolError;
        }
    }
    // One string collects the extra words for two reasons, so that the colon is written once and
    // not at all when there is nothing to say. An owner without `managed` passes an empty
    // container ID, which matters only to the fact that names the container.
    if (std::string said =
            owner.why == Why::Manager
                ? managerWords(owner.managerFact, owner.toolError,
                               owner.managed ? owner.managed->id : std::string(), chinese)
            : owner.why == Why::SharedHost ? owner.toolError
                                           : std::string();
        !said.empty()) {
        why += (chinese ? "：" : ": ") + said;
    }
    // The advice needs both a manager and Why::Manager. stopCommand() returns an empty string
    // where it knows no command, and the lead-in is then left out too.
    if (std::string command =
            owner.managed && owner.why == Why::Manager ? stopCommand(*owner.managed, chinese) : "";
        !command.empty()) {
        why += (chinese ? "；手动停止：" : "; stop it by hand: ") + command;
        // The service control manager stops a service for administrators.
        if (owner.managed->byHand.tool == Managed::ByHand::Tool::ServiceControl) {
            why += chinese ? "（在管理员命令提示符中）" : " from an administrator's console";
        }
    }
    if (owner.why == Why::SharedHost) {
        // Follows the names of the services, which toolError added above, so "the one that holds
        // the port" refers to that list. NAME is left open because the text does not say which of
        // them it is.
        why += chinese ? "；请在管理员命令提示符中停止占用该端口的那个服务：sc stop 服务名"
                       : "; stop the one that holds the port from an administrator's console: "
                         "sc stop NAME";
    }
    if ((owner.why == Why::CreatorExited || owner.why == Why::ChildrenHold) &&
        !owner.mayHold.empty()) {
        why += (chinese ? "；可能是：" : "; it may be: ") + processWords(owner.mayHold, chinese);
    }
    if (owner.why == Why::DescendantsLeft) {
        why += (chinese ? "：" : ": ") + processWords(owner.mayHold, chinese);
    }
    if (owner.why == Why::ChildrenHold) {
        // Has to come after the list of children, as "them" refers to it.
        why += chinese ? "；--tree（-t）会一并结束它们" : "; --tree (-t) ends them too";
    }
    if (owner.why == Why::ListingFailed && owner.lookFailure) {
        why += (chinese ? "：" : ": ") + listingFailureWords(*owner.lookFailure, chinese);
    }
    if (owner.why == Why::NotOnly && !owner.guard.empty()) {
        // Names each pattern with its option, as a user would type it. A guard of node* and java
        // gives "does not match --only node* or --only java", since a match with one of them would
        // have been enough.
        std::string patterns;
        for (const std::string& pattern : owner.guard) {
            patterns += patterns.empty() ? "" : (chinese ? "、" : " or ");
            patterns += "--only " + pattern;
        }
        return chinese ? "与 " + patterns + " 不符" : "does not match " + patterns;
    }
    // The number of entries tells the cases apart: one is a forwarder's DIR, two are the process's
    // folder and the DIR. With another number the general "not within --within" is kept.
    if (owner.why == Why::NotWithin && owner.guard.size() == 1) {
        return chinese ? "容器的端口转发进程，其工作目录与容器无关，不能确认在 " + owner.guard[0] +
                             " 之内"
                       : "a container's forwarder, whose folder says nothing of the container: "
                         "not known to be within " +
                             owner.guard[0];
    }
    if (owner.why == Why::NotWithin && owner.guard.size() == 2) {
        const std::string& dir = owner.guard[1];
        // An empty first entry means that the working folder could not be read. The words then say
        // "not known to be within", which claims less than the sentence for a folder that was
        // read.
        if (owner.guard[0].empty()) {
            return chinese ? "无法读取其工作目录，不能确认在 " + dir + " 之内"
                           : "its working folder cannot be read, not known to be within " + dir;
        }
        return chinese ? "工作目录为 " + owner.guard[0] + "，不在 " + dir + " 之内"
                       : "works in " + owner.guard[0] + ", not within " + dir;
    }
    if (owner.why == Why::NotUser && owner.guard.size() == 1) {
        return chinese ? "属于 " + owner.guard[0] : "belongs to " + owner.guard[0];
    }
    if (owner.why == Why::GuardedPort && !owner.mayHold.empty()) {
        // Names the other holder in place of the general "another holder", which stays when
        // mayHold is empty. In English the names open the sentence, in Chinese they stand inside
        // it.
        return chinese ? "该端口的另一个占用者 " + processWords(owner.mayHold, true) +
                             " 不在限定范围内，因此该端口上的进程都不结束"
                       : processWords(owner.mayHold, false) +
                             " also holds the port and is outside the guards, so nothing on it "
                             "is ended";
    }
    if (owner.startedBy) {
        const OwnerOutcome::Starter& by = *owner.startedBy;
        // A unit says more than a process and wins over it; the name is used only beside a PID. If
        // the starter has neither unit nor PID, `who` stays empty and no half sentence is added.
        std::string who;
        if (by.unit) {
            who = chinese ? "服务 " + *by.unit : "the service " + *by.unit;
        } else if (by.pid) {
            who = (chinese ? "进程 " : "process ") + std::to_string(*by.pid);
            if (by.name) {
                who += " " + *by.name;
            }
        }
        if (!who.empty()) {
            why += chinese ? "，由 " + who + " 重新启动" : ", restarted by " + who;
        }
        // The unit may be a systemd unit or a Windows service, and the ".service" ending tells
        // them apart, so the systemctl advice is not given for a Windows service. A unit
        // nginx.service gives "restarted by the service nginx.service (stop it with: systemctl
        // stop nginx.service)".
        if (by.unit && by.unit->ends_with(".service")) {
            why += chinese ? "（停止它：systemctl stop " + *by.unit + "）"
                           : " (stop it with: systemctl stop " + *by.unit + ")";
        }
    }
    return why;
}

// The JSON name of each result, then the words of each report.
struct ResultWords {
    const char* json;
    const char* en;
    const char* zh;
};
// jsonReport() takes the first word for "result"; textReport() takes one of the others for an
// owner without a manager. A managed owner gets words such as "stopped" there instead, since it is
// not killed. The JSON words do not change with the language of the report.
ResultWords words(Result result) {
    switch (result) {
        case Result::Ended:
            return {"ended", "ended", "已结束"};
        case Result::Listed:
            return {"listed", "holds the port", "占用中"};
        case Result::Refused:
            return {"refused", "refused", "拒绝结束"};
        case Result::Failed:
            return {"failed", "failed", "结束失败"};
        case Result::Exited:
            return {"exited", "had already exited", "已退出"};
    }
    return {"", "", ""};
}

// The text as valid UTF-8: a process's name is whatever bytes its file name
// holds. A byte that starts no valid character becomes U+FFFD; with
// `printable`, so does every control character and every bidirectional
// control, so that a name cannot move the terminal's cursor, start a line of
// its own or reorder the line it stands in.
std::string cleaned(std::string_view text, bool printable) {
    constexpr std::string_view kReplacement = "\uFFFD";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The first byte tells how many bytes the character should have. Zero marks a byte that
        // cannot start one: a continuation byte (0x80 to 0xBF), 0xC0 and 0xC1, which could only
        // start overlong forms, and everything above 0xF4, which would lie past U+10FFFF.
        std::size_t length = byte < 0x80                    ? 1
                             : byte >= 0xC2 && byte <= 0xDF ? 2
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                            : 0;
        // Keeps the bits of the first byte that belong to the character's number. For a length of
        // zero the value is meaningless, but such a byte is found invalid before the number is
        // used for anything.
        char32_t c = length == 1   ? byte
                     : length == 2 ? byte & 0x1F
                     : length == 3 ? byte & 0x0F
                                   : byte & 0x07;
        // Each following byte adds six bits. For E4 B8 AD the number goes from 0x4 to 0x138 to
        // 0x4E2D, which is 中. A byte of another form, or the end of the text, which reads as 0
        // here, sets the length to zero and so makes the character invalid.
        for (std::size_t k = 1; k < length; ++k) {
            auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            c = c << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and numbers past U+10FFFF are no characters.
        bool valid = length == 1 || (length == 2 && c >= 0x80) ||
                     (length == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                     (length == 4 && c >= 0x10000 && c <= 0x10FFFF);
        // Tested on the decoded number and not on bytes, so that control characters from U+0080 to
        // U+009F, which take two bytes in UTF-8, are caught as well. The range from U+2028 also
        // takes in the line and paragraph separators.
        bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x061C ||
                       c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
                       (c >= 0x2066 && c <= 0x2069);
        if (!valid) {
            out += kReplacement;
            // Moves on by one byte only, whatever length the first byte announced, so that a good
            // character after a broken one is kept: E4 followed by "A" gives U+FFFD and then "A".
            i += 1;
            continue;
        }
        if (printable && control) {
            // The control character is valid, so it is replaced as a whole and the step below
            // skips all its bytes: one replacement per character, not per byte.
            out += kReplacement;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Cleans with `printable` off, so that control characters are kept and escaped below and a reader
// of the JSON gets them back. Invalid bytes do become U+FFFD, because JSON text has to be valid
// Unicode. The loop may then go byte by byte: the characters it escapes are all ASCII, and no byte
// of a longer UTF-8 character is below 0x80.
void appendJsonString(std::string& out, std::string_view raw) {
    std::string text = cleaned(raw, false);
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// A limit as people write it: 5, 0.5, 3600.
std::string number(double value) {
    char text[32];
    // %g drops trailing zeros, so 3600.0 prints as 3600 and 0.5 as 0.5. It keeps six significant
    // digits and would write a million as 1e+06, so a limit that large would need another format.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Keeps "not known" apart from "empty": a missing value becomes null, an empty string becomes "".
void appendJsonOptional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        appendJsonString(out, *text);
    } else {
        out += "null";
    }
}

// "container", "unit" and "service", each null but for the kind of manager
// that keeps the owner.
void appendJsonManaged(std::string& out, const std::optional<Managed>& managed) {
    using Kind = Managed::Kind;
    // All three keys are written for each owner, in this order, so a consumer can read one without
    // first testing that it exists. Each starts with a comma, so the call has to follow another
    // member of the same object.
    for (Kind kind : {Kind::Container, Kind::Unit, Kind::Service}) {
        out += kind == Kind::Container ? ",\"container\":"
               : kind == Kind::Unit    ? ",\"unit\":"
                                       : ",\"service\":";
        if (!managed || managed->kind != kind) {
            out += "null";
            continue;
        }
        if (kind == Kind::Container) {
            out += "{\"id\":";
            appendJsonString(out, managed->id);
            out += ",\"name\":";
            appendJsonString(out, managed->name);
            out += ",\"image\":";
            appendJsonString(out, managed->image);
        } else {
            out += "{\"name\":";
            appendJsonString(out, managed->name);
            out += ",\"displayName\":";
            appendJsonString(out, managed->displayName);
        }
        out += '}';
    }
}

// What keeps the owner, as the text report names it: "container web (image
// busybox, id 3f2a9c1b7d4e)", "unit nginx.service (A web server)".
std::string managedWords(const Managed& managed, bool chinese) {
    using Kind = Managed::Kind;
    std::string words;
    // A container returns at once with its image and ID. Units and services fall through to the
    // shared step that adds the display name. Nothing is cleaned here: textReport() cleans the
    // whole line.
    switch (managed.kind) {
        case Kind::Container:
            return (chinese ? "容器 " : "container ") + managed.name +
                   (chinese ? "（镜像 " : " (image ") + managed.image +
                   (chinese ? "，ID " : ", id ") + managed.id + (chinese ? "）" : ")");
        case Kind::Unit:
            words = (chinese ? "systemd 单元 " : "unit ") + managed.name;
            break;
        case Kind::Service:
            words = (chinese ? "服务 " : "service ") + managed.name;
            break;
    }
    // A service created without a display name has its name for one.
    if (!managed.displayName.empty() && managed.displayName != managed.name) {
        words += chinese ? "（" + managed.displayName + "）" : " (" + managed.displayName + ")";
    }
    return words;
}

}  // namespace

// Estimates the terminal width from UTF-8 without decoding it. Continuation bytes count nothing, a
// first byte of 0xE1 or more (U+1000 and up) counts two columns, all others one, so "端口 80" is
// 2+2+1+2 = 7. The text should be valid UTF-8, which is why callers clean names first.
std::size_t columns(std::string_view text) {
    std::size_t width = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        width += (byte & 0xC0) == 0x80 ? 0 : byte >= 0xE1 ? 2 : 1;
    }
    return width;
}

namespace {

// Its first `width` columns of a cleaned text, "..." at the end where cut.
std::string shortened(const std::string& text, std::size_t width) {
    // Adds whole characters while there is still room for the three dots. Twelve letters cut to 10
    // columns keep seven and add "...". The result is never longer than `width` as long as that is
    // at least three, which holds for the calls below: they pass 24, or no less than the smaller
    // of kLeastCommand and the text's own width.
    if (columns(text) <= width) {
        return text;
    }
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        // Takes in the continuation bytes, so that a cut never falls inside a character.
        while (i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
            ++length;
        }
        std::size_t wide = columns(text.substr(i, length));
        if (used + wide + 3 > width) {
            break;
        }
        out.append(text, i, length);
        used += wide;
        i += length;
    }
    return out + "...";
}

// A command line as people read it: the program's own name first.
std::string commandWords(const std::vector<std::string>& argv) {
    std::string text;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        // Only the first argument loses its folder; paths among the others are what tells one
        // process from another. /usr/bin/node becomes node, and C:\nodejs\node.exe becomes
        // node.exe. The view is shortened, not the caller's string.
        if (i == 0) {
            // A Windows path by its drive or its server; a Linux file name
            // may hold a backslash.
            bool windows = (arg.size() > 2 && arg[1] == ':') || arg.starts_with("\\\\");
            std::size_t slash = arg.find_last_of(windows ? "/\\" : "/");
            arg.remove_prefix(slash == std::string_view::npos ? 0 : slash + 1);
        }
        // The arguments are joined by single spaces without quotes, so the result is for reading
        // and cannot be split back into arguments.
        text += i ? " " : "";
        text += arg;
    }
    return cleaned(text, true);
}

std::string ageWords(std::int64_t seconds, bool chinese) {
    // Each unit is the whole count, rounded down, and the remainders are taken below when two
    // units are shown. 90061 seconds give 1501 minutes, 25 hours and 1 day, so "up 1d 1h"; 3725
    // give "up 1h 2m"; 59 give "up 59s".
    std::int64_t minutes = seconds / 60;
    std::int64_t hours = minutes / 60;
    std::int64_t days = hours / 24;
    auto n = [](std::int64_t value) { return std::to_string(value); };
    if (chinese) {
        return days      ? "已运行 " + n(days) + " 天 " + n(hours % 24) + " 小时"
               : hours   ? "已运行 " + n(hours) + " 小时 " + n(minutes % 60) + " 分"
               : minutes ? "已运行 " + n(minutes) + " 分"
                         : "已运行 " + n(seconds) + " 秒";
    }
    return days      ? "up " + n(days) + "d " + n(hours % 24) + "h"
           : hours   ? "up " + n(hours) + "h " + n(minutes % 60) + "m"
           : minutes ? "up " + n(minutes) + "m"
                     : "up " + n(seconds) + "s";
}

// The nearest parent that says more than a shell or a wrapper would.
const OwnerOutcome::Who::Parent* tellingParent(const OwnerOutcome::Who& who) {
    // Compared exactly, upper and lower case included, with the name as it was read.
    constexpr std::string_view kUntelling[] = {
        "sh",      "bash",        "dash",           "zsh",     "fish", "ksh",
        "env",     "nohup",       "setsid",         "timeout", "sudo", "su",
        "cmd.exe", "conhost.exe", "powershell.exe", "pwsh.exe"};
    // Relies on the order of `parents`, nearest first. With bash, then node, then init it returns
    // node. The pointer leads into `who`, so it is valid only as long as that is.
    for (const OwnerOutcome::Who::Parent& parent : who.parents) {
        // PID 1 started everything in the end and says nothing about this process, so the search
        // stops there and whoWords() leaves the starter out.
        if (parent.pid <= 1) {
            return nullptr;
        }
        if (std::find(std::begin(kUntelling), std::end(kUntelling), parent.name) ==
            std::end(kUntelling)) {
            return &parent;
        }
    }
    return nullptr;
}

// What a holder is, in what is left of a line of kLineWidth columns after
// `used`: its command line first, shortened to no less than kLeastCommand,
// then its age, then its starter, each where it fits.
constexpr std::size_t kLineWidth = 80;
// With the three dots counted in, a shortened command still shows 13 columns of itself.
constexpr std::size_t kLeastCommand = 16;
// Works in three steps: reserve the least the command needs, let age and starter take room beyond
// that, then give the command all that is left. Reserving first is what keeps a long starter from
// pushing out the command. Returns an empty string when nothing is known or nothing fits, so the
// caller can append the result as it is.
std::string whoWords(const OwnerOutcome& owner, std::size_t used, bool chinese) {
    if (!owner.who) {
        return {};
    }
    const OwnerOutcome::Who& who = *owner.who;
    const std::string separator = chinese ? "；" : "; ";
    // The comparison comes first because the sizes are unsigned and a subtraction below zero would
    // wrap to a huge number. A line of 50 columns leaves 26; one of 76 or more leaves none, and
    // the whole addition is dropped.
    std::size_t room = kLineWidth > used + 4 ? kLineWidth - used - 4 : 0;  // "  [" and "]"
    std::string command = commandWords(who.commandLine);
    // Both sides have been through the same cleaning, so a name with odd bytes still compares
    // equal. A server started without arguments is not named twice on its line.
    if (owner.name && command == cleaned(*owner.name, true)) {
        command.clear();  // says nothing more
    }
    // Each choice of a part, the fuller first.
    std::vector<std::vector<std::string>> tail;
    if (who.up) {
        tail.push_back({ageWords(*who.up, chinese)});
    }
    if (const OwnerOutcome::Who::Parent* parent = tellingParent(who)) {
        std::string pid = std::to_string(parent->pid);
        std::vector<std::string> choices;
        // The starter's command line is tried first and its bare name is the shorter fallback. An
        // empty one is skipped, so a parent without either adds no choice and the loop below
        // passes over it.
        for (const std::string& what :
             {commandWords(parent->commandLine), cleaned(parent->name, true)}) {
            if (!what.empty()) {
                choices.push_back(chinese
                                      ? "由 " + shortened(what, 24) + "（进程 " + pid + "）启动"
                                      : "started by " + shortened(what, 24) + " (pid " + pid + ")");
            }
        }
        tail.push_back(std::move(choices));
    }
    // A command shorter than kLeastCommand reserves its own width and is then shown uncut.
    std::size_t least = command.empty() ? 0 : std::min(columns(command), kLeastCommand);
    if (least > room) {
        // Not even the least fits, so the command gives way altogether and the age or the starter
        // may still use the room.
        command.clear();
        least = 0;
    }
    std::string rest;
    for (const std::vector<std::string>& choices : tail) {
        for (const std::string& part : choices) {
            std::string more = rest.empty() ? part : rest + separator + part;
            // Take a room of 40, a command of 30 columns and thus 16 reserved. "up 3h 5m" needs 8
            // + 16 + 2 = 26 and is taken. "started by npm (pid 41)" would need 33 + 16 + 2 = 51
            // and is left out. The first choice that fits ends the search for its part, and a part
            // that does not fit does not stop the next one.
            std::size_t need = columns(more) + (command.empty() ? 0 : least + columns(separator));
            if (need <= room) {
                rest = std::move(more);
                break;
            }
        }
    }
    std::string text;
    if (!command.empty()) {
        // Cannot go below zero: each part was accepted only with the reserve and the separator
        // counted in. In the example above, 40 - 8 - 2 = 30 columns are left and the command is
        // shown whole.
        std::size_t left = room - (rest.empty() ? 0 : columns(rest) + columns(separator));
        text = shortened(command, left);
    }
    if (!rest.empty()) {
        text += text.empty() ? rest : separator + rest;
    }
    return text.empty() ? std::string() : "  [" + text + "]";
}

// ISO 8601, UTC, to the second.
std::string isoTime(std::int64_t seconds) {
    using namespace std::chrono;
    sys_seconds at{std::chrono::seconds(seconds)};
    // floor rounds towards the past and not towards zero, so a time before 1970 also gets the
    // right day and a time of day that is not negative. 86461 seconds give 1970-01-02T00:01:01Z.
    sys_days day = floor<days>(at);
    year_month_day date{day};
    hh_mm_ss time{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

void appendJsonWho(std::string& out, const std::optional<OwnerOutcome::Who>& who) {
    auto list = [&](const std::vector<std::string>& argv) {
        // An empty list stands for a command line that could not be read, so it becomes null and
        // not [].
        if (argv.empty()) {
            out += "null";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < argv.size(); ++i) {
            out += i ? "," : "";
            appendJsonString(out, argv[i]);
        }
        out += ']';
    };
    out += ",\"commandLine\":";
    list(who ? who->commandLine : std::vector<std::string>{});
    out += ",\"cwd\":";
    appendJsonOptional(out, who ? who->cwd : std::nullopt);
    out += ",\"user\":";
    // Tests whether a uid is there, not its value, so root's 0 counts. "user" has a "uid" or a
    // "sid" beside the name, depending on which was read, and the name itself may be null.
    if (who && who->uid) {
        out += "{\"uid\":" + std::to_string(*who->uid) + ",\"name\":";
        appendJsonOptional(out, who->user);
        out += '}';
    } else if (who && who->sid) {
        out += "{\"sid\":";
        appendJsonString(out, *who->sid);
        out += ",\"name\":";
        appendJsonOptional(out, who->user);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"started\":";
    appendJsonOptional(out,
                       who && who->started ? std::optional(isoTime(*who->started)) : std::nullopt);
    // An unknown process gives an empty array here, while the members before it become null, so a
    // consumer can loop over the parents without a test.
    out += ",\"parents\":[";
    if (who) {
        for (std::size_t i = 0; i < who->parents.size(); ++i) {
            out += i ? ",{\"pid\":" : "{\"pid\":";
            out += std::to_string(who->parents[i].pid) + ",\"name\":";
            appendJsonString(out, who->parents[i].name);
            out += '}';
        }
    }
    out += ']';
}

}  // namespace

// One held port is enough for status 1, and no ports at all give 0. `judged` plays no part, so a
// list or a dry run that finds a port held gives 1 as well. Keep it in step with the exit statuses
// in helpText().
int exitStatus(const std::vector<PortOutcome>& ports) {
    for (const PortOutcome& port : ports) {
        if (!port.free) {
            return 1;
        }
    }
    return 0;
}

// The document is written by hand, so the commas depend on the order: the first member of each
// object opens it, and the helpers write their own leading comma. It is one line with a line break
// at the end.
std::string jsonReport(const std::vector<PortOutcome>& ports) {
    std::string out = "{\"ports\":[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortOutcome& port = ports[i];
        out += i ? ",{\"port\":" : "{\"port\":";
        out += std::to_string(port.port);
        out += port.free ? ",\"free\":true" : ",\"free\":false";
        // Unlike most keys, this one is left out when there is nothing to report, and not written
        // as null.
        if (port.enginesNotAsked) {
            out += ",\"enginesNotAsked\":";
            appendJsonString(out, *port.enginesNotAsked);
        }
        out += ",\"owners\":[";
        for (std::size_t j = 0; j < port.owners.size(); ++j) {
            const OwnerOutcome& owner = port.owners[j];
            out += j ? ",{\"pid\":" : "{\"pid\":";
            out += owner.pid ? std::to_string(*owner.pid) : "null";
            out += ",\"name\":";
            appendJsonOptional(out, owner.name);
            out += ",\"protocol\":";
            appendJsonString(out, owner.protocol);
            out += ",\"local\":";
            appendJsonString(out, owner.local);
            out += ",\"result\":";
            appendJsonString(out, words(owner.result).json);
            out += ",\"error\":";
            // English whatever the language of the user, so that programs see the same words
            // everywhere.
            std::string why = reason(owner, false);
            appendJsonOptional(out, why.empty() ? std::nullopt : std::optional(why));
            appendJsonManaged(out, owner.managed);
            // Without a PID there is no process to describe, so "commandLine", "cwd", "user",
            // "started" and "parents" are left out of the object altogether. With a PID they are
            // all present, null or empty where unknown.
            if (owner.pid) {
                appendJsonWho(out, owner.who);
            }
            out += ",\"startedBy\":";
            if (owner.startedBy) {
                out += "{\"pid\":";
                out += owner.startedBy->pid ? std::to_string(*owner.startedBy->pid) : "null";
                out += ",\"name\":";
                appendJsonOptional(out, owner.startedBy->name);
                out += ",\"unit\":";
                appendJsonOptional(out, owner.startedBy->unit);
                out += '}';
            } else {
                out += "null";
            }
            out += '}';
        }
        out += "]}";
    }
    out += "]}\n";
    return out;
}

// Gives one line per owner and then a summary per port, so a port without owners still has a line.
// The flag beside each text marks a problem: an owner refused or failed, or a judged port that is
// still held.
std::vector<TextLine> textReport(const std::vector<PortOutcome>& ports, bool chinese) {
    std::vector<TextLine> lines;
    for (const PortOutcome& port : ports) {
        for (const OwnerOutcome& owner : port.owners) {
            std::string line = std::to_string(port.port) + "/" + owner.protocol + " " + owner.local;
            // Shown, not judged: a holder out of sight has no result.
            bool unseen = !owner.pid && !owner.managed && owner.result == Result::Listed;
            // Chooses between "owner not visible" and "no process to end". Outside and NotAPid
            // count as not visible only in an outcome that was merely listed; once a result has
            // been decided for them, the other words are used.
            bool hidden = owner.why == Why::Hidden || owner.why == Why::HiddenAsRoot ||
                          owner.why == Why::Unreadable ||
                          (unseen && (owner.why == Why::Outside || owner.why == Why::NotAPid));
            if (owner.pid) {
                line += chinese ? "  进程 " : "  pid ";
                line += std::to_string(*owner.pid);
                if (owner.name) {
                    line += " " + *owner.name;
                }
            } else if (hidden) {
                line += chinese ? "  进程不可见" : "  owner not visible";
            } else {
                line += chinese ? "  无可结束的进程" : "  no process to end";
            }
            if (owner.managed) {
                line += chinese ? "：" : ": ";
                line += managedWords(*owner.managed, chinese) + (chinese ? "" : " ");
                // The manager's container, unit or service is stopped, not ended, so the words of
                // words() do not fit. Any result other than Ended and Listed reads as "not
                // stopped", and the reason after it tells why.
                line += owner.result == Result::Ended    ? (chinese ? "已停止" : "stopped")
                        : owner.result == Result::Listed ? (chinese ? "占用中" : "holds the port")
                                                         : (chinese ? "停止失败" : "not stopped");
            } else if (!unseen) {
                line += chinese ? "：" : ": ";
                line += chinese ? words(owner.result).zh : words(owner.result).en;
            }
            std::string why = reason(owner, chinese);
            if (!why.empty()) {
                // A tool's message may run over several lines: keep it on one.
                for (char& c : why) {
                    // Has to happen before the line is cleaned, since cleaned() would turn a line
                    // break into U+FFFD and not into a space.
                    c = c == '\n' ? ' ' : c;
                }
                line += chinese ? "（" + why + "）" : " (" + why + ")";
            }
            bool problem = owner.result == Result::Refused || owner.result == Result::Failed;
            // Cleaning comes before measuring: it can change the width, and columns() counts on
            // valid UTF-8. whoWords() has already cleaned its own parts, so its result may be
            // added afterwards.
            line = cleaned(line, true);
            line += whoWords(owner, columns(line), chinese);
            lines.push_back({line, problem});
        }
        std::string summary = std::to_string(port.port);
        if (!port.judged) {
            summary +=
                port.free ? (chinese ? "：空闲" : ": free") : (chinese ? "：被占用" : ": in use");
        } else if (chinese) {
            summary += port.free ? "：已空闲" : "：仍被占用";
        } else {
            summary += port.free ? ": free" : ": still in use";
        }
        if (port.enginesNotAsked) {
            // The engine's or the system's words are English: the Chinese
            // report leaves them to the JSON one.
            summary += chinese ? "（无法询问容器引擎是否有重启中的容器会再次占用它）"
                               : " (the container engines could not be asked whether a "
                                 "restarting container takes it again: " +
                                     *port.enginesNotAsked + ")";
        }
        // A held port is no problem in a list or a dry run, which promised to free nothing.
        lines.push_back({cleaned(summary, true), port.judged && !port.free});
    }
    return lines;
}

std::string usageMessage(const UsageError& error, bool chinese) {
    using Kind = UsageError::Kind;
    std::string what = "'" + error.what + "'";
    switch (error.kind) {
        case Kind::UnknownOption:
            return chinese ? "freeport：未知选项 " + what : "freeport: unknown option " + what;
        case Kind::MissingValue:
            // Finds what the option expects in the table, so a new option with a text value needs
            // no change here. "--signal" gives "needs a SIGNAL". Options that take seconds have an
            // empty `value` and fall through to the words below the loop. The comparison uses the
            // long name.
            for (const Option& option : kOptions) {
                if (!option.value.empty() && error.what == option.longName) {
                    return chinese
                               ? "freeport：选项 " + what + " 缺少" + std::string(option.valueZh)
                               : "freeport: option " + what + " needs a " +
                                     std::string(option.value);
                }
            }
            return chinese ? "freeport：选项 " + what + " 缺少秒数"
                           : "freeport: option " + what + " needs a number of seconds";
        case Kind::BadSeconds:
            return chinese ? "freeport：秒数无效 " + what + "（0 到 " + number(kMaxSeconds) +
                                 " 之间的数）"
                           : "freeport: bad number of seconds " + what + " (0 to " +
                                 number(kMaxSeconds) + ")";
        case Kind::BadPort:
            return chinese ? "freeport：端口号无效 " + what + "（1 到 65535，或 起-止）"
                           : "freeport: bad port " + what + " (1 to 65535, or FIRST-LAST)";
        case Kind::ReversedRange:
            return chinese ? "freeport：端口范围首尾颠倒 " + what
                           : "freeport: range " + what + " ends before it starts";
        case Kind::TooManyPorts:
            return chinese ? "freeport：端口过多（最多 " + std::to_string(kMaxPorts) +
                                 " 个），在 " + what + " 处"
                           : "freeport: too many ports (" + std::to_string(kMaxPorts) +
                                 " at most), at " + what;
        case Kind::NoPort:
            return chinese ? "freeport：没有给出端口" : "freeport: no port given";
        case Kind::BadPattern:
            return chinese ? "freeport：--only 的模式无效 " + what + "（不能为空）"
                           : "freeport: bad --only pattern " + what + " (it cannot be empty)";
        case Kind::NoSuchFolder:
            return chinese ? "freeport：--within 的目录不存在 " + what
                           : "freeport: no such folder for --within: " + what;
        case Kind::BadSignal:
            return chinese
                       ? "freeport：--signal 的信号无效 " + what +
                             "（TERM、INT、HUP、QUIT、USR1、USR2 或其编号；Windows 上只有 TERM）"
                       : "freeport: bad signal for --signal " + what +
                             " (TERM, INT, HUP, QUIT, USR1, USR2 or its number; on Windows "
                             "only TERM)";
        case Kind::UnknownUser:
            return chinese ? "freeport：--user 的用户不存在 " + what
                           : "freeport: no such user for --user: " + what;
    }
    return {};
}

namespace {

// {wait}, {max} and {ports} replaced by the limits they stand for.
std::string withLimits(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Tries one placeholder at the current position and, on a match, writes the value and
        // steps over the name. It changes `out` and `i` of the loop, so the chain below stops at
        // the first success.
        auto replaced = [&](std::string_view name, const std::string& value) {
            if (!text.substr(i).starts_with(name)) {
                return false;
            }
            out += value;
            i += name.size();
            return true;
        };
        // The default wait is read from a fresh Request, so the help follows when that default
        // changes. Where nothing matches, one byte is copied as it is; that is harmless to Chinese
        // text, as a brace never occurs inside a longer UTF-8 character. Inserted values are not
        // searched again.
        if (!replaced("{wait}", number(Request().wait)) &&
            !replaced("{max}", number(kMaxSeconds)) &&
            !replaced("{ports}", std::to_string(kMaxPorts))) {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// The result may still contain line breaks; helpText() is what indents the lines after the first.
std::string optionHelp(const Option& option, bool chinese) {
    return withLimits(chinese ? option.zh : option.en);
}

std::string helpText(bool chinese) {
    std::string out =
        withLimits(chinese ? "用法：freeport [选项] 端口...\n"
                             "      freeport            （无参数：交互式，提示输入端口号）\n\n"
                             "结束占用指定端口的进程，并等待端口空闲。\n"
                             "端口：8080、:8080 或范围 3000-3005，最多 {ports} 个；"
                             "秒数：0 到 {max} 之间的数。\n\n"
                             "选项：\n"
                           : "Usage: freeport [options] PORT...\n"
                             "       freeport            (no arguments: interactive, asks for "
                             "the port)\n\n"
                             "Ends the processes that hold the ports and waits until the ports "
                             "are free.\nPORT: 8080, :8080 or a range 3000-3005, {ports} ports "
                             "at most; SECONDS: 0 to {max}.\n\n"
                             "Options:\n");
    // The text starts in this column, or two spaces after a longer name;
    // Chinese characters are two columns wide, so one fewer pad per one.
    constexpr std::size_t kColumn = 23;
    for (const Option& option : kOptions) {
        // Six spaces are as wide as "  -n, ", so the long names line up whether or not there is a
        // short one.
        std::string names =
            option.shortName.empty() ? "      " : "  " + std::string(option.shortName) + ", ";
        names += option.longName;
        // Bytes equal columns here because option names are ASCII. What is added after this point
        // may be Chinese, so its width is counted separately: 秒数 with its space is 5 columns
        // though it has more bytes.
        std::size_t width = names.size();
        if (option.takesSeconds) {
            names += chinese ? " 秒数" : " SECONDS";
            width += chinese ? 5 : 8;
        } else if (!option.value.empty()) {
            std::string value(chinese ? option.valueZh : option.value);
            names += " " + value;
            width += 1 + columns(value);
        }
        std::string text = optionHelp(option, chinese);
        // Runs once per line of the text. At the last line `end` is the size of the text, so the
        // next `start` lies one past it and ends the loop. An empty text would still print the
        // option's name.
        for (std::size_t start = 0, end = 0; start <= text.size(); start = end + 1) {
            end = std::min(text.find('\n', start), text.size());
            out += start == 0 ? names : "";
            std::size_t used = start == 0 ? width : 0;
            // "  -n, --dry-run" is 15 columns wide and gets 8 spaces. "  -g, --graceful SECONDS"
            // is 24, past the column, and gets two, so that name and text never touch.
            // Continuation lines have a width of zero and get the full indent.
            out += std::string(used < kColumn ? kColumn - used : 2, ' ');
            out += text.substr(start, end - start);
            out += '\n';
        }
    }
    // The raw strings begin with a line break, which makes the empty line after the options.
    // Everything inside them is printed as it stands, so indenting them with the code would show
    // in the help.
    out += chinese ? R"(
退出状态：
  0  所有端口最终都空闲（包括一开始就空闲的端口）
  1  仍有端口被占用（拒绝结束、无权限、失败或等待超时）
  2  用法错误
  3  无法启动系统工具，或连接列表工具运行失败
)"
                   : R"(
Exit status:
  0  every port is free at the end (ports free from the start included)
  1  some port is still held (refused, denied, failed, or the wait was over)
  2  usage error
  3  a system tool could not be started, or the listing failed
)";
    return out;
}

std::string listingFailedMessage(const ListingFailure& failure, bool chinese) {
    return (chinese ? "freeport：连接列表工具运行失败："
                    : "freeport: the connection listing failed: ") +
           listingFailureWords(failure, chinese);
}

std::string toolFailedMessage(bool chinese) {
    return chinese ? "freeport：无法启动系统工具（操作系统错误）"
                   : "freeport: a system tool could not be started (operating-system error)";
}

// An empty string means that there is no command to offer, and reason() then leaves the advice
// out. The result is text for a person: it may be wrapped in words, as for another user's unit, or
// be no command at all, as for the AirPlay setting.
std::string stopCommand(const Managed& managed, bool chinese) {
    using Tool = Managed::ByHand::Tool;
    const Managed::ByHand& how = managed.byHand;
    switch (how.tool) {
        case Tool::None:
            return "";
        case Tool::Docker:
            return "docker stop " + managed.name;
        case Tool::Podman:
            return "podman stop " + managed.name;
        case Tool::Systemctl: {
            std::string command = std::string(how.sudo ? "sudo " : "") + "systemctl " +
                                  (how.userManager ? "--user " : "") + "stop " + managed.name;
            // systemctl --user speaks to the manager of whoever runs it, so the command alone
            // would look for the unit in the wrong place. For user 1000 the English is "systemctl
            // --user stop web.service as user 1000".
            if (how.asUser) {
                std::string user = std::to_string(*how.asUser);
                command = chinese ? "以用户 " + user + " 的身份执行 " + command
                                  : command + " as user " + user;
            }
            return command;
        }
        case Tool::ServiceControl:
            return "sc stop " + managed.name;
        case Tool::AirPlaySetting:
            return chinese ? "在“系统设置 → 通用 → 隔空投送与接力”中关闭“隔空播放接收器”"
                           : "turn off AirPlay Receiver in System Settings → General → AirDrop & "
                             "Handoff";
        case Tool::DockerPublisher:
            // Needs no container name: the shell first runs docker ps, which prints the IDs of the
            // containers that publish the port, and passes them to docker stop. The port comes
            // from byHand, and this case is the one that uses it.
            return "docker stop $(docker ps -q --filter publish=" + std::to_string(how.port) + ")";
    }
    return "";
}

}  // namespace freeport
