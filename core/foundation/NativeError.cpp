#include "core/foundation/NativeError.h"

namespace corvantile {

NativeError::NativeError(const std::string& message) : std::runtime_error(message), m_message(message) {}

void require(bool condition, const std::string& message)
{
    if (!condition) {
        throw NativeError(message);
    }
}

} // namespace corvantile
