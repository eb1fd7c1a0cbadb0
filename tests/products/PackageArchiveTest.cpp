/*
 * Exercises the writing and unpacking of zip packages and the sealing of app bundles, each test in
 * its own temporary folder. Reproducibility and kept modes are checked on a sample bundle, while
 * hand-built archives from writeRawZip feed names, link targets and entry orders that must make
 * extractPackage throw without touching anything outside its staging folder. Set-id bits must be
 * dropped and links that stay inside the bundle kept. The seal tests seal a fresh bundle, confirm
 * it verifies, then apply one change and expect verifySeal to refuse it.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/products/BundleSeal.h"
#include "core/products/PackageArchive.h"
#include "core/products/ProductsMessages.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::TempDir;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;

namespace {

// One entry of a hand-made archive.
struct RawEntry {
    std::string name;
    // libarchive file-type constant; only AE_IFREG, AE_IFLNK and AE_IFDIR are used by the cases
    // below.
    mode_t type = AE_IFREG;
    // Passed through archive_entry_set_perm as given, so it can carry set-id bits such as 06755.
    unsigned mode = 0644;
    std::string data; // file content, or the link target
};

// Writes the entries exactly as listed, with no checks or reordering, so tests can put unsafe
// names and targets in a chosen order; the chain cases depend on that order. ASSERT_EQ needs this
// function to return void.
void writeRawZip(const std::filesystem::path& zip, const std::vector<RawEntry>& entries)
{
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    ASSERT_EQ(archive_write_open_filename(writer, zip.c_str()), ARCHIVE_OK);
    for (const RawEntry& raw : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, raw.name.c_str());
        archive_entry_set_filetype(entry, raw.type);
        archive_entry_set_perm(entry, raw.mode);
        // A link entry carries only its target: no size and no data follow its header.
        if (raw.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, raw.data.c_str());
        } else if (raw.type == AE_IFREG) {
            // The size goes into the entry before its header is written, because the data for the
            // entry follows the header. Directories get neither size nor data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(raw.data.size()));
        }
        archive_write_header(writer, entry);
        if (raw.type == AE_IFREG) {
            archive_write_data(writer, raw.data.data(), raw.data.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// lstat reports a link's own mode rather than its target's. The 07777 mask keeps the permission,
// set-id and sticky bits and drops the file-type bits, so a regular file with 0100755 yields 0755.
// If lstat fails the expectation is recorded and st stays zeroed, so 0 is returned.
unsigned modeOf(const std::filesystem::path& path)
{
    struct stat st { };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Returns the NativeError message, or an empty string when the call returns normally; any other
// exception type passes through and fails the test.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "";
}

// A small bundle with an executable set to 0755, plain files and a relative link inside
// Contents/Resources, shared by the package and seal tests.
void makeBundle(const std::filesystem::path& bundle)
{
    writeFile(bundle / "Contents/Info.json", R"({"CFBundleIdentifier":"ai.corvantile.desktop"})");
    writeFile(bundle / "Contents/MacOS/Corvantile", "#!/bin/sh\n");
    std::filesystem::permissions(bundle / "Contents/MacOS/Corvantile", std::filesystem::perms(0755));
    writeFile(bundle / "Contents/Resources/Payload/update-public-key.xml", "<Modulus></Modulus>");
    std::filesystem::create_symlink("Payload/update-public-key.xml", bundle / "Contents/Resources/key.xml");
}

} // namespace

TEST(PackageArchive, WrittenPackagesAreReproducibleAndUnpackWithTheirModes)
{
    TempDir temp;
    makeBundle(temp / "src/Corvantile.app");
    // The same source is written twice with only a modification time changed in between, so equal
    // archives show that the output does not depend on those times.
    writePackage(temp / "src", temp / "first.zip", "");
    std::filesystem::last_write_time(temp / "src/Corvantile.app/Contents/Info.json",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
    writePackage(temp / "src", temp / "second.zip", "");
    EXPECT_EQ(readFile(temp / "first.zip"), readFile(temp / "second.zip"));

    // The staging folder is created first; extraction unpacks into a folder that already exists.
    std::filesystem::create_directory(temp / "staging");
    extractPackage(readFile(temp / "first.zip"), temp / "staging");
    // The unpacked tree must match the source tree, and the executable and plain-file modes must
    // come back unchanged.
    EXPECT_EQ(treeDigest(temp / "staging"), treeDigest(temp / "src"));
    EXPECT_EQ(modeOf(temp / "staging/Corvantile.app/Contents/MacOS/Corvantile"), 0755u);
    EXPECT_EQ(modeOf(temp / "staging/Corvantile.app/Contents/Info.json"), 0644u);
}

// Every case must fail with kSystemOperation and leave the temporary folder, apart from staging,
// exactly as before, including the package itself.
TEST(PackageArchive, HostileEntriesFailTheUnpackingAndStayInside)
{
    struct Case {
        std::string name;
        std::vector<RawEntry> entries;
    };
    const std::vector<Case> cases = {
        { "parent folder", { { "../evil", AE_IFREG, 0644, "x" } } },
        { "parent folder deeper", { { "Corvantile.app/../../evil", AE_IFREG, 0644, "x" } } },
        { "absolute path", { { "/tmp/corvantile-archive-evil", AE_IFREG, 0644, "x" } } },
        { "link to an absolute target", { { "Corvantile.app/link", AE_IFLNK, 0777, "/etc" } } },
        { "link climbing out", { { "Corvantile.app/link", AE_IFLNK, 0777, "../../evil" } } },
        { "write through an inside link",
            { { "inner", AE_IFDIR, 0755, "" }, { "link", AE_IFLNK, 0777, "inner" },
                { "link/file", AE_IFREG, 0644, "x" } } },
        // Each link below reads as harmless on its own; followed through the
        // links unpacked before or after it, it leaves the bundle.
        { "chain above the staging folder",
            { { "a", AE_IFLNK, 0777, "." }, { "b", AE_IFLNK, 0777, "a/a/a/.." } } },
        { "chain out of the bundle",
            { { "Corvantile.app/a", AE_IFLNK, 0777, "." }, { "Corvantile.app/b", AE_IFLNK, 0777, "a/a/a/../.." } } },
        { "chain through a later link",
            { { "Corvantile.app/b", AE_IFLNK, 0777, "a/../x" }, { "Corvantile.app/a", AE_IFLNK, 0777, "." } } },
        { "link to the staging folder beside the bundle",
            { { "Corvantile.app/link", AE_IFLNK, 0777, "../other" } } },
        { "link leaving the bundle and coming back",
            { { "Corvantile.app/link", AE_IFLNK, 0777, "../Corvantile.app/Contents" } } },
        { "link beside the bundle", { { "link", AE_IFLNK, 0777, "Corvantile.app" } } },
    };
    for (const Case& c : cases) {
        TempDir temp;
        std::filesystem::create_directory(temp / "staging");
        writeRawZip(temp / "package.zip", c.entries);
        // Taken after the package is written, so the package file is part of what must stay
        // unchanged.
        const auto before = treeDigest(temp.path());
        EXPECT_EQ(
            outcome([&] { extractPackage(readFile(temp / "package.zip"), temp / "staging"); }), messages::kSystemOperation)
            << c.name;
        auto after = treeDigest(temp.path());
        // rfind with position 0 is a prefix test: it drops everything under staging, so only the
        // surroundings are compared.
        std::erase_if(after, [](const auto& item) { return item.first.rfind("staging/", 0) == 0; });
        EXPECT_EQ(after, before) << c.name;
        // The absolute-path case names a place outside the temporary folder, so it is checked
        // directly.
        EXPECT_FALSE(std::filesystem::exists("/tmp/corvantile-archive-evil")) << c.name;
    }
}

// The tool is archived as 06755 and must unpack as 0755, losing only the set-uid and set-gid bits.
// A link keeps its stored relative text, and a chain of links resolves as long as every step stays
// inside the bundle.
TEST(PackageArchive, SetIdBitsAreDroppedAndInsideLinksKept)
{
    TempDir temp;
    std::filesystem::create_directory(temp / "staging");
    // Links to links are fine while every step stays inside the bundle.
    writeRawZip(temp / "package.zip",
        { { "Corvantile.app/tool", AE_IFREG, 06755, "#!/bin/sh\n" },
            { "Corvantile.app/dir/link", AE_IFLNK, 0777, "../tool" },
            { "Corvantile.app/lib/libx.so", AE_IFLNK, 0777, "libx.so.1" },
            { "Corvantile.app/lib/libx.so.1", AE_IFLNK, 0777, "libx.so.1.2" },
            { "Corvantile.app/lib/libx.so.1.2", AE_IFREG, 0644, "x" },
            { "Corvantile.app/lib/self", AE_IFLNK, 0777, "./../lib/.." },
            { "Corvantile.app/lib/back", AE_IFLNK, 0777, "self/dir/link" } });
    extractPackage(readFile(temp / "package.zip"), temp / "staging");
    const auto app = temp / "staging/Corvantile.app";
    EXPECT_EQ(modeOf(app / "tool"), 0755u);
    EXPECT_EQ(std::filesystem::read_symlink(app / "dir/link"), "../tool");
    // libx.so reaches the file through two links, so reading it yields the file's content.
    EXPECT_EQ(readFile(app / "lib/libx.so"), "x");
    // back follows self to the bundle, then dir/link, then ../tool, ending at the tool itself.
    EXPECT_EQ(std::filesystem::canonical(app / "lib/back"), std::filesystem::canonical(app / "tool"));
}

// An archive that cannot be read must fail with the same message as hostile entries.
TEST(PackageArchive, BrokenArchiveFails)
{
    TempDir temp;
    std::filesystem::create_directory(temp / "staging");
    writeFile(temp / "package.zip", "PK\x03\x04 this is not really a zip archive");
    EXPECT_EQ(
        outcome([&] { extractPackage(readFile(temp / "package.zip"), temp / "staging"); }), messages::kSystemOperation);
}

// Each case seals a fresh bundle, applies one change and expects refusal, covering content, extra,
// missing and retyped items, mode, link target and the seal file itself.
TEST(BundleSeal, AnyMissingExtraOrChangedItemIsRefused)
{
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        { "changed content", [](const auto& b) { writeFile(b / "Contents/Info.json", "{}"); } },
        { "extra file", [](const auto& b) { writeFile(b / "Contents/Resources/extra.txt", "x"); } },
        { "extra file at the top", [](const auto& b) { writeFile(b / "README", "x"); } },
        { "missing file",
            [](const auto& b) { std::filesystem::remove(b / "Contents/Resources/Payload/update-public-key.xml"); } },
        { "changed mode",
            [](const auto& b) {
                // Only the mode changes here; the content stays the same.
                std::filesystem::permissions(b / "Contents/MacOS/Corvantile", std::filesystem::perms(0700));
            } },
        { "changed link",
            [](const auto& b) {
                std::filesystem::remove(b / "Contents/Resources/key.xml");
                std::filesystem::create_symlink("/etc/passwd", b / "Contents/Resources/key.xml");
            } },
        { "file replaced by a link",
            [](const auto& b) {
                std::filesystem::remove(b / "Contents/Info.json");
                std::filesystem::create_symlink("Resources/Payload/update-public-key.xml", b / "Contents/Info.json");
            } },
        { "missing seal", [](const auto& b) { std::filesystem::remove(b / bundle::kSealFile); } },
        { "damaged seal", [](const auto& b) { writeFile(b / bundle::kSealFile, "{\"Files\":"); } },
    };
    for (const Case& c : cases) {
        TempDir temp;
        const auto app = temp / "Corvantile.app";
        makeBundle(app);
        bundle::seal(app);
        // Checking the untouched bundle first ties the later refusal to the change alone.
        EXPECT_EQ(outcome([&] { bundle::verifySeal(app); }), "") << c.name;
        c.change(app);
        EXPECT_EQ(outcome([&] { bundle::verifySeal(app); }), messages::kSystemOperation) << c.name;
    }
}
