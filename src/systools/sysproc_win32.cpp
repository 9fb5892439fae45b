#include "win32.h"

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

std::uint64_t processClock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fromFiletime(now);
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
