#pragma once

#include <string>
#include <vector>

namespace freeport {

// The command-line run: frees the ports the arguments name and reports.
// Returns the exit status.
int runCommand(const std::vector<std::string>& args);

}  // namespace freeport
