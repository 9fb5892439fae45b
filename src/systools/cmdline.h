#pragma once

#include <string>
#include <string_view>

namespace freeport {

// One argument quoted for a Windows command line so that CommandLineToArgvW
// (and the C runtime) give it back unchanged as a single argument.
std::string quoteArg(std::string_view arg);

}  // namespace freeport
