// Records how it was called and writes to both of its outputs, so that the
// tests can see which of them reach the user.
#include "helper.h"

int main() {
    helper::recordArgs(L"taskkill-args.txt");
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), "FAKE TASKKILL STDOUT\r\n");
    helper::writeAll(GetStdHandle(STD_ERROR_HANDLE), "FAKE TASKKILL STDERR\r\n");
    return 0;
}
