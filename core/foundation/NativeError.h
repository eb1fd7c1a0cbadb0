#pragma once

#include <stdexcept>
#include <string>

namespace corvantile {

// The core's one error type. It carries a single complete Chinese sentence meant
// for the user; what() is exactly that sentence. Failures that come from the
// platform or a library keep their own exception types.
class NativeError : public std::runtime_error {
public:
    explicit NativeError(const std::string& message);
    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// Raises NativeError(message) when the condition is false.
void require(bool condition, const std::string& message);

} // namespace corvantile
