#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Records.h"

// Base64 of the complete previous bytes of a customer file, as kept in receipts,
// and the other small readings of a receipt that several parts of the store share.
namespace corvantile::receipt {

// Standard alphabet, `=` padding, no line breaks.
std::string encode(std::string_view bytes);

// Strict: refuses characters outside the alphabet, bad padding and bad length.
std::optional<std::string> decode(std::string_view text);

// The entry markers (start and end comments) of the dynamic blocks in an
// archive's `Block` text, in order of appearance.
std::vector<std::string> markers(std::string_view block);

// A receipt's `Writes` entries; an empty list when the member is missing, not
// a list, or holds anything but objects.
const Json& writes(const Record& receipt);

// One entry of a receipt's `Writes`: the file's whole bytes before the write
// (Base64) and the digests before and after it.
Json writeEntry(const std::string& relative, std::string_view before, const std::string& beforeHash,
    const std::string& afterHash, const std::string& block, bool existed);

} // namespace corvantile::receipt
