#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

std::vector<Record> BusinessStore::customers() const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::customer(const std::string&) const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::context(const std::string&) const
{
    throw std::logic_error("not built yet");
}

std::vector<std::string> BusinessStore::paths(const Record&)
{
    throw std::logic_error("not built yet");
}

std::string BusinessStore::partsName(std::string_view)
{
    throw std::logic_error("not built yet");
}

std::string BusinessStore::text(std::string_view)
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
