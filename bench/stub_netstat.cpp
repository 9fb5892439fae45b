// A listing tool that costs nothing: one line naming a process that does not
// exist, for timing freeport's own part of a run.
#include <unistd.h>

int main() {
    static const char line[] =
        "  TCP    127.0.0.1:1       0.0.0.0:0       LISTENING       4194304\n";
    return ::write(STDOUT_FILENO, line, sizeof line - 1) < 0;
}
