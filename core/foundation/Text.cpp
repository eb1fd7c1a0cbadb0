#include "core/foundation/Text.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

bool isTrimmable(UChar32 c)
{
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    auto mask = U_GET_GC_MASK(c);
    return (mask & U_GC_Z_MASK) != 0;
}

// Decodes the code point at `i`, advancing it; a negative result marks an invalid
// sequence.
UChar32 next(std::string_view text, std::int32_t& i)
{
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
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
        if (c < 0 || !isTrimmable(c)) {
            break;
        }
        begin = i;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, i, c);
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
    if (utf16Length(trimmed) > limit || (required && trimmed.empty())) {
        throw NativeError(messages::kTextRefused);
    }
    std::int32_t length = static_cast<std::int32_t>(trimmed.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = next(trimmed, i);
        if (c < 0) {
            throw NativeError(messages::kTextRefused);
        }
        if (c == 0x09 || c == 0x0A || c == 0x0D) {
            continue;
        }
        auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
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
    return std::string(it == labels.end() ? status : it->second);
}

bool matches(std::string_view text, std::string_view pattern)
{
    thread_local std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
    auto key = std::string(pattern);
    auto it = cache.find(key);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status)) {
            throw std::invalid_argument("invalid regular expression: " + key);
        }
        it = cache.emplace(std::move(key), std::move(compiled)).first;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(it->second->matcher(subject, status));
    if (U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    bool found = matcher->find(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    return found;
}

std::string lowercased(std::string_view text)
{
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value.toLower(icu::Locale::getRoot());
    std::string result;
    value.toUTF8String(result);
    return result;
}

} // namespace corvantile
