/*
 * Tests the record helpers: typed reads that fall back to defaults, jsonData's serialisation, and
 * the parsers jsonRecord, parseJson and parseJsonOrDiscarded. Serialisation is checked byte for
 * byte against the library's pretty print with strict UTF-8 handling. Parsing is checked against
 * Json::parse on fixed edge cases, on each single-byte change of a written record and on each of
 * its truncations, with sameValue telling number kinds apart. Text containing a NUL byte must fail
 * in all three parsers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"

using namespace corvantile;

TEST(Records, TypedReadsFallBackToDefaults)
{
    Record record = Json::parse(R"({"s":"text","n":3,"f":3.5,"whole":3.0,"q":"3","big":18446744073709551615,
        "list":["a","b"],"mixed":["a",1],"null":null})");
    EXPECT_EQ(string(record, "s"), "text");
    // string gives "" for any non-string value, including numbers and null, instead of converting
    // it.
    EXPECT_EQ(string(record, "n"), "");
    EXPECT_EQ(string(record, "missing"), "");
    EXPECT_EQ(string(record, "null"), "");

    struct Case {
        const char* key;
        std::int64_t expected;
    };
    // integer accepts a float only when it is whole (3.0 gives 3, 3.5 gives 0), never parses
    // strings, and gives 0 for 18446744073709551615 because it does not fit std::int64_t.
    for (const Case& c : {Case {"n", 3}, Case {"f", 0}, Case {"whole", 3}, Case {"q", 0}, Case {"big", 0},
             Case {"missing", 0}, Case {"list", 0}}) {
        EXPECT_EQ(integer(record, c.key), c.expected) << c.key;
    }

    EXPECT_EQ(strings(record, "list"), (std::vector<std::string> {"a", "b"}));
    // strings is all or nothing: one non-string element empties the result rather than being
    // dropped.
    EXPECT_TRUE(strings(record, "mixed").empty());
    EXPECT_TRUE(strings(record, "s").empty());
    EXPECT_TRUE(strings(Json::array(), "list").empty()) << "a non-object is read as empty";
}

TEST(Records, JsonDataIsSortedPrettyAndKeepsNumberKinds)
{
    Record record = Json::parse(R"({"b":1,"a":{"z":[1,2.5],"y":"中文"},"c":3.0,"d":[]})");
    // Keys are sorted at every depth, indent is two spaces, non-ASCII text stays unescaped, and
    // 3.0 stays a float rather than becoming 3.
    EXPECT_EQ(jsonData(record),
        "{\n"
        "  \"a\": {\n"
        "    \"y\": \"中文\",\n"
        "    \"z\": [\n"
        "      1,\n"
        "      2.5\n"
        "    ]\n"
        "  },\n"
        "  \"b\": 1,\n"
        "  \"c\": 3.0,\n"
        "  \"d\": []\n"
        "}");
    // Equal values serialise to equal bytes, and a round trip changes nothing.
    EXPECT_EQ(jsonData(jsonRecord(jsonData(record))), jsonData(record));
    EXPECT_EQ(jsonData(Json("scalar")), "\"scalar\"");
}

TEST(Records, JsonDataIsByteForByteTheLibrarysPrettyPrint)
{
    // Stored records written before keep their exact bytes: digests and the
    // refresh's file identities depend on equal values writing equal bytes.
    const char* cases[] = {
        R"({})",
        R"([])",
        R"({"a":{},"b":[],"c":[{}],"d":[[]]})",
        R"({"Before":"QUJDREVGR0g=","Block":"<!-- x -->\n\t\"quoted\" \\ back\u0001\u001f\u007f"})",
        R"({"n":-12,"u":18446744073709551615,"f":0.1,"e":1e300,"t":true,"z":false,"0":null})",
        R"({"中文键":"中文 ÄÖÜ ß 😀","mixed":["a",1,2.5,null,{"k":"v"}]})",
        R"("plain")",
        R"(42)",
        R"([1,[2,[3,{"deep":["x"]}]]])",
    };
    for (const char* text : cases) {
        Json value = Json::parse(text);
        // The reference is the library's dump with indent 2, no ASCII escaping and the strict
        // error handler, which throws on invalid UTF-8.
        EXPECT_EQ(jsonData(value), value.dump(2, ' ', false, Json::error_handler_t::strict)) << text;
    }
    Json binary = Json::binary({1, 2, 3});
    const Json holder = {{"b", binary}};
    EXPECT_EQ(jsonData(holder), holder.dump(2, ' ', false, Json::error_handler_t::strict));
    // "\xc3" is a UTF-8 lead byte with no continuation, so the strict handler rejects it even in a
    // key.
    const Json badKey = {{std::string("\xc3"), 1}};
    EXPECT_THROW(jsonData(badKey), nlohmann::json::type_error) << "keys are checked too";
}

TEST(Records, JsonDataRefusesInvalidUTF8)
{
    Record record {{"Text", std::string("\xff\xfe")}};
    // These bytes are not valid UTF-8, so serialising throws instead of replacing or escaping
    // them.
    EXPECT_THROW(jsonData(record), nlohmann::json::type_error);
}

TEST(Records, JsonRecordRefusesNonObjects)
{
    // Each text is valid JSON but not an object, so jsonRecord raises its own NativeError with a
    // fixed message.
    for (const char* text : {"[]", "\"x\"", "3", "null", "true"}) {
        try {
            jsonRecord(text);
            ADD_FAILURE() << text;
        } catch (const NativeError& error) {
            EXPECT_STREQ(error.what(), "记录格式不正确");
        }
    }
    // Malformed text, empty text and invalid UTF-8 inside a string reach the caller as the
    // library's parse_error.
    EXPECT_THROW(jsonRecord("{"), nlohmann::json::parse_error);
    EXPECT_THROW(jsonRecord(""), nlohmann::json::parse_error);
    EXPECT_THROW(jsonRecord("{\"a\":\"\xff\"}"), nlohmann::json::parse_error);
    EXPECT_EQ(jsonRecord("{\"a\":1}").at("a"), 1);
}

TEST(Records, NulByteMakesTextMalformed)
{
    // The explicit length 15 keeps the NUL and the 7 bytes after it; from the bare literal the
    // string would end at 7 bytes.
    const std::string trailing("{\"a\":1}\0garbage", 15);
    EXPECT_THROW(jsonRecord(trailing), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson(trailing), nlohmann::json::parse_error);
    EXPECT_TRUE(parseJsonOrDiscarded(trailing).is_discarded());
    EXPECT_TRUE(parseJsonOrDiscarded("{").is_discarded());
    EXPECT_EQ(parseJsonOrDiscarded("[1]"), Json::array({1}));
}

namespace {

// Equal including each number's type: the library tells 5 (unsigned) from 5
// (signed) and 5.0, and records compared later rely on that.
bool sameValue(const Json& a, const Json& b)
{
    // The type check is what separates number kinds, since == alone counts 5 unsigned, 5 signed
    // and 5.0 as equal.
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Both objects iterate in sorted key order and have equal sizes, so walking them side by
        // side pairs matching keys and other never passes b's end.
        for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
            if (it.key() != other.key() || !sameValue(it.value(), other.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// parseJson must read every text exactly as the library does: the same value
// with the same number types, or an error where the library raises one.
void expectLibraryReading(const std::string& text)
{
    std::optional<Json> expected;
    try {
        // Text with a NUL is never given to the library, so expected stays empty and parseJson
        // must fail on it.
        if (text.find('\0') == std::string::npos) {
            expected = Json::parse(text);
        }
    } catch (const Json::parse_error&) {
    }
    std::optional<Json> got;
    try {
        got = parseJson(text);
    } catch (const Json::parse_error&) {
    }
    // ASSERT leaves only this helper; the caller checks HasFailure to stop.
    ASSERT_EQ(expected.has_value(), got.has_value()) << testing::PrintToString(text);
    if (expected) {
        EXPECT_TRUE(sameValue(*expected, *got)) << testing::PrintToString(text) << " read as " << got->dump();
        EXPECT_TRUE(sameValue(*expected, parseJsonOrDiscarded(text))) << testing::PrintToString(text);
    } else {
        EXPECT_TRUE(parseJsonOrDiscarded(text).is_discarded()) << testing::PrintToString(text);
    }
}

} // namespace

TEST(Records, ReadsEveryTextAsTheLibraryDoes)
{
    // Cases include duplicate keys, a byte-order mark, lone surrogate escapes, invalid UTF-8
    // sequences, raw control bytes, trailing text, numbers at the 64-bit limits and 300 levels of
    // nesting.
    const std::vector<std::string> cases = {
        R"({"Id":"a","Revision":3,"Neg":-7,"Zero":0,"NegZero":-0,"List":[1,"x",true,false,null,{}],"E":[]})",
        R"( { "a" : { "b" : [ [ ] , { } ] } } )",
        "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
        R"({"u":"\u00e9\ud83d\ude00","lone":"\ud800"})",
        R"({"f":1.5,"e":1e3,"E":-2E-2,"big":18446744073709551615,"bigger":18446744073709551616})",
        R"({"n18":999999999999999999,"n19":9999999999999999999,"m19":-9223372036854775808})",
        R"({"dup":1,"dup":2})",
        "\xEF\xBB\xBF{\"bom\":1}",
        "{\"zh\":\"客户来电，询问报价\",\"mix\":\"Müller 😀\"}",
        "{\"bad\":\"\xC0\xAF\"}", "{\"bad\":\"\xED\xA0\x80\"}", "{\"bad\":\"\xF4\x90\x80\x80\"}", "{\"bad\":\"\xE4\xB8\"}",
        "{\"ctl\":\"a\x01b\"}", "{\"del\":\"a\x7F\"}", "{\"tab\":\"a\tb\"}",
        "{\"a\":01}", "{\"a\":-}", "{\"a\":1x}", "{\"a\":tru}", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{a:1}",
        "{\"a\":1} x", "{\"a\":1}\n", "", " ", "[", "\"text\"", "42", "-3", "nul", "{\"a\":\"\\x\"}", "{\"a\":\"\\",
        std::string(300, '[') + std::string(300, ']'),
        "{\"k\":\"a\0b\"}",
    };
    for (const auto& text : cases) {
        expectLibraryReading(text);
    }

    // Every single-byte change of a record like the ones this program writes.
    const std::string record = jsonData(Json::parse(
        R"({"Id":"0123456789abcdef0123456789abcdef","Revision":12,"Text":"客户来电 \"报价\"\n","Writes":[{"Before":"IyDml6Xlv5cK","Existed":true,"N":-4}],"Null":null})"));
    // The explicit length 34 keeps the leading NUL byte.
    const std::string bytes = std::string("\0\x01\t\n \"\\,-.0159:[]{}aeflnrtu\x7F\x80\xBF\xC3\xE5\xED\xF0\xFF", 34);
    for (std::size_t at = 0; at < record.size(); ++at) {
        for (char replacement : bytes) {
            std::string changed = record;
            changed[at] = replacement;
            expectLibraryReading(changed);
            // Stopping at the first failure keeps one bad reading from reporting thousands of
            // follow-on failures.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        // Each prefix, from empty to one byte short, is a truncated record that must be read as
        // the library reads it.
        expectLibraryReading(record.substr(0, at));
    }
}
