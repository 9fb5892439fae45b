#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace freeport {

// One argument quoted for a Windows command line so that CommandLineToArgvW
// (and the C runtime) give it back unchanged as a single argument.
std::string quoteArg(std::string_view arg);

// The whole command line for `program` (a path, which holds no quotes) and
// its arguments. The program's own name is quoted plainly: the first argument
// is parsed by other rules, without backslash escapes.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace freeport
