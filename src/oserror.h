#pragma once

#include <stdexcept>
#include <string>

namespace freeport {

// A failure reported by the operating system, with its own error code
// (GetLastError() on Windows, errno on POSIX).
class OsError : public std::runtime_error {
public:
    explicit OsError(unsigned long code)
        : std::runtime_error("operating-system error " + std::to_string(code)), code_(code) {}
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

}  // namespace freeport
