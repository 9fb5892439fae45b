// Records how it was called and writes to both of its outputs, so that the
// tests can see which of them reach the user. FAKE_TASKKILL_DELAY_MS makes it
// take that long first, as a termination under way.
#include <cstdlib>

#include "helper.h"

int main() {
    wchar_t delay[16];
    if (GetEnvironmentVariableW(L"FAKE_TASKKILL_DELAY_MS", delay, 16) > 0) {
        Sleep(static_cast<DWORD>(_wtoi(delay)));
    }
    helper::recordArgs(L"taskkill-args.txt");
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "FAKE TASKKILL STDOUT\r\n");
    helper::writeAll(GetStdHandle(STD_ERROR_HANDLE), "FAKE TASKKILL STDERR\r\n");
    return 0;
}
