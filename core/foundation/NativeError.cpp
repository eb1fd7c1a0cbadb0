/*
 * Builds the core's user-facing error, keeping the sentence and reason, and require raises one
 * when a condition fails.
 */
#include "core/foundation/NativeError.h"

namespace corvantile {

NativeError::NativeError(const std::string& message, Reason reason)
    : std::runtime_error(message), m_message(message), m_reason(reason)
{
}

void require(bool condition, const std::string& message, NativeError::Reason reason)
{
    if (!condition) {
        throw NativeError(message, reason);
    }
}

} // namespace corvantile
