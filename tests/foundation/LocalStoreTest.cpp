#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::TempDir;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsupported = "文件位置不受支持";
constexpr const char* kLink = "文件位置含链接，请重新选择资料位置";
constexpr const char* kSameName = "资料路径中存在同名文件";
constexpr const char* kTooLarge = "文件过大，请先整理";
constexpr const char* kSaveIncomplete = "文件保存未完成，原件已保留";
constexpr const char* kDiffers = "已有文件有改动，已保留原文件。请核对或备份后再继续。";

// Runs `operation`, expects a NativeError with `message`, and checks that the
// tree under `root` is exactly as it was.
void expectRefusal(const fs::path& root, const std::string& message, const std::function<void()>& operation)
{
    auto before = treeDigest(root);
    try {
        operation();
        ADD_FAILURE() << "no refusal, expected " << message;
    } catch (const NativeError& error) {
        EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(treeDigest(root), before) << "a refused operation changed files (" << message << ")";
}

bool hasTemporaryFiles(const fs::path& root)
{
    for (auto& item : fs::recursive_directory_iterator(root)) {
        if (item.path().filename().string().rfind(".corvantile-", 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(LocalStorePath, RefusesBadNames)
{
    TempDir dir;
    LocalStore store(dir.path());
    for (const std::string& bad : std::vector<std::string> {"a/../b", "./a", "a//b", "a/", "", "/etc/passwd", "C:x", std::string("a\0b", 3),
             "..", ".", "\\a", "a\\\\b", "a/.", "x:/y"}) {
        for (bool create : {false, true}) {
            expectRefusal(dir.path(), kUnsupported, [&] { store.path(bad, create); });
        }
        expectRefusal(dir.path(), kUnsupported, [&] { store.write(bad, "x"); });
        expectRefusal(dir.path(), kUnsupported, [&] { store.read(bad, 10); });
        expectRefusal(dir.path(), kUnsupported, [&] { store.preserve(bad, "x"); });
    }
    EXPECT_EQ(store.path("a\\b", false), dir.path() / "a" / "b");
    EXPECT_EQ(store.path("a/b", false), dir.path() / "a" / "b");
    EXPECT_FALSE(fs::exists(dir.path() / "a")) << "createParents false creates nothing";
    store.path("x/y/z.json", true);
    EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));
    EXPECT_FALSE(fs::exists(dir.path() / "x" / "y" / "z.json")) << "the last component is never created";
}

TEST(LocalStorePath, RefusesLinksAndFilesOnTheWay)
{
    TempDir dir;
    TempDir outside;
    writeFile(dir / "inner/file.txt", "inner");
    writeFile(dir / "plain", "file");
    writeFile(outside / "secret.txt", "outside");
    fs::create_directory_symlink(dir / "inner", dir / "link");
    fs::create_directory_symlink(outside.path(), dir / "out");
    fs::create_symlink(outside / "secret.txt", dir / "filelink");
    LocalStore store(dir.path());

    for (const std::string path : {"link", "link/file.txt", "out/secret.txt", "filelink", "link/new/x.txt"}) {
        expectRefusal(dir.path(), kLink, [&] { store.path(path, false); });
        expectRefusal(dir.path(), kLink, [&] { store.read(path, 100); });
        expectRefusal(dir.path(), kLink, [&] { store.write(path, "x"); });
        expectRefusal(dir.path(), kLink, [&] { store.preserve(path, "x"); });
    }
    for (const std::string path : {"plain/y", "plain/y/z"}) {
        expectRefusal(dir.path(), kSameName, [&] { store.path(path, false); });
        expectRefusal(dir.path(), kSameName, [&] { store.write(path, "x"); });
        expectRefusal(dir.path(), kSameName, [&] { store.read(path, 100); });
    }
    EXPECT_EQ(readFile(outside / "secret.txt"), "outside");
    EXPECT_EQ(store.path("plain", false), dir.path() / "plain") << "the last component may be a file";
}

TEST(LocalStore, RootIsCanonical)
{
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    LocalStore a(dir / "real");
    LocalStore b((dir / "real").string() + "/");
    LocalStore c(dir / "real/sub/..");
    LocalStore d(dir / "alias");
    EXPECT_EQ(a.root(), dir / "real");
    EXPECT_EQ(b.root(), a.root());
    EXPECT_EQ(c.root(), a.root());
    EXPECT_EQ(d.root(), a.root());
    LocalStore created(dir / "new/deeper");
    EXPECT_TRUE(fs::is_directory(dir / "new/deeper"));
    writeFile(dir / "afile", "x");
    EXPECT_THROW(LocalStore(dir / "afile"), fs::filesystem_error);
}

TEST(LocalStore, ReadLimitsAndMissingFiles)
{
    TempDir dir;
    LocalStore store(dir.path());
    writeFile(dir / "ten.txt", "0123456789");
    EXPECT_EQ(store.read("ten.txt", 10), "0123456789");
    expectRefusal(dir.path(), kTooLarge, [&] { store.read("ten.txt", 9); });
    try {
        store.read("no/such/file.txt", 10);
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(dir / "no")) << "reading creates no folder";
    EXPECT_THROW(store.read("missing.txt", 10), std::system_error);
    fs::create_directory(dir / "folder");
    EXPECT_THROW(store.read("folder", 1 << 20), std::system_error);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    expectRefusal(dir.path(), kTooLarge, [&] { store.read("fifo", 1 << 20); });
}

TEST(LocalStore, WriteReplacesAtomicallyWithOwnerOnlyMode)
{
    TempDir dir;
    LocalStore store(dir.path());
    store.write("a/b/c.json", "first");
    EXPECT_EQ(readFile(dir / "a/b/c.json"), "first");
    fs::permissions(dir / "a/b/c.json", fs::perms::all);
    store.write("a\\b\\c.json", "second");
    EXPECT_EQ(readFile(dir / "a/b/c.json"), "second");
    EXPECT_EQ(fs::status(dir / "a/b/c.json").permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(hasTemporaryFiles(dir.path()));
    store.write("empty", "");
    EXPECT_EQ(readFile(dir / "empty"), "");

    // A folder where the file should go: the rename fails and nothing is left over.
    fs::create_directories(dir / "target/inside");
    expectRefusal(dir.path(), kSaveIncomplete, [&] { store.write("target", "x"); });
    EXPECT_FALSE(hasTemporaryFiles(dir.path()));
}

TEST(LocalStore, WriteIntoReadOnlyFolderRaisesPlatformError)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores folder permissions";
    }
    TempDir dir;
    LocalStore store(dir.path());
    store.write("locked/file", "old");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(store.write("locked/file", "new"), std::system_error);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(readFile(dir / "locked/file"), "old");
}

TEST(LocalStore, PreserveIsWriteOnce)
{
    TempDir dir;
    LocalStore store(dir.path());
    auto location = store.preserve("backups/one.json", "content");
    EXPECT_EQ(location, dir / "backups/one.json");
    EXPECT_EQ(readFile(location), "content");
    EXPECT_EQ(store.preserve("backups/one.json", "content"), location);
    expectRefusal(dir.path(), kDiffers, [&] { store.preserve("backups/one.json", "other"); });
    EXPECT_EQ(readFile(location), "content");
    EXPECT_EQ(fs::status(location).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(hasTemporaryFiles(dir.path()));
}

TEST(LocalStore, ListingAndAttributes)
{
    TempDir dir;
    LocalStore store(dir.path());
    writeFile(dir / "f/a.txt", "aa");
    writeFile(dir / "f/.hidden", "h");
    fs::create_directory(dir / "f/sub");
    fs::create_symlink("a.txt", dir / "f/ln");
    auto entries = store.list("f", true);
    ASSERT_TRUE(entries);
    std::map<std::string, FileType> types;
    for (auto& entry : *entries) {
        types[entry.name] = entry.type;
    }
    EXPECT_EQ(types, (std::map<std::string, FileType> {{".hidden", FileType::regular}, {"a.txt", FileType::regular},
                         {"ln", FileType::symlink}, {"sub", FileType::directory}}));
    EXPECT_FALSE(store.list("nothing"));
    EXPECT_EQ(store.attributes("f/a.txt")->size, 2u);
    EXPECT_FALSE(store.attributes("f/none"));
    EXPECT_TRUE(store.exists("f/sub"));
    EXPECT_FALSE(store.exists("f/ln")) << "a link never counts as existing";
    EXPECT_FALSE(store.exists("../etc"));

    auto root = store.directory("");
    ASSERT_TRUE(root);
    auto child = root->child("f");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->relative(), "f");
    EXPECT_EQ(child->type("sub"), FileType::directory);
    EXPECT_FALSE(child->child("missing"));
    EXPECT_THROW(child->child("ln"), NativeError);
    EXPECT_THROW(child->child("a.txt"), NativeError);
}

TEST(LocalStore, RenameNeverReplacesUnlessAsked)
{
    TempDir dir;
    LocalStore store(dir.path());
    fs::create_directory(dir / "from");
    fs::create_directory(dir / "to");
    try {
        store.rename("from", "to", false);
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_TRUE(fs::exists(dir / "from"));
    store.rename("from", "moved", false);
    EXPECT_TRUE(fs::is_directory(dir / "moved"));
    store.createDirectory("made");
    EXPECT_THROW(store.createDirectory("made"), std::system_error);
    EXPECT_THROW(store.createDirectory("no/parent"), std::system_error);
}

// Another process keeps exchanging a real folder and a link to a folder outside
// the root while the store writes and reads under that name: nothing outside is
// ever read or written.
TEST(LocalStore, LinkSwappedInDuringUseNeverLeadsOutside)
{
    TempDir dir;
    TempDir outside;
    writeFile(outside / "data.txt", "outside");
    fs::create_directory(dir / "swap");
    fs::create_directory_symlink(outside.path(), dir / "spare");
    LocalStore store(dir.path());
    store.write("swap/data.txt", "inside");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto a = (dir / "swap").string();
        auto b = (dir / "spare").string();
        for (int i = 0; i < 2000000; ++i) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
        ::_exit(0);
    }
    int refusals = 0;
    int successes = 0;
    for (int i = 0; i < 3000; ++i) {
        try {
            if (i % 2 == 0) {
                store.write("swap/data.txt", "inside");
            } else {
                EXPECT_EQ(store.read("swap/data.txt", 100), "inside");
            }
            ++successes;
        } catch (const NativeError&) {
            ++refusals;
        } catch (const std::system_error&) {
            ++refusals;
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(readFile(outside / "data.txt"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1)
        << "no file was created outside the root";
    EXPECT_GT(successes + refusals, 0);
}
