#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

Record BusinessStore::transact(Record, const FileMap&) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::replace(std::string_view, const std::string&, std::string_view) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::recoverUnlocked() const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::recover() const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
