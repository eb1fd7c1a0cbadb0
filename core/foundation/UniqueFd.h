/*
 * A move-only owner of a file descriptor in which -1 means none; moving leaves the source empty
 * and destruction closes what is held.
 */
#pragma once

namespace corvantile {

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
    // Gives up ownership without closing, returns the descriptor and leaves -1.
    int release() noexcept;
    // Closes any held descriptor, then takes fd; the default leaves the holder empty.
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

} // namespace corvantile
