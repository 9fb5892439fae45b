// Prints listing.txt, byte for byte, as the connection listing. With
// FAKE_NETSTAT_HANG set, it then never ends, as a hung listing tool.
#include "helper.h"

int main() {
    helper::recordArgs(L"netstat-args.txt");
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
                     helper::readFile(helper::ownDir() + L"listing.txt"));
    if (GetEnvironmentVariableW(L"FAKE_NETSTAT_HANG", nullptr, 0) != 0) {
        Sleep(INFINITE);
    }
    return 0;
}
