#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

Record BusinessStore::propose(const std::string&, std::int64_t, const Record&) const
{
    throw std::logic_error("not built yet");
}

std::vector<std::string> BusinessStore::lines(const Json&, std::size_t)
{
    throw std::logic_error("not built yet");
}

void BusinessStore::date(std::string_view) const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
