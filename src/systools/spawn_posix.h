#pragma once

// What the tool run needs of a POSIX system and gets differently on Linux
// and macOS; the rest of it is toolrun_posix.cpp.

#include <spawn.h>

#include <cerrno>
#include <string>

namespace freeport {

// Throws OsError with `code`, an errno.
[[noreturn]] void throwErrno(int code = errno);

// The running program's own file.
std::string ownPath();

// A pipe whose two ends close on exec.
void closeOnExecPipe(int ends[2]);

// Adds to `actions` what leaves the tool no descriptor of ours but standard
// input, output and error (`stderrOurs`: its standard error is ours, not
// the pipe's); returns the spawn flags that takes.
short standardStreamsOnly(posix_spawn_file_actions_t* actions, bool stderrOurs);

}  // namespace freeport
