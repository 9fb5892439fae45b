// Quotes generated argument lists with the program's own command-line builder
// and parses each line back with the system's CommandLineToArgvW: every list
// must come back exactly as it went in.
#include <random>
#include <vector>

#include "helper.h"
#include "systools/cmdline.h"

namespace {

// The length is passed explicitly, so n counts no terminator and the string is sized exactly: the
// four UTF-8 bytes F0 9F 98 80 become two UTF-16 units. Empty text gives n = 0 and an empty
// result.
std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

}  // namespace

int main() {
    // The characters that matter to the quoting rules, and some that don't.
    const std::vector<std::string> pieces = {"a",
                                             "7",
                                             " ",
                                             "  ",
                                             "\t",
                                             "\"",
                                             "\\",
                                             "\\\\",
                                             "\\\"",
                                             "/",
                                             "\xe7\xab\xaf",
                                             "\xc3\xa9",
                                             "\xf0\x9f\x98\x80",
                                             "\n",
                                             "\v",
                                             "'",
                                             "^",
                                             "&",
                                             "%"};
    const std::string program = "C:\\windows\\system32\\taskkill.exe";
    // The fixed seed, with the engine's raw output reduced by % rather than by a library
    // distribution, makes every run generate the same lists, so a mismatch can be reproduced.
    std::mt19937 random(20261215);
    int lists = 0;
    int arguments = 0;
    for (; lists < 20000; ++lists) {
        // Zero to five arguments; an empty list checks the program name alone.
        std::vector<std::string> args(random() % 6);
        for (std::string& arg : args) {
            // Zero to nine pieces: none leaves an empty argument, which must survive as one, and
            // neighbours can join into longer runs, such as backslashes ending at a quote.
            for (unsigned n = random() % 10; n > 0; --n) {
                arg += pieces[random() % pieces.size()];
            }
        }
        arguments += static_cast<int>(args.size());
        std::wstring line = widen(freeport::commandLine(program, args));
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
        // The null test comes before argv[0] is read, and the count, one more for the program,
        // keeps i - 1 within args below.
        bool same = argv != nullptr && argc == static_cast<int>(args.size()) + 1 &&
                    helper::toUtf8(argv[0]) == program;
        for (int i = 1; same && i < argc; ++i) {
            same = helper::toUtf8(argv[i]) == args[static_cast<std::size_t>(i - 1)];
        }
        // The strings lie in the same block as the array, so one call frees both, and only after
        // the comparison.
        LocalFree(argv);
        if (!same) {
            helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
                             "MISMATCH for command line: " + helper::toUtf8(line.c_str()) + "\n");
            return 1;
        }
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
                     "quoting: " + std::to_string(lists) + " lists, " + std::to_string(arguments) +
                         " arguments, every one parsed back unchanged\n");
    return 0;
}
