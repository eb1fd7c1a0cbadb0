/*
 * Tests WorkspaceSetup::create by building throwaway template and parent folders, calling create,
 * then checking the new workspace, what is left in the parent and whether the template changed.
 * Two helpers list a folder's sorted entry names and check the install record every created
 * workspace must hold. The cases cover a normal copy with the parent given with and without a
 * trailing slash, an empty template under a symlinked parent, four refused templates plus the
 * exact size limit, and the shipped template found through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"
#include "core/foundation/Text.h"
#include "core/workspace/WorkspaceSetup.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::TempDir;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Sorting makes size and equality checks independent of the order directory_iterator yields
// entries in.
std::vector<std::string> children(const fs::path& folder)
{
    std::vector<std::string> names;
    for (auto& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void expectInstallRecord(const fs::path& workspace)
{
    // The first test's template already has a native-install.json with other values, so these
    // checks also require that file to be replaced rather than merged.
    Record record = jsonRecord(readFile(workspace / "04-部署记录/native-install.json"));
    EXPECT_EQ(string(record, "Version"), "0.2.0-preview.2");
    EXPECT_EQ(string(record, "AssistantSessionCheck"), "not_run");
    EXPECT_EQ(string(record, "RealModelAcceptance"), "not_run");
    // At must be a UTC timestamp with exactly three fractional second digits and a Z suffix.
    EXPECT_TRUE(matches(string(record, "At"), "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$"));
    // Exactly four keys, so no key carried over from a template record may survive.
    EXPECT_EQ(record.size(), 4u);
}

} // namespace

TEST(WorkspaceSetup, CopiesFilesAndAddsInstallRecord)
{
    TempDir templ;
    TempDir parent;
    writeFile(templ / "客户A/01-开发日志.md", "日志");
    writeFile(templ / ".hidden", "hidden");
    writeFile(templ / "04-部署记录/native-install.json", R"({"Version":"9.9","AssistantSessionCheck":"passed"})");
    fs::create_directories(templ / "empty/deeper");
    auto before = treeDigest(templ.path());

    // One call passes the parent with a trailing slash and one without; both must land in the same
    // parent yet get distinct names.
    fs::path first = WorkspaceSetup::create(parent.path().string() + "/", templ.path());
    fs::path second = WorkspaceSetup::create(parent.path(), templ.path());
    EXPECT_NE(first, second);
    for (const fs::path& made : {first, second}) {
        EXPECT_EQ(made.parent_path(), parent.path());
        EXPECT_TRUE(matches(made.filename().string(), "^外贸客户开发工作台-[0-9a-f]{8}$")) << made;
        EXPECT_EQ(readFile(made / "客户A/01-开发日志.md"), "日志");
        EXPECT_EQ(readFile(made / ".hidden"), "hidden");
        // Only files are reproduced, so a folder tree holding no files at any depth is absent from
        // the workspace.
        EXPECT_FALSE(fs::exists(made / "empty")) << "empty folders are not reproduced";
        expectInstallRecord(made);
    }
    EXPECT_EQ(children(parent.path()).size(), 2u) << "no staging folder is left after success";
    EXPECT_EQ(treeDigest(templ.path()), before) << "the template is never changed";
}

TEST(WorkspaceSetup, EmptyTemplateAndLinkedParent)
{
    TempDir templ;
    TempDir base;
    fs::create_directory(base / "real");
    fs::create_directory_symlink(base / "real", base / "alias");
    // The parent is given through a directory symlink, and the workspace's parent must be the
    // resolved real folder.
    fs::path made = WorkspaceSetup::create(base / "alias", templ.path());
    EXPECT_EQ(made.parent_path(), base / "real");
    // With an empty template the only entry is the folder holding the install record.
    EXPECT_EQ(children(made), (std::vector<std::string> {"04-部署记录"}));
    expectInstallRecord(made);
}

TEST(WorkspaceSetup, RefusalsLeaveStagingButNoWorkspace)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"link", [](const fs::path& t) { fs::create_symlink("/etc/hostname", t / "b-link.md"); },
            "文件位置含链接，请重新选择资料位置"},
        {"folder link", [](const fs::path& t) { fs::create_directory_symlink("/etc", t / "b-folder"); },
            "文件位置含链接，请重新选择资料位置"},
        {"colon", [](const fs::path& t) { writeFile(t / "b:c.md", "x"); }, "文件位置不受支持"},
        {"too large", [](const fs::path& t) { writeFile(t / "b-big.bin", std::string(2097153, 'x')); },
            "文件过大，请先整理"},
    };
    // Each case uses fresh folders, with a-first.md named to sort before the offending b- entries.
    for (const Case& c : cases) {
        TempDir templ;
        TempDir parent;
        writeFile(templ / "a-first.md", "copied before the failure");
        c.prepare(templ.path());
        try {
            WorkspaceSetup::create(parent.path(), templ.path());
            // Reaching here means create returned instead of throwing NativeError.
            ADD_FAILURE() << c.name;
        } catch (const NativeError& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
        auto left = children(parent.path());
        ASSERT_EQ(left.size(), 1u) << c.name;
        // After a refusal the parent holds only a hidden staging folder named .corvantile-new-
        // plus 32 hex digits, and no workspace folder.
        EXPECT_TRUE(matches(left[0], "^\\.corvantile-new-[0-9a-f]{32}$")) << left[0];
    }
    // Exactly 2 MiB is accepted.
    TempDir templ;
    TempDir parent;
    // 2097152 bytes is exactly 2 MiB, one byte less than the refused too large case.
    writeFile(templ / "limit.bin", std::string(2097152, 'x'));
    EXPECT_EQ(fs::file_size(WorkspaceSetup::create(parent.path(), templ.path()) / "limit.bin"), 2097152u);
}

// The template that ships with the application makes a workspace with exactly
// one sample customer folder and blank templates that are not customers.
TEST(WorkspaceSetup, ShippedTemplate)
{
    // The test fails rather than skips when CORVANTILE_TEMPLATE_DIR is unset.
    const char* shipped = std::getenv("CORVANTILE_TEMPLATE_DIR");
    ASSERT_NE(shipped, nullptr);
    TempDir parent;
    fs::path made = WorkspaceSetup::create(parent.path(), shipped);
    expectInstallRecord(made);
    int stateCards = 0;
    for (auto& item : fs::recursive_directory_iterator(made)) {
        auto name = item.path().filename().string();
        // Cards on any path containing 03-模板 are blank templates and not counted; each counted
        // card must sit beside an 01-开发日志.md file.
        if (name == "05-状态卡.md" && item.path().string().find("03-模板") == std::string::npos) {
            ++stateCards;
            EXPECT_TRUE(fs::exists(item.path().parent_path() / "01-开发日志.md"));
        }
        if (item.is_regular_file()) {
            // Every copied regular file must read as valid UTF-8.
            EXPECT_TRUE(validUTF8(readFile(item.path()))) << item.path();
        }
    }
    EXPECT_EQ(stateCards, 1);
}
