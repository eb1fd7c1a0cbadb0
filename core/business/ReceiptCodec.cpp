/*
 * Implements standard Base64 with a strict decoder, plus small helpers that read and build receipt
 * parts: the dynamic-block marker comments of a block's text, a receipt's `Writes` list read
 * defensively, and one `Writes` entry whose `Before` holds a file's earlier bytes in Base64. The
 * decoder's reverse table is built at compile time from the same alphabet the encoder uses, so the
 * two always agree. Any malformed input makes `decode` return nullopt instead of partial output.
 */
#include "core/business/ReceiptCodec.h"

#include <array>
#include <cstdint>

namespace corvantile::receipt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, `=` included, maps to -1, which `decode` rejects anywhere
// except the padding positions it skips.
constexpr std::array<std::int8_t, 256> reverseTable()
{
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) {
        value = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> kReverse = reverseTable();

} // namespace

std::string encode(std::string_view bytes)
{
    // Whole files go through here on every archive: written in place, not
    // appended a character at a time.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* at = out.data();
    std::size_t i = 0;
    // Each whole group of three bytes becomes four characters; e.g. "Man" (0x4D 0x61 0x6E) packs
    // to 0x4D616E and writes "TWFu".
    for (; i + 3 <= bytes.size(); i += 3, at += 4) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        at[0] = kAlphabet[v >> 18 & 63];
        at[1] = kAlphabet[v >> 12 & 63];
        at[2] = kAlphabet[v >> 6 & 63];
        at[3] = kAlphabet[v & 63];
    }
    // The output was prefilled with `=`, so one leftover byte writes two characters and keeps
    // "==", and two leftover bytes write three and keep "="; e.g. "M" gives "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        at[0] = kAlphabet[v >> 18 & 63];
        at[1] = kAlphabet[v >> 12 & 63];
        if (rest == 2) {
            at[2] = kAlphabet[v >> 6 & 63];
        }
    }
    return out;
}

std::optional<std::string> decode(std::string_view text)
{
    // An empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        if (last) {
            // Padding is counted only in the final quartet, and "x=" without a second `=` before
            // it counts as one; a `=` anywhere else reaches the table and fails, e.g. "AB=C".
            padding = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions shift in zero bits so `v` still holds a full 24 bits for the byte
            // extraction below.
            if (k >= 4 - padding) {
                v <<= 6;
                continue;
            }
            std::int8_t d = kReverse[static_cast<unsigned char>(text[i + k])];
            if (d < 0) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Bits below the last whole byte must be zero in canonical Base64.
        if ((padding == 1 && (v & 0xFF)) || (padding == 2 && (v & 0xFFFF))) {
            return std::nullopt;
        }
        // With one `=` only the top two bytes are kept, e.g. "TWE=" gives "Ma"; with two, only the
        // top one.
        out.push_back(static_cast<char>(v >> 16 & 0xFF));
        if (padding < 2) {
            out.push_back(static_cast<char>(v >> 8 & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(v & 0xFF));
        }
    }
    return out;
}

std::vector<std::string> markers(std::string_view block)
{
    std::vector<std::string> found;
    constexpr std::string_view kStart = "<!-- corvantile-dynamic:";
    constexpr std::string_view kEnd = "<!-- /corvantile-dynamic:";
    constexpr std::string_view kClose = " -->";
    // Moves on one character past each "<!-- " so no later comment is skipped; a marker with no "
    // -->" after it is dropped, and a kept one runs through the first " -->" that follows.
    for (std::size_t at = block.find("<!-- "); at != std::string_view::npos; at = block.find("<!-- ", at + 1)) {
        std::string_view rest = block.substr(at);
        if (!rest.starts_with(kStart) && !rest.starts_with(kEnd)) {
            continue;
        }
        std::size_t close = rest.find(kClose);
        if (close != std::string_view::npos) {
            found.emplace_back(rest.substr(0, close + kClose.size()));
        }
    }
    return found;
}

const Json& writes(const Record& receipt)
{
    // A static empty array lets callers hold the result by reference in every case; one non-object
    // entry discards the whole list, not just that entry.
    static const Json kEmpty = Json::array();
    auto found = receipt.find("Writes");
    if (found == receipt.end() || !found->is_array()) {
        return kEmpty;
    }
    for (const auto& entry : *found) {
        if (!entry.is_object()) {
            return kEmpty;
        }
    }
    return *found;
}

// `Before` is Base64 so any bytes survive inside JSON; the digests are stored as passed in.
Json writeEntry(const std::string& relative, std::string_view before, const std::string& beforeHash,
    const std::string& afterHash, const std::string& block, bool existed)
{
    Json entry = Json::object();
    entry["Relative"] = relative;
    entry["Before"] = encode(before);
    entry["BeforeHash"] = beforeHash;
    entry["AfterHash"] = afterHash;
    entry["Block"] = block;
    entry["Existed"] = existed;
    return entry;
}

} // namespace corvantile::receipt
