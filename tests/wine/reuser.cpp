// Makes Wine give a listed owner's PID to a new process the moment the fake
// listing asks. Wine hands a freed ID out again once about 256 others have
// been freed, first freed first: `reuser --hold N` starts N suspended copies
// of itself, says "ready", and waits for the listing's signal; then it ends
// the owner (its PID in reuse-target.txt beside it) and the N, starts one
// more copy with the owner's PID, writes "PID TRIES" to reused.txt and
// signals that it is done. `reuser --innocent` is that copy: it sleeps until
// it is ended.
#include <string>
#include <vector>

#include "helper.h"

namespace {

// A suspended copy of us with its standard handles on NUL: Wine would hand
// ours on, and one that outlives the run would hold the test's pipes open.
PROCESS_INFORMATION startCopy() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --innocent";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &child)) {
        child = {};
    }
    CloseHandle(nul);
    return child;
}

void end(PROCESS_INFORMATION& child) {
    TerminateProcess(child.hProcess, 0);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

DWORD WINAPI idle(void*) {
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc > 1 && std::wstring(argv[1]) == L"--innocent") {
        Sleep(INFINITE);
        return 0;
    }
    if (argc < 3 || std::wstring(argv[1]) != L"--hold") {
        return 2;
    }
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, L"freeport-test-reuse-go");
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, L"freeport-test-reuse-done");
    std::vector<PROCESS_INFORMATION> held;
    // A copy left behind would hold the test's pipe open (it inherits it)
    // and keep a PID that the next test's processes want.
    auto endAll = [&held] {
        for (PROCESS_INFORMATION& copy : held) {
            if (copy.hProcess != nullptr) {
                end(copy);
                copy = {};
            }
        }
    };
    for (int i = 0; i < _wtoi(argv[2]); ++i) {
        held.push_back(startCopy());
        if (held.back().hProcess == nullptr) {
            endAll();
            return 1;
        }
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n");
    WaitForSingleObject(go, INFINITE);
    DWORD target = std::stoul(helper::readFile(helper::ownDir() + L"reuse-target.txt"));
    // The line of freed IDs: ..., marker, target, the rest of ours. Threads
    // take IDs from the same line and cost little: once one has taken the
    // marker's, the next process gets the target's.
    DWORD marker = held.front().dwProcessId;
    end(held.front());
    held.front() = {};
    HANDLE owner = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, target);
    if (owner == nullptr) {
        endAll();
        SetEvent(done);
        return 1;
    }
    TerminateProcess(owner, 1);
    WaitForSingleObject(owner, INFINITE);
    CloseHandle(owner);
    endAll();
    int tries = 0;
    for (; tries < 20000; ++tries) {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 65536, idle, nullptr,
                                     CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
        if (thread == nullptr || id == marker) {
            break;
        }
    }
    // Should the line have moved, processes that are kept take IDs too.
    std::vector<PROCESS_INFORMATION> kept;
    for (int more = 0; more < 1000; ++more, ++tries) {
        PROCESS_INFORMATION child = startCopy();
        if (child.hProcess == nullptr) {
            break;
        }
        if (child.dwProcessId != target) {
            kept.push_back(child);
            continue;
        }
        ResumeThread(child.hThread);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        for (PROCESS_INFORMATION& other : kept) {
            end(other);
        }
        HANDLE file = CreateFileW((helper::ownDir() + L"reused.txt").c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        helper::writeAll(file, std::to_string(target) + " " + std::to_string(tries + 1));
        CloseHandle(file);
        SetEvent(done);
        return 0;
    }
    for (PROCESS_INFORMATION& other : kept) {
        end(other);
    }
    SetEvent(done);
    return 1;
}
