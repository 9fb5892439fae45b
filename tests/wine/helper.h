#pragma once

// Small Windows programs that stand in for the system's tools in the Wine
// tests. Each one keeps its files beside its own exe, in the prefix's system
// directory, where the tests put them.

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace helper {

inline std::wstring ownDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.rfind(L'\\') + 1);
}

inline std::string toUtf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

inline void writeAll(HANDLE h, const std::string& bytes) {
    DWORD done = 0;
    for (std::size_t pos = 0; pos < bytes.size(); pos += done) {
        if (!WriteFile(h, bytes.data() + pos, static_cast<DWORD>(bytes.size() - pos), &done,
                       nullptr)) {
            return;
        }
    }
}

// Our arguments as the system parses them, in UTF-8, each followed by a NUL.
inline void recordArgs(const wchar_t* fileName) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += toUtf8(argv[i]);
        record += '\0';
    }
    LocalFree(argv);
    HANDLE file = CreateFileW((ownDir() + fileName).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        writeAll(file, record);
        CloseHandle(file);
    }
}

inline std::string readFile(const std::wstring& path) {
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) {
        bytes.append(buf, got);
    }
    CloseHandle(file);
    return bytes;
}

}  // namespace helper
