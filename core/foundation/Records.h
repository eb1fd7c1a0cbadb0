#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvantile {

// A JSON value. nlohmann's default object type is an ordered std::map, so keys are
// always serialised in ascending order; integers and fractional numbers are
// distinct kinds and keep their form through a round trip.
using Json = nlohmann::json;
// A record is a Json whose top level is an object.
using Record = nlohmann::json;
// Bytes as read from or written to a file.
using Bytes = std::string;

// Typed reads that never fail: the value under the key, or "", 0, [] when the key
// is missing or holds another kind of value. `integer` accepts integral numbers
// only (3 and 3.0, never 3.5 or "3").
std::string string(const Json& record, std::string_view key);
std::int64_t integer(const Json& record, std::string_view key);
std::vector<std::string> strings(const Json& record, std::string_view key);

// The value as a 64-bit integer when it is an integral JSON number in range.
std::optional<std::int64_t> integralValue(const Json& value);

// Pretty-printed UTF-8 JSON (two-space indent, ascending keys, no final newline).
// Raises nlohmann::json::type_error for text that is not valid UTF-8.
Bytes jsonData(const Json& value);

// Parses JSON text as Json::parse does, except that a NUL byte anywhere is
// malformed: the parser would otherwise stop at it and ignore what follows.
// Raises nlohmann::json::parse_error.
Json parseJson(std::string_view bytes);
// The same, returning a discarded value (is_discarded()) instead of raising.
Json parseJsonOrDiscarded(std::string_view bytes) noexcept;

// Parses UTF-8 JSON text. Malformed text raises nlohmann::json::parse_error; a
// top level that is not an object raises NativeError "记录格式不正确".
Record jsonRecord(std::string_view bytes);

} // namespace corvantile
