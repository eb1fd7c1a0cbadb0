#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/Records.h"

namespace corvantile {

// One entry of the tool catalogue offered to the assistant.
struct MCPTool {
    std::string name;
    std::string description; // read by the assistant as guidance
    Record schema;           // sent unchanged as `inputSchema`
};

// The ten tools in their fixed order. Built once; every call returns the same list.
const std::vector<MCPTool>& mcpTools();

// {"type":"string","maxLength":maxLength}
Record textSchema(std::int64_t maxLength);

// {"type":"array","items":items,"maxItems":maxItems}
Record arraySchema(const Record& items, std::int64_t maxItems);

// {"type":"object","properties":…,"required":…,"additionalProperties":false};
// without `required` every member is required, names in ascending order.
Record objectSchema(const Record& properties, std::optional<std::vector<std::string>> required = std::nullopt);

// Checks `value` against the restricted schema form used by the catalogue. Returns
// when it fits; otherwise raises NativeError with the validation message. Nothing
// is trimmed, converted or filled in.
void validateJSON(const Json& value, const Json& schema);

} // namespace corvantile
