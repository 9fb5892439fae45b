#pragma once

// The user database as /etc/passwd holds it, read directly: the Linux build
// is static, and loading NSS modules into it is what it must not do.

#include <optional>
#include <string>
#include <string_view>

namespace freeport {

// The first entry's name for `uid` in `passwd`'s text; nothing where none
// has it.
std::optional<std::string> passwdName(std::string_view passwd, unsigned long uid);
// The uid of user `name`; nothing where no entry has that name.
std::optional<unsigned long> passwdUid(std::string_view passwd, std::string_view name);

}  // namespace freeport
