// Records how it was called and writes to both of its outputs, so that the
// tests can see which of them reach the user. FAKE_TASKKILL_DELAY_MS makes it
// take that long first, as a termination under way; FAKE_TASKKILL_DENY makes
// it refuse, as Windows' taskkill does for a process it may not end.
#include <cstdlib>

#include "helper.h"

int main() {
    wchar_t delay[16];
    if (GetEnvironmentVariableW(L"FAKE_TASKKILL_DELAY_MS", delay, 16) > 0) {
        Sleep(static_cast<DWORD>(_wtoi(delay)));
    }
    helper::recordArgs(L"taskkill-args.txt");
    if (GetEnvironmentVariableW(L"FAKE_TASKKILL_DENY", nullptr, 0) != 0) {
        // "Access denied." in the Chinese code page, as the real one says it.
        helper::writeAll(GetStdHandle(STD_ERROR_HANDLE),
                         "\xb4\xed\xce\xf3: \xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\xa1\xa3\r\n");
        return 1;
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "FAKE TASKKILL STDOUT\r\n");
    helper::writeAll(GetStdHandle(STD_ERROR_HANDLE), "FAKE TASKKILL STDERR\r\n");
    return 0;
}
