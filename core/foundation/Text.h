#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantile {

// Trims white space and line breaks (Unicode category Z, U+0009..U+000D, U+0085)
// at both ends, then refuses text longer than `limit` UTF-16 code units, empty
// text when `required`, and any control or format character other than tab, line
// feed and carriage return (invalid UTF-8 is refused too). Nothing inside is
// changed. Every refusal raises NativeError "内容为空、过长或包含不支持的字符".
std::string cleanText(std::string_view text, std::int64_t limit, bool required);

// The same trimming as cleanText, without any check.
std::string trimText(std::string_view text);

// Length in UTF-16 code units; invalid UTF-8 sequences count one unit each.
std::int64_t utf16Length(std::string_view text);

// True when `text` is well-formed UTF-8.
bool validUTF8(std::string_view text);

// Returns `value` when it is exactly 32 lower-case hexadecimal digits; otherwise
// raises NativeError "记录编号不正确".
const std::string& validID(const std::string& value);
bool isRecordID(std::string_view value) noexcept;

// The Chinese label of a note or decision-request status; unknown codes come back
// unchanged.
std::string statusLabel(std::string_view status);

// Unicode-aware regular-expression search (ICU syntax, case-sensitive). Anchors
// must be written into the pattern. Compiled patterns are cached per thread.
// An invalid pattern raises std::invalid_argument.
bool matches(std::string_view text, std::string_view pattern);

// Unicode default lower-casing (root locale).
std::string lowercased(std::string_view text);

} // namespace corvantile
