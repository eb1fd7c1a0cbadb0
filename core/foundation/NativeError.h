#pragma once

#include <stdexcept>
#include <string>

namespace corvantile {

// The core's one error type. It carries a single complete Chinese sentence meant
// for the user; what() is exactly that sentence. Failures that come from the
// platform or a library keep their own exception types.
//
// Callers decide on `reason()`, never on the sentence's wording.
class NativeError : public std::runtime_error {
public:
    enum class Reason {
        general,
        // Something that is not this installation's own stands in the way
        // (a customised skill, another installation's connection entry): the
        // caller may ask the user and try again with permission to replace it.
        needsConsent,
    };

    explicit NativeError(const std::string& message, Reason reason = Reason::general);
    const std::string& message() const noexcept { return m_message; }
    Reason reason() const noexcept { return m_reason; }

private:
    std::string m_message;
    Reason m_reason;
};

// Raises NativeError(message, reason) when the condition is false.
void require(bool condition, const std::string& message, NativeError::Reason reason = NativeError::Reason::general);

} // namespace corvantile
