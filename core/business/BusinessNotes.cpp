#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

Record BusinessStore::note(const std::string&) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::saveNote(const Record&) const
{
    throw std::logic_error("not built yet");
}

std::vector<Record> BusinessStore::notes() const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::add(std::string_view) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::clarify(const std::string&, std::string_view) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::reject(const std::string&, const std::string&, std::string_view) const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::noteView(const std::string&) const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
