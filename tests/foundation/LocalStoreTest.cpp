/*
 * Exercises LocalStore, a store over one canonical root folder, against malformed names, links and
 * files on the path, size limits, atomic owner-only writes, write-once preservation, listing,
 * renames and races with other processes. Refusals are checked by comparing a tree digest taken
 * before and after the call. Platform failures such as a full disk or missing rights are raised in
 * a forked child, so resource limits and dropped privileges never reach the test process. Races
 * are staged either by a forked process that loops renames, or by the fault hook the store calls
 * at named steps such as "exchange.synced", "read.opened" and "aside.moved", which tests route
 * through g_onStep and clear again afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <stdio.h>
#include <grp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/foundation/FaultPoint.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/Messages.h"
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

// The refusal sentences the store raises as NativeError; tests compare error.what() with them
// exactly, so the store's wording and these constants must change together.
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
    // Taken before the call so that a refusal which still wrote, created a folder or left a
    // temporary file shows up as a changed tree.
    auto before = treeDigest(root);
    try {
        operation();
        // Reached only when the operation returned normally; an exception other than NativeError
        // is not caught here and fails the test on its own.
        ADD_FAILURE() << "no refusal, expected " << message;
    } catch (const NativeError& error) {
        EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(treeDigest(root), before) << "a refused operation changed files (" << message << ")";
}

bool hasTemporaryFiles(const fs::path& root)
{
    for (auto& item : fs::recursive_directory_iterator(root)) {
        // rfind from position 0 is a prefix test: any name starting with ".corvantile-", at any
        // depth under root, counts as a leftover temporary file of the store.
        if (item.path().filename().string().rfind(".corvantile-", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Runs `operation` in a forked child after `setup` (limits, rights) and
// returns what it raised: the platform error's name ("EFBIG"), "refused: " and
// the sentence, or "no error".
std::string outcomeInChild(const std::function<void()>& setup, const std::function<void()>& operation)
{
    // The outcome comes back through a pipe because setup changes limits or the user id, and that
    // must happen only in the forked process.
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t child = ::fork();
    // Child side: it closes the read end, records which exception was raised, writes the text and
    // leaves with ::_exit, which skips the destructors and gtest state the parent still owns; a
    // failed pipe write leaves the parent with an empty string.
    if (child == 0) {
        ::close(fds[0]);
        std::string outcome = "no error";
        try {
            setup();
            operation();
        } catch (const NativeError& error) {
            outcome = std::string("refused: ") + error.what();
        } catch (const std::system_error& error) {
            // strerrorname_np gives the errno's symbolic name such as EFBIG; when it has none, the
            // exception's message is used instead.
            const char* name = ::strerrorname_np(error.code().value());
            outcome = name ? name : error.what();
        } catch (const std::exception& error) {
            outcome = std::string("other: ") + error.what();
        }
        (void)!::write(fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string outcome;
    char buffer[512];
    ssize_t n;
    // Loops until end of file, which arrives when the child exits; the parent has already closed
    // its own copy of the write end, otherwise this read would never see the end.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child always leaves through _exit(0), so a status that is not a normal exit means a
    // signal ended it, reported as "killed" instead of any partial text.
    return WIFEXITED(status) ? outcome : "killed";
}

// As on a full disk: files may not grow past 4096 bytes.
void limitFileSize()
{
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 4096 bytes; because SIGXFSZ is ignored just before, a write
    // past the limit fails with EFBIG instead of killing the process, and that errno is what
    // outcomeInChild reports.
    struct rlimit limit {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error("setrlimit");
    }
}

// Root passes every permission check, so a test of refused rights runs as nobody.
constexpr uid_t kNobody = 65534;
void dropPrivileges()
{
    // Only as root: supplementary groups are cleared, then the group, then the user, since after
    // setuid the process could no longer change its group; a non-root run is left unchanged
    // because its permission checks already apply.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        throw std::runtime_error("cannot drop privileges");
    }
}

} // namespace

// Each malformed name, with parent or current-folder parts, empty parts, a trailing separator, an
// absolute start, a colon or an embedded NUL, is refused with kUnsupported by path, write, read
// and preserve, leaving the tree unchanged.
TEST(LocalStorePath, RefusesBadNames)
{
    TempDir dir;
    LocalStore store(dir.path());
    for (const std::string& bad : std::vector<std::string> {"a/../b", "./a", "a//b", "a/", "", "/etc/passwd", "C:x", std::string("a\0b", 3),
             "..", ".", "\\a", "a\\\\b", "a/.", "x:/y"}) {
        // Checked with both values of the second argument, so the name is refused before any
        // parent folder could be created.
        for (bool create : {false, true}) {
            expectRefusal(dir.path(), kUnsupported, [&] { store.path(bad, create); });
        }
        expectRefusal(dir.path(), kUnsupported, [&] { store.write(bad, "x"); });
        expectRefusal(dir.path(), kUnsupported, [&] { store.read(bad, 10); });
        expectRefusal(dir.path(), kUnsupported, [&] { store.preserve(bad, "x"); });
    }
    // A single backslash is a separator equal to '/', while two in a row are refused like an empty
    // part.
    EXPECT_EQ(store.path("a\\b", false), dir.path() / "a" / "b");
    EXPECT_EQ(store.path("a/b", false), dir.path() / "a" / "b");
    EXPECT_FALSE(fs::exists(dir.path() / "a")) << "createParents false creates nothing";
    // With true, the missing folders x and x/y are made, but z.json itself is not.
    store.path("x/y/z.json", true);
    EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));
    EXPECT_FALSE(fs::exists(dir.path() / "x" / "y" / "z.json")) << "the last component is never created";
}

// A link anywhere on the path, to a folder inside, a folder outside or a file, is refused with
// kLink; a regular file used as a folder is refused with kSameName; the outside file keeps its
// bytes.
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

    // "link/new/x.txt" shows the link is refused even when the rest of the path does not exist
    // yet.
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
    // Only the parts before the last must be folders; a final regular file resolves normally.
    EXPECT_EQ(store.path("plain", false), dir.path() / "plain") << "the last component may be a file";
}

// A trailing slash, a ".." part and a folder link all resolve to one root; a missing root is
// created with its parents, and a root that is a regular file throws filesystem_error.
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

// The limit is inclusive: ten bytes pass with a limit of 10 and are refused with kTooLarge at 9. A
// FIFO is refused the same way, and the test would hang if read waited for a writer on it.
TEST(LocalStore, ReadLimitsAndMissingFiles)
{
    TempDir dir;
    LocalStore store(dir.path());
    writeFile(dir / "ten.txt", "0123456789");
    EXPECT_EQ(store.read("ten.txt", 10), "0123456789");
    expectRefusal(dir.path(), kTooLarge, [&] { store.read("ten.txt", 9); });
    try {
        // A missing file under missing folders is the platform's no_such_file_or_directory, not a
        // refusal, and no folder is created while looking.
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

// write creates missing parents, replaces the whole file, accepts backslash separators and empty
// content, and leaves no temporary file behind.
TEST(LocalStore, WriteReplacesAtomicallyWithOwnerOnlyMode)
{
    TempDir dir;
    LocalStore store(dir.path());
    store.write("a/b/c.json", "first");
    EXPECT_EQ(readFile(dir / "a/b/c.json"), "first");
    // Widening the old file's rights shows the replacement does not inherit them: afterwards only
    // owner read and write remain.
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
    // target is a non-empty folder, so moving the temporary file onto that name fails; the result
    // is kSaveIncomplete and the temporary file is gone.
    expectRefusal(dir.path(), kSaveIncomplete, [&] { store.write("target", "x"); });
    EXPECT_FALSE(hasTemporaryFiles(dir.path()));
}

// The data no longer fits once the temporary file exists: the platform's error,
// an unchanged tree, and no partly written temporary file left behind.
TEST(LocalStore, FailedWriteLeavesNoTemporaryFile)
{
    TempDir dir;
    LocalStore store(dir.path());
    writeFile(dir / "old.txt", "old");
    // 8192 bytes is twice the child's 4096-byte limit, so each operation fails partway through
    // writing its temporary file.
    const std::string big(8192, 'x');
    struct Case {
        const char* name;
        std::function<void()> operation;
    };
    const std::vector<Case> cases = {
        {"write of a new file", [&] { store.write("new.txt", big); }},
        {"write over a file", [&] { store.write("old.txt", big); }},
        {"unsynchronised write", [&] { store.write("old.txt", big, false); }},
        {"preserve", [&] { store.preserve("kept.txt", big); }},
        {"exchange", [&] { store.exchange("old.txt", "old", big); }},
    };
    for (const auto& c : cases) {
        auto before = treeDigest(dir.path());
        // EFBIG shows the platform error passes through to the caller instead of being turned into
        // a refusal sentence.
        EXPECT_EQ(outcomeInChild(limitFileSize, c.operation), "EFBIG") << c.name;
        EXPECT_EQ(treeDigest(dir.path()), before) << c.name;
        EXPECT_FALSE(hasTemporaryFiles(dir.path())) << c.name;
    }
}

namespace {

// runStep is what gets handed to setFaultHook; the per-case lambda lives here so each test can
// react to different steps, and tests reset it to null when done.
std::function<void(std::string_view)> g_onStep;

void runStep(std::string_view step)
{
    if (g_onStep) {
        g_onStep(step);
    }
}

// An editor that saves by writing a new file and renaming it over the old one.
void saveByRename(const fs::path& file, const std::string& bytes)
{
    // Renaming a new file over the name gives it a different file under the same name, unlike
    // writing in place; exchange has to cope with both kinds of save.
    writeFile(file.string() + ".editor", bytes);
    fs::rename(file.string() + ".editor", file);
}

} // namespace

// Another program saves the file while the store replaces it: just before the
// exchange (its save must come back into place), or also between the exchange
// and the exchange back (both saves must survive, one under a conflict name).
TEST(LocalStore, ExchangeNeverLosesAnotherProgramsSave)
{
    struct Case {
        const char* name;
        std::map<std::string, std::function<void(const fs::path&)>> saves; // by step
        const char* outcome;                                                   // "replaced", "kept", "conflict", "missing"
        const char* file;                                                      // content afterwards ("" none)
        const char* conflict;                                                  // content kept aside, or ""
    };
    auto inPlace = [](const char* bytes) { return [bytes](const fs::path& f) { writeFile(f, bytes); }; };
    auto byRename = [](const char* bytes) { return [bytes](const fs::path& f) { saveByRename(f, bytes); }; };
    // A save at "exchange.synced" leaves bytes other than "old", so exchange keeps the user's file
    // and returns false. A second save at "exchange.swapped" leaves the first save under the name
    // and the later one under a conflict name, reported by NativeError.
    const std::vector<Case> cases = {
        {"nobody else", {}, "replaced", "new", ""},
        {"saved in place before the exchange", {{"exchange.synced", inPlace("user")}}, "kept", "user", ""},
        {"saved by rename before the exchange", {{"exchange.synced", byRename("user")}}, "kept", "user", ""},
        {"removed before the exchange", {{"exchange.synced", [](const fs::path& f) { fs::remove(f); }}}, "missing", "",
            ""},
        {"saved again after the exchange",
            {{"exchange.synced", byRename("user")}, {"exchange.swapped", inPlace("later")}}, "conflict", "user",
            "later"},
        {"saved by rename again after the exchange",
            {{"exchange.synced", inPlace("user")}, {"exchange.swapped", byRename("later")}}, "conflict", "user",
            "later"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir / "sub/f.md";
        writeFile(file, "old");
        LocalStore store(dir.path());
        // The hook runs the save registered for that step name directly on the path, acting as
        // another program between the store's own steps.
        g_onStep = [&](std::string_view step) {
            auto save = c.saves.find(std::string(step));
            if (save != c.saves.end()) {
                save->second(file);
            }
        };
        setFaultHook(runStep);
        std::string outcome;
        std::string message;
        try {
            // Called with a backslash path; true means the new bytes went in, false means the
            // existing file was kept.
            outcome = store.exchange("sub\\f.md", "old", "new") ? "replaced" : "kept";
        } catch (const NativeError& error) {
            outcome = "conflict";
            message = error.what();
        } catch (const std::system_error& error) {
            // A file removed before the exchange surfaces as no_such_file_or_directory, and the
            // store does not bring it back.
            outcome = error.code() == std::errc::no_such_file_or_directory ? "missing" : error.what();
        }
        setFaultHook(nullptr);
        g_onStep = nullptr;

        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (*c.file) {
            EXPECT_EQ(readFile(file), c.file) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(file)) << c.name << ": a removed file is never brought back";
        }
        std::map<std::string, std::string> others;
        for (const auto& item : fs::directory_iterator(dir / "sub")) {
            if (item.path() != file) {
                others[item.path().filename().string()] = readFile(item.path());
            }
        }
        if (*c.conflict) {
            ASSERT_EQ(others.size(), 1u) << c.name;
            // Exactly one other file may appear in sub, and the message is kConflictKept followed
            // by its path with forward slashes, even though the call used a backslash.
            const std::string kept = others.begin()->first;
            // Named after the file it belongs to: f.conflict-<8 hex>.md
            EXPECT_THAT(kept, ::testing::MatchesRegex("f\\.conflict-[0-9a-f]{8}\\.md")) << c.name;
            EXPECT_EQ(others.begin()->second, c.conflict) << c.name;
            EXPECT_EQ(message, messages::kConflictKept + std::string("sub/") + kept) << c.name;
        } else {
            // The streamed name is evaluated only when the check fails, so others.begin() is never
            // dereferenced on an empty map.
            EXPECT_TRUE(others.empty()) << c.name << ": " << others.begin()->first;
        }
    }
}

// The folder's rights refuse the temporary file: the platform's own error
// (not a refusal sentence, not success), the file untouched, nothing left.
TEST(LocalStore, WriteIntoReadOnlyFolderRaisesPlatformError)
{
    TempDir dir;
    LocalStore store(dir.path());
    store.write("locked/file", "old");
    // As root, ownership goes to nobody so that the child, after dropping privileges, meets the
    // owner's read and execute bits on locked instead of root passing every check.
    if (::geteuid() == 0) {
        for (const auto& item : {dir.path(), dir / "locked", dir / "locked/file"}) {
            ASSERT_EQ(::chown(item.c_str(), kNobody, kNobody), 0);
        }
    }
    // Without a write bit on the folder, existing files can still be opened, but no temporary file
    // can be created beside them.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        const char* name;
        std::function<void()> operation;
    };
    const std::vector<Case> cases = {
        {"write", [&] { store.write("locked/file", "new"); }},
        {"preserve", [&] { store.preserve("locked/other", "new"); }},
        {"exchange", [&] { store.exchange("locked/file", "old", "new"); }},
    };
    // One digest serves all three cases, since each must leave the tree exactly as it started.
    auto before = treeDigest(dir.path());
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeInChild(dropPrivileges, c.operation), "EACCES") << c.name;
        EXPECT_EQ(treeDigest(dir.path()), before) << c.name;
    }
}

// Where the kernel refuses a lease (another owner's file, a process without
// the lease capability) the exchange relies on comparing the bytes alone: a
// file nobody holds open is still replaced, and keeps its permission bits.
TEST(LocalStore, ExchangeWithoutLeasesStillReplacesAFileNobodyHolds)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs a second user to own the folder";
    }
    TempDir dir;
    writeFile(dir / "shared/f.md", "old");
    // The folders go to nobody but the file stays root's, so the child running as nobody may
    // create temporary files and write the file but does not own it.
    for (const auto& folder : {dir.path(), dir / "shared"}) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    // Read and write for everyone lets nobody open the file; the final permission check shows the
    // replacement keeps these bits instead of the owner-only mode write gives.
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
        | fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    fs::permissions(dir / "shared/f.md", shared);
    LocalStore store(dir.path());
    EXPECT_EQ(outcomeInChild(dropPrivileges,
                  [&] {
                      // A kept file throws so the outcome becomes "other: kept" instead of "no
                      // error".
                      if (!store.exchange("shared/f.md", "old", "new")) {
                          throw std::runtime_error("kept");
                      }
                  }),
        "no error");
    EXPECT_EQ(readFile(dir / "shared/f.md"), "new");
    EXPECT_EQ(fs::status(dir / "shared/f.md").permissions() & fs::perms::all, shared);
    EXPECT_FALSE(hasTemporaryFiles(dir.path()));
}

// preserve returns the absolute location; a repeat with the same bytes returns it again without
// writing, other bytes are refused with kDiffers and the original stays, with owner-only mode and
// no temporary file left.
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
    // With true as second argument the listing includes the dotted name, and reports the link as a
    // link without following it.
    auto entries = store.list("f", true);
    ASSERT_TRUE(entries);
    std::map<std::string, FileType> types;
    for (auto& entry : *entries) {
        types[entry.name] = entry.type;
    }
    EXPECT_EQ(types, (std::map<std::string, FileType> {{".hidden", FileType::regular}, {"a.txt", FileType::regular},
                         {"ln", FileType::symlink}, {"sub", FileType::directory}}));
    // A missing folder gives an empty result instead of an exception, as attributes does for a
    // missing file.
    EXPECT_FALSE(store.list("nothing"));
    EXPECT_EQ(store.attributes("f/a.txt")->size, 2u);
    EXPECT_FALSE(store.attributes("f/none"));
    EXPECT_TRUE(store.exists("f/sub"));
    // exists is false for a link and for a name that leaves the root, rather than throwing.
    EXPECT_FALSE(store.exists("f/ln")) << "a link never counts as existing";
    EXPECT_FALSE(store.exists("../etc"));

    // directory("") opens the root; child returns empty for a missing name but throws NativeError
    // for a link or a regular file.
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
    // With false, an existing target is refused with file_exists and the source stays;
    // createDirectory refuses both an existing folder and a missing parent with system_error.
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
    // Written before the child starts, so swap/data.txt exists inside the root from the beginning.
    store.write("swap/data.txt", "inside");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto a = (dir / "swap").string();
        auto b = (dir / "spare").string();
        // RENAME_EXCHANGE swaps both names in one step, so at any moment "swap" is either the real
        // folder or the link to outside; failures are ignored since only the swapping matters.
        for (int i = 0; i < 2000000; ++i) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
        ::_exit(0);
    }
    int refusals = 0;
    int successes = 0;
    // Writes and reads alternate; each either succeeds or throws a refusal or platform error, and
    // both are only counted, since timing decides the split.
    for (int i = 0; i < 3000; ++i) {
        try {
            if (i % 2 == 0) {
                store.write("swap/data.txt", "inside");
            } else {
                // A read that succeeds must return the inside bytes; the outside file's bytes
                // would fail here.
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

    // The outside file's bytes and its folder still holding one entry show that no write, creation
    // or temporary file went through the link.
    EXPECT_EQ(readFile(outside / "data.txt"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1)
        << "no file was created outside the root";
    // Guards only that the loop ran at all; how many refusals occur depends on timing.
    EXPECT_GT(successes + refusals, 0);
}

// Another process keeps swapping a result between a plain file and a second
// name of a file outside the root. The name's link count, checked on the
// opened file, drops back to one as soon as the plain file is renamed over
// the name, while the open file is still the outside one: a read that refuses
// second names never returns the outside bytes.
TEST(LocalStore, SingleNameReadNeverTakesAnOutsideFileSwappedIn)
{
    TempDir dir;
    TempDir outside;
    writeFile(outside / "secret.md", "elsewhere");
    writeFile(dir / "result.md", "plain");
    LocalStore store(dir.path());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string name = (dir / "result.md").string();
        const std::string plain = (dir / "plain.tmp").string();
        const std::string second = (dir / "second.tmp").string();
        const std::string secret = (outside / "secret.md").string();
        // Each turn renames a fresh plain file over result.md, then gives secret.md a second name
        // and renames that over result.md, so the name alternates between a single-name file and
        // the outside file; errors are ignored.
        for (int i = 0; i < 2000000; ++i) {
            int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, "plain", 5);
                ::close(fd);
            }
            ::rename(plain.c_str(), name.c_str());
            ::link(secret.c_str(), second.c_str());
            ::rename(second.c_str(), name.c_str());
        }
        ::_exit(0);
    }
    int outsideTaken = 0;
    int plainTaken = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        try {
            // Any bytes other than "plain" count as outside; only outsideTaken has to stay zero,
            // and refusals are allowed.
            ++(store.readSingleName("result.md", 100) == "plain" ? plainTaken : outsideTaken);
        } catch (const NativeError&) {
            ++refused;
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(outsideTaken, 0) << plainTaken << " plain, " << refused << " refused";
}

// The same race, each turn taken at the step right after the open.
TEST(LocalStore, SingleNameReadComparesTheNameWithTheFileRead)
{
    constexpr const char* kReplaced = "文件正被其他程序替换，请稍后重试";
    TempDir outside;
    writeFile(outside / "secret.md", "elsewhere");
    auto renamedOver = [](const fs::path& name, const char* bytes) {
        writeFile(name.string() + ".new", bytes);
        fs::rename(name.string() + ".new", name);
    };
    struct Case {
        const char* name;
        bool linkedAtStart;                           // the name starts as a second name of the outside file
        std::function<void(const fs::path&)> opened; // at every open
        const char* outcome;                          // the bytes returned, or the refusal
    };
    // Each hook runs at "read.opened", after the store opened the file and before it compares the
    // name with it; the outcome shows what the store returns in each case.
    const std::vector<Case> cases = {
        {"plain file", false, nullptr, "plain"},
        {"second name of an outside file", true, nullptr, kLink},
        {"plain file renamed over the second name", true,
            [&](const fs::path& name) {
                // Acts only while secret.md still has a second name, so the store opened the
                // outside file, then finds the name holding another file and reads again,
                // returning the plain bytes.
                if (fs::hard_link_count(outside / "secret.md") > 1) {
                    renamedOver(name, "plain");
                }
            },
            "plain"},
        {"second name given to the file", false,
            [&](const fs::path& name) { fs::create_hard_link(name, outside / "copy.md"); }, kLink},
        {"symbolic link renamed over the file", false,
            [&](const fs::path& name) {
                fs::create_symlink(outside / "secret.md", name.string() + ".link");
                fs::rename(name.string() + ".link", name);
            },
            kLink},
        {"replaced on every try", false, [&](const fs::path& name) { renamedOver(name, "plain"); }, kReplaced},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // copy.md is removed so the outside folder starts each case as it was.
        fs::remove(outside / "copy.md");
        if (c.linkedAtStart) {
            fs::create_hard_link(outside / "secret.md", dir / "result.md");
        } else {
            writeFile(dir / "result.md", "plain");
        }
        LocalStore store(dir.path());
        g_onStep = [&](std::string_view step) {
            if (step == "read.opened" && c.opened) {
                c.opened(dir / "result.md");
            }
        };
        setFaultHook(runStep);
        std::string outcome;
        try {
            outcome = store.readSingleName("result.md", 100);
        } catch (const NativeError& error) {
            outcome = error.what();
        }
        setFaultHook(nullptr);
        g_onStep = nullptr;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        // Checked in each case: no outcome may change the outside file through a name that reaches
        // it.
        EXPECT_EQ(readFile(outside / "secret.md"), "elsewhere") << c.name;
    }
    TempDir dir;
    fs::create_directory(dir / "folder");
    LocalStore store(dir.path());
    try {
        // A folder gives the platform's is_a_directory, not a refusal sentence.
        store.readSingleName("folder", 100);
        ADD_FAILURE() << "a folder was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    }
}

// Another process holds the file open while the store takes it away (or
// exchanges it): a reader cannot write into it later and is no reason to stop;
// a writer is, and the file then stays under its name.
TEST(LocalStore, OnlyAWriterHoldsAFileInPlace)
{
    // A holder child opens the file with the case's flags and keeps it open. With nobody or only a
    // reader, moveAside and exchange go ahead; with a writer both throw FileInUse with kFileInUse
    // and the file stays in place with its old bytes.
    struct Case {
        const char* name;
        int flags;           // of the other process's descriptor; -1 none
        const char* outcome; // "moved", "kept", "in use"
    };
    const std::vector<Case> cases = {
        {"nobody", -1, "moved"},
        {"reader", O_RDONLY, "moved"},
        {"writer", O_WRONLY | O_APPEND, "in use"},
        {"reader and writer", O_RDWR, "in use"},
    };
    for (const char* operation : {"moveAside", "exchange"}) {
        for (const auto& c : cases) {
            const std::string name = std::string(operation) + " / " + c.name;
            TempDir dir;
            writeFile(dir / "sub/f.md", "old");
            LocalStore store(dir.path());
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            pid_t holder = -1;
            if (c.flags >= 0) {
                holder = ::fork();
                ASSERT_GE(holder, 0);
                if (holder == 0) {
                    // The child reports whether its open succeeded before pausing, so the store is
                    // called only once the descriptor is really held.
                    const int fd = ::open((dir / "sub/f.md").c_str(), c.flags);
                    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
                    // pause only returns on a signal, so the loop keeps the descriptor open until
                    // the parent kills the child.
                    for (;;) {
                        ::pause();
                    }
                }
                char answer = 'n';
                ASSERT_EQ(::read(ready[0], &answer, 1), 1);
                ASSERT_EQ(answer, 'y') << name;
            }
            ::close(ready[0]);
            ::close(ready[1]);
            std::string outcome;
            try {
                // Both calls are given "old" as the expected bytes; true counts as moved, false as
                // kept.
                const bool done = std::string(operation) == "moveAside"
                    ? store.moveAside("sub/f.md", "aside/f.md", "old")
                    : store.exchange("sub/f.md", "old", "new");
                outcome = done ? "moved" : "kept";
            } catch (const FileInUse& error) {
                outcome = "in use";
                EXPECT_STREQ(error.what(), messages::kFileInUse) << name;
            }
            // Killed and reaped in every case, refusal included, so no holder outlives the case's
            // TempDir.
            if (holder > 0) {
                ::kill(holder, SIGKILL);
                ::waitpid(holder, nullptr, 0);
            }
            EXPECT_EQ(outcome, c.outcome) << name;
            const bool moved = outcome == "moved";
            if (std::string(operation) == "moveAside") {
                EXPECT_EQ(fs::exists(dir / "sub/f.md"), !moved) << name;
                EXPECT_EQ(fs::exists(dir / "aside/f.md"), moved) << name;
            } else {
                EXPECT_EQ(readFile(dir / "sub/f.md"), moved ? "new" : "old") << name;
            }
            EXPECT_FALSE(hasTemporaryFiles(dir.path())) << name;
        }
    }
}

// What was moved aside is compared with what was expected; bytes that differ
// go back, and a file that took the name meanwhile stays beside them.
TEST(LocalStore, MoveAsideKeepsEveryoneElsesBytes)
{
    TempDir dir;
    writeFile(dir / "sub/f.md", "user");
    LocalStore store(dir.path());
    // The file holds "user", not the expected "old", so nothing moves and the aside folder is
    // never made.
    EXPECT_FALSE(store.moveAside("sub/f.md", "aside/f.md", "old"));
    EXPECT_EQ(readFile(dir / "sub/f.md"), "user");
    EXPECT_FALSE(fs::exists(dir / "aside/f.md"));

    writeFile(dir / "sub/f.md", "changed");
    // At "aside.moved" the bytes "changed" are already aside; the hook saves under the original
    // name. Because they differ from "old" they must go back, but the name is taken, so they land
    // under a conflict name beside the new save and NativeError names it.
    g_onStep = [&](std::string_view step) {
        if (step == "aside.moved") {
            writeFile(dir / "sub/f.md", "new save");
        }
    };
    setFaultHook(runStep);
    std::string message;
    try {
        store.moveAside("sub/f.md", "aside/g.md", "old");
    } catch (const NativeError& error) {
        message = error.what();
    }
    setFaultHook(nullptr);
    g_onStep = nullptr;
    EXPECT_EQ(readFile(dir / "sub/f.md"), "new save");
    std::map<std::string, std::string> others;
    for (const auto& item : fs::directory_iterator(dir / "sub")) {
        if (item.path().filename() != "f.md") {
            others[item.path().filename().string()] = readFile(item.path());
        }
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_THAT(others.begin()->first, ::testing::MatchesRegex("f\\.conflict-[0-9a-f]{8}\\.md"));
    EXPECT_EQ(others.begin()->second, "changed");
    EXPECT_EQ(message, messages::kConflictKept + std::string("sub/") + others.begin()->first);
    // A missing source gives the platform error instead of a false result.
    EXPECT_THROW(store.moveAside("sub/none.md", "aside/h.md", ""), std::system_error);
}
