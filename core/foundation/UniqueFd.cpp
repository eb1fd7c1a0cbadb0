#include "core/foundation/UniqueFd.h"

#include <unistd.h>

namespace corvantile {

// Moves ownership from the source, releasing it there before closing any descriptor already held.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    reset();
}

int UniqueFd::release() noexcept
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept
{
    // A value of -1 marks no descriptor, so resetting an empty holder closes nothing.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

} // namespace corvantile
