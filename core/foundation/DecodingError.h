#pragma once

#include <stdexcept>

namespace corvantile {

// Raised when a JSON document lacks a required key or holds a value of the
// wrong kind for a typed record (account replies, envelopes, product lists).
// Text that is not JSON at all raises nlohmann::json::parse_error instead.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace corvantile
