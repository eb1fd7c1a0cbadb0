/*
 * Exercises the catalogue verifier with envelopes made by the shared test signer. Each test builds
 * a valid catalogue from the product and catalogue helpers, changes one thing, signs it, and
 * compares the NativeError message that verification raises with the expected one. Table cases
 * that break two rules at once pin the order of the checks, because only the message of the
 * earlier check is expected. Key parsing, envelope size and format, catalogue identity and dates,
 * per-product rules and rollback against a previous catalogue are covered in turn. Decoding and
 * JSON parse failures come out as other exception types, not NativeError.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/products/Base64.h"
#include "core/products/ProductsMessages.h"
#include "core/products/VerifiedCatalog.h"
#include "tests/products/Signer.h"

using namespace corvantile;
using corvantile::testing::sharedSigner;

namespace {

// Fixed verification time, so date rules are checked against a known instant and not the clock;
// every date below is an offset from it.
constexpr std::int64_t kNow = 1800000000;
const std::string kBase = std::string(build::kServiceURL);

// A product that passes every product rule: prefixed lower-case Id, 64 lower-case hex digits, a
// size inside the 64 to 16,777,216 range tested below, a filename made of id and version, a Url
// ending in that id and filename, and a guide under /docs/ on the service host.
Json product(const std::string& id = "corvantile-alpha")
{
    const std::string filename = id + "-1.0.0.zip";
    return {
        { "Id", id },
        { "Kind", "skill" },
        { "Name", "跟进技能" },
        { "Version", "1.0.0" },
        { "Description", "说明" },
        { "Status", "可用" },
        { "Sha256", std::string(64, 'a') },
        { "Filename", filename },
        { "Bytes", 4096 },
        { "Url", kBase + "/desktop/products/packages/" + id + "/" + filename },
        { "GuideUrl", kBase + "/docs/products/" + id },
        { "Access", "public" },
    };
}

// A catalogue that passes: published an hour before kNow and expiring a day after it. The default
// sequence of 8 sits above the 7 used as the previous catalogue in the rollback test.
Json catalogue(std::int64_t sequence = 8)
{
    return {
        { "Schema", 1 },
        { "Product", "CorvantileProducts" },
        { "Channel", "stable" },
        { "Sequence", sequence },
        { "PublishedAt", kNow - 3600 },
        { "ExpiresAt", kNow + 86400 },
        { "Products", Json::array({ product() }) },
    };
}

// Built once from the signer's public key XML and shared by every test through a const reference.
const VerifiedCatalog& verifier()
{
    static const VerifiedCatalog instance(sharedSigner().keyXML());
    return instance;
}

// The message of the NativeError the call raises; "" when it passes.
std::string outcome(const std::function<void()>& call)
{
    // Only NativeError is caught. DecodingError and JSON parse errors escape, so tests that expect
    // them use EXPECT_THROW.
    try {
        call();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "";
}

// Signs the document and verifies it with no previous catalogue to compare against.
std::string verifyOutcome(const Json& document, std::int64_t at = kNow, bool allowExpired = false)
{
    const std::string envelope = sharedSigner().envelope(document);
    return outcome([&] { verifier().verify(envelope, at, std::nullopt, allowExpired); });
}

std::string repeated(const std::string& text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// An envelope padded with spaces to an exact size in bytes.
std::string padded(std::string envelope, std::size_t size)
{
    // Spaces go before the last character, the closing brace, so the JSON stays valid and the
    // signed Payload is untouched. For example, a 300-byte envelope padded to 262144 gets 261844
    // spaces. The size must be at least the envelope's length.
    envelope.insert(envelope.size() - 1, size - envelope.size(), ' ');
    return envelope;
}

} // namespace

TEST(VerifiedCatalogKey, KeyFileProblemsAreRefusedAtCreation)
{
    const std::string modulus = sharedSigner().modulusBase64();
    // Builds the two elements without the RSAKeyValue wrapper, which the next test shows is
    // optional.
    const auto xml = [](const std::string& m, const std::string& e) {
        return "<Modulus>" + m + "</Modulus><Exponent>" + e + "</Exponent>";
    };
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // Only an empty modulus gives kKeyUnreadable; every other case is kKeyIncomplete. That
    // includes a valid modulus broken across two lines, so the Base64 must sit on one line.
    const std::vector<Case> cases = {
        { "no modulus", "<Exponent>AQAB</Exponent>", messages::kKeyIncomplete },
        { "no exponent", "<Modulus>" + modulus + "</Modulus>", messages::kKeyIncomplete },
        { "closing before opening", "</Modulus><Modulus>" + modulus + "<Exponent>AQAB</Exponent>",
            messages::kKeyIncomplete },
        { "base64 over lines", xml(modulus.substr(0, 64) + "\n" + modulus.substr(64), "AQAB"),
            messages::kKeyIncomplete },
        { "not base64", xml("#not-base64#", "AQAB"), messages::kKeyIncomplete },
        { "empty modulus", xml("", "AQAB"), messages::kKeyUnreadable },
    };
    for (const Case& c : cases) {
        // Constructing a temporary is enough, because the key is checked in the constructor.
        EXPECT_EQ(outcome([&] { VerifiedCatalog { c.text }; }), c.expected) << c.name;
    }
}

TEST(VerifiedCatalogKey, LeadingZeroBytesAndSurroundingTextDoNotMatter)
{
    // The modulus with an extra leading zero byte encodes the same integer.
    const std::string withZero = base64Encode(std::string(1, '\0') + *base64Decode(sharedSigner().modulusBase64()));
    // The exponent is written differently from the AQAB used above, and the modulus gains a
    // leading zero byte. Junk outside the elements and whitespace between them are accepted too.
    const VerifiedCatalog key(
        "junk <RSAKeyValue>\n<Modulus>" + withZero + "</Modulus> <Exponent>AAEAAQ==</Exponent>\n</RSAKeyValue>");
    EXPECT_EQ(key.signedObject(sharedSigner().envelope(Json { { "A", 1 } })), Json({ { "A", 1 } }));
}

TEST(VerifiedCatalogEnvelope, GeneralChecksInOrder)
{
    const auto& signer = sharedSigner();
    const std::string payload = R"({"Sequence":3})";
    // Exercises signedObject alone, which has its own messages for size, format, signature and
    // record shape.
    const auto general = [&](const std::string& data) { return outcome([&] { verifier().signedObject(data); }); };

    EXPECT_EQ(verifier().signedObject(signer.envelope(payload)), Json::parse(payload));
    // 262144 bytes is the largest envelope accepted; one byte more gives kEnvelopeTooLarge.
    EXPECT_EQ(general(padded(signer.envelope(payload), 262144)), "");
    EXPECT_EQ(general(padded(signer.envelope(payload), 262145)), messages::kEnvelopeTooLarge);
    // "!" is outside the Base64 alphabet, so this fails as a format error before any signature
    // check.
    EXPECT_EQ(general(Json { { "Payload", "e30=!" }, { "Signature", signer.base64(signer.signature("{}")) } }.dump()),
        messages::kEnvelopeFormat);
    // Signed over the Base64 text instead of the bytes it stands for.
    const std::string text = signer.base64(payload);
    // The signature must cover the decoded payload bytes, so a signature over the Base64 text
    // fails.
    EXPECT_EQ(general(Json { { "Payload", text }, { "Signature", signer.base64(signer.signature(text)) } }.dump()),
        messages::kEnvelopeSignature);
    // The signature is valid here, but the payload is an array rather than an object.
    EXPECT_EQ(general(signer.envelope(std::string("[1,2]"))), messages::kRecordFormat);
    // A missing Signature field throws DecodingError instead of a NativeError.
    EXPECT_THROW(verifier().signedObject(R"({"Payload":"e30="})"), DecodingError);
    EXPECT_THROW(verifier().signedObject("not json"), nlohmann::json::parse_error);
}

TEST(VerifiedCatalogEnvelope, SizeLimitsOfTheFields)
{
    const auto& signer = sharedSigner();
    // The payload byte count is base64Length / 4 * 3, so the Base64 has exactly the requested
    // length with no padding. For example, 240000 gives 180000 bytes. The catalogue dump must be
    // shorter than that.
    const auto withPayloadLength = [&](std::size_t base64Length) {
        // Payload bytes of 3/4 the Base64 length: a JSON object padded with spaces.
        Json document = catalogue();
        std::string bytes = document.dump();
        bytes.insert(bytes.size() - 1, base64Length / 4 * 3 - bytes.size(), ' ');
        return signer.envelope(bytes);
    };
    // A Payload of 240000 Base64 characters is accepted. 240004, the next length that is a
    // multiple of 4, is refused with the catalogue format message, not a size message.
    EXPECT_EQ(outcome([&] { verifier().verify(withPayloadLength(240000), kNow, std::nullopt, false); }), "");
    EXPECT_EQ(outcome([&] { verifier().verify(withPayloadLength(240004), kNow, std::nullopt, false); }),
        messages::kCatalogEnvelopeFormat);

    Json oddLength = Json::parse(withPayloadLength(240000));
    // One extra character gives a Payload of 240001 characters, which is not a multiple of 4; it
    // is refused with the same message.
    oddLength["Payload"] = oddLength["Payload"].get<std::string>() + "A";
    EXPECT_EQ(outcome([&] { verifier().verify(oddLength.dump(), kNow, std::nullopt, false); }),
        messages::kCatalogEnvelopeFormat);

    Json longSignature = Json::parse(signer.envelope(catalogue()));
    // A Signature of 1028 characters is refused before any signature check.
    longSignature["Signature"] = std::string(1028, 'A');
    EXPECT_EQ(outcome([&] { verifier().verify(longSignature.dump(), kNow, std::nullopt, false); }),
        messages::kCatalogEnvelopeFormat);

    const std::string envelope = signer.envelope(catalogue());
    // The 262144-byte envelope limit also holds under verify, but with the catalogue's own
    // kCatalogTooLarge.
    EXPECT_EQ(outcome([&] { verifier().verify(padded(envelope, 262144), kNow, std::nullopt, false); }), "");
    EXPECT_EQ(outcome([&] { verifier().verify(padded(envelope, 262145), kNow, std::nullopt, false); }),
        messages::kCatalogTooLarge);
}

TEST(VerifiedCatalogDocument, RulesAndMessagesInCheckOrder)
{
    const auto& signer = sharedSigner();
    const std::string text = signer.base64(catalogue().dump());
    // Under verify, a signature over the Base64 text gives kCatalogSignature rather than the
    // general kEnvelopeSignature.
    EXPECT_EQ(outcome([&] {
        verifier().verify(Json { { "Payload", text }, { "Signature", signer.base64(signer.signature(text)) } }.dump(),
            kNow, std::nullopt, false);
    }),
        messages::kCatalogSignature);

    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // The expected order is: field types (kCatalogFormat), then identity (Schema the integer 1,
    // the product name, the stable channel, Sequence above 0), then dates, then the product list.
    const std::vector<Case> cases = {
        { "valid", [](Json&) {}, "" },
        { "array payload", [](Json& d) { d = Json::array({ 1 }); }, messages::kCatalogFormat },
        { "empty object", [](Json& d) { d = Json::object(); }, messages::kCatalogFormat },
        { "no sequence", [](Json& d) { d.erase("Sequence"); }, messages::kCatalogFormat },
        { "text published", [](Json& d) { d["PublishedAt"] = "1"; }, messages::kCatalogFormat },
        { "fractional expiry", [](Json& d) { d["ExpiresAt"] = 1.5; }, messages::kCatalogFormat },
        { "schema 2", [](Json& d) { d["Schema"] = 2; }, messages::kCatalogIdentity },
        { "schema text", [](Json& d) { d["Schema"] = "1"; }, messages::kCatalogIdentity },
        { "other product", [](Json& d) { d["Product"] = "CorvantileMac"; }, messages::kCatalogIdentity },
        { "other channel", [](Json& d) { d["Channel"] = "beta"; }, messages::kCatalogIdentity },
        { "sequence 0", [](Json& d) { d["Sequence"] = 0; }, messages::kCatalogIdentity },
        { "identity before dates",
            [](Json& d) {
                d["Channel"] = "beta";
                d["ExpiresAt"] = 0;
            },
            messages::kCatalogIdentity },
        { "published a day ahead",
            [](Json& d) {
                // PublishedAt may be at most 86400 seconds after the verification time: kNow +
                // 86400 passes and kNow + 86401 fails.
                d["PublishedAt"] = kNow + 86400;
                d["ExpiresAt"] = kNow + 90000;
            },
            "" },
        { "published a day and a second ahead",
            [](Json& d) {
                d["PublishedAt"] = kNow + 86401;
                d["ExpiresAt"] = kNow + 90000;
            },
            messages::kCatalogDates },
        { "valid for exactly 90 days",
            [](Json& d) {
                // The lifetime, ExpiresAt minus PublishedAt, may be at most 7776000 seconds.
                // Exactly 7776000 passes; 7776001 fails.
                d["PublishedAt"] = kNow - 10;
                d["ExpiresAt"] = kNow - 10 + 7776000;
            },
            "" },
        { "valid for 90 days and a second",
            [](Json& d) {
                d["PublishedAt"] = kNow - 10;
                d["ExpiresAt"] = kNow - 9 + 7776000;
            },
            messages::kCatalogDates },
        { "expires when published",
            [](Json& d) {
                // ExpiresAt must be strictly after PublishedAt, and the next case shows it must
                // also be strictly after the verification time.
                d["PublishedAt"] = kNow - 10;
                d["ExpiresAt"] = kNow - 10;
            },
            messages::kCatalogDates },
        { "expires now", [](Json& d) { d["ExpiresAt"] = kNow; }, messages::kCatalogDates },
        { "dates before products",
            [](Json& d) {
                // The date failure wins over the empty product list, so dates are checked first.
                d["ExpiresAt"] = kNow;
                d["Products"] = Json::array();
            },
            messages::kCatalogDates },
        { "no products", [](Json& d) { d["Products"] = Json::array(); }, messages::kProductList },
        { "duplicate ids",
            [](Json& d) {
                // Two entries with the same Id are refused as a list problem, just like an empty
                // list.
                d["Products"] = Json::array({ product("corvantile-a"), product("corvantile-a") });
            },
            messages::kProductList },
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so no change carries over into the next case.
        Json document = catalogue();
        c.change(document);
        EXPECT_EQ(verifyOutcome(document), c.expected) << c.name;
    }
}

TEST(VerifiedCatalogDocument, ExpiredOnlyWhenAllowedAndOtherDateRulesStillApply)
{
    Json expired = catalogue();
    // A lifetime of 100000 seconds that ended 100000 seconds before kNow.
    expired["PublishedAt"] = kNow - 200000;
    expired["ExpiresAt"] = kNow - 100000;
    // allowExpired lifts only the check that ExpiresAt is later than now.
    EXPECT_EQ(verifyOutcome(expired, kNow, false), messages::kCatalogDates);
    EXPECT_EQ(verifyOutcome(expired, kNow, true), "");
    // ExpiresAt now comes before PublishedAt, and allowExpired does not excuse that.
    expired["ExpiresAt"] = kNow - 300000;
    EXPECT_EQ(verifyOutcome(expired, kNow, true), messages::kCatalogDates); // expires before it was published
}

TEST(VerifiedCatalogDocument, ProductCountLimits)
{
    // 50 products is the most accepted; 51 gives kProductList.
    for (std::size_t count : { std::size_t(50), std::size_t(51) }) {
        Json document = catalogue();
        document["Products"] = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            // Distinct ids, so only the count can fail.
            document["Products"].push_back(product("corvantile-p" + std::to_string(i)));
        }
        EXPECT_EQ(verifyOutcome(document), count == 50 ? "" : messages::kProductList) << count;
    }
}

TEST(VerifiedCatalogDocument, ProductRules)
{
    const std::string packages = kBase + "/desktop/products/packages/";
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // The messages fall into groups. Id, Kind, Access, Version, digest and size give
    // kProductChecks. Filename and Url give kProductAddress. Text fields give kProductTexts. A
    // missing or unparseable guide gives kProductGuide, and a guide in the wrong place gives
    // kProductGuideAddress. Text length is not counted in code points: 1000 pairs of e plus a
    // combining accent (2000 code points) pass, while 1001 single-code-point characters fail.
    const std::vector<Case> cases = {
        { "id without prefix", [](Json& p) { p["Id"] = "alpha"; }, messages::kProductChecks },
        { "id upper case", [](Json& p) { p["Id"] = "corvantile-Alpha"; }, messages::kProductChecks },
        { "id with line feed", [](Json& p) { p["Id"] = "corvantile-alpha\n"; }, messages::kProductChecks },
        { "other kind", [](Json& p) { p["Kind"] = "plugin"; }, messages::kProductChecks },
        { "no access", [](Json& p) { p.erase("Access"); }, messages::kProductChecks },
        { "private access", [](Json& p) { p["Access"] = "private"; }, messages::kProductChecks },
        { "two-part version", [](Json& p) { p["Version"] = "1.0"; }, messages::kProductChecks },
        { "upper-case digest", [](Json& p) { p["Sha256"] = std::string(64, 'A'); }, messages::kProductChecks },
        { "63 bytes", [](Json& p) { p["Bytes"] = 63; }, messages::kProductChecks },
        { "64 bytes", [](Json& p) { p["Bytes"] = 64; }, "" },
        { "16,777,216 bytes", [](Json& p) { p["Bytes"] = 16777216; }, "" },
        { "16,777,217 bytes", [](Json& p) { p["Bytes"] = 16777217; }, messages::kProductChecks },
        { "upper-case zip extension",
            [&](Json& p) {
                // Filename and Url agree with each other, yet an upper-case .ZIP is refused.
                p["Filename"] = "corvantile-alpha-1.0.0.ZIP";
                p["Url"] = packages + "corvantile-alpha/corvantile-alpha-1.0.0.ZIP";
            },
            messages::kProductAddress },
        { "url to another file", [&](Json& p) { p["Url"] = packages + "corvantile-alpha/other.zip"; },
            messages::kProductAddress },
        { "no url", [](Json& p) { p.erase("Url"); }, messages::kProductAddress },
        { "empty name", [](Json& p) { p["Name"] = ""; }, messages::kProductTexts },
        { "NUL in status", [](Json& p) { p["Status"] = std::string("ok\0no", 5); }, messages::kProductTexts },
        { "1,000 characters", [](Json& p) { p["Description"] = repeated("说", 1000); }, "" },
        { "1,000 characters of two code points each", [](Json& p) { p["Name"] = repeated("e\u0301", 1000); }, "" },
        { "1,001 characters", [](Json& p) { p["Description"] = repeated("说", 1001); }, messages::kProductTexts },
        { "no guide", [](Json& p) { p.erase("GuideUrl"); }, messages::kProductGuide },
        { "guide not a url", [](Json& p) { p["GuideUrl"] = "https://www.example.com/docs/a b"; },
            messages::kProductGuide },
        { "guide under /doc/", [&](Json& p) { p["GuideUrl"] = kBase + "/doc/alpha"; }, messages::kProductGuideAddress },
        { "guide on another host", [](Json& p) { p["GuideUrl"] = "https://docs.example.com/docs/alpha"; },
            messages::kProductGuideAddress },
        { "guide over http", [&](Json& p) { p["GuideUrl"] = "http://" + kBase.substr(8) + "/docs/alpha"; },
            messages::kProductGuideAddress },
        { "guide with port", [&](Json& p) { p["GuideUrl"] = kBase + ":443/docs/alpha"; },
            messages::kProductGuideAddress },
        { "guide with user", [&](Json& p) { p["GuideUrl"] = "https://user@" + kBase.substr(8) + "/docs/alpha"; },
            messages::kProductGuideAddress },
        { "relative guide", [](Json& p) { p["GuideUrl"] = "/docs/alpha"; }, messages::kProductGuideAddress },
        { "checks before address",
            [](Json& p) {
                // Both the size and the address are wrong; the size message is expected, so
                // kProductChecks runs before kProductAddress.
                p["Bytes"] = 1;
                p.erase("Url");
            },
            messages::kProductChecks },
    };
    for (const Case& c : cases) {
        Json document = catalogue();
        // Each change is applied to the catalogue's only product.
        c.change(document["Products"][0]);
        EXPECT_EQ(verifyOutcome(document), c.expected) << c.name;
    }

    // The first failing product decides, in document order.
    Json document = catalogue();
    Json second = product("corvantile-beta");
    second["Name"] = "";
    Json third = product("corvantile-gamma");
    third["Bytes"] = 1;
    document["Products"] = Json::array({ product(), second, third });
    // The second product breaks a text rule and the third breaks a check rule. kProductTexts is
    // expected, so each product is checked in full before the next one is looked at.
    EXPECT_EQ(verifyOutcome(document), messages::kProductTexts);
}

TEST(VerifiedCatalogDocument, MissingProductFieldIsADecodingFailure)
{
    Json document = catalogue();
    // A missing field, or a Bytes given as a string, fails while the product is decoded, before
    // any product rule runs.
    document["Products"][0].erase("Filename");
    EXPECT_THROW(verifier().verify(sharedSigner().envelope(document), kNow, std::nullopt, false), DecodingError);
    document = catalogue();
    document["Products"][0]["Bytes"] = "4096";
    EXPECT_THROW(verifier().verify(sharedSigner().envelope(document), kNow, std::nullopt, false), DecodingError);
}

TEST(VerifiedCatalogDocument, ResultAndRollbackAgainstThePreviousCatalogue)
{
    const auto& signer = sharedSigner();
    const std::string payload = catalogue(7).dump();
    // Verifies a catalogue with sequence 7 so it can serve as the previous catalogue below.
    const Catalog previous = verifier().verify(signer.envelope(payload), kNow, std::nullopt, false);
    EXPECT_EQ(previous.sequence, 7);
    // The digest is taken over the exact payload bytes that were signed, not over the
    // re-serialised JSON.
    EXPECT_EQ(previous.digest, sha256(payload));
    ASSERT_EQ(previous.products.size(), 1u);
    EXPECT_EQ(previous.products[0].Id, "corvantile-alpha");

    const auto against = [&](const std::string& bytes) {
        return outcome([&] { verifier().verify(signer.envelope(bytes), kNow, previous, false); });
    };
    // A higher sequence passes the rollback check.
    EXPECT_EQ(against(catalogue(8).dump()), "");
    // The same sequence passes only when the bytes are identical. One trailing space changes the
    // digest and counts as a rollback, as does a lower sequence.
    EXPECT_EQ(against(payload), "");
    EXPECT_EQ(against(payload + " "), messages::kCatalogRollback);
    EXPECT_EQ(against(catalogue(6).dump()), messages::kCatalogRollback);
}
