#pragma once

#include <string>
#include <string_view>

#include "core/business/BusinessStore.h"
#include "core/foundation/Records.h"

namespace corvantile {

// Runs the handler of the named catalogue tool with arguments that already passed
// validation, and returns the tool's result record. Handlers hold no state and
// write nothing themselves; every store error passes up unchanged. An unknown
// name raises "工具不存在".
Record runToolHandler(const BusinessStore& business, std::string_view name, const Json& arguments);

// The customers whose name, folder path or profile text contains `query` after
// Unicode default lower-casing, at most `limit`, in the order given. A profile
// that cannot be read or decoded does not match.
std::vector<Record> matchingCustomers(const BusinessStore& business, const std::vector<Record>& customers,
    std::string_view query, std::size_t limit);

} // namespace corvantile
