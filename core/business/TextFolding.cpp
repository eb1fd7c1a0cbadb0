/*
 * Gives the search index's view of text: case folding that keeps every byte in place, a substring
 * search reporting UTF-16 positions, UTF-8 decoding helpers, and the classing of characters into
 * ideographs, letters or digits, and the rest. The tokenizer uses classOf and codePoint to choose
 * a character's short tokens and folded to lower-case them.
 */
#include "core/business/TextFolding.h"

#include <algorithm>

#include "core/foundation/Text.h"

namespace corvantile::search {

std::string folded(std::string_view text)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto c = static_cast<unsigned char>(result[i]);
        // ASCII capitals go up by 32, e.g. 'A' 0x41 to 'a' 0x61.
        if (c >= 'A' && c <= 'Z') {
            result[i] = static_cast<char>(c + 32);
        } else if (c == 0xc3 && i + 1 < result.size()) {
            const auto next = static_cast<unsigned char>(result[i + 1]);
            if (next >= 0x80 && next <= 0x9e && next != 0x97) {
                result[i + 1] = static_cast<char>(next + 0x20);
            }
            ++i;
        }
    }
    return result;
}

std::optional<std::pair<std::int64_t, std::int64_t>> findFolded(const std::string& text, const std::string& needle)
{
    // An empty needle, or one longer than the text, is never found.
    if (needle.empty() || needle.size() > text.size()) {
        return std::nullopt;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Byte-wise scan where the first match wins; its byte offset and the needle become UTF-16
    // units via utf16Length.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k) {
            same = fold(text[i + k]) == fold(needle[k]);
        }
        if (same) {
            return std::make_pair(utf16Length(std::string_view(text).substr(0, i)), utf16Length(needle));
        }
    }
    return std::nullopt;
}

std::size_t utf8Length(unsigned char lead)
{
    // Leads below 0xe0 mean two bytes, below 0xf0 three, the rest four.
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

std::int64_t utf16Units(unsigned char lead)
{
    // Leads from 0xf0 start characters above U+FFFF, which need a surrogate pair.
    return lead >= 0xf0 ? 2 : 1;
}

std::int64_t characters(std::string_view text)
{
    std::int64_t count = 0;
    for (char c : text) {
        // Counts every byte that is not a continuation byte 10xxxxxx; "Ä1" (c3 84 31) counts 2.
        count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }
    return count;
}

CharClass classOf(char32_t c)
{
    if (c < 0x80) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return letter ? CharClass::alnum : CharClass::other;
    }
    if ((c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff)
        || (c >= 0xac00 && c <= 0xd7af) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0x20000 && c <= 0x3ffff)) {
        return c == 0x30fb ? CharClass::other : CharClass::ideograph; // the katakana middle dot separates
    }
    // Full-width digits and Latin letters are letters; the rest of that block,
    // the punctuation and symbol blocks and Latin-1's signs are not.
    if (c >= 0xff10 && c <= 0xff5a) {
        return (c <= 0xff19 || (c >= 0xff21 && c <= 0xff3a) || c >= 0xff41) ? CharClass::alnum : CharClass::other;
    }
    if (c < 0xc0 || c == 0xd7 || c == 0xf7 || (c >= 0x2000 && c <= 0x2bff) || (c >= 0x3000 && c <= 0x303f)
        || (c >= 0xfe30 && c <= 0xfe6f) || (c >= 0xff00 && c <= 0xffef) || (c >= 0xd800 && c <= 0xf8ff)
        || (c >= 0xfff0 && c <= 0xffff) || (c >= 0x1f000 && c <= 0x1faff)) {
        return CharClass::other;
    }
    // Any character left over is a letter, e.g. é or Greek and Cyrillic letters.
    return CharClass::alnum;
}

char32_t codePoint(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = std::min(utf8Length(lead), text.size() - at);
    // The lead keeps its low bits by mask: 0x1f for two bytes, 0x0f for three, 0x07 for four; é
    // (c3 a9) gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    char32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    }
    return c;
}

bool indexable(std::string_view word)
{
    for (std::size_t at = 0; at < word.size(); at += utf8Length(static_cast<unsigned char>(word[at]))) {
        if (classOf(codePoint(word, at)) == CharClass::other) {
            return false;
        }
    }
    // An empty word is not indexable, though the loop rejects nothing in it.
    return !word.empty();
}

} // namespace corvantile::search
