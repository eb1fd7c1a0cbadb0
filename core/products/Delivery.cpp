/*
 * Moves a delivered file aside when its bytes differ from the verified ones.
 */
#include "core/products/Delivery.h"

#include "core/foundation/Digest.h"

namespace corvantile {

void setAsideChanged(const LocalStore& store, const std::string& name, std::string_view verified)
{
    const auto attributes = store.attributes(name);
    if (!attributes || attributes->type != FileType::regular) {
        return;
    }
    // Size is compared first, so a file of another length is never read; the read is capped at
    // that size.
    if (attributes->size == verified.size() && store.read(name, attributes->size) == verified) {
        return;
    }
    store.rename(name, name + ".damaged-" + uuid(), false);
}

} // namespace corvantile
