// Prints listing.txt as the connection listing. With FAKE_NETSTAT_LIVE set, a
// line whose owner is a process that has ended is left out, as the real
// listing drops a dead process's sockets. With FAKE_NETSTAT_HANG set, it
// never ends, as a hung listing tool; FAKE_NETSTAT_STATUS is its exit status.
// With FAKE_NETSTAT_ANCESTOR=N, the word ANCESTOR in the listing stands for
// the process ID of its N-th ancestor (1: the program that started it), a
// PID the tests cannot know before the run. With FAKE_NETSTAT_REUSE=PID,
// process PID is ended and its PID given to a newcomer first (by the test's
// waiting reuser), unless reused.txt says that has been done.
#include <cstdlib>
#include <string>

// windows.h (through helper.h) first: tlhelp32.h needs its types.
#include "helper.h"

#include <tlhelp32.h>

namespace {

DWORD parentOf(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            parent = entry.th32ParentProcessID;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

void replaceAncestor(std::string& listing, int generations) {
    DWORD pid = GetCurrentProcessId();
    for (int i = 0; i < generations; ++i) {
        pid = parentOf(pid);
    }
    const std::string word = "ANCESTOR";
    for (std::size_t at = listing.find(word); at != std::string::npos;
         at = listing.find(word, at)) {
        listing.replace(at, word.size(), std::to_string(pid));
    }
}

bool ended(const std::string& line) {
    std::size_t end = line.find_last_not_of("\r\n ");
    std::size_t start = line.find_last_of(' ', end);
    if (end == std::string::npos || start == std::string::npos) {
        return false;
    }
    std::string field = line.substr(start + 1, end - start);
    if (field.find_first_not_of("0123456789") != std::string::npos || field == "0") {
        return false;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(field));
    if (process == nullptr) {
        return true;
    }
    bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

// Has the reuser (started by the test, waiting) end process `pid` and give
// its PID to a new process before the listing is printed: the listing names
// a PID whose process started after the listing began.
void reuse(const wchar_t* pid) {
    HANDLE file = CreateFileW((helper::ownDir() + L"reuse-target.txt").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    helper::writeAll(file, helper::toUtf8(pid));
    CloseHandle(file);
    HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"freeport-test-reuse-go");
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, L"freeport-test-reuse-done");
    if (go != nullptr && done != nullptr) {
        SetEvent(go);
        WaitForSingleObject(done, 25000);
    }
    if (go != nullptr) {
        CloseHandle(go);
    }
    if (done != nullptr) {
        CloseHandle(done);
    }
}

}  // namespace

int main() {
    helper::recordArgs(L"netstat-args.txt");
    wchar_t reused[16];
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_REUSE", reused, 16) > 0) {
        // Once: the later looks of the same run see the newcomer as it is.
        if (GetFileAttributesW((helper::ownDir() + L"reused.txt").c_str()) ==
            INVALID_FILE_ATTRIBUTES) {
            reuse(reused);
        }
    }
    std::string listing = helper::readFile(helper::ownDir() + L"listing.txt");
    wchar_t generations[16];
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_ANCESTOR", generations, 16) > 0) {
        replaceAncestor(listing, _wtoi(generations));
    }
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_LIVE", nullptr, 0) != 0) {
        std::string kept;
        for (std::size_t pos = 0; pos < listing.size();) {
            std::size_t next = listing.find('\n', pos);
            next = next == std::string::npos ? listing.size() : next + 1;
            std::string line = listing.substr(pos, next - pos);
            if (!ended(line)) {
                kept += line;
            }
            pos = next;
        }
        listing = kept;
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), listing);
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_HANG", nullptr, 0) != 0) {
        Sleep(INFINITE);
    }
    wchar_t status[16];
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_STATUS", status, 16) > 0) {
        return _wtoi(status);
    }
    return 0;
}
