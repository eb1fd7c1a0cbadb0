#pragma once

#include <string>
#include <string_view>

#include "core/foundation/LocalStore.h"

namespace corvantile {

// A delivered file whose bytes no longer match the verified package is moved
// aside under a new name in the same folder (kept, never deleted), so that the
// verified package can be delivered instead of being refused for ever. Nothing
// there, identical bytes or a non-file (which the write-once refuses with its
// own sentence) are left alone.
void setAsideChanged(const LocalStore& store, const std::string& name, std::string_view verified);

} // namespace corvantile
