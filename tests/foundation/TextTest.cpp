/*
 * Checks the text helpers against fixed tables, and checks trimming against a reference built
 * directly on ICU. cleanText must trim, apply its limit in UTF-16 units after trimming, honour the
 * required flag, and refuse controls, format characters and invalid bytes with one fixed message.
 * trimText must leave an ill-formed byte, and everything beyond it, in place. Further tests pin
 * lowercasing to the root locale, UTF-16 counting, the 32-character lowercase hex record ID, the
 * status label table, regular expression matching, SHA-256, version 4 UUIDs and the fixed-width
 * UTC stamp.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

using namespace corvantile;

namespace {

// Concatenates piece count times; a count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// The trimming as ICU alone answered it, linked into this test: code point by
// code point from both ends, with ICU's own backward decoding.
std::string icuTrim(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // A code point is trimmable if it is TAB through CR, U+0085, or in any Unicode separator
    // category; the c >= 0 test rejects the negative value ICU's decoders give for an ill-formed
    // sequence, so a bad byte ends trimming on that side.
    auto trimmable = [](UChar32 c) {
        return c >= 0 && ((c >= 0x09 && c <= 0x0D) || c == 0x85 || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0);
    };
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    // Scans forward; begin only ever moves past whole trimmable code points, so it always sits on
    // a sequence boundary.
    while (begin < length) {
        std::int32_t i = begin;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (!trimmable(c)) {
            break;
        }
        begin = i;
    }
    std::int32_t end = length;
    // Scans backward but never before begin, so the two scans cannot overlap; for an all-space
    // input begin already equals length and this loop does not run, giving an empty string.
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(bytes, begin, i, c);
        if (!trimmable(c)) {
            break;
        }
        end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

// Encodes one code point with ICU's unchecked append, which does no validation; the caller skips
// surrogates before calling it.
std::string utf8(UChar32 c)
{
    uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// Runs cleanText with limit 100 and required false; only a NativeError counts as refusal, and any
// other exception propagates and fails the test.
bool accepted(const std::string& text)
{
    try {
        cleanText(text, 100, false);
        return true;
    } catch (const NativeError&) {
        return false;
    }
}

} // namespace

TEST(CleanText, AcceptsAndTrims)
{
    struct Case {
        std::string text;
        std::int64_t limit;
        bool required;
        std::string expected;
    };
    // One hundred U+1F600 take 200 UTF-16 units, two each, so a limit of 200 accepts them exactly
    // while the refusal test's 199 does not.
    const std::string emoji = repeat("\U0001F600", 100);
    // The limit is checked after trimming, so "  hello  " fits in 5. An empty result passes only
    // when required is false. Interior tab, newline, CR, no-break space and ideographic space are
    // kept, while U+0085 and U+3000 are stripped at the ends.
    for (const Case& c : {
             Case {"  hello  ", 5, true, "hello"},
             Case {"   ", 100, false, ""},
             Case {"\u3000\u2028 text\u0085\t\r\n", 10, true, "text"},
             Case {"a\tb\nc\rd", 10, true, "a\tb\nc\rd"},
             Case {"第一行\n\n\n第二行", 100, true, "第一行\n\n\n第二行"},
             Case {emoji, 200, true, emoji},
             Case {"", 0, false, ""},
             Case {"\u00a0\u3000名称\u3000\u00a0", 10, true, "名称"},
             Case {"\t\u0085 a b \u0085\t", 10, true, "a b"},
             Case {"a\u00a0b\u3000c", 10, true, "a\u00a0b\u3000c"},
         }) {
        EXPECT_EQ(cleanText(c.text, c.limit, c.required), c.expected) << c.text;
    }
}

TEST(CleanText, RefusesWithOneMessage)
{
    struct Case {
        std::string text;
        std::int64_t limit;
        bool required;
    };
    // Emptiness, excess length and a bad character all raise the same message. The character cases
    // are NUL, BEL, ESC, DEL, C1 controls, zero-width space, BOM, a zero-width joiner, soft hyphen
    // and a stray 0xFF. U+0085 is refused inside text even though it is trimmed at the ends.
    for (const Case& c : {
             Case {"  hello  ", 4, true},
             Case {"   ", 100, true},
             Case {"", 10, true},
             Case {repeat("\U0001F600", 100), 199, true},
             Case {std::string("a\0b", 3), 10, false},
             Case {"a\x07" "b", 10, false},
             Case {"a\x1b" "b", 10, false},
             Case {"a\x7f" "b", 10, false},
             Case {"a\u200bb", 10, false},
             Case {"a\ufeffb", 10, false},
             Case {"\U0001F468\u200d\U0001F469", 10, false},
             Case {"a\xff" "b", 10, false},
             Case {"a \xff", 10, false},
             Case {"a\u0007", 10, false},
             Case {"\u200b", 10, false},
             Case {"a\u0085b", 10, false},
             Case {"a\u009fb", 10, false},
             Case {"a\u00adb", 10, false},
         }) {
        try {
            cleanText(c.text, c.limit, c.required);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const NativeError& error) {
            EXPECT_STREQ(error.what(), "内容为空、过长或包含不支持的字符");
        }
    }
}

TEST(TrimText, KeepsInvalidBytesAndWhatFollowsThem)
{
    // From either end, trimming stops at the first byte that is not part of a valid sequence, so a
    // space before a trailing bad byte stays, and truncated, over-continued or surrogate encodings
    // are kept whole.
    const std::pair<std::string, std::string> table[] = {
        {" a \xff", "a \xff"},
        {"\xff ", "\xff"},
        {"a\xe3\x80", "a\xe3\x80"}, // the start of U+3000, cut short
        {"a \x80\x80", "a \x80\x80"},
        {"a\u3000\x80", "a\u3000\x80"}, // one continuation byte too many
        {"\xed\xa0\x80 ", "\xed\xa0\x80"}, // an encoded surrogate
        {"\t a \t", "a"},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(trimText(text), expected) << text;
    }
}

// ASCII is answered without ICU, everything else by ICU: both must give what ICU
// alone gave, for every code point and for short runs of valid and invalid bytes.
TEST(TrimText, SameAsIcuForEveryCodePointAndShortByteRun)
{
    // Each scalar value is put on both sides of an x, so trimText must strip it from both ends
    // exactly when ICU does. The second check requires cleanText to refuse exactly the Cc and Cf
    // characters other than TAB, LF and CR.
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) {
            continue;
        }
        const std::string text = utf8(c) + "x" + utf8(c);
        ASSERT_EQ(trimText(text), icuTrim(text)) << "U+" << std::hex << c;
        const auto type = u_charType(c);
        const bool refused = c != 0x09 && c != 0x0A && c != 0x0D && (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR);
        ASSERT_EQ(accepted("x" + utf8(c) + "x"), !refused) << "U+" << std::hex << c;
    }
    // ASCII bytes are mixed with continuation, lead and never-valid bytes, so strings of one to
    // four of them cover truncated, stray and ill-formed sequences.
    const unsigned char alphabet[] = {0x20, 'a', 0x09, 0x80, 0x85, 0x90, 0xA0, 0xBF, 0xC2, 0xE3, 0xED, 0xF0, 0xF4, 0xFF};
    const std::size_t n = sizeof alphabet;
    for (std::size_t length = 1; length <= 4; ++length) {
        // total is n raised to length: 14, 196, 2744 and 38416 strings for lengths one to four.
        std::size_t total = 1;
        for (std::size_t i = 0; i < length; ++i) {
            total *= n;
        }
        for (std::size_t k = 0; k < total; ++k) {
            std::string text;
            // k is read as a base-n number, lowest digit first, one digit per byte; for example k
            // = 15 with length 2 gives digits 1 and 1, that is "aa".
            for (std::size_t i = 0, rest = k; i < length; ++i, rest /= n) {
                text += static_cast<char>(alphabet[rest % n]);
            }
            ASSERT_EQ(trimText(text), icuTrim(text)) << ::testing::PrintToString(text);
        }
    }
}

TEST(Text, LowercasedWithTheRootLocale)
{
    const std::pair<std::string, std::string> table[] = {
        {"Hello, WORLD 09 @[`{", "hello, world 09 @[`{"},
        {"客户ABC", "客户abc"},
        {"İSTANBUL DİYARBAKIR", "i\u0307stanbul di\u0307yarbakir"}, // not the Turkish rules
        {"STRASSE \u1e9e ÄÖÜ", "strasse ß äöü"},
        {"ΣΟΦΟΣ", "σοφος"},
        {"A\xff", "a\uFFFD"},
        {"", ""},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(lowercased(text), expected) << text;
    }
}

// Each BMP character counts one unit, CJK included, and a supplementary code point counts two as a
// surrogate pair.
TEST(Text, Utf16LengthCountsSurrogatePairs)
{
    EXPECT_EQ(utf16Length(""), 0);
    EXPECT_EQ(utf16Length("abc"), 3);
    EXPECT_EQ(utf16Length("中文"), 2);
    EXPECT_EQ(utf16Length("\U0001F600"), 2);
}

TEST(Text, ValidID)
{
    const std::string good = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(validID(good), good);
    // Uppercase hex, 31 or 33 characters, the hyphenated form, an empty string, a trailing newline
    // and a non-hex letter are all refused with one message.
    for (const std::string bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
             "0123456789abcdef0123456789abcdef0", "01234567-89ab-cdef-0123-456789abcdef", "",
             "0123456789abcdef0123456789abcdef\n", "g123456789abcdef0123456789abcdef"}) {
        try {
            validID(bad);
            ADD_FAILURE() << bad;
        } catch (const NativeError& error) {
            EXPECT_STREQ(error.what(), "记录编号不正确");
        }
    }
}

TEST(Text, StatusLabels)
{
    // Unknown codes, including the empty string, come back unchanged.
    const std::pair<const char*, const char*> table[] = {
        {"saved", "待助手整理"}, {"proposed", "待确认归档"}, {"clarify", "待补充"}, {"applied", "已归档"},
        {"undone", "已撤销"}, {"failed", "需检查"}, {"pending", "待我审核"},
        {"approved", "已同意 \xC2\xB7 待助手接手"}, {"processing", "助手处理中"}, {"rejected", "已拒绝"},
        {"revision_requested", "待助手修改"}, {"result_review", "结果待核对"}, {"completed", "已完成"},
        {"something_else", "something_else"}, {"", ""}};
    for (const auto& [code, label] : table) {
        EXPECT_EQ(statusLabel(code), label) << code;
    }
}

TEST(Text, RequireAndMatches)
{
    EXPECT_NO_THROW(require(true, "不会出现"));
    try {
        require(false, "调用方的话");
        ADD_FAILURE();
    } catch (const NativeError& error) {
        EXPECT_STREQ(error.what(), "调用方的话");
    }
    // matches searches anywhere unless anchored, is case-sensitive, treats \d, \w, \s and \p{Lu}
    // as Unicode classes, reads an invalid byte as U+FFFD, and reports a bad pattern with
    // std::invalid_argument.
    EXPECT_TRUE(matches("abc5def", "\\d"));
    EXPECT_TRUE(matches("abc\u0665def", "\\d")) << "Unicode digits count as digits";
    EXPECT_FALSE(matches("abc5def", "^\\d"));
    EXPECT_TRUE(matches("5abc", "^\\d"));
    EXPECT_FALSE(matches("ABC", "abc")) << "case-sensitive";
    EXPECT_TRUE(matches("a\u3000b", "a\\sb"));
    EXPECT_TRUE(matches("2026-01-31", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    EXPECT_THROW(matches("x", "("), std::invalid_argument);
    EXPECT_TRUE(matches("客户：张三", "张三$"));
    EXPECT_FALSE(matches("客户：张三", "^张三"));
    EXPECT_TRUE(matches("İstanbul", "^\\p{Lu}\\w+$"));
    EXPECT_TRUE(matches("Straße", "^\\w+$"));
    EXPECT_FALSE(matches("Straße", "strasse"));
    EXPECT_TRUE(matches("", ""));
    EXPECT_TRUE(matches("abc", ""));
    EXPECT_TRUE(matches("a\xff", "^a\uFFFD$")) << "invalid bytes read as U+FFFD";
    EXPECT_THROW(matches("x", "["), std::invalid_argument) << "refused again, not cached";
}

TEST(Digest, Sha256AndUuid)
{
    EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::set<std::string> seen;
    // Each of 200 IDs must pass isRecordID, the 32-hex form without hyphens, where position 12 is
    // the version digit and position 16 the variant digit; the set size proves that none repeat.
    for (int i = 0; i < 200; ++i) {
        std::string id = uuid();
        EXPECT_TRUE(isRecordID(id)) << id;
        EXPECT_EQ(id[12], '4') << "version 4";
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << "RFC 4122 variant";
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Stamp, FixedWidthUtcAndOrdered)
{
    using namespace std::chrono;
    // The output is a fixed 24-character UTC form with milliseconds, so plain string comparison
    // follows time order, which the 2 ms sleep between the two calls checks.
    EXPECT_EQ(stamp(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(stamp(system_clock::time_point(milliseconds(1767225599999))), "2025-12-31T23:59:59.999Z");
    std::string first = stamp();
    std::this_thread::sleep_for(milliseconds(2));
    std::string second = stamp();
    EXPECT_EQ(first.size(), 24u);
    EXPECT_LT(first, second);
    EXPECT_TRUE(matches(first, "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$"));
}
