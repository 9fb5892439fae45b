// windows.h (through win32.h) first: tlhelp32.h needs its types.
#include "win32.h"

#include <tlhelp32.h>

#include "systools/owner.h"
#include "systools/sysproc.h"

namespace freeport {

namespace {

constexpr unsigned long kSystemPid = 4;

// IsProcessCritical came with Windows 8.1; before it, no process is taken
// for critical that way.
bool isCritical(unsigned long pid) {
    using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto query = kernel ? reinterpret_cast<IsProcessCriticalFn>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "IsProcessCritical")))
                        : nullptr;
    if (query == nullptr) {
        return false;
    }
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    BOOL critical = FALSE;
    return process && query(process.get(), &critical) && critical;
}

}  // namespace

bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, kSystemPid, isCritical);
}

namespace {

std::uint64_t fromFiletime(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

ProcessInfo inspectProcess(unsigned long pid) {
    ProcessInfo info;
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        // Not ours to look at, but there; an ID that names nothing is refused
        // as a parameter.
        info.exists = GetLastError() == ERROR_ACCESS_DENIED;
        return info;
    }
    DWORD code = 0;
    info.exists = !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
    wchar_t path[32768];
    DWORD size = 32768;
    if (QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
        std::wstring_view full(path, size);
        info.name = win32::wideToUtf8(full.substr(full.find_last_of(L'\\') + 1));
    }
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        info.started = fromFiletime(created);
    }
    return info;
}

std::uint64_t processClock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fromFiletime(now);
}

unsigned long ownPid() {
    return GetCurrentProcessId();
}

namespace {

// Calls visit(entry) for every process there is now.
template <class Visit>
void forEachProcess(Visit&& visit) {
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        visit(entry);
    }
}

}  // namespace

std::vector<unsigned long> processIds() {
    std::vector<unsigned long> pids;
    forEachProcess([&pids](const PROCESSENTRY32W& entry) { pids.push_back(entry.th32ProcessID); });
    return pids;
}

std::optional<unsigned long> parentPid() {
    std::optional<unsigned long> parent;
    DWORD self = GetCurrentProcessId();
    forEachProcess([&](const PROCESSENTRY32W& entry) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
        }
    });
    return parent;
}

bool awaitExit(unsigned long pid, std::chrono::milliseconds limit) {
    win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        return false;
    }
    WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
    return true;
}

}  // namespace freeport
