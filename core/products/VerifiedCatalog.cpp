/*
 * Verifies signed product catalogues and single signed records against an RSA public key read from
 * a small XML key file. The constructor turns the Base64 modulus and exponent into a DER
 * RSAPublicKey and loads it through the crypto library. verify and signedObject then follow the
 * same path: a size limit on the raw text, a JSON envelope with Base64 Payload and Signature, a
 * SHA-256 signature check, and only then parsing of the signed payload. verify goes on to check
 * identity, dates, rollback against the previous Catalog and each product's fields and addresses,
 * and raises the first rule that fails.
 */
#include "core/products/VerifiedCatalog.h"

#include <memory>
#include <set>

#include "core/foundation/Build.h"
#include "core/foundation/CryptoLibrary.h"
#include "core/foundation/Digest.h"
#include "core/foundation/IcuLibrary.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/online/Transport.h"
#include "core/products/Base64.h"
#include "core/products/ProductsMessages.h"
#include "core/products/WebAddress.h"

namespace corvantile {

namespace {

// --- Key file ---------------------------------------------------------------

std::string elementBytes(std::string_view xml, std::string_view name)
{
    // Only the first opening tag and the first closing tag are used. For "<Modulus>AQAB</Modulus>"
    // the start is 0, the content begins at 9 and runs 4 bytes to the closing tag at 13. A missing
    // tag, or a closing tag placed before the opening one, raises kKeyIncomplete.
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto start = xml.find(open);
    const auto end = xml.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start + open.size()) {
        throw NativeError(messages::kKeyIncomplete);
    }
    auto decoded = base64Decode(xml.substr(start + open.size(), end - start - open.size()));
    if (!decoded) {
        throw NativeError(messages::kKeyIncomplete);
    }
    return *decoded;
}

// DER length octets use the short form below 128, so 127 becomes the single byte 0x7F. Larger
// lengths use 0x80 plus the byte count, followed by big-endian bytes, so 300 becomes 0x82 0x01
// 0x2C.
std::string derLength(std::size_t n)
{
    if (n < 128) {
        return std::string(1, static_cast<char>(n));
    }
    std::string digits;
    while (n > 0) {
        digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 + digits.size())) + digits;
}

std::string derInteger(std::string bytes)
{
    std::size_t skip = 0;
    // Leading zero bytes are dropped but at least one byte is kept, so an all-zero value still
    // encodes as a single 0x00.
    while (bytes.size() - skip > 1 && bytes[skip] == 0) {
        ++skip;
    }
    bytes.erase(0, skip);
    // DER integers are signed, so a magnitude whose top bit is set gets a 0x00 prefix to stay
    // positive. A modulus starting 0xC3 becomes 00 C3 …, while the exponent 01 00 01 is kept as it
    // is.
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) {
        bytes.insert(bytes.begin(), '\0');
    }
    return "\x02" + derLength(bytes.size()) + bytes;
}

// --- Product fields -------------------------------------------------------------

std::string requiredString(const Json& object, const char* key)
{
    auto it = object.find(key);
    // A missing key and an explicit null both count as absent and raise DecodingError naming the
    // key; any non-string value raises the type error instead.
    if (it == object.end() || it->is_null()) {
        throw DecodingError(std::string("缺少字段 ") + key);
    }
    if (!it->is_string()) {
        throw DecodingError(std::string("字段类型不正确 ") + key);
    }
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, const char* key)
{
    auto it = object.find(key);
    // An explicit null and a missing key both give nullopt here; only a present non-string value
    // raises.
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw DecodingError(std::string("字段类型不正确 ") + key);
    }
    return it->get<std::string>();
}

// Characters as the user sees them (grapheme clusters).
std::size_t characterCount(const std::string& text)
{
    const IcuLibrary& icu = icuLibrary();
    const std::u16string unicode = icuText(icu, text);
    const auto* units = reinterpret_cast<const UChar*>(unicode.data());
    const auto length = static_cast<int32_t>(unicode.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(icu.ubrk_close)> it(
        icu.ubrk_open(UBRK_CHARACTER, "", units, length, &status), icu.ubrk_close);
    // When ICU cannot open a character break iterator, the count falls back to code points, which
    // can exceed the cluster count for combining sequences.
    if (U_FAILURE(status) || !it) {
        return static_cast<std::size_t>(icu.u_countChar32(units, length));
    }
    std::size_t count = 0;
    // Each boundary after the start closes one cluster, so "e" followed by a combining acute
    // accent counts as 1, and empty text counts as 0.
    for (int32_t pos = icu.ubrk_next(it.get()); pos != UBRK_DONE; pos = icu.ubrk_next(it.get())) {
        ++count;
    }
    return count;
}

bool plainText(const std::string& text)
{
    // Empty text is refused outright, and the NUL check runs before the costlier ICU count.
    return !text.empty() && text.find('\0') == std::string::npos && characterCount(text) <= 1000;
}

bool whole(const std::string& text, std::string_view pattern)
{
    return matches(text, pattern);
}

void checkProduct(const Product& product)
{
    // Access must be present and exactly "public", Sha256 must be 64 lowercase hex digits, and
    // Bytes must lie between 64 and 16 MiB inclusive.
    const bool checksValid = whole(product.Id, "^corvantile-[a-z0-9-]{1,80}\\z")
        && (product.Kind == "skill" || product.Kind == "expert") && product.Access && *product.Access == "public"
        && whole(product.Version, "^\\d+\\.\\d+\\.\\d+\\z") && whole(product.Sha256, "^[0-9a-f]{64}\\z")
        && product.Bytes >= 64 && product.Bytes <= 16777216;
    require(checksValid, messages::kProductChecks);

    // The download address must be exactly the packages base, the Id, "/" and the Filename joined.
    // With Id "corvantile-notes" and Filename "notes-1.0.0.zip" it must equal packagesBase() +
    // "corvantile-notes/notes-1.0.0.zip", so no other host, query or fragment passes.
    const bool addressTrusted = whole(product.Filename, "^[A-Za-z0-9][A-Za-z0-9._-]{1,180}\\.zip\\z") && product.Url
        && *product.Url == packagesBase() + product.Id + "/" + product.Filename;
    require(addressTrusted, messages::kProductAddress);

    require(plainText(product.Name) && plainText(product.Description) && plainText(product.Status),
        messages::kProductTexts);

    std::optional<WebAddress> guide;
    if (product.GuideUrl) {
        guide = parseWebAddress(*product.GuideUrl);
    }
    // A missing GuideUrl and one that fails to parse both end here with kProductGuide, before the
    // address parts are examined.
    require(guide.has_value(), messages::kProductGuide);
    // The guide must use https on the service host, with no user info, no port (not even an empty
    // one after ':'), and a path beginning "/docs/".
    const bool guideTrusted = guide->scheme == "https" && guide->hasAuthority && guide->host == serviceHost()
        && !guide->hasUserInfo && !guide->port && guide->path.rfind("/docs/", 0) == 0;
    require(guideTrusted, messages::kProductGuideAddress);
}

struct Envelope {
    std::string payload;
    std::string signature;
};

Envelope decodeEnvelope(std::string_view data)
{
    const Json value = parseJson(data);
    if (!value.is_object()) {
        throw DecodingError("签名说明不是对象");
    }
    return Envelope { requiredString(value, "Payload"), requiredString(value, "Signature") };
}

// Size and Base64 rules shared by both checks; nullopt when they fail.
std::optional<std::pair<std::string, std::string>> envelopeBytes(const Envelope& envelope)
{
    // The limits apply to the Base64 text before decoding, so oversized input is refused without
    // being decoded.
    if (envelope.payload.size() > VerifiedCatalog::kPayloadLimit
        || envelope.signature.size() > VerifiedCatalog::kSignatureLimit) {
        return std::nullopt;
    }
    auto payload = base64Decode(envelope.payload);
    auto signature = base64Decode(envelope.signature);
    if (!payload || !signature) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*payload), std::move(*signature));
}

bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out)
{
    return __builtin_add_overflow(a, b, &out);
}

// T + 86,400 ≥ P, P < E, E − P ≤ 7,776,000 and, unless allowed, T < E.
bool datesValid(std::int64_t published, std::int64_t expires, std::int64_t at, bool allowExpired)
{
    std::int64_t latest = 0;
    // An overflowing sum counts as passing, since it exceeds any published time. With at 1,000 and
    // published 80,000, latest is 87,400 ≥ 80,000, so a catalogue stamped up to a day ahead of the
    // clock is accepted.
    const bool notFuture = addOverflows(at, 86400, latest) || latest >= published;
    std::int64_t longest = 0;
    // With published 80,000, expires may be at most 7,856,000; a value of 7,856,001 fails.
    const bool notTooLong = addOverflows(published, 7776000, longest) || expires <= longest;
    return notFuture && published < expires && notTooLong && (allowExpired || at < expires);
}

} // namespace

Product decodeProduct(const Json& value)
{
    // Only presence and JSON types are checked here; patterns, ranges and addresses are left to
    // checkProduct during verify.
    if (!value.is_object()) {
        throw DecodingError("产品不是对象");
    }
    Product product;
    product.Id = requiredString(value, "Id");
    product.Kind = requiredString(value, "Kind");
    product.Name = requiredString(value, "Name");
    product.Version = requiredString(value, "Version");
    product.Description = requiredString(value, "Description");
    product.Status = requiredString(value, "Status");
    product.Sha256 = requiredString(value, "Sha256");
    product.Filename = requiredString(value, "Filename");
    auto bytes = value.find("Bytes");
    // Bytes must be present, non-null and accepted by integralValue; a string or a fraction raises
    // the type error.
    if (bytes == value.end() || bytes->is_null()) {
        throw DecodingError("缺少字段 Bytes");
    }
    auto count = integralValue(*bytes);
    if (!count) {
        throw DecodingError("字段类型不正确 Bytes");
    }
    product.Bytes = *count;
    product.Url = optionalString(value, "Url");
    product.GuideUrl = optionalString(value, "GuideUrl");
    product.Access = optionalString(value, "Access");
    return product;
}

ProductList decodeProductList(std::string_view bytes)
{
    const Json value = parseJson(bytes);
    if (!value.is_object()) {
        throw DecodingError("产品列表不是对象");
    }
    auto products = value.find("Products");
    // Each element of Products goes through decodeProduct, so the first bad item raises for the
    // whole list.
    if (products == value.end() || !products->is_array()) {
        throw DecodingError("缺少字段 Products");
    }
    ProductList list;
    for (const Json& item : *products) {
        list.Products.push_back(decodeProduct(item));
    }
    return list;
}

Json productRecord(const Product& product)
{
    Json record = {
        { "Id", product.Id },
        { "Kind", product.Kind },
        { "Name", product.Name },
        { "Version", product.Version },
        { "Description", product.Description },
        { "Status", product.Status },
        { "Sha256", product.Sha256 },
        { "Filename", product.Filename },
        { "Bytes", product.Bytes },
    };
    // Absent optional members are left out rather than written as null; decodeProduct reads either
    // form back as absent.
    if (product.Url) {
        record["Url"] = *product.Url;
    }
    if (product.GuideUrl) {
        record["GuideUrl"] = *product.GuideUrl;
    }
    if (product.Access) {
        record["Access"] = *product.Access;
    }
    return record;
}

std::string packagesBase()
{
    // checkProduct compares each product's Url against this exact prefix followed directly by the
    // Id.
    return std::string(build::kServiceURL) + "/desktop/products/packages/";
}

VerifiedCatalog::VerifiedCatalog(std::string_view xml)
{
    const std::string modulus = elementBytes(xml, "Modulus");
    const std::string exponent = elementBytes(xml, "Exponent");
    // Together these form the PKCS#1 RSAPublicKey SEQUENCE { INTEGER n, INTEGER e }, the form
    // d2i_PublicKey reads for EVP_PKEY_RSA.
    const std::string integers = derInteger(modulus) + derInteger(exponent);
    const std::string der = "\x30" + derLength(integers.size()) + integers;

    const CryptoLibrary& crypto = cryptoLibrary();
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = crypto.d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    if (key == nullptr) {
        // The error queue is cleared so that a failed parse leaves no stale entries behind for
        // later crypto calls.
        crypto.ERR_clear_error();
        throw NativeError(messages::kKeyUnreadable);
    }
    // Ownership passes to m_key before the usability check, so the key is freed through
    // EVP_PKEY_free even when the check throws.
    m_key.reset(key, crypto.EVP_PKEY_free);
    // A parsable structure can still hold no usable key (a zero or even
    // modulus, an exponent of 1); refuse it here like any unreadable key.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(
        crypto.EVP_PKEY_CTX_new(key, nullptr), crypto.EVP_PKEY_CTX_free);
    // A context that cannot be created and any check result other than 1 both count as unusable.
    const bool usable = check && crypto.EVP_PKEY_public_check(check.get()) == 1;
    crypto.ERR_clear_error();
    if (!usable) {
        throw NativeError(messages::kKeyUnreadable);
    }
}

bool VerifiedCatalog::signatureValid(std::string_view message, std::string_view signature) const
{
    const CryptoLibrary& crypto = cryptoLibrary();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(crypto.EVP_MD_CTX_new(), crypto.EVP_MD_CTX_free);
    if (!context) {
        throwOpenSSLError("EVP_MD_CTX_new");
    }
    // Setup failures are raised as errors, unlike a bad signature, which just returns false.
    if (crypto.EVP_DigestVerifyInit(context.get(), nullptr, crypto.EVP_sha256(), nullptr, m_key.get()) != 1) {
        throwOpenSSLError("EVP_DigestVerifyInit");
    }
    const int result = crypto.EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
        signature.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A malformed signature is simply not valid; nothing of it is worth keeping.
    crypto.ERR_clear_error();
    // EVP_DigestVerify gives 1 only for a matching signature; 0 and negative results, such as for
    // a signature of the wrong length, all yield false.
    return result == 1;
}

Record VerifiedCatalog::signedObject(std::string_view data) const
{
    // The raw size is checked before any JSON parsing, and the payload is parsed only after its
    // signature is accepted, so unsigned content is never interpreted.
    require(data.size() <= kEnvelopeLimit, messages::kEnvelopeTooLarge);
    const Envelope envelope = decodeEnvelope(data);
    auto bytes = envelopeBytes(envelope);
    require(bytes.has_value(), messages::kEnvelopeFormat);
    require(signatureValid(bytes->first, bytes->second), messages::kEnvelopeSignature);
    Json object = parseJson(bytes->first);
    // A signed payload that is valid JSON but not an object, such as an array, is refused.
    require(object.is_object(), messages::kRecordFormat);
    return object;
}

Catalog VerifiedCatalog::verify(
    std::string_view data, std::int64_t at, const std::optional<Catalog>& previous, bool allowExpired) const
{
    // The envelope steps match signedObject but report catalogue-specific messages.
    require(data.size() <= kEnvelopeLimit, messages::kCatalogTooLarge);
    const Envelope envelope = decodeEnvelope(data);
    auto bytes = envelopeBytes(envelope);
    require(bytes.has_value(), messages::kCatalogEnvelopeFormat);
    const std::string& payload = bytes->first;
    require(signatureValid(payload, bytes->second), messages::kCatalogSignature);

    const Json document = parseJson(payload);
    require(document.is_object() && !document.empty(), messages::kCatalogFormat);
    // A missing key and a non-integral value both give nullopt.
    const auto field
        = [&](const char* key) { return document.contains(key) ? integralValue(document[key]) : std::nullopt; };
    const auto sequenceField = field("Sequence");
    const auto publishedField = field("PublishedAt");
    const auto expiresField = field("ExpiresAt");
    require(sequenceField && publishedField && expiresField, messages::kCatalogFormat);
    // The require above guarantees the value is present, so the fallback 0 is never used.
    const std::int64_t sequence = sequenceField.value_or(0);

    const auto isString = [&](const char* key, const char* expected) {
        return document.contains(key) && document[key].is_string() && document[key].get<std::string>() == expected;
    };
    // A nullopt Schema compares unequal to 1, so a missing Schema fails the identity rule; the
    // sequence must also be positive.
    require(field("Schema") == 1 && isString("Product", "CorvantileProducts") && isString("Channel", "stable")
            && sequence > 0,
        messages::kCatalogIdentity);

    require(
        datesValid(publishedField.value_or(0), expiresField.value_or(0), at, allowExpired), messages::kCatalogDates);

    // The digest covers the decoded payload bytes, not the envelope text, so a re-encoded envelope
    // around the same payload still matches.
    const std::string digest = sha256(payload);
    // With a previous sequence of 7, sequence 8 passes, 7 passes only with an identical digest,
    // and 6 fails. Without a previous catalogue, any positive sequence is accepted.
    if (previous && previous->sequence >= sequence) {
        require(previous->sequence == sequence && previous->digest == digest, messages::kCatalogRollback);
    }

    ProductList list = decodeProductList(payload);
    // Ids are collected in a set to catch duplicates. Ids a, b, a give a set of 2 against 3
    // products and fail, as do an empty list and more than 50 products.
    std::set<std::string> ids;
    for (const Product& product : list.Products) {
        ids.insert(product.Id);
    }
    require(!list.Products.empty() && list.Products.size() <= 50 && ids.size() == list.Products.size(),
        messages::kProductList);

    // Products are checked in list order and the first failure raises, so a Catalog is returned
    // only when every product passes.
    for (const Product& product : list.Products) {
        checkProduct(product);
    }
    return Catalog { sequence, digest, std::move(list.Products) };
}

} // namespace corvantile
