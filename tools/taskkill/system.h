#pragma once

// What taskkill asks of the system; one file per way of reaching it.

#include <cstddef>
#include <span>
#include <string_view>

namespace taskkill::os {

// Sends `signal` to process `pid`: 0, or the errno value of the failure.
int signal(long pid, int signal);

// Writes `text` to descriptor `fd` as far as it goes; a failure is no failure
// of ours (freeport does not read our output and has closed it).
void write(int fd, std::string_view text);

// The first bytes of the file at `path` into `buffer`; 0 when unreadable.
std::size_t readFile(const char* path, std::span<char> buffer);

}  // namespace taskkill::os
