// Kills a real process at every step boundary of an archive and of an undo,
// then lets a fresh process recover, and checks that every customer file is
// wholly before or wholly after the transaction, with records that say which.
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

const std::vector<std::string> kFiles = {"甲/00-客户总览.md", "甲/01-开发日志.md", "甲/05-状态卡.md"};

class CrashTest : public BusinessFixture {
protected:
    struct Scene {
        std::string noteId;
        std::string proposalId;
        std::vector<std::string> before; // customer files before the archive
        std::vector<std::string> after;  // and after it
    };

    // A fresh workspace with one proposed note over a 3-file archive; with
    // `applied` the archive is already written (for undo runs).
    Scene prepare(bool applied)
    {
        std::filesystem::remove_all(root() / ".corvantile");
        std::filesystem::remove_all(root() / "甲");
        addCustomer("甲");
        Scene scene;
        scene.before = contents();
        Record note = proposedNote("甲");
        scene.noteId = note["Id"];
        scene.proposalId = note["Proposal"]["Id"];
        if (applied) {
            BusinessStore s = store();
            s.apply(scene.noteId, scene.proposalId);
            scene.after = contents();
        }
        return scene;
    }

    std::vector<std::string> contents() const
    {
        std::vector<std::string> result;
        for (const auto& file : kFiles) {
            result.push_back(readFile(root() / file));
        }
        return result;
    }

    std::vector<Record> receipts() const { return store().records(".corvantile/customer-inbox/receipts", 3000); }

    Record receiptOf(const std::string& operation) const
    {
        for (const auto& r : receipts()) {
            if (r["Operation"] == operation) {
                return r;
            }
        }
        return Record();
    }

    // After recovery: wholly before (rolled back or never started) or wholly
    // after (recorded as done). Returns a description of a violation, or "".
    std::string checkApply(const Scene& scene, bool changedFiles)
    {
        BusinessStore s = store();
        const auto now = contents();
        Record note = s.note(scene.noteId);
        Record receipt = receiptOf("apply");
        if (changedFiles && receipt.is_null()) {
            return "customer files changed without a receipt";
        }
        if (now == scene.before) {
            if (receipt.is_null()) {
                return note["Status"] == "proposed" ? "" : "no receipt but note " + note["Status"].get<std::string>();
            }
            if (receipt["Status"] != "rolled_back" || note["Status"] != "failed") {
                return "previous files but receipt " + receipt["Status"].get<std::string>() + ", note "
                    + note["Status"].get<std::string>();
            }
            return "";
        }
        if (receipt["Status"] != "applied" || note["Status"] != "applied" || note["Receipt"]["Id"] != receipt["Id"]) {
            return "changed files but receipt " + string(receipt, "Status") + ", note "
                + note["Status"].get<std::string>();
        }
        for (std::size_t i = 0; i < kFiles.size(); ++i) {
            if (sha256(now[i]) != receipt["Writes"][i]["AfterHash"]) {
                return "file " + kFiles[i] + " is neither before nor after";
            }
        }
        return "";
    }

    std::string checkUndo(const Scene& scene)
    {
        BusinessStore s = store();
        const auto now = contents();
        Record note = s.note(scene.noteId);
        Record undo = receiptOf("undo");
        if (now == scene.after) {
            if (note["Status"] != "applied" || note["Receipt"]["Status"] != "applied") {
                return "archive intact but note " + note["Status"].get<std::string>();
            }
            if (!undo.is_null() && undo["Status"] != "rolled_back") {
                return "archive intact but undo receipt " + undo["Status"].get<std::string>();
            }
            return "";
        }
        if (now == scene.before) {
            if (note["Status"] != "undone" || undo["Status"] != "undone" || receiptOf("apply")["Status"] != "undone") {
                return "undone files but records disagree";
            }
            return "";
        }
        return "files are partly undone";
    }

    int runKilled(const std::string& operation, const Scene& scene, long step)
    {
        auto [code, out] = runHelper({operation, root().string(), scene.noteId, scene.proposalId, std::to_string(step)});
        if (code != 0 && code != 128 + SIGKILL) {
            ADD_FAILURE() << operation << " step " << step << " ended with " << code << ": " << out;
        }
        return code;
    }

    void recoverInFreshProcess()
    {
        auto [code, out] = runHelper({"recover", root().string()});
        ASSERT_EQ(code, 0) << out;
    }

    // Kills an archive at each step in turn until the kill leaves the state
    // `reached` describes; returns that scene with the files as the kill left them.
    Scene killApplyWhen(const std::function<bool(const Scene&)>& reached)
    {
        for (long step = 1; step < 100; ++step) {
            Scene scene = prepare(false);
            if (runKilled("apply", scene, step) != 128 + SIGKILL) {
                break;
            }
            if (reached(scene)) {
                return scene;
            }
        }
        ADD_FAILURE() << "no kill left the expected state";
        return Scene();
    }

    bool inFlight() const { return string(receiptOf("apply"), "Status") == "prepared"; }

    void runToEnd(const std::string& operation, const Scene& scene, const std::string& proposalId)
    {
        auto [code, out] = runHelper({operation, root().string(), scene.noteId, proposalId, "0"});
        EXPECT_EQ(code, 0) << operation << ": " << out;
    }
};

TEST_F(CrashTest, ArchiveKilledAtEveryStepRecovers)
{
    int kills = 0;
    for (long step = 1;; ++step) {
        Scene scene = prepare(false);
        int code = runKilled("apply", scene, step);
        const bool changed = contents() != scene.before;
        recoverInFreshProcess();
        EXPECT_EQ(checkApply(scene, changed), "") << "killed at step " << step;
        if (code == 0) {
            break;
        }
        ++kills;
        ASSERT_LT(step, 100);
    }
    // Receipt, three files with a synced and a renamed step each, the final
    // receipt and the note: every boundary was hit.
    EXPECT_GE(kills, 15);
}

TEST_F(CrashTest, UndoKilledAtEveryStepRecovers)
{
    int kills = 0;
    for (long step = 1;; ++step) {
        Scene scene = prepare(true);
        int code = runKilled("undo", scene, step);
        recoverInFreshProcess();
        EXPECT_EQ(checkUndo(scene), "") << "killed at step " << step;
        if (code == 0) {
            break;
        }
        ++kills;
        ASSERT_LT(step, 100);
    }
    EXPECT_GE(kills, 15);
}

// Killed after the receipt, before any customer file was written; the user then
// edits a target file. Nothing of the archive is in the files, so the receipt is
// rolled back, and the note can take the whole road again.
TEST_F(CrashTest, EditAfterAKillBeforeAnyWriteLeavesTheNoteArchivable)
{
    Scene scene = killApplyWhen([&](const Scene& s) { return inFlight() && contents() == s.before; });
    ASSERT_FALSE(scene.noteId.empty());
    const std::string edited = scene.before[1] + "用户在中断后补了一行\n";
    writeFile(root() / kFiles[1], edited);
    recoverInFreshProcess();
    EXPECT_EQ(readFile(root() / kFiles[1]), edited);
    EXPECT_EQ(receiptOf("apply")["Status"], "rolled_back");
    EXPECT_EQ(store().note(scene.noteId)["Status"], "failed");

    const auto start = contents();
    BusinessStore s = store();
    s.clarify(scene.noteId, "中断后补充");
    const std::string again = s.propose(scene.noteId, 2, proposal(Json::array({event("甲")})))["Proposal"]["Id"];
    runToEnd("apply", scene, again);
    EXPECT_EQ(store().note(scene.noteId)["Status"], "applied");
    EXPECT_NE(contents(), start);
    runToEnd("undo", scene, again);
    EXPECT_EQ(store().note(scene.noteId)["Status"], "undone");
    EXPECT_EQ(contents(), start);
}

TEST_F(CrashTest, EditAfterTheKillIsNeverOverwritten)
{
    // The kill leaves the receipt and the first file (the overview) written.
    auto firstWritten = [&](const Scene& scene) {
        const auto now = contents();
        return inFlight() && now[0] != scene.before[0] && now[1] == scene.before[1] && now[2] == scene.before[2];
    };
    const auto overview = root() / kFiles[0];
    {
        // Lines around the block: the block goes, the lines stay.
        Scene scene = killApplyWhen(firstWritten);
        ASSERT_FALSE(scene.noteId.empty());
        writeFile(overview, "上面一行\n" + readFile(overview) + "下面一行\n");
        recoverInFreshProcess();
        EXPECT_EQ(readFile(overview), "上面一行\n" + scene.before[0] + "下面一行\n");
        EXPECT_EQ(receiptOf("apply")["Status"], "rolled_back");
        EXPECT_EQ(store().note(scene.noteId)["Status"], "failed");
        EXPECT_EQ(contents()[1], scene.before[1]);
    }
    {
        // An edit inside the block: left alone, run after run, until the user
        // takes the block out.
        Scene scene = killApplyWhen(firstWritten);
        ASSERT_FALSE(scene.noteId.empty());
        std::string edited = readFile(overview);
        edited.replace(edited.find("客户询价"), std::string("客户询价").size(), "客户议价");
        edited += "下面一行\n";
        writeFile(overview, edited);
        for (int run = 0; run < 2; ++run) {
            recoverInFreshProcess();
            EXPECT_EQ(readFile(overview), edited);
            EXPECT_EQ(receiptOf("apply")["Status"], "needs_recovery");
            EXPECT_EQ(store().note(scene.noteId)["Status"], "failed");
        }
        writeFile(overview, scene.before[0] + "下面一行\n");
        recoverInFreshProcess();
        EXPECT_EQ(receiptOf("apply")["Status"], "rolled_back");
        EXPECT_EQ(readFile(overview), scene.before[0] + "下面一行\n");
        EXPECT_EQ(contents()[1], scene.before[1]);
        EXPECT_EQ(contents()[2], scene.before[2]);
    }
}

// Undo killed at every step, then the user appends a line to one of the files
// (each in turn), then recovery. Whichever way the recovery goes, the line
// stays and no file is left half: either the archive is whole everywhere and
// can still be undone, or the undo is finished everywhere. The note is never
// locked out.
TEST_F(CrashTest, UndoKilledAtEveryStepThenEditedNeverLocksTheNote)
{
    const std::string line = "用户在中断后补了一行\n";
    int kills = 0;
    int finished = 0;
    for (long step = 1;; ++step) {
        int code = 0;
        for (std::size_t edited = 0; edited < kFiles.size(); ++edited) {
            const std::string name = "killed at step " + std::to_string(step) + ", line added to " + kFiles[edited];
            Scene scene = prepare(true);
            code = runKilled("undo", scene, step);
            writeFile(root() / kFiles[edited], readFile(root() / kFiles[edited]) + line);
            recoverInFreshProcess();

            auto expected = [&](const std::vector<std::string>& side) {
                std::vector<std::string> files = side;
                files[edited] += line;
                return files;
            };
            const auto now = contents();
            Record note = store().note(scene.noteId);
            for (const auto& r : receipts()) {
                EXPECT_NE(r["Status"], "needs_recovery") << name << ": " << r["Operation"] << " " << r["Error"];
            }
            if (now == expected(scene.after)) {
                EXPECT_EQ(note["Status"], "applied") << name;
                runToEnd("undo", scene, scene.proposalId);
                EXPECT_EQ(contents(), expected(scene.before)) << name;
                EXPECT_EQ(store().note(scene.noteId)["Status"], "undone") << name;
            } else {
                EXPECT_EQ(now, expected(scene.before)) << name << ": files are partly undone";
                EXPECT_EQ(note["Status"], "undone") << name;
                EXPECT_EQ(note["Receipt"]["Status"], "undone") << name;
                EXPECT_EQ(receiptOf("apply")["Status"], "undone") << name;
                EXPECT_EQ(receiptOf("undo")["Status"], "undone") << name;
                finished += code != 0;
            }
        }
        if (code == 0) {
            break;
        }
        ++kills;
        ASSERT_LT(step, 100);
    }
    EXPECT_GE(kills, 15);
    EXPECT_GT(finished, 0) << "no kill left an undone file for the user to edit";
}

// An undo killed after it took the archive out of the overview; the user then
// appends a line there and edits the archived block in the log. The overview
// can only go forward, the log not at all: the note says which file to look at,
// and once the user takes the block out, the undo finishes.
TEST_F(CrashTest, StuckUndoNamesTheFileWithTheEditedBlock)
{
    Scene scene;
    for (long step = 1; step < 100; ++step) {
        scene = prepare(true);
        ASSERT_EQ(runKilled("undo", scene, step), 128 + SIGKILL);
        const auto now = contents();
        if (now[0] == scene.before[0] && now[1] == scene.after[1]) {
            break;
        }
    }
    ASSERT_EQ(contents()[0], scene.before[0]);
    writeFile(root() / kFiles[0], scene.before[0] + "用户补充\n");
    std::string log = scene.after[1];
    log.replace(log.find("客户询价"), std::string("客户询价").size(), "客户议价");
    writeFile(root() / kFiles[1], log);
    recoverInFreshProcess();

    Record note = store().note(scene.noteId);
    EXPECT_EQ(note["Status"], "failed");
    EXPECT_EQ(note["LastError"], "客户文件 甲/01-开发日志.md 中的归档内容已被修改，请删除或恢复这段内容后再试");
    EXPECT_EQ(receiptOf("undo")["Status"], "needs_recovery");
    EXPECT_EQ(readFile(root() / kFiles[1]), log);

    writeFile(root() / kFiles[1], scene.before[1]);
    recoverInFreshProcess();
    EXPECT_EQ(contents(), (std::vector<std::string>{scene.before[0] + "用户补充\n", scene.before[1], scene.before[2]}));
    EXPECT_EQ(store().note(scene.noteId)["Status"], "undone");
    EXPECT_EQ(receiptOf("undo")["Status"], "undone");
}

// The user saves a file just before the store exchanges it, and the writer is
// killed right after the exchange, before it could put the save back: the
// recovery keeps that save beside its own file, and the note names it.
TEST_F(CrashTest, SaveDisplacedByAKilledWriterIsKeptBesideItsFile)
{
    Scene scene = prepare(false);
    TempDir signals;
    HelperProcess helper({"--pause", "exchange.synced", signals.path().string(), "--kill", "exchange.swapped", "apply",
        root().string(), scene.noteId, scene.proposalId, "0"});
    waitForFile(signals / "paused");
    const std::string saved = scene.before[0] + "用户刚保存的一行\n";
    writeFile(root() / kFiles[0], saved);
    writeFile(signals / "go", "");
    ASSERT_EQ(helper.wait(), 128 + SIGKILL);
    recoverInFreshProcess();

    std::vector<std::string> kept;
    for (const auto& item : std::filesystem::directory_iterator(root() / "甲")) {
        const std::string name = item.path().filename().string();
        if (name.find("conflict") != std::string::npos) {
            kept.push_back(name);
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("00-客户总览.conflict-", 0), 0u) << kept[0];
    EXPECT_EQ(kept[0].size(), std::string("00-客户总览.conflict-12345678.md").size()) << kept[0];
    EXPECT_TRUE(kept[0].ends_with(".md")) << kept[0];
    EXPECT_EQ(readFile(root() / "甲" / kept[0]), saved);
    EXPECT_EQ(contents(), scene.before);
    EXPECT_EQ(store().note(scene.noteId)["LastError"],
        std::string(messages::kRecovered) + messages::kSaveKeptAside + "甲/" + kept[0]);
}

TEST_F(CrashTest, RandomKillsNeverLeaveMixedFiles)
{
    // Kill delays spread over a little more than one uninterrupted run takes on
    // this machine, so kills land before, inside and after the transaction.
    auto timed = [&](bool undo) {
        Scene scene = prepare(undo);
        HelperProcess helper({undo ? "undo" : "apply", root().string(), scene.noteId, scene.proposalId, "0"});
        std::string line;
        helper.readLine(line);
        auto start = std::chrono::steady_clock::now();
        helper.wait();
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    };
    const long applyRange = std::max<long>(1000, timed(false) * 6 / 5);
    const long undoRange = std::max<long>(1000, timed(true) * 6 / 5);
    std::mt19937 random(20240501);
    int runs = 0;
    int recoveries = 0;
    int violations = 0;
    int completed = 0;
    int cut[2] = {0, 0}; // transactions cut short: archives, undos
    int partlyWritten = 0;
    // At least 200 runs; on a loaded machine the timing drifts, so go on (up to
    // 600) until enough kills have landed inside the transactions.
    for (int i = 0; i < 600; ++i) {
        if (i >= 200 && i % 2 == 0 && cut[0] >= 5 && cut[1] >= 5 && partlyWritten >= 5) {
            break;
        }
        const bool undo = i % 2 == 1;
        Scene scene = prepare(undo);
        HelperProcess helper({undo ? "undo" : "apply", root().string(), scene.noteId, scene.proposalId, "0"});
        std::string line;
        ASSERT_TRUE(helper.readLine(line));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (undo ? undoRange : applyRange)));
        helper.kill();
        helper.wait();
        const bool changed = contents() != (undo ? scene.after : scene.before);
        // A receipt still `prepared` means the kill cut a transaction short:
        // only such runs give the recovery anything to prove.
        if (string(receiptOf(undo ? "undo" : "apply"), "Status") == "prepared") {
            ++cut[undo];
            partlyWritten += changed;
        }
        recoverInFreshProcess();
        ++runs;
        bool repaired = false;
        bool finished = false;
        for (const auto& r : receipts()) {
            repaired = repaired || r["Status"] == "rolled_back" || r["Status"] == "needs_recovery";
            finished = finished || (r["Operation"] == (undo ? "undo" : "apply") && r["Status"] == (undo ? "undone" : "applied"));
        }
        recoveries += repaired;
        completed += finished;
        std::string verdict = undo ? checkUndo(scene) : checkApply(scene, changed);
        if (!verdict.empty()) {
            ++violations;
            ADD_FAILURE() << "run " << i << ": " << verdict;
        }
    }
    std::cout << "random kills: runs " << runs << ", cut archives " << cut[0] << ", cut undos " << cut[1]
              << ", partly written " << partlyWritten << ", recoveries " << recoveries << ", completed " << completed
              << ", violations " << violations << "\n";
    RecordProperty("runs", runs);
    RecordProperty("recoveries", recoveries);
    EXPECT_EQ(violations, 0);
    // Kills that all landed outside the transactions would pass without proving
    // anything.
    EXPECT_GE(cut[0], 5);
    EXPECT_GE(cut[1], 5);
    EXPECT_GE(partlyWritten, 5);
}

} // namespace
} // namespace corvantile::testing
