#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantile {

// Standard Base64 with `=` padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Strict decoding: the length is a multiple of four, every character is in the
// standard alphabet and `=` appears only as the final one or two characters.
// Anything else gives nullopt. The empty text decodes to no bytes.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace corvantile
