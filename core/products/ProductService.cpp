/*
 * Keeps the list of products on offer and delivers their packages. The constructor reads the
 * public key and the built-in list from the payload folder, then merges any stored catalogue that
 * still verifies. check() fetches the online catalogue, verifies it against the stored one, writes
 * it and only then merges it, so a refusal changes nothing. prepare() takes a package from its web
 * address or the payload, proves its size and digest, and hands it to the store before composing
 * the import instructions.
 */
#include "core/products/ProductService.h"

#include <charconv>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/Text.h"
#include "core/products/AppBundle.h"
#include "core/products/MacUpdates.h"
#include "core/products/Delivery.h"
#include "core/products/ProductsMessages.h"
#include "core/products/WebAddress.h"

namespace corvantile {

namespace {

// 1 << 20, one MiB: the ceiling for the key file and the built-in list.
constexpr std::uint64_t kResourceLimit = 1 << 20;

std::string readText(const std::filesystem::path& file)
{
    std::string text = readFileBytes(file, kResourceLimit);
    if (!validUTF8(text)) {
        throw std::system_error(EILSEQ, std::generic_category(), file.string());
    }
    return text;
}

// Splits on dots and keeps only pieces that parse whole as numbers: "1.10.3" gives {1, 10, 3},
// while an empty, non-numeric or too-large piece is dropped rather than raising.
std::vector<std::int64_t> versionPieces(std::string_view version)
{
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= version.size()) {
        const auto end = std::min(version.find('.', start), version.size());
        const std::string_view piece = version.substr(start, end - start);
        std::int64_t value = 0;
        const auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && error == std::errc() && rest == piece.data() + piece.size()) {
            numbers.push_back(value);
        }
        start = end + 1;
    }
    return numbers;
}

} // namespace

bool newer(std::string_view a, std::string_view than)
{
    constexpr std::string_view pattern = "^\\d+\\.\\d+\\.\\d+\\z";
    if (!matches(a, pattern) || !matches(than, pattern)) {
        return false;
    }
    const auto left = versionPieces(a);
    const auto right = versionPieces(than);
    // A piece too large for int64 is dropped by versionPieces, leaving fewer than three, so such
    // versions never count as newer.
    if (left.size() != 3 || right.size() != 3) {
        return false;
    }
    // Vectors compare number by number: "1.10.0" against "1.9.9" is {1,10,0} > {1,9,9}, true,
    // where comparing the text would say false.
    return left > right;
}

// m_verifier is built from m_payload, which works because m_payload is declared, and so
// initialised, before it in the class.
ProductService::ProductService(std::filesystem::path payload, LocalStore store, TransportOptions options)
    : m_store(std::move(store))
    , m_payload(std::move(payload))
    , m_status(messages::kStatusBuiltIn)
    , m_verifier(readText(m_payload / "update-public-key.xml"))
    , m_transport(std::move(options))
{
    m_products = decodeProductList(readFileBytes(m_payload / "bundled-products.json", kResourceLimit)).Products;
    if (auto stored = storedCatalog()) {
        merge(stored->products);
    }
}

std::optional<Catalog> ProductService::storedCatalog() const
{
    try {
        return m_verifier.verify(
            m_store.read(kCatalogFile, VerifiedCatalog::kEnvelopeLimit), nowSeconds(), std::nullopt, true);
    } catch (const std::exception&) {
        // A missing, damaged or badly signed stored catalogue is simply not used.
        return std::nullopt;
    }
}

void ProductService::merge(const std::vector<Product>& incoming)
{
    // A new id is appended; an existing one gives way only to a newer version or to the same
    // version with the same digest, so older or same-version-other-digest entries are ignored.
    for (const Product& product : incoming) {
        auto existing
            = std::find_if(m_products.begin(), m_products.end(), [&](const Product& p) { return p.Id == product.Id; });
        if (existing == m_products.end()) {
            m_products.push_back(product);
        } else if (newer(product.Version, existing->Version)
            || (product.Version == existing->Version && product.Sha256 == existing->Sha256)) {
            *existing = product;
        }
    }
}

void ProductService::check()
{
    // Read before fetching so verify can compare the new catalogue with the last accepted one.
    const std::optional<Catalog> previous = storedCatalog();
    const FetchReply reply
        = m_transport.fetch(std::string(build::kServiceURL) + "/desktop/products/stable.json", kDocumentReplyLimit);
    require(reply.status == 200, messages::kCatalogUnavailable);
    const Catalog catalog = m_verifier.verify(reply.body, nowSeconds(), previous, false);
    m_store.write(kCatalogFile, reply.body);
    merge(catalog.products);
    m_status = messages::kStatusChecked;
}

std::pair<std::filesystem::path, std::string> ProductService::prepare(const Product& product)
{
    Bytes bytes;
    if (product.Url && parseWebAddress(*product.Url)) {
        const FetchReply reply = m_transport.fetch(*product.Url, product.Bytes);
        require(reply.status == 200, messages::kPackageUnavailable);
        bytes = reply.body;
    } else {
        // One byte more than announced is enough to prove a wrong size.
        const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(product.Bytes, 0)) + 1;
        try {
            bytes = readFileBytes(m_payload / "products" / product.Filename, limit);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_too_large) {
                throw;
            }
            throw NativeError(messages::kPackageMismatch);
        }
    }
    require(static_cast<std::int64_t>(bytes.size()) == product.Bytes && sha256(bytes) == product.Sha256,
        messages::kPackageMismatch);

    const std::string name = "product-delivery/" + product.Id + "/" + product.Version + "/" + product.Filename;
    setAsideChanged(m_store, name, bytes);
    const std::filesystem::path location = m_store.preserve(name, bytes);
    std::string text = messages::kImportLead;
    text += "\n产品：" + product.Name;
    text += "\n版本：" + product.Version;
    text += "\n位置：" + location.string();
    text += "\nSHA-256：" + product.Sha256;
    text += "\n";
    text += messages::kImportClosing;
    return { location, text };
}

} // namespace corvantile
