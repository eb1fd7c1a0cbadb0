/*
 * Opens a library through dlopen with local symbol scope and looks up symbols in it; each failure
 * raises std::runtime_error prefixed with the library name.
 */
#include "core/foundation/SharedLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace corvantile {

SharedLibrary::SharedLibrary(const char* soname, bool lazy)
    : m_name(soname), m_handle(::dlopen(soname, (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL))
{
    if (!m_handle) {
        // dlerror can return null, so a fixed reason keeps the message readable.
        const char* reason = ::dlerror();
        throw std::runtime_error(m_name + ": " + (reason ? reason : "not loaded"));
    }
}

void* SharedLibrary::symbol(const char* name) const
{
    void* found = ::dlsym(m_handle, name);
    if (!found) {
        throw std::runtime_error(m_name + ": " + name);
    }
    return found;
}

} // namespace corvantile
