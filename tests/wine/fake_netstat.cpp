// Prints listing.txt as the connection listing. With FAKE_NETSTAT_LIVE set, a
// line whose owner is a process that has ended is left out, as the real
// listing drops a dead process's sockets. With FAKE_NETSTAT_HANG set, it
// never ends, as a hung listing tool; FAKE_NETSTAT_STATUS is its exit status.
// With FAKE_NETSTAT_ANCESTOR=N, the word ANCESTOR in the listing stands for
// the process ID of its N-th ancestor (1: the program that started it), a
// PID the tests cannot know before the run.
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

}  // namespace

int main() {
    helper::recordArgs(L"netstat-args.txt");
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
