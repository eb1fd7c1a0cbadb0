#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/DecodingError.h"
#include "core/foundation/Records.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvantile {

// One product as published in the catalogue or the built-in list.
struct Product {
    std::string Id;
    std::string Kind;
    std::string Name;
    std::string Version;
    std::string Description;
    std::string Status;
    std::string Sha256;
    std::string Filename;
    std::int64_t Bytes = 0;
    std::optional<std::string> Url;
    std::optional<std::string> GuideUrl;
    std::optional<std::string> Access;

    bool operator==(const Product&) const = default;
};

struct ProductList {
    std::vector<Product> Products;
};

// The result of a successful catalogue check.
struct Catalog {
    std::int64_t sequence = 0;
    std::string digest; // SHA-256 of the signed payload bytes
    std::vector<Product> products;
};

// Decodes one product object; a missing required key or a wrong kind raises
// DecodingError.
Product decodeProduct(const Json& value);
// Decodes {"Products": [...]} from UTF-8 JSON text (parse errors and
// DecodingError raised).
ProductList decodeProductList(std::string_view bytes);
// The product as a JSON object with the published keys.
Json productRecord(const Product& product);

// The base address under which product packages are published.
std::string packagesBase();

// Verifies signed envelopes with the maker's RSA public key. A value: copies
// share the same immutable key.
class VerifiedCatalog {
public:
    static constexpr std::size_t kEnvelopeLimit = 262144;
    static constexpr std::size_t kPayloadLimit = 240000;
    static constexpr std::size_t kSignatureLimit = 1024;

    // Reads the key from the text of the key file (<Modulus> and <Exponent>
    // in Base64). Raises NativeError "产品目录公钥不完整" or "无法读取目录公钥".
    explicit VerifiedCatalog(std::string_view xml);

    // Checks the envelope's signature and returns the signed JSON object.
    Record signedObject(std::string_view data) const;

    // The full catalogue check, every rule in order; raises the first failure.
    Catalog verify(
        std::string_view data, std::int64_t at, const std::optional<Catalog>& previous, bool allowExpired) const;

private:
    bool signatureValid(std::string_view message, std::string_view signature) const;

    std::shared_ptr<EVP_PKEY> m_key;
};

} // namespace corvantile
