// Prints the version resource of the exe named by its argument, as the
// system reads it for Explorer's file properties: one `Name=value` a line.
#include <vector>

#include "helper.h"

// Returns 2 for a wrong argument count, 1 when no version resource can be read, and 0 otherwise,
// even if some names are missing.
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    std::vector<char> data(size);
    // A size of 0 is how the first call reports failure, so the second one is not tried then.
    if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, data.data())) {
        return 1;
    }
    std::string out;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
        // Each 32-bit half packs two 16-bit parts: 0x00010002 and 0x00030004 print as
        // Fixed=1.2.3.4.
        out += "Fixed=" + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionLS)) + "\n";
    }
    for (const wchar_t* name : {L"ProductName", L"FileDescription", L"FileVersion",
                                L"ProductVersion", L"LegalCopyright", L"OriginalFilename"}) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        wchar_t* value = nullptr;
        // On success value points into data rather than to a copy; a name absent from this string
        // table gets no line.
        if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) {
            out += helper::toUtf8(name) + "=" + helper::toUtf8(value) + "\n";
        }
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), out);
    return 0;
}
