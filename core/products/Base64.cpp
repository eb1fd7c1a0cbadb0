/*
 * Standard Base64 with the "+" and "/" alphabet and "=" padding. Encoding packs each three input
 * bytes into a 24-bit group and emits four 6-bit symbols. Decoding accepts only lengths that are a
 * multiple of four, maps symbols back through kTable, and emits one to three bytes per group
 * depending on padding.
 */
#include "core/products/Base64.h"

#include <array>
#include <cstdint>

namespace corvantile {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which base64Decode treats as invalid input.
constexpr std::array<int, 256> makeTable()
{
    std::array<int, 256> table {};
    for (int& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<int, 256> kTable = makeTable();

} // namespace

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    // Each started group of three bytes takes four characters; for example, 5 bytes reserve
    // (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two symbols and "=="; for example, "M" (0x4D) gives indices 19 and
    // 16, which produce "TQ==".
    if (rest == 1) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16)
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    // Empty text passes this test and decodes to an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Padding is counted only at the end of the text. An "=" anywhere else looks up -1 and is
        // rejected, so "A===" fails at its second character.
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (last && k >= 4 - padding) {
                n <<= 6; // a padding position
                continue;
            }
            const int value = kTable[c];
            if (value < 0) {
                return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        // With two padding symbols only the first byte of the last group is real; "TQ==" decodes
        // to the single byte 0x4D.
        if (!last || padding < 2) {
            out += static_cast<char>((n >> 8) & 0xFF);
        }
        if (!last || padding < 1) {
            out += static_cast<char>(n & 0xFF);
        }
    }
    return out;
}

} // namespace corvantile
