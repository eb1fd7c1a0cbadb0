#include <gtest/gtest.h>

#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"

using namespace corvantile;

TEST(Records, TypedReadsFallBackToDefaults)
{
    Record record = Json::parse(R"({"s":"text","n":3,"f":3.5,"whole":3.0,"q":"3","big":18446744073709551615,
        "list":["a","b"],"mixed":["a",1],"null":null})");
    EXPECT_EQ(string(record, "s"), "text");
    EXPECT_EQ(string(record, "n"), "");
    EXPECT_EQ(string(record, "missing"), "");
    EXPECT_EQ(string(record, "null"), "");

    struct Case {
        const char* key;
        std::int64_t expected;
    };
    for (const Case& c : {Case {"n", 3}, Case {"f", 0}, Case {"whole", 3}, Case {"q", 0}, Case {"big", 0},
             Case {"missing", 0}, Case {"list", 0}}) {
        EXPECT_EQ(integer(record, c.key), c.expected) << c.key;
    }

    EXPECT_EQ(strings(record, "list"), (std::vector<std::string> {"a", "b"}));
    EXPECT_TRUE(strings(record, "mixed").empty());
    EXPECT_TRUE(strings(record, "s").empty());
    EXPECT_TRUE(strings(Json::array(), "list").empty()) << "a non-object is read as empty";
}

TEST(Records, JsonDataIsSortedPrettyAndKeepsNumberKinds)
{
    Record record = Json::parse(R"({"b":1,"a":{"z":[1,2.5],"y":"中文"},"c":3.0,"d":[]})");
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
        EXPECT_EQ(jsonData(value), value.dump(2, ' ', false, Json::error_handler_t::strict)) << text;
    }
    Json binary = Json::binary({1, 2, 3});
    const Json holder = {{"b", binary}};
    EXPECT_EQ(jsonData(holder), holder.dump(2, ' ', false, Json::error_handler_t::strict));
    const Json badKey = {{std::string("\xc3"), 1}};
    EXPECT_THROW(jsonData(badKey), nlohmann::json::type_error) << "keys are checked too";
}

TEST(Records, JsonDataRefusesInvalidUTF8)
{
    Record record {{"Text", std::string("\xff\xfe")}};
    EXPECT_THROW(jsonData(record), nlohmann::json::type_error);
}

TEST(Records, JsonRecordRefusesNonObjects)
{
    for (const char* text : {"[]", "\"x\"", "3", "null", "true"}) {
        try {
            jsonRecord(text);
            ADD_FAILURE() << text;
        } catch (const NativeError& error) {
            EXPECT_STREQ(error.what(), "记录格式不正确");
        }
    }
    EXPECT_THROW(jsonRecord("{"), nlohmann::json::parse_error);
    EXPECT_THROW(jsonRecord(""), nlohmann::json::parse_error);
    EXPECT_THROW(jsonRecord("{\"a\":\"\xff\"}"), nlohmann::json::parse_error);
    EXPECT_EQ(jsonRecord("{\"a\":1}").at("a"), 1);
}

TEST(Records, NulByteMakesTextMalformed)
{
    const std::string trailing("{\"a\":1}\0garbage", 15);
    EXPECT_THROW(jsonRecord(trailing), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson(trailing), nlohmann::json::parse_error);
    EXPECT_TRUE(parseJsonOrDiscarded(trailing).is_discarded());
    EXPECT_TRUE(parseJsonOrDiscarded("{").is_discarded());
    EXPECT_EQ(parseJsonOrDiscarded("[1]"), Json::array({1}));
}
