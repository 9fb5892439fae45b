/*
 * Turns Windows error codes into exceptions and readable text, and converts text between code
 * pages and UTF-16. Both converters ask the API for the length first and fill a string of that
 * size second; an empty result can mean empty input, input longer than INT_MAX or a failed
 * conversion. systemMessage reaches fromWide through wideToUtf8.
 */
#include "win32.h"

#include <climits>

#include "oserror.h"

namespace freeport::win32 {

// Call this straight after the failing API call, since another call in between can replace the
// thread's last error.
void throwLastError() {
    throw OsError(GetLastError());
}

std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in text, hence the cast
    // and the LocalFree below. No arguments are passed, so IGNORE_INSERTS leaves marks such as %1
    // as they are.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) {
        return "operating-system error " + std::to_string(code);
    }
    std::wstring_view view(text, n);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
        view.remove_suffix(1);
    }
    std::string message = wideToUtf8(view);
    LocalFree(text);
    return message;
}

std::wstring toWide(std::string_view text, UINT codePage) {
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
    }
    return wide;
}

std::string fromWide(std::wstring_view text, UINT codePage) {
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    int size = static_cast<int>(text.size());
    // Best fit would show what the user did not type (a fullwidth colon as
    // ':'): what the code page lacks shows as '?'. UTF-8 takes no flags.
    DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(codePage, flags, text.data(), size, bytes.data(), n, nullptr, nullptr);
    }
    return bytes;
}

}  // namespace freeport::win32
