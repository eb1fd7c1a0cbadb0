#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

std::vector<Record> BusinessStore::actions() const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::completeAction(const std::string&, bool) const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
