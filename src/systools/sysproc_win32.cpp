#include "owner.h"
#include "sysproc.h"
#include "win32.h"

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

}  // namespace freeport
