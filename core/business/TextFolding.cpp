#include "core/business/TextFolding.h"

#include "core/foundation/Text.h"

namespace corvantile::search {

std::string folded(std::string_view text)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto c = static_cast<unsigned char>(result[i]);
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
    if (needle.empty() || needle.size() > text.size()) {
        return std::nullopt;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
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
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

std::int64_t utf16Units(unsigned char lead)
{
    return lead >= 0xf0 ? 2 : 1;
}

std::int64_t characters(std::string_view text)
{
    std::int64_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }
    return count;
}

} // namespace corvantile::search
