#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

void BusinessStore::apply(const std::string&, const std::string&) const
{
    throw std::logic_error("not built yet");
}

FileMap BusinessStore::blocks(const Record&) const
{
    throw std::logic_error("not built yet");
}

std::string BusinessStore::details(const Record&)
{
    throw std::logic_error("not built yet");
}

void BusinessStore::undo(const std::string&) const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
