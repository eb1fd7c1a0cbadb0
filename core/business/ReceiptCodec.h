#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Base64 of the complete previous bytes of a customer file, as kept in receipts.
namespace corvantile::receipt {

// Standard alphabet, `=` padding, no line breaks.
std::string encode(std::string_view bytes);

// Strict: refuses characters outside the alphabet, bad padding and bad length.
std::optional<std::string> decode(std::string_view text);

// The entry markers (start and end comments) of the dynamic blocks in an
// archive's `Block` text, in order of appearance.
std::vector<std::string> markers(std::string_view block);

} // namespace corvantile::receipt
