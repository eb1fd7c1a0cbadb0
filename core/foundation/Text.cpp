/*
 * UTF-8 helpers for trimming, validating and cleaning text, checking record IDs, labelling
 * statuses, regular-expression search and lower-casing. Code points are decoded with ICU's U8_NEXT
 * macro, while character categories, regular expressions and case mapping go through the
 * icuLibrary() function table, which ASCII shortcuts bypass. trimText scans forward with next and
 * backward with previous, stopping at the first kept or invalid character from each end, and
 * cleanText builds its checks on the trimmed result. matches keeps compiled patterns in a
 * per-thread cache keyed by pattern text, and both matches and lowercased convert through icuText
 * to UTF-16.
 */
#include "core/foundation/Text.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <unicode/utf8.h>

#include "core/foundation/IcuLibrary.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

// ASCII is answered here, so that plain text never loads ICU.
bool isTrimmable(UChar32 c)
{
    // Tab, line feed, vertical tab, form feed, carriage return and space.
    if (c < 0x80) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    }
    // U+0085 lies outside category Z, so it is named separately; U_MASK turns the category into a
    // bit tested against every Z category at once.
    return c == 0x85 || (U_MASK(icuLibrary().u_charType(c)) & U_GC_Z_MASK) != 0;
}

bool isControlOrFormat(UChar32 c)
{
    if (c < 0x80) {
        // C0 controls and DEL; ICU is consulted only above ASCII.
        return c < 0x20 || c == 0x7F;
    }
    auto type = icuLibrary().u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isAscii(std::string_view text)
{
    // The cast matters: with a signed char, a byte above 0x7F would be negative and pass.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes the code point at `i`, advancing it; a negative result marks an invalid
// sequence.
UChar32 next(std::string_view text, std::int32_t& i)
{
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

// Decodes the code point that ends at `end`, looking back no further than
// `begin`, and moves `end` to its start; a negative result marks bytes that end
// no well-formed sequence. The same answers as U8_PREV, decoded forward from
// the lead byte: a well-formed sequence is at most four bytes, and ends at
// `end` only if decoding from its lead byte stops exactly there.
UChar32 previous(std::string_view text, std::int32_t begin, std::int32_t& end)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // Steps back over at most three trail bytes to a candidate lead byte, never past begin.
    std::int32_t start = end - 1;
    while (start > begin && end - start < 4 && U8_IS_TRAIL(bytes[start])) {
        --start;
    }
    std::int32_t i = start;
    UChar32 c;
    U8_NEXT(bytes, i, end, c);
    // Decoding must end exactly at end; for "a\x80" with end 2, start backs up to 0, decodes 'a'
    // and stops at 1, so the lone trail byte is refused.
    if (c < 0 || i != end) {
        return U_SENTINEL;
    }
    // end moves only on success, so a failed step leaves the caller's position unchanged.
    end = start;
    return c;
}

} // namespace

std::string trimText(std::string_view text)
{
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t i = begin;
        UChar32 c = next(text, i);
        // An invalid sequence stops trimming just as a kept character does, so the bytes stay in
        // the result.
        if (c < 0 || !isTrimmable(c)) {
            break;
        }
        begin = i;
    }
    std::int32_t end = length;
    // The backward scan never passes begin, so all-space text such as two spaces leaves begin 2,
    // skips this loop and returns an empty string.
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c = previous(text, begin, i);
        if (c < 0 || !isTrimmable(c)) {
            break;
        }
        end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::int64_t utf16Length(std::string_view text)
{
    std::int64_t units = 0;
    std::int32_t length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = next(text, i);
        // A code point above U+FFFF needs a surrogate pair, so "a" followed by U+1F600 counts 3; a
        // negative invalid result counts 1.
        units += (c > 0xFFFF) ? 2 : 1;
    }
    return units;
}

bool validUTF8(std::string_view text)
{
    std::int32_t length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        if (next(text, i) < 0) {
            return false;
        }
    }
    return true;
}

std::string cleanText(std::string_view text, std::int64_t limit, bool required)
{
    std::string trimmed = trimText(text);
    // The limit applies to the trimmed text, so with limit 3, "  abc  " is accepted.
    if (utf16Length(trimmed) > limit || (required && trimmed.empty())) {
        throw NativeError(messages::kTextRefused);
    }
    std::int32_t length = static_cast<std::int32_t>(trimmed.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = next(trimmed, i);
        // Invalid bytes in the middle survive trimming and are refused here.
        if (c < 0) {
            throw NativeError(messages::kTextRefused);
        }
        // Only these three controls may remain inside; a vertical tab at either end was trimmed,
        // but one in the middle is refused below.
        if (c == 0x09 || c == 0x0A || c == 0x0D) {
            continue;
        }
        if (isControlOrFormat(c)) {
            throw NativeError(messages::kTextRefused);
        }
    }
    return trimmed;
}

bool isRecordID(std::string_view value) noexcept
{
    if (value.size() != 32) {
        return false;
    }
    for (char c : value) {
        // Upper-case hexadecimal digits are refused.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

const std::string& validID(const std::string& value)
{
    if (!isRecordID(value)) {
        throw NativeError(messages::kBadID);
    }
    return value;
}

std::string statusLabel(std::string_view status)
{
    // Built once on first call; the keys view string literals, so a lookup by string_view
    // allocates nothing.
    static const std::unordered_map<std::string_view, std::string_view> labels = {
        {"saved", "待助手整理"},
        {"proposed", "待确认归档"},
        {"clarify", "待补充"},
        {"applied", "已归档"},
        {"undone", "已撤销"},
        {"failed", "需检查"},
        {"pending", "待我审核"},
        {"approved", "已同意 \u00B7 待助手接手"},
        {"processing", "助手处理中"},
        {"rejected", "已拒绝"},
        {"revision_requested", "待助手修改"},
        {"result_review", "结果待核对"},
        {"completed", "已完成"},
    };
    auto it = labels.find(status);
    // Unknown codes come back as given.
    return std::string(it == labels.end() ? status : it->second);
}

bool matches(std::string_view text, std::string_view pattern)
{
    struct Close {
        void operator()(URegularExpression* expression) const { icuLibrary().uregex_close(expression); }
    };
    // The compiled expression carries the text and match position set below, so each thread keeps
    // its own.
    thread_local std::unordered_map<std::string, std::unique_ptr<URegularExpression, Close>> cache;
    const IcuLibrary& icu = icuLibrary();
    auto key = std::string(pattern);
    auto it = cache.find(key);
    if (it == cache.end()) {
        // The C interface refuses an empty pattern; the empty group matches as it would.
        const std::u16string source = icuText(icu, pattern.empty() ? std::string_view("(?:)") : pattern);
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<URegularExpression, Close> compiled(icu.uregex_open(
            reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()), 0, &parseError, &status));
        // A failed compile is never cached, so the same bad pattern is compiled and refused again
        // on each call.
        if (U_FAILURE(status)) {
            throw std::invalid_argument("invalid regular expression: " + key);
        }
        it = cache.emplace(std::move(key), std::move(compiled)).first;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The search runs on UTF-16, so the subject is converted on every call.
    const std::u16string subject = icuText(icu, text);
    URegularExpression* expression = it->second.get();
    icu.uregex_setText(expression, reinterpret_cast<const UChar*>(subject.data()), static_cast<int32_t>(subject.size()), &status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(icu.u_errorName(status));
    }
    // setText resets the search position, so this is a single search from the start: true when any
    // part of the text matches.
    bool found = icu.uregex_findNext(expression, &status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(icu.u_errorName(status));
    }
    return found;
}

std::string lowercased(std::string_view text)
{
    // ASCII needs only A to Z mapped, so ICU is never loaded for it.
    if (isAscii(text)) {
        std::string result(text);
        std::transform(result.begin(), result.end(), result.begin(),
            [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        return result;
    }
    const IcuLibrary& icu = icuLibrary();
    const std::u16string value = icuText(icu, text);
    const auto* source = reinterpret_cast<const UChar*>(value.data());
    const auto sourceLength = static_cast<int32_t>(value.size());
    // The root locale: the same lower case whatever the user's language.
    std::u16string lower(value.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = icu.u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()), source,
        sourceLength, "", &status);
    // Lower-casing can lengthen text; ICU then reports the needed length and the call is repeated
    // once with that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = icu.u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()), source,
            sourceLength, "", &status);
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error(icu.u_errorName(status));
    }
    // Each UTF-16 unit becomes at most three bytes.
    std::string result(static_cast<std::size_t>(length) * 3, '\0');
    int32_t bytes = 0;
    // U+FFFD replaces any unpaired surrogate instead of failing the conversion.
    icu.u_strToUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &bytes,
        reinterpret_cast<const UChar*>(lower.data()), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(icu.u_errorName(status));
    }
    // Shrinks to the bytes actually written.
    result.resize(static_cast<std::size_t>(bytes));
    return result;
}

} // namespace corvantile
