#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// How the search index compares text: case folded byte for byte, so that a
// position in folded text is the same position in the text itself.
namespace corvantile::search {

// Lower case for matching, byte for byte the same length: ASCII letters and
// the Latin-1 capitals (Ä Ö Ü É …), which is what the index's own folding does
// to the texts a search here meets.
std::string folded(std::string_view text);

// Where `needle` occurs in `text`, ASCII letters compared without case (as
// SQLite's LIKE does), as (offset, length) in UTF-16 units; nullopt when nowhere.
std::optional<std::pair<std::int64_t, std::int64_t>> findFolded(const std::string& text, const std::string& needle);

// Bytes of one UTF-8 character from its lead byte.
std::size_t utf8Length(unsigned char lead);

// UTF-16 units of the character a UTF-8 lead byte starts.
std::int64_t utf16Units(unsigned char lead);

// Characters (code points) of UTF-8 text.
std::int64_t characters(std::string_view text);

// What a character is to a search. Chinese has no spaces, so every Han (and
// kana, hangul) character counts as a word of its own; letters and digits of
// other scripts make words between the rest (spaces, punctuation, symbols).
enum class CharClass { other, ideograph, alnum };
CharClass classOf(char32_t c);

// The code point starting at `at` (a lead byte) of valid UTF-8 text.
char32_t codePoint(std::string_view text, std::size_t at);

// True when every character of `word` is an ideograph or a letter or digit:
// what the short tokens of the index are made of.
bool indexable(std::string_view word);

} // namespace corvantile::search
