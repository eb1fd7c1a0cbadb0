/*
 * Checks that SkillInstallation copies a shipped skill payload into a home folder, records what it
 * installed in a data store, and moves any earlier skill aside into a "previous-" backup folder.
 * Each test first copies the built skill folder and its manifest into a temporary payload. The
 * test then runs install() one or more times, with or without permission to overwrite. It compares
 * whole trees by digest to prove what changed and what did not. The tests cover: a first install,
 * a repeat that writes nothing, an upgrade, refusal of user edits, payload checks that run before
 * any write, limits on the target, and changes made by another party while an install is running.
 * That last group uses a fault hook.
 */
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/assistant/AssistantMessages.h"
#include "core/assistant/SkillInstallation.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

namespace corvantile {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::treeDigest;
using testing::writeFile;
namespace fs = std::filesystem;

// Runs `body` and returns the what() text of any std::exception it throws, or an empty string if
// it returns normally. Tests can then compare refusals against the exact message constants.
std::string failure(const std::function<void()>& body)
{
    try {
        body();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Folders of the backup area whose names start with `prefix`.
std::vector<fs::path> backupFolders(const fs::path& home, const std::string& prefix)
{
    // A backup area that does not exist yet gives an empty list rather than an error.
    std::vector<fs::path> found;
    const fs::path folder = home / SkillInstallation::kBackups;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            // rfind with position 0 matches only at the start, so this is a starts-with test on
            // the folder name.
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                found.push_back(entry.path());
            }
        }
    }
    return found;
}

class SkillInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shipped payload: the skill folder and the manifest the build made.
        fs::create_directories(payload);
        // SetUp is also called again from PayloadRefusalsComeBeforeAnyWrite, after the payload is
        // removed, to restore an unspoiled copy for each case.
        fs::copy(std::getenv("CORVANTILE_SKILL_DIR"), payload / "compatibility-skill", fs::copy_options::recursive);
        fs::copy_file(std::getenv("CORVANTILE_SKILL_MANIFEST"), payload / SkillInstallation::kManifestFile);
    }

    // Each call builds a new SkillInstallation over the same data, payload and home folders, so
    // anything carried from one install to the next must live on disk.
    SkillInstallation installation() const { return SkillInstallation(LocalStore(dir / "data"), payload, dir / "home"); }
    fs::path target() const { return dir / "home" / SkillInstallation::kTarget; }
    Json record() const { return Json::parse(readFile(dir / "data/compatibility-skill.json")); }
    Json manifest() const { return Json::parse(readFile(payload / SkillInstallation::kManifestFile)); }

    // A newer payload: one file changed and the manifest made to match.
    void upgradePayload()
    {
        const fs::path skill = payload / "compatibility-skill/SKILL.md";
        writeFile(skill, readFile(skill) + "\n新版本补充说明。\n");
        Json updated = manifest();
        // The manifest digest is updated to match the edited file. Without this the payload would
        // be refused as corrupt, as the "one byte altered" case shows.
        updated["Files"]["SKILL.md"] = sha256(readFile(skill));
        writeFile(payload / SkillInstallation::kManifestFile, jsonData(updated));
    }

    TempDir dir;
    // `dir` is declared before this member and is therefore built first, which this initializer
    // needs.
    fs::path payload = dir / "payload";
};

TEST_F(SkillInstallationTest, ManifestCoversTheShippedSkill)
{
    Json shipped = manifest();
    EXPECT_EQ(shipped["Version"], "0.4.7");
    EXPECT_TRUE(shipped["Files"].contains("SKILL.md"));
    // The digests of the payload folder must equal the manifest's Files map exactly: no extra
    // files and no missing ones.
    EXPECT_EQ(Json(installation().hashes(payload / "compatibility-skill")), shipped["Files"]);
    const std::string skill = readFile(payload / "compatibility-skill/SKILL.md");
    // Position 0 means SKILL.md must begin with a front-matter block that gives this name and then
    // a description.
    EXPECT_EQ(skill.rfind("---\nname: corvantile-trade-workbench\ndescription: ", 0), 0u);
}

TEST_F(SkillInstallationTest, FirstInstallRepeatAndUpgrade)
{
    installation().install(false);
    EXPECT_EQ(Json(installation().hashes(target())), manifest()["Files"]);
    Json first = record();
    EXPECT_EQ(first["Version"], "0.4.7");
    EXPECT_EQ(first["Files"], manifest()["Files"]);
    EXPECT_EQ(first["Target"], target().string());
    EXPECT_EQ(first["Backup"], "");
    EXPECT_EQ(first["AssistantSessionCheck"], "not_run");
    EXPECT_TRUE(backupFolders(dir / "home", "previous-").empty());
    // Neither a backup nor a leftover staging folder may exist after a first install into an empty
    // home.
    EXPECT_TRUE(backupFolders(dir / "home", "stage-").empty()) << "the staging folder became the target";

    const auto home = treeDigest(dir / "home");
    const auto data = treeDigest(dir / "data");
    // A second install of the same payload must leave every byte under home and data unchanged.
    installation().install(false);
    EXPECT_EQ(treeDigest(dir / "home"), home);
    EXPECT_EQ(treeDigest(dir / "data"), data);

    const auto old = treeDigest(target());
    upgradePayload();
    installation().install(false);
    EXPECT_EQ(Json(installation().hashes(target())), manifest()["Files"]);
    auto previous = backupFolders(dir / "home", "previous-");
    ASSERT_EQ(previous.size(), 1u);
    // The backup must be the exact tree that was installed before the upgrade.
    EXPECT_EQ(treeDigest(previous[0]), old) << "the old skill is kept whole";
    EXPECT_EQ(record()["Backup"], previous[0].string());
}

TEST_F(SkillInstallationTest, UserEditedSkillNeedsPermission)
{
    installation().install(false);
    // An extra file makes the target differ from the Files map in the record, so the skill counts
    // as edited by the user.
    writeFile(target() / "notes.md", "我的笔记");
    upgradePayload();
    const auto edited = treeDigest(target());
    const auto home = treeDigest(dir / "home");
    EXPECT_EQ(failure([&] { installation().install(false); }), messages::kSkillCustomized);
    // The refusal happens before anything under home is touched.
    EXPECT_EQ(treeDigest(dir / "home"), home);

    // Passing true allows a customized skill to be replaced; it is still kept whole in the backup,
    // user notes included.
    installation().install(true);
    auto previous = backupFolders(dir / "home", "previous-");
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_EQ(treeDigest(previous[0]), edited);
    EXPECT_EQ(readFile(previous[0] / "notes.md"), "我的笔记");
    EXPECT_EQ(Json(installation().hashes(target())), manifest()["Files"]);
}

TEST_F(SkillInstallationTest, InstalledSkillWithoutRecordIsNotOurs)
{
    installation().install(false);
    // With no record, even an untouched installed skill cannot be proven to be this program's, so
    // it is treated as customized.
    fs::remove(dir / "data/compatibility-skill.json");
    upgradePayload();
    EXPECT_EQ(failure([&] { installation().install(false); }), messages::kSkillCustomized);
}

TEST_F(SkillInstallationTest, PayloadRefusalsComeBeforeAnyWrite)
{
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> spoil;
        std::string expected;
    };
    const fs::path manifestFile = payload / SkillInstallation::kManifestFile;
    // Each case spoils the payload in one way. A manifest that parses but is not an object gives
    // the record-format message. A version other than the one expected, an empty Files map or a
    // non-text digest gives payload incomplete. A changed file byte gives payload corrupt.
    const Case cases[] = {
        {"other version", [&](const fs::path&) { Json m = manifest(); m["Version"] = "0.4.8"; writeFile(manifestFile, m.dump()); },
            messages::kSkillPayloadIncomplete},
        {"no files", [&](const fs::path&) { Json m = manifest(); m["Files"] = Json::object(); writeFile(manifestFile, m.dump()); },
            messages::kSkillPayloadIncomplete},
        {"digest not text", [&](const fs::path&) { Json m = manifest(); m["Files"]["SKILL.md"] = 1; writeFile(manifestFile, m.dump()); },
            messages::kSkillPayloadIncomplete},
        {"manifest not an object", [&](const fs::path&) { writeFile(manifestFile, "[]"); }, messages::kRecordFormat},
        {"one byte altered",
            [&](const fs::path& skill) {
                std::string bytes = readFile(skill / "SKILL.md");
                // Flipping the lowest bit of the middle byte keeps the size the same but changes
                // the digest.
                bytes[bytes.size() / 2] ^= 1;
                writeFile(skill / "SKILL.md", bytes);
            },
            messages::kSkillPayloadCorrupt},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        fs::remove_all(payload);
        SetUp();
        c.spoil(payload / "compatibility-skill");
        // install(true) is used so that permission to overwrite cannot hide a payload refusal. A
        // fresh home and data folder prove that nothing at all was created.
        EXPECT_EQ(failure([&] { SkillInstallation(LocalStore(fresh / "data"), payload, fresh / "home").install(true); }), c.expected)
            << c.label;
        EXPECT_FALSE(fs::exists(fresh / "home/.workbuddy")) << c.label;
        EXPECT_FALSE(fs::exists(fresh / "data/compatibility-skill.json")) << c.label;
    }
    fs::remove(manifestFile);
    // A missing manifest surfaces the operating system's error text, not one of the skill
    // messages.
    EXPECT_NE(failure([&] { installation().install(false); }).find("No such file"), std::string::npos);
}

TEST_F(SkillInstallationTest, TargetsItWillNotRead)
{
    fs::create_directories(target());
    // The link is refused, not followed, and is left where it was.
    fs::create_symlink("/etc", target() / "link");
    EXPECT_EQ(failure([&] { installation().install(true); }), messages::kSkillHasLink);
    EXPECT_TRUE(fs::is_symlink(target() / "link"));
    fs::remove(target() / "link");

    // 2097153 bytes is 2 MiB plus one byte.
    writeFile(target() / "big.bin", std::string(2097153, 'x'));
    EXPECT_EQ(failure([&] { installation().install(true); }), messages::kFileTooLarge);
    fs::remove(target() / "big.bin");

    // Writing 2001 files exceeds the file-count limit; removing f2000 below brings the folder down
    // to exactly the accepted count.
    for (int i = 0; i < 2001; ++i) {
        writeFile(target() / ("f" + std::to_string(i)), "x");
    }
    EXPECT_EQ(failure([&] { installation().install(true); }), messages::kSkillTooManyFiles);
    fs::remove(target() / "f2000");
    installation().install(true) ; // exactly 2000 files are read and backed up
    ASSERT_EQ(backupFolders(dir / "home", "previous-").size(), 1u);
    // The backup holds all 2000 files, so none was dropped while it was moved aside.
    EXPECT_EQ(installation().hashes(backupFolders(dir / "home", "previous-")[0]).size(), 2000u);
}

// Changes made by "someone else" while the installation runs, at the moment the
// staging copy has been written.
std::function<void()> g_meanwhile;
// The step name at which the pending action fires. The last part of
// ChangesDuringTheInstallationStopIt switches it to "rename.done".
std::string_view g_step = "preserve.synced";
// Installed as the fault hook, this runs the pending action only when the reported step matches
// g_step. The action is cleared before it runs, so it fires at most once even if that step is
// reported again.
void runMeanwhile(std::string_view step)
{
    if (step == g_step && g_meanwhile) {
        auto action = std::move(g_meanwhile);
        g_meanwhile = nullptr;
        action();
    }
}

TEST_F(SkillInstallationTest, ChangesDuringTheInstallationStopIt)
{
    installation().install(false);
    upgradePayload();
    setFaultHook(runMeanwhile);

    g_meanwhile = [&] { writeFile(target() / "SKILL.md", "edited meanwhile"); };
    // The target changed after staging, so the install stops without moving the target, and the
    // staging folder stays behind.
    EXPECT_EQ(failure([&] { installation().install(false); }), messages::kSkillChanged);
    EXPECT_EQ(readFile(target() / "SKILL.md"), "edited meanwhile") << "the target was not moved";
    EXPECT_EQ(backupFolders(dir / "home", "stage-").size(), 1u) << "the staging folder is kept";

    g_meanwhile = [&] {
        for (const auto& stage : backupFolders(dir / "home", "stage-")) {
            writeFile(stage / "extra.md", "x");
        }
    };
    // install(true) is needed here because the earlier edit already made the target count as
    // customized. The extra file in the staging folder is what stops the install.
    EXPECT_EQ(failure([&] { installation().install(true); }), messages::kSkillStagingIncomplete);
    EXPECT_EQ(readFile(target() / "SKILL.md"), "edited meanwhile");
    // Two staging folders now exist, because the one kept from the first failure is not cleaned
    // up.
    EXPECT_EQ(backupFolders(dir / "home", "stage-").size(), 2u);

    // The backup is changed right after the installed skill was moved aside.
    g_step = "rename.done";
    g_meanwhile = [&] {
        for (const auto& previous : backupFolders(dir / "home", "previous-")) {
            writeFile(previous / "SKILL.md", "changed in the backup");
        }
    };
    EXPECT_EQ(failure([&] { installation().install(true); }), messages::kSkillBackupChanged);
    // The hook and the step are reset before the assertions that can return early, so later tests
    // never run with the hook still set.
    setFaultHook(nullptr);
    g_step = "preserve.synced";
    const auto previous = backupFolders(dir / "home", "previous-");
    ASSERT_EQ(previous.size(), 1u) << "the backup is kept";
    EXPECT_EQ(readFile(previous[0] / "SKILL.md"), "changed in the backup");
    // Each of the three failed installs left its own staging folder.
    EXPECT_EQ(backupFolders(dir / "home", "stage-").size(), 3u) << "nothing is deleted";
}

} // namespace
} // namespace corvantile
