// With arguments, the command-line run for scripts and terminals; without,
// the dialogue a double-click opens.
#include "command/command.h"
#include "console.h"
#include "dialogue.h"

int main(int argc, char** argv) {
    bool commandLine = argc > 1;
    try {
        auto args = freeport::commandArguments(argc, argv);
        commandLine = !args.empty();
        return commandLine ? freeport::runCommand(args) : freeport::runDialogue();
    } catch (...) {
        // Out of memory, say: one plain line rather than an abort.
        try {
            freeport::Console console;
            if (commandLine) {
                console.writeErrorLine("freeport: internal error");
            } else {
                console.writeLine("内部错误");
            }
        } catch (...) {
        }
        return commandLine ? 3 : 1;
    }
}
