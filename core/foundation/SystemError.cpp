/*
 * Turns errno values into std::system_error; the one-argument form reads errno when called.
 */
#include "core/foundation/SystemError.h"

#include <cerrno>

#include <unistd.h>

namespace corvantile {

void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

void throwErrno(const std::string& what)
{
    throwErrno(errno, what);
}

} // namespace corvantile
