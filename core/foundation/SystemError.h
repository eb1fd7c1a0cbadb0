#pragma once

#include <string>
#include <system_error>

namespace corvantile {

// The one place an errno becomes an exception: std::system_error in the generic
// category, so its text is the platform's wording ("<what>: No such file or directory").
[[noreturn]] void throwErrno(int error, const std::string& what);
[[noreturn]] void throwErrno(const std::string& what);

} // namespace corvantile
