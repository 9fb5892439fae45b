#include "command/command.h"

#include <charconv>
#include <cstdlib>
#include <variant>

#include "command/args.h"
#include "command/freeing.h"
#include "command/report.h"
#include "console.h"
#include "oserror.h"

namespace freeport {

namespace {

// --within's folder and --user's uid, as the system knows them; a folder
// that is not there or a user it does not know is the caller's mistake.
std::optional<UsageError> resolveGuards(Request& request, System& system) {
    using Kind = UsageError::Kind;
    if (request.withinArgument) {
        const char* home = std::getenv("HOME");
        request.guards.within = resolveFolder(*request.withinArgument, home ? home : "");
        if (!request.guards.within) {
            return UsageError{Kind::NoSuchFolder, *request.withinArgument};
        }
    }
    if (request.userArgument) {
        const std::string& user = *request.userArgument;
        unsigned long uid = 0;
        auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
        if (std::optional<std::string> sid = system.accountSid(user)) {
            // Where users are SIDs, a number is no user.
            if (sid->empty()) {
                return UsageError{Kind::UnknownUser, user};
            }
            request.guards.sid = std::move(*sid);
        } else if (ec == std::errc() && end == user.data() + user.size()) {
            request.guards.uid = uid;
        } else if (auto known = system.userId(user)) {
            request.guards.uid = known;
        } else {
            return UsageError{Kind::UnknownUser, user};
        }
        request.guards.userName = user;
    }
    return std::nullopt;
}

void writeUsage(Console& console, const UsageError& error, bool chinese) {
    console.writeErrorLine(usageMessage(error, chinese));
    console.writeErrorLine(chinese ? "用法：freeport [选项] 端口...（freeport --help 查看说明）"
                                   : "usage: freeport [options] PORT...  (freeport --help)");
}

}  // namespace

int runCommand(const std::vector<std::string>& args) {
    Console console;
    bool chinese = chineseUser();
    auto parsed = parseArguments(args, kArgumentStyle);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        writeUsage(console, *error, chinese);
        return 2;
    }
    Request& request = std::get<Request>(parsed);
    if (request.help || request.version) {
        std::string text = request.help ? helpText(chinese) : "freeport " FREEPORT_VERSION "\n";
        // Line by line, so that each platform ends lines its own way.
        bool written = true;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            written = written && console.writeLine(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return written ? 0 : 3;
    }
    Freed freed;
    try {
        auto system = makeSystem(request.endWithParent);
        if (request.signal && !system->askWith(*request.signal)) {
            writeUsage(console, {UsageError::Kind::BadSignal, *request.signalArgument}, chinese);
            return 2;
        }
        if (auto error = resolveGuards(request, *system)) {
            writeUsage(console, *error, chinese);
            return 2;
        }
        freed = freePorts(*system, request);
    } catch (const OsError&) {
        console.writeErrorLine(toolFailedMessage(chinese));
        return 3;
    } catch (const ListingFailed& failed) {
        console.writeErrorLine(listingFailedMessage(failed.failure(), chinese));
        return 3;
    }
    bool written = true;
    if (request.json) {
        written = console.writeUtf8(jsonReport(freed.ports));
    }
    // A list is a question: what it shows is no problem to report.
    bool question = request.list || request.dryRun;
    std::vector<std::string> shown;
    for (const TextLine& line : textReport(freed.ports, chinese)) {
        if (!request.json && !request.quiet) {
            shown.push_back(line.text);
        } else if (line.problem && !question) {
            console.writeErrorLine(line.text);
        }
    }
    if (!shown.empty()) {
        written = console.writeLines(shown) && written;
    }
    if (!written) {
        // A script that reads the report must not take silence for success.
        console.writeErrorLine(chinese ? "freeport：无法写出报告"
                                       : "freeport: cannot write the report");
        return 3;
    }
    if (freed.lookFailed) {
        console.writeErrorLine(listingFailedMessage(*freed.lookFailed, chinese));
        return 3;
    }
    if (freed.interrupted) {
        console.writeErrorLine(chinese ? "freeport：已中断" : "freeport: interrupted");
    }
    // A list is a question, not a demand: what it shows is no failure.
    return request.list ? 0 : exitStatus(freed.ports);
}

}  // namespace freeport
