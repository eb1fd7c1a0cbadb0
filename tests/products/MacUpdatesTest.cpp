/*
 * Tests Mac update manifests and packages. verify() checks a signed manifest against fixed rules
 * and picks the package for one architecture, and newerMacVersion orders version strings. check()
 * fetches and stores the manifest, and prepare() downloads a package and checks its size and
 * digest. Manifests are built as JSON by manifest(), signed by the shared test signer and, for the
 * online tests, served by a local test service. The files under the temporary data directory show
 * what each call kept. check() takes no time argument, so the online tests build their dates
 * around nowSeconds().
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/products/MacUpdates.h"
#include "core/products/ProductsMessages.h"
#include "tests/products/Signer.h"
#include "tests/support/TreeDigest.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::ServiceReply;
using corvantile::testing::ServiceRequest;
using corvantile::testing::sharedSigner;
using corvantile::testing::TempDir;
using corvantile::testing::TestService;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;

namespace {

const std::string kBase = build::kServiceURL;
const std::string kManifestPath = "/desktop/updates/mac-stable.json";
// A fixed moment for verify(), which takes the current time as an argument.
constexpr std::int64_t kNow = 1800000000;

Json packageEntry(const std::string& version, const std::string& arch, const std::string& sha, std::int64_t bytes)
{
    // The file name and download address are derived from the version and architecture, so a
    // default entry is consistent with itself.
    const std::string filename = "Corvantile-Mac-" + version + "-" + arch + ".zip";
    return { { "Arch", arch }, { "Filename", filename }, { "Url", kBase + "/api/public-download?file=" + filename },
        { "Sha256", sha }, { "Bytes", bytes } };
}

// By default the manifest is published a minute before now and expires a day after. The arm64
// entry is fixed, and the x64 entry takes the given digest and size.
Json manifest(std::int64_t sequence, const std::string& version = "0.3.0",
    const std::string& sha = std::string(64, 'b'), std::int64_t bytes = 4096, std::int64_t now = kNow)
{
    return {
        { "Schema", 1 },
        { "Product", "CorvantileMac" },
        { "Channel", "stable" },
        { "Sequence", sequence },
        { "PublishedAt", now - 60 },
        { "ExpiresAt", now + 86400 },
        { "Version", version },
        { "Notes", Json::array({ "更稳定的归档", "修正提醒" }) },
        { "Packages",
            Json::array({ packageEntry(version, "arm64", std::string(64, 'c'), 2048),
                packageEntry(version, "x64", sha, bytes) }) },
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

std::string packageBytes(std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        // Cycling through the alphabet makes the bytes differ by position, so a one-byte change or
        // a shift alters the digest.
        bytes += static_cast<char>('a' + i % 26);
    }
    return bytes;
}

} // namespace

TEST(MacUpdatesVerify, ReleaseFromAValidManifest)
{
    TempDir temp;
    const MacUpdates updates(LocalStore(temp / "data"), sharedSigner().keyXML());
    // The last argument is the lowest sequence accepted. With no architecture given, the x64 entry
    // is chosen here.
    const MacRelease release = updates.verify(sharedSigner().envelope(manifest(3)), std::nullopt, kNow, 2);
    EXPECT_EQ(release.version, "0.3.0");
    EXPECT_EQ(release.arch, "x64");
    EXPECT_EQ(release.sha, std::string(64, 'b'));
    EXPECT_EQ(release.filename, "Corvantile-Mac-0.3.0-x64.zip");
    EXPECT_EQ(release.url, kBase + "/api/public-download?file=Corvantile-Mac-0.3.0-x64.zip");
    EXPECT_EQ(release.sequence, 3);
    EXPECT_EQ(release.bytes, 4096);
    EXPECT_EQ(release.notes, (std::vector<std::string> { "更稳定的归档", "修正提醒" }));

    const MacRelease arm = updates.verify(sharedSigner().envelope(manifest(3)), std::string("arm64"), kNow, 2);
    EXPECT_EQ(arm.sha, std::string(64, 'c'));
    EXPECT_EQ(arm.filename, "Corvantile-Mac-0.3.0-arm64.zip");
}

TEST(MacUpdatesVerify, RulesAndMessages)
{
    TempDir temp;
    const MacUpdates updates(LocalStore(temp / "data"), sharedSigner().keyXML());
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // Index 1 is the x64 entry, which verify() picks in these cases.
    const auto entry = [](Json& m) -> Json& { return m["Packages"][1]; };
    // With now = kNow and PublishedAt = kNow - 60, ExpiresAt must lie after now. PublishedAt may
    // be at most 86400 s ahead of now. ExpiresAt - PublishedAt may be at most 7776000 s, so kNow -
    // 60 + 7776000 passes and one second more fails. The minimum sequence is 3, so sequences 2 and
    // 1 fail.
    const std::vector<Case> cases = {
        { "valid", [](Json&) {}, "" },
        { "payload not an object", [](Json& m) { m = Json::array(); }, messages::kRecordFormat },
        { "schema 2", [](Json& m) { m["Schema"] = 2; }, messages::kUpdateIdentity },
        { "catalogue product", [](Json& m) { m["Product"] = "CorvantileProducts"; }, messages::kUpdateIdentity },
        { "beta channel", [](Json& m) { m["Channel"] = "beta"; }, messages::kUpdateIdentity },
        { "sequence below the minimum", [](Json& m) { m["Sequence"] = 2; }, messages::kUpdateIdentity },
        { "sequence 1", [](Json& m) { m["Sequence"] = 1; }, messages::kUpdateIdentity },
        { "expired", [](Json& m) { m["ExpiresAt"] = kNow; }, messages::kUpdateExpired },
        { "published a day ahead",
            [](Json& m) {
                m["PublishedAt"] = kNow + 86400;
                m["ExpiresAt"] = kNow + 90000;
            },
            "" },
        { "published a day and a second ahead",
            [](Json& m) {
                m["PublishedAt"] = kNow + 86401;
                m["ExpiresAt"] = kNow + 90000;
            },
            messages::kUpdateExpired },
        { "valid for 90 days", [](Json& m) { m["ExpiresAt"] = kNow - 60 + 7776000; }, "" },
        { "valid for 90 days and a second", [](Json& m) { m["ExpiresAt"] = kNow - 59 + 7776000; },
            messages::kUpdateExpired },
        { "no dates",
            [](Json& m) {
                m.erase("PublishedAt");
                m.erase("ExpiresAt");
            },
            messages::kUpdateExpired },
        { "version other than the package names", [](Json& m) { m["Version"] = "0.3.0-preview.4"; },
            messages::kUpdatePackageInfo },
        { "two-part version", [](Json& m) { m["Version"] = "0.3"; }, messages::kUpdateVersionNotes },
        { "seven-digit part", [](Json& m) { m["Version"] = "1234567.0.0"; }, messages::kUpdateVersionNotes },
        { "version with line feed", [](Json& m) { m["Version"] = "0.3.0\n"; }, messages::kUpdateVersionNotes },
        { "12 notes",
            [](Json& m) {
                m["Notes"] = Json::array();
                for (int i = 0; i < 12; ++i)
                    m["Notes"].push_back("n");
            },
            "" },
        { "13 notes",
            [](Json& m) {
                m["Notes"] = Json::array();
                for (int i = 0; i < 13; ++i)
                    m["Notes"].push_back("n");
            },
            messages::kUpdateVersionNotes },
        { "note of 500 units", [](Json& m) { m["Notes"] = Json::array({ std::string(500, 'x') }); }, "" },
        { "note of 501 units", [](Json& m) { m["Notes"] = Json::array({ std::string(501, 'x') }); },
            messages::kUpdateVersionNotes },
        { "non-text notes read as none",
            [](Json& m) {
                // A list holding a non-text item is read as no notes rather than refused.
                m["Notes"] = Json::array({ "a", 1 });
            },
            "" },
        { "three packages", [](Json& m) { m["Packages"].push_back(m["Packages"][0]); }, messages::kUpdateNoPackage },
        { "one package", [](Json& m) { m["Packages"].erase(0); }, messages::kUpdateNoPackage },
        { "other architectures", [](Json& m) { m["Packages"][1]["Arch"] = "ppc"; }, messages::kUpdateNoPackage },
        { "1,023 bytes", [&](Json& m) { entry(m)["Bytes"] = 1023; }, messages::kUpdatePackageInfo },
        { "1,024 bytes", [&](Json& m) { entry(m)["Bytes"] = 1024; }, "" },
        { "67,108,864 bytes", [&](Json& m) { entry(m)["Bytes"] = 67108864; }, "" },
        { "67,108,865 bytes", [&](Json& m) { entry(m)["Bytes"] = 67108865; }, messages::kUpdatePackageInfo },
        { "other file name", [&](Json& m) { entry(m)["Filename"] = "Corvantile.zip"; }, messages::kUpdatePackageInfo },
        { "other address", [&](Json& m) { entry(m)["Url"] = kBase + "/files/Corvantile-Mac-0.3.0-x64.zip"; },
            messages::kUpdatePackageInfo },
        { "upper-case digest", [&](Json& m) { entry(m)["Sha256"] = std::string(64, 'B'); },
            messages::kUpdatePackageInfo },
    };
    for (const Case& c : cases) {
        Json document = manifest(3);
        c.change(document);
        const std::string envelope = sharedSigner().envelope(document);
        EXPECT_EQ(outcome([&] { updates.verify(envelope, std::nullopt, kNow, 3); }), c.expected) << c.name;
    }
    // Padding a validly signed envelope with 262144 spaces gets it refused for size alone.
    const std::string tooLarge = sharedSigner().envelope(manifest(3)) + std::string(262144, ' ');
    EXPECT_EQ(outcome([&] { updates.verify(tooLarge, std::nullopt, kNow, 3); }), messages::kEnvelopeTooLarge);
}

TEST(MacUpdatesVersions, NewerMacVersionOrder)
{
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    const std::vector<Case> cases = {
        { "0.2.0-preview.10", "0.2.0-preview.2", true },
        { "0.2.0", "0.2.0-preview.10", true },
        { "0.2.1-preview.1", "0.2.0", true },
        { "1.0.0", "1.0.0-preview.9", true },
        { "1.0.0-preview.9", "1.0.0", false },
        { "0.2.0-preview.2", "0.2.0-preview.2", false },
        { "1.10.0", "1.9.0", true },
        { "1.0", "0.0.1", false },
        { "2.0.0", "1.0", false },
        { "1.0.0-beta.1", "0.1.0", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newerMacVersion(c.a, c.b), c.expected) << c.a << " over " << c.b;
    }
    EXPECT_EQ(macVersion(), "0.2.0-preview.2");
    // The built-in minimum sequence of 2 is why a manifest with sequence 1 is refused in the
    // online test.
    EXPECT_EQ(MacUpdates::sequence, 2);
}

class MacUpdatesOnline : public ::testing::Test {
protected:
    MacUpdates updates() const
    {
        // Each call builds a new MacUpdates on the same data directory and service.
        return MacUpdates(LocalStore(m_temp / "data"), sharedSigner().keyXML(), m_service.transportOptions());
    }

    std::string publish(const Json& document)
    {
        const std::string envelope = sharedSigner().envelope(document);
        // Each publish replaces the reply for the manifest path, which the sequence of publishes
        // below relies on.
        m_service.answer("GET", kManifestPath, ServiceReply::text(200, envelope, "application/json"));
        return envelope;
    }

    std::string storedManifest() const { return readFile(m_temp / "data/updates/mac-manifest.json"); }

    TempDir m_temp;
    TestService m_service;
};

TEST_F(MacUpdatesOnline, CheckMovesTheStoredManifestOnlyForward)
{
    const std::int64_t now = nowSeconds();
    publish(manifest(1, "0.3.0", std::string(64, 'b'), 4096, now));
    EXPECT_EQ(outcome([&] { updates().check(); }), messages::kUpdateIdentity);
    // A refused manifest leaves no updates directory behind.
    EXPECT_FALSE(std::filesystem::exists(m_temp / "data/updates"));

    const std::string five = publish(manifest(5, "0.3.0", std::string(64, 'b'), 4096, now));
    const auto [release, bytes] = updates().check();
    EXPECT_EQ(release.sequence, 5);
    EXPECT_EQ(bytes, five);
    EXPECT_EQ(storedManifest(), five);

    publish(manifest(4, "0.3.0", std::string(64, 'b'), 4096, now));
    // Once sequence 5 is stored, a lower sequence is refused even though it is above the built-in
    // minimum.
    EXPECT_EQ(outcome([&] { updates().check(); }), messages::kUpdateIdentity);

    // Sequence 5 again, the same content re-formatted and signed anew: accepted.
    const std::string reformatted
        = sharedSigner().envelope(manifest(5, "0.3.0", std::string(64, 'b'), 4096, now).dump(2));
    m_service.answer("GET", kManifestPath, ServiceReply::text(200, reformatted, "application/json"));
    EXPECT_EQ(outcome([&] { updates().check(); }), "");
    EXPECT_EQ(storedManifest(), reformatted);

    publish(manifest(5, "0.3.1", std::string(64, 'b'), 4096, now));
    // The same sequence with different content is refused, and the stored copy stays.
    EXPECT_EQ(outcome([&] { updates().check(); }), messages::kUpdateSequenceChanged);
    EXPECT_EQ(storedManifest(), reformatted);

    m_service.answer("GET", kManifestPath, ServiceReply::text(500, "down"));
    // A server error is reported as unavailable and leaves the stored manifest as it was.
    EXPECT_EQ(outcome([&] { updates().check(); }), messages::kUpdateCheckUnavailable);
    EXPECT_EQ(storedManifest(), reformatted);
}

TEST_F(MacUpdatesOnline, PrepareDownloadsOnceAndProvesThePackage)
{
    const std::string package = packageBytes(3000);
    const std::string envelope
        = publish(manifest(3, "0.3.0", sha256(package), static_cast<std::int64_t>(package.size()), nowSeconds()));
    std::string served = package;
    // The route reads served by reference, so each case below changes what is downloaded without
    // registering the route again.
    m_service.route("GET", "/api/public-download", [&](const ServiceRequest& request) {
        return request.param("file") == "Corvantile-Mac-0.3.0-x64.zip"
            ? ServiceReply::text(200, served, "application/zip")
            : ServiceReply::text(404, "");
    });
    const MacUpdates updater = updates();
    const MacRelease release = updater.check().first;

    struct Case {
        std::string name;
        std::string bytes;
    };
    std::string otherDigest = package;
    // The copy keeps the same length but has different content, so only the digest check can catch
    // it.
    otherDigest[10] = '!';
    for (const Case& c :
        std::vector<Case> { { "one byte short", package.substr(1) }, { "other digest", otherDigest } }) {
        served = c.bytes;
        EXPECT_EQ(outcome([&] { updater.prepare(release, envelope); }), messages::kUpdatePackageIntegrity) << c.name;
        EXPECT_FALSE(std::filesystem::exists(m_temp / "data/updates/packages")) << c.name;
    }
    // One byte long never gets past the transport's limit.
    served = package + "!";
    // The 3001-byte reply is refused by its announced length, one byte over the release's 3000.
    EXPECT_EQ(outcome([&] { updater.prepare(release, envelope); }), messages::kAnnouncedTooLarge);
    m_service.answer("GET", "/api/public-download", ServiceReply::text(404, ""));
    // A 404 is not a package either: it ends as an integrity failure, and nothing is kept.
    EXPECT_EQ(outcome([&] { updater.prepare(release, envelope); }), messages::kUpdatePackageIntegrity);
    EXPECT_FALSE(std::filesystem::exists(m_temp / "data/updates/packages"));

    served = package;
    // This route serves every file name, replacing the route that checked the name.
    m_service.route("GET", "/api/public-download",
        [&](const ServiceRequest&) { return ServiceReply::text(200, served, "application/zip"); });
    m_service.clearRequests();
    const std::filesystem::path location = updater.prepare(release, envelope);
    // The package is stored under its digest in the data directory's packages folder.
    EXPECT_EQ(location, m_temp / ("data/updates/packages/" + release.sha + ".zip"));
    EXPECT_EQ(readFile(location), package);
    EXPECT_EQ(m_service.requestsTo("/api/public-download").size(), 1u);

    // The second time the stored package is used without a download.
    EXPECT_EQ(updater.prepare(release, envelope), location);
    EXPECT_EQ(m_service.requestsTo("/api/public-download").size(), 1u);

    // A damaged stored package is downloaded again; the damaged bytes are kept
    // beside it under a new name and the verified package takes its place.
    writeFile(location, package.substr(0, 100));
    EXPECT_EQ(updater.prepare(release, envelope), location);
    EXPECT_EQ(m_service.requestsTo("/api/public-download").size(), 2u);
    EXPECT_EQ(readFile(location), package);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(location.parent_path())) {
        if (entry.path() != location) {
            EXPECT_EQ(readFile(entry.path()), package.substr(0, 100));
            kept.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    // The damaged copy's name starts with the package's own file name followed by .damaged-.
    EXPECT_TRUE(kept[0].starts_with(release.sha + ".zip.damaged-")) << kept[0];

    // A manifest that no longer describes this release.
    const std::string other = sharedSigner().envelope(manifest(4, "0.3.0", std::string(64, 'e'), 4096, nowSeconds()));
    // A manifest that gives this release another digest is refused.
    EXPECT_EQ(outcome([&] { updater.prepare(release, other); }), messages::kUpdateManifestChanged);
}
