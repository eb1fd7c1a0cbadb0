#pragma once

#include <string>
#include <system_error>

namespace corvantile {

// The one place an errno becomes an exception: std::system_error in the generic
// category, so its text is the platform's wording ("<what>: No such file or directory").
[[noreturn]] void throwErrno(int error, const std::string& what);
[[noreturn]] void throwErrno(const std::string& what);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

} // namespace corvantile
