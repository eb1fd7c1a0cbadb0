#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of the complete previous bytes of a customer file, as kept in receipts.
namespace corvantile::receipt {

// Standard alphabet, `=` padding, no line breaks.
std::string encode(std::string_view bytes);

// Strict: refuses characters outside the alphabet, bad padding and bad length.
std::optional<std::string> decode(std::string_view text);

} // namespace corvantile::receipt
