#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/LocalStore.h"
#include "core/online/Transport.h"
#include "core/products/VerifiedCatalog.h"

namespace corvantile {

// Keeps the list of products the user can prepare for the assistant: the
// built-in list, merged with the last signed catalogue accepted, and delivers
// verified packages into the data store. It never imports anything into the
// assistant itself. Not thread-safe: the application calls it from one task at
// a time.
class ProductService {
public:
    static constexpr const char* kCatalogFile = "product-catalog.json";

    // `payload` is the resource folder with update-public-key.xml,
    // bundled-products.json and products/. Raises when the key file or the
    // built-in list is missing or broken; a stored catalogue that fails its
    // check is ignored. `options` only ever come from tests.
    ProductService(std::filesystem::path payload, LocalStore store, TransportOptions options = {});

    // Fetches and verifies the current catalogue, stores it and merges its
    // products. A refusal leaves products, status and the stored file as they were.
    void check();

    // Downloads (or takes the built-in copy of) the product's package, proves
    // its size and digest and writes it once under product-delivery/. Returns
    // the delivered file and the instructions for importing it by hand.
    std::pair<std::filesystem::path, std::string> prepare(const Product& product);

    const std::vector<Product>& products() const noexcept { return m_products; }
    const std::string& status() const noexcept { return m_status; }

private:
    void merge(const std::vector<Product>& incoming);
    std::optional<Catalog> storedCatalog() const;

    LocalStore m_store;
    std::filesystem::path m_payload;
    std::vector<Product> m_products;
    std::string m_status;
    VerifiedCatalog m_verifier;
    Transport m_transport;
};

// True when both are plain "x.y.z" versions and a is the higher one.
bool newer(std::string_view a, std::string_view than);

} // namespace corvantile
