// A process for the tests to end: says its Windows process ID, then sleeps.
#include <windows.h>

#include <string>

int main() {
    std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), pid.data(), static_cast<DWORD>(pid.size()), &done,
              nullptr);
    Sleep(INFINITE);
    return 0;
}
