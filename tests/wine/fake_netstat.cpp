// Prints listing.txt, byte for byte, as the connection listing.
#include "helper.h"

int main() {
    helper::recordArgs(L"netstat-args.txt");
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
                     helper::readFile(helper::ownDir() + L"listing.txt"));
    return 0;
}
