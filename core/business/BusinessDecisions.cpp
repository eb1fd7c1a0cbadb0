#include "core/business/BusinessStore.h"

#include <stdexcept>

namespace corvantile {

Record BusinessStore::submitDecision(const Record&) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::decide(const std::string&, std::int64_t, std::string_view, std::string_view) const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::claim(const std::string&, std::int64_t) const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::report(const std::string&, std::int64_t, std::string_view, std::string_view, const std::vector<std::string>&) const
{
    throw std::logic_error("not built yet");
}

void BusinessStore::finish(const std::string&, std::int64_t, bool, std::string_view) const
{
    throw std::logic_error("not built yet");
}

Record BusinessStore::ticket(const std::string&) const
{
    throw std::logic_error("not built yet");
}

std::vector<Record> BusinessStore::tickets() const
{
    throw std::logic_error("not built yet");
}

} // namespace corvantile
