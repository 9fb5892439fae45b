#pragma once

// Shared by the Windows layer only.

#include <windows.h>

#include <string>
#include <string_view>

namespace freeport::win32 {

// Owns one kernel handle; closes it on every path.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};

// What `close` releases, unless it is `none`: handles that are no kernel
// HANDLE (sockets, the service manager's).
template <class T, auto close, T none>
class Owned {
public:
    explicit Owned(T value) : value_(value) {}
    ~Owned() {
        if (value_ != none) {
            close(value_);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T get() const { return value_; }

private:
    T value_;
};

// Throws OsError with GetLastError().
[[noreturn]] void throwLastError();

// The system's words for an error code, in UTF-8, without the line break.
std::string systemMessage(DWORD code);

std::wstring toWide(std::string_view text, UINT codePage);
std::string fromWide(std::wstring_view text, UINT codePage);

inline std::wstring utf8ToWide(std::string_view text) {
    return toWide(text, CP_UTF8);
}
inline std::string wideToUtf8(std::wstring_view text) {
    return fromWide(text, CP_UTF8);
}
// Text in the system's ANSI code page, as redirected handles and the tools use.
inline std::string acpToUtf8(std::string_view text) {
    return wideToUtf8(toWide(text, CP_ACP));
}
inline std::string utf8ToAcp(std::string_view text) {
    return fromWide(utf8ToWide(text), CP_ACP);
}

}  // namespace freeport::win32
