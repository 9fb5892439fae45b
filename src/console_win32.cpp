#include "console.h"

#include <algorithm>

#include "win32.h"

#include <shellapi.h>

namespace freeport {

namespace {

bool isConsole(HANDLE h) {
    DWORD mode;
    return GetConsoleMode(h, &mode) != 0;
}

// Redirected, the text goes out in the ANSI code page, or as it is where
// `utf8` says so. False where not all of it went out.
bool put(std::string_view text, DWORD which = STD_OUTPUT_HANDLE, bool utf8 = false) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return text.empty();
    }
    if (isConsole(out)) {
        std::wstring wide = win32::utf8ToWide(text);
        DWORD done = 0;
        for (std::size_t pos = 0; pos < wide.size(); pos += done) {
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - pos, 16384));
            if (!WriteConsoleW(out, wide.data() + pos, want, &done, nullptr) || done == 0) {
                return false;
            }
        }
        return true;
    }
    std::string bytes = utf8 ? std::string(text) : win32::utf8ToAcp(text);
    DWORD done = 0;
    for (std::size_t pos = 0; pos < bytes.size(); pos += done) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - pos, 65536));
        if (!WriteFile(out, bytes.data() + pos, want, &done, nullptr) || done == 0) {
            return false;
        }
    }
    return true;
}

// A chunk of typed text in UTF-8; empty at end of input or on failure.
std::string readConsoleChunk(HANDLE in) {
    wchar_t buf[4096];
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, 4095, &got, nullptr) || got == 0) {
        return {};
    }
    // Never convert half a surrogate pair: the console has the other half.
    if (IS_HIGH_SURROGATE(buf[got - 1])) {
        DWORD more = 0;
        if (ReadConsoleW(in, buf + got, 1, &more, nullptr)) {
            got += more;
        }
    }
    return win32::wideToUtf8({buf, got});
}

// A chunk of redirected input, as it comes; empty at end of input or on
// failure.
std::string readFileChunk(HANDLE in) {
    char buf[4096];
    bool pipe = GetFileType(in) == FILE_TYPE_PIPE;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buf, sizeof buf, &got, nullptr)) {
            // Part of a message longer than buf; the rest follows.
            if (GetLastError() == ERROR_MORE_DATA) {
                return {buf, got};
            }
            return {};
        }
        // Zero bytes from a pipe may be an empty message or write, with more
        // to come: the end only where the other side has gone. From a file
        // they are the end.
        DWORD left = 0;
        if (got > 0 || !pipe || !PeekNamedPipe(in, nullptr, 0, nullptr, &left, nullptr)) {
            return {buf, got};
        }
    }
}

// Ctrl+Z, then Enter, is how a Windows console says that input has ended.
constexpr char kEndOfInput = '\x1a';

}  // namespace

bool Console::write(std::string_view text) {
    return put(text);
}

bool Console::writeLine(std::string_view text) {
    return put(std::string(text) + "\r\n");
}

bool Console::writeLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return put(text);
}

bool Console::writeErrorLine(std::string_view text) {
    return put(std::string(text) + "\r\n", STD_ERROR_HANDLE);
}

bool Console::writeUtf8(std::string_view text) {
    return put(text, STD_OUTPUT_HANDLE, true);
}

// From the command line in UTF-16, whatever the code page.
std::vector<std::string> commandArguments(int, char**) {
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return args;
    }
    for (int i = 1; i < argc; ++i) {
        args.push_back(win32::wideToUtf8(argv[i]));
    }
    LocalFree(argv);
    return args;
}

bool chineseUser() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE;
}

std::optional<std::string> Console::readLine() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    if (isConsole(in)) {
        auto line = freeport::readLine(lines_, [in] { return readConsoleChunk(in); });
        if (line && line->starts_with(kEndOfInput)) {
            return std::nullopt;
        }
        return line;
    }
    // Without a byte-order mark, lines are cut before decoding: no ANSI code
    // page uses CR or LF inside a character, and a chunk may end in the middle
    // of one.
    auto line = freeport::readLine(lines_, decoding(decoder_, [in] { return readFileChunk(in); }));
    if (line && decoder_.encoding() == InputDecoder::Encoding::Legacy) {
        return win32::acpToUtf8(*line);
    }
    return line;
}

}  // namespace freeport
