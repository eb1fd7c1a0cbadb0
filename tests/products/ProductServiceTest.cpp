/*
 * Tests ProductService against a local TestService. The fixture writes a resource folder holding a
 * public key, four built-in packages at version 1.0.0 and their list, and each test builds
 * services over that folder and a data folder. publish signs a catalogue with the shared signer
 * and serves it at the catalogue path, after which the tests check merging, storage of the
 * accepted catalogue, refusals that leave state untouched, and the preparation of verified
 * packages in the delivery folder. The last test covers version comparison by newer.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/products/MacUpdates.h"
#include "core/products/ProductService.h"
#include "core/products/ProductsMessages.h"
#include "tests/products/Signer.h"
#include "tests/support/TreeDigest.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::ServiceReply;
using corvantile::testing::sharedSigner;
using corvantile::testing::TempDir;
using corvantile::testing::TestService;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;

namespace {

const std::string kBase = build::kServiceURL;
// The path the service fetches the catalogue from; TestService answers are keyed by method and
// path.
const std::string kCatalogPath = "/desktop/products/stable.json";

// Repeats the seed until there are at least size bytes, then cuts to size. The seed downloaded,
// ten bytes, repeated to 300 gives thirty copies, and seed c with size 201 differs from the
// built-in package only by one extra byte.
std::string packageBytes(const std::string& seed, std::size_t size = 200)
{
    std::string bytes;
    while (bytes.size() < size) {
        bytes += seed;
    }
    bytes.resize(size);
    return bytes;
}

// A catalogue product whose package is `bytes`.
Json product(
    const std::string& id, const std::string& version, const std::string& bytes, const std::string& name = "产品")
{
    // For the id corvantile-e and version 1.2.3 this gives corvantile-e-1.2.3.zip, the name that
    // the download test's path ends with.
    const std::string filename = id + "-" + version + ".zip";
    return {
        { "Id", id },
        { "Kind", "skill" },
        { "Name", name },
        { "Version", version },
        { "Description", "说明" },
        { "Status", "可用" },
        { "Sha256", sha256(bytes) },
        { "Filename", filename },
        { "Bytes", bytes.size() },
        { "Url", kBase + "/desktop/products/packages/" + id + "/" + filename },
        { "GuideUrl", kBase + "/docs/" + id },
        { "Access", "public" },
    };
}

// A built-in entry: no address, the package comes from the resource folder.
Json builtIn(const std::string& id, const std::string& version, const std::string& bytes)
{
    Json entry = product(id, version, bytes, "内置");
    entry.erase("Url");
    return entry;
}

Json catalogue(std::int64_t sequence, const Json& products)
{
    // Publication one minute ago and expiry one day ahead pass the date check; tests overwrite
    // these fields to build an expired catalogue.
    const std::int64_t now = nowSeconds();
    return {
        { "Schema", 1 },
        { "Product", "CorvantileProducts" },
        { "Channel", "stable" },
        { "Sequence", sequence },
        { "PublishedAt", now - 60 },
        { "ExpiresAt", now + 86400 },
        { "Products", products },
    };
}

std::string outcome(const std::function<void()>& call)
{
    try {
        call();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "";
}

// Includes the name so that a product replaced only in its texts shows up in comparisons.
std::vector<std::string> ids(const std::vector<Product>& products)
{
    std::vector<std::string> result;
    for (const Product& p : products) {
        result.push_back(p.Id + "@" + p.Version + ":" + p.Name);
    }
    return result;
}

class ProductServiceTest : public ::testing::Test {
protected:
    // The constructor body runs after all members are initialised, so m_builtIn is usable here
    // although it is declared last. Each built-in entry gets a package file named like its
    // Filename field.
    ProductServiceTest()
    {
        writeFile(m_temp / "Payload/update-public-key.xml", sharedSigner().keyXML());
        Json list = { { "Products", Json::array() } };
        for (const auto& [id, bytes] : m_builtIn) {
            list["Products"].push_back(builtIn(id, "1.0.0", bytes));
            writeFile(m_temp / ("Payload/products/" + id + "-1.0.0.zip"), bytes);
        }
        writeFile(m_temp / "Payload/bundled-products.json", list.dump(2));
    }

    // Each call builds a new service over the same folders, which is how the tests simulate a
    // restart.
    ProductService makeService()
    {
        return ProductService(m_temp / "Payload", LocalStore(m_temp / "data"), m_service.transportOptions());
    }

    void publish(const Json& document)
    {
        // The exact envelope is kept so the stored catalogue can be compared with it byte for
        // byte.
        m_published = sharedSigner().envelope(document);
        m_service.answer("GET", kCatalogPath, ServiceReply::text(200, m_published, "application/json"));
    }

    TempDir m_temp;
    TestService m_service;
    std::string m_published;
    const std::vector<std::pair<std::string, std::string>> m_builtIn = {
        { "corvantile-a", packageBytes("a") },
        { "corvantile-b", packageBytes("b") },
        { "corvantile-c", packageBytes("c") },
        { "corvantile-d", packageBytes("d") },
    };
};

} // namespace

TEST_F(ProductServiceTest, StartsWithTheBuiltInList)
{
    ProductService service = makeService();
    EXPECT_EQ(ids(service.products()),
        (std::vector<std::string> { "corvantile-a@1.0.0:内置", "corvantile-b@1.0.0:内置", "corvantile-c@1.0.0:内置",
            "corvantile-d@1.0.0:内置" }));
    EXPECT_EQ(service.status(), messages::kStatusBuiltIn);
    // Construction alone sends no request.
    EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(ProductServiceTest, CheckStoresTheCatalogueAndMergesItsProducts)
{
    publish(catalogue(5,
        Json::array({
            product("corvantile-a", "1.1.0", packageBytes("A")), // newer: replaces in place
            product("corvantile-b", "0.9.0", packageBytes("B")), // older: kept out
            product("corvantile-c", "1.0.0", packageBytes("C")), // same version, other digest: kept out
            product("corvantile-d", "1.0.0", packageBytes("d"), "新名称"), // same package, new texts: replaces
            product("corvantile-e", "2.0.0", packageBytes("e")), // new: appended
        })));
    ProductService service = makeService();
    service.check();
    EXPECT_EQ(ids(service.products()),
        (std::vector<std::string> { "corvantile-a@1.1.0:产品", "corvantile-b@1.0.0:内置", "corvantile-c@1.0.0:内置",
            "corvantile-d@1.0.0:新名称", "corvantile-e@2.0.0:产品" }));
    EXPECT_EQ(service.status(), messages::kStatusChecked);
    // The accepted catalogue is stored as the envelope that was served.
    EXPECT_EQ(readFile(m_temp / "data/product-catalog.json"), m_published);
    ASSERT_EQ(m_service.requestsTo(kCatalogPath).size(), 1u);
    EXPECT_EQ(m_service.requestsTo(kCatalogPath)[0].method, "GET");

    // A later start merges the stored catalogue without asking the service.
    m_service.clearRequests();
    ProductService restarted = makeService();
    EXPECT_EQ(ids(restarted.products()), ids(service.products()));
    // The status stays built-in after a restart even though the stored catalogue was merged; only
    // a successful check sets it to checked.
    EXPECT_EQ(restarted.status(), messages::kStatusBuiltIn);
    EXPECT_TRUE(m_service.requests().empty());

    // The same catalogue again is accepted; one changed under the same sequence is not.
    service.check();
    const std::string stored = readFile(m_temp / "data/product-catalog.json");
    const auto before = ids(service.products());
    // Sequence 5 again, now with other products: the check must fail, and the stored file and list
    // must stay as they were.
    publish(catalogue(5, Json::array({ product("corvantile-f", "1.0.0", packageBytes("f")) })));
    EXPECT_EQ(outcome([&] { service.check(); }), messages::kCatalogRollback);
    EXPECT_EQ(readFile(m_temp / "data/product-catalog.json"), stored);
    EXPECT_EQ(ids(service.products()), before);
}

TEST_F(ProductServiceTest, RefusedCheckChangesNothing)
{
    ProductService service = makeService();
    const auto before = treeDigest(m_temp / "data");

    // Three refusals in turn: an unavailable service, a catalogue past its expiry, and an envelope
    // whose signature does not verify. None of them may store anything or change the list or
    // status.
    m_service.answer("GET", kCatalogPath, ServiceReply::text(503, "busy"));
    EXPECT_EQ(outcome([&] { service.check(); }), messages::kCatalogUnavailable);

    Json expired = catalogue(3, Json::array({ product("corvantile-x", "1.0.0", packageBytes("x")) }));
    expired["ExpiresAt"] = nowSeconds() - 1;
    expired["PublishedAt"] = nowSeconds() - 100;
    publish(expired);
    EXPECT_EQ(outcome([&] { service.check(); }), messages::kCatalogDates);

    m_service.answer("GET", kCatalogPath, ServiceReply::text(200, R"({"Payload":"e30=","Signature":"AAAA"})"));
    EXPECT_EQ(outcome([&] { service.check(); }), messages::kCatalogSignature);

    EXPECT_EQ(treeDigest(m_temp / "data"), before);
    EXPECT_EQ(service.products().size(), 4u);
    EXPECT_EQ(service.status(), messages::kStatusBuiltIn);
}

TEST_F(ProductServiceTest, StoredCatalogueThatExpiredIsStillMergedButABrokenOneIsIgnored)
{
    Json expired = catalogue(4, Json::array({ product("corvantile-e", "1.0.0", packageBytes("e")) }));
    expired["PublishedAt"] = nowSeconds() - 7000;
    expired["ExpiresAt"] = nowSeconds() - 10;
    writeFile(m_temp / "data/product-catalog.json", sharedSigner().envelope(expired));
    // An expired stored catalogue is still merged, giving the four built-ins plus corvantile-e; a
    // stored file that cannot be read is skipped without an error.
    EXPECT_EQ(makeService().products().size(), 5u);

    writeFile(m_temp / "data/product-catalog.json", "{\"Payload\":");
    EXPECT_EQ(makeService().products().size(), 4u);
}

TEST_F(ProductServiceTest, BrokenResourcesStopTheService)
{
    // The key is restored before the list is broken, so each failure comes from one broken
    // resource. A list entry with only an Id fails decoding, and a missing list fails with the
    // filesystem error.
    writeFile(m_temp / "Payload/update-public-key.xml", "<Modulus>AQAB</Modulus>");
    EXPECT_EQ(outcome([&] { makeService(); }), messages::kKeyIncomplete);
    writeFile(m_temp / "Payload/update-public-key.xml", sharedSigner().keyXML());
    writeFile(m_temp / "Payload/bundled-products.json", R"({"Products":[{"Id":"corvantile-a"}]})");
    EXPECT_THROW(makeService(), DecodingError);
    std::filesystem::remove(m_temp / "Payload/bundled-products.json");
    EXPECT_THROW(makeService(), std::system_error);
}

TEST_F(ProductServiceTest, PreparesABuiltInPackageOnceWithInstructions)
{
    ProductService service = makeService();
    // Index 1 is corvantile-b, following the order of the built-in list.
    const Product builtInProduct = service.products()[1];
    const auto [location, text] = service.prepare(builtInProduct);
    // Packages are delivered under product-delivery, then the id, then the version, then the
    // filename.
    const std::filesystem::path expected = m_temp / "data/product-delivery/corvantile-b/1.0.0/corvantile-b-1.0.0.zip";
    EXPECT_EQ(location, expected);
    EXPECT_EQ(readFile(location), packageBytes("b"));
    EXPECT_EQ(text,
        "请使用WorkBuddy内置的专家团或技能管理能力，核对原包后导入。\n"
        "产品：内置\n"
        "版本：1.0.0\n"
        "位置："
            + expected.string() + "\n" + "SHA-256：" + sha256(packageBytes("b")) + "\n"
            + "保留客户资料和历史；同名修改先核对备份，不覆盖未知修改。完成后核对真实版本与可用入口，不把准备包当成已导"
              "入。不代发邮件。");
    EXPECT_TRUE(m_service.requests().empty());

    // A second call finds the verified copy in place and returns the same location.
    EXPECT_EQ(service.prepare(builtInProduct).first, location);
    // Changed bytes are kept beside it under a new name, never deleted, and the
    // verified package is delivered again.
    writeFile(location, "edited by the user");
    EXPECT_EQ(service.prepare(builtInProduct).first, location);
    EXPECT_EQ(readFile(location), packageBytes("b"));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(location.parent_path())) {
        if (entry.path() != location) {
            EXPECT_EQ(readFile(entry.path()), "edited by the user");
            kept.push_back(entry.path().filename().string());
        }
    }
    // The edited file is moved aside with the .damaged- suffix and a further part, and the
    // verified package is written again in its place.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("corvantile-b-1.0.0.zip.damaged-")) << kept[0];

    // The resource package is one byte longer than its entry states, so preparation fails before
    // any delivery folder for that product exists.
    writeFile(m_temp / "Payload/products/corvantile-c-1.0.0.zip", packageBytes("c", 201));
    EXPECT_EQ(outcome([&] { service.prepare(service.products()[2]); }), messages::kPackageMismatch);
    EXPECT_FALSE(std::filesystem::exists(m_temp / "data/product-delivery/corvantile-c"));
}

TEST_F(ProductServiceTest, DownloadedPackagesAreProvedBeforeTheyAreWritten)
{
    const std::string bytes = packageBytes("downloaded", 300);
    const Json entry = product("corvantile-e", "1.2.3", bytes);
    const Product offered = decodeProduct(entry);
    const std::string path = "/desktop/products/packages/corvantile-e/corvantile-e-1.2.3.zip";
    ProductService service = makeService();

    struct Case {
        std::string name;
        ServiceReply reply;
        std::string expected;
    };
    // Same length, one changed byte, so only the digest can catch it; the first byte of the seed
    // is not X.
    std::string wrongDigest = bytes;
    wrongDigest[0] = 'X';
    // A chunked reply announces no length, so excess bytes can only be found while reading, which
    // gives a different message than the announced case.
    ServiceReply longer = ServiceReply::text(200, bytes + "!", "application/zip");
    longer.chunked = true;
    const std::vector<Case> cases = {
        { "not found", ServiceReply::text(404, "missing"), messages::kPackageUnavailable },
        { "one byte short", ServiceReply::text(200, bytes.substr(1), "application/zip"), messages::kPackageMismatch },
        { "one byte long, announced", ServiceReply::text(200, bytes + "!", "application/zip"),
            messages::kAnnouncedTooLarge },
        { "one byte long, streamed", longer, messages::kReplyTooLarge },
        { "other digest", ServiceReply::text(200, wrongDigest, "application/zip"), messages::kPackageMismatch },
    };
    for (const Case& c : cases) {
        m_service.answer("GET", path, c.reply);
        EXPECT_EQ(outcome([&] { service.prepare(offered); }), c.expected) << c.name;
        // Every refusal must happen before anything is written, so not even the delivery folder
        // may exist.
        EXPECT_FALSE(std::filesystem::exists(m_temp / "data/product-delivery")) << c.name;
    }

    // After all refusals, the correct bytes are accepted, written and described with their
    // version.
    m_service.answer("GET", path, ServiceReply::text(200, bytes, "application/zip"));
    const auto [location, text] = service.prepare(offered);
    EXPECT_EQ(readFile(location), bytes);
    EXPECT_NE(text.find("\n版本：1.2.3\n"), std::string::npos);
}

TEST_F(ProductServiceTest, ShippedProductsMatchTheirPackages)
{
    // The list and packages the build generated, with the key file of the bundle.
    const std::filesystem::path payload = m_temp / "Shipped";
    std::filesystem::create_directories(payload);
    // Uses the build's generated list and packages together with the bundle's key file, so the
    // shipped data is checked as it would be loaded.
    std::filesystem::copy(CORVANTILE_GENERATED_PAYLOAD, payload, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(
        std::filesystem::path(CORVANTILE_SOURCE_PAYLOAD) / "update-public-key.xml", payload / "update-public-key.xml");
    ProductService service(payload, LocalStore(m_temp / "data"), m_service.transportOptions());
    ASSERT_EQ(service.products().size(), 2u);
    std::set<std::string> kinds;
    for (const Product& shipped : service.products()) {
        kinds.insert(shipped.Kind);
        EXPECT_FALSE(shipped.Url.has_value());
        // Every shipped product has no address, prepares from local files without error, and no
        // request reaches the service.
        EXPECT_EQ(outcome([&] { service.prepare(shipped); }), "") << shipped.Id;
    }
    EXPECT_EQ(kinds, (std::set<std::string> { "expert", "skill" }));
    EXPECT_TRUE(m_service.requests().empty());
}

TEST(ProductVersions, NewerComparesNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    // Versions compare by their numeric parts, so 1.10.0 is newer than 1.9.9. Equal versions,
    // versions with different numbers of parts, suffixes, trailing whitespace and parts too large
    // for a number all give false, in either order.
    const std::vector<Case> cases = {
        { "1.10.0", "1.9.9", true },
        { "1.9.9", "1.10.0", false },
        { "2.0.0", "1.99.99", true },
        { "1.2.0", "1.2.0", false },
        { "1.2", "1.1.0", false },
        { "1.2.1-preview.1", "1.2.0", false },
        { "1.2.0", "1.2.1-preview.1", false },
        { "1.2.1\n", "1.2.0", false },
        { "99999999999999999999.0.0", "1.0.0", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newer(c.a, c.b), c.expected) << c.a << " over " << c.b;
    }
}
