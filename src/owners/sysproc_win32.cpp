/*
 * Gathers what Windows shows of a process: whether it is critical, its name, image path and
 * account, its start time and its end. Each fact is read on its own and left empty where access is
 * refused, so a process that cannot be opened still yields what the process table has. Start times
 * and the clock are both FILETIME values in one 64-bit number, which lets a listing's time be
 * compared with a process's start.
 */
#include "win32.h"

#include <tlhelp32.h>

#include <optional>
#include <string>
#include <utility>

#include "owners/owner.h"
#include "owners/sysproc.h"

namespace freeport {

namespace {

constexpr unsigned long kSystemPid = 4;

// IsProcessCritical came with Windows 8.1; before it, no process is taken
// for critical that way.
bool isCritical(unsigned long pid) {
    using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // Looked up at run time, since a direct import would keep the program from loading where the
    // function does not exist.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto query = kernel ? reinterpret_cast<IsProcessCriticalFn>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "IsProcessCritical")))
                        : nullptr;
    if (query == nullptr) {
        return false;
    }
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    BOOL critical = FALSE;
    // False also stands for "could not ask": a process that cannot be opened is not reported as
    // critical here.
    return process && query(process.get(), &critical) && critical;
}

std::string utf8(std::wstring_view text) {
    return win32::wideToUtf8(text);
}

// The file name the process table gives `pid`; nothing where it has none.
std::optional<std::wstring> tableName(unsigned long pid) {
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return std::nullopt;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == pid) {
            return std::wstring(entry.szExeFile);
        }
    }
    return std::nullopt;
}

// Whether the process's token names LocalSystem; nothing where it cannot be read.
std::optional<bool> runsAsLocalSystem(HANDLE process) {
    win32::Handle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) {
        return std::nullopt;
    }
    // Windows writes the TOKEN_USER and, behind it, the SID it points to, so there must be room
    // for both; the alignment permits the cast below.
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) {
        return std::nullopt;
    }
    return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) !=
           FALSE;
}

// What the process table, its image and its token show, and the system
// folder: what tells a system process where the system cannot be asked
// whether it is critical.
void readImage(unsigned long pid, SystemFacts& facts) {
    auto name = tableName(pid);
    if (!name) {
        return;  // gone: nothing to end
    }
    ProcessLook look;
    look.name = utf8(*name);
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process) {
        std::wstring path(32768, L'\0');
        // Going in, size is the buffer's capacity; coming out, it is the path's length without the
        // terminator, to which the string is then cut.
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
            path.resize(size);
            look.path = utf8(path);
        }
        look.localSystem = runsAsLocalSystem(process.get());
    }
    // Set even when the process could not be opened: then only the name is known, and localSystem
    // was never asked for.
    facts.windows = std::move(look);
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // Zero means failure, and a length of MAX_PATH or more that the buffer was too small; in both
    // cases the folder is left unset.
    if (length != 0 && length < MAX_PATH) {
        facts.systemFolder = utf8(std::wstring_view(folder, length));
    }
}

}  // namespace

SystemFacts systemFacts(unsigned long pid) {
    SystemFacts facts;
    facts.first = pid == kSystemPid;
    facts.critical = isCritical(pid);
    readImage(pid, facts);
    return facts;
}

bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, kSystemPid,
                         [](unsigned long number) { return isSystemProcess(systemFacts(number)); });
}

namespace {

std::uint64_t fromFiletime(const FILETIME& time) {
    // The high half must be widened before the shift, or its bits would be lost: high 1 and low 5
    // give 4294967301.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::uint64_t processClock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fromFiletime(now);
}

ProcessStart processStart(unsigned long pid) {
    ProcessStart start;
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        // Denied, yet in the table: there, but not ours to look into.
        if (GetLastError() == ERROR_ACCESS_DENIED && tableName(pid)) {
            // The error is read before tableName runs, whose own system calls could overwrite it.
            // Any other error, or a PID absent from the table, leaves Gone.
            start.state = ProcessStart::State::Unreadable;
        }
        return start;
    }
    DWORD code = 0;
    FILETIME created, exited, kernel, user;
    // A process that has ended can still be opened while someone holds a handle to it, so opening
    // it does not prove that it runs.
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
        return start;
    }
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        start.state = ProcessStart::State::Unreadable;
        return start;
    }
    start.state = ProcessStart::State::Running;
    start.started = fromFiletime(created);
    return start;
}

bool awaitExit(unsigned long pid, std::chrono::milliseconds limit) {
    // SYNCHRONIZE is the one right that waiting needs.
    win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        return false;
    }
    // The result is not looked at: true says that the wait took place, not that the process ended
    // within the limit.
    WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
    return true;
}

}  // namespace freeport
