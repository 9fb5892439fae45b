// Prints listing.txt as the connection listing. With FAKE_NETSTAT_LIVE set, a
// line whose owner is a process that has ended is left out, as the real
// listing drops a dead process's sockets. With FAKE_NETSTAT_HANG set, it
// never ends, as a hung listing tool; FAKE_NETSTAT_STATUS is its exit status.
#include <cstdlib>
#include <string>

#include "helper.h"

namespace {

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
