/*
 * Holds LineFramer's out-of-line refusal, raising NativeError with the request-too-large message.
 */
#include "core/assistant/LineFramer.h"

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

void LineFramer::tooLarge()
{
    throw NativeError(messages::kRequestTooLarge);
}

} // namespace corvantile
