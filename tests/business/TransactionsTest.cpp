#include <functional>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

class TransactionsTest : public BusinessFixture {
protected:
    TransactionsTest() { addCustomer("甲"); }

    std::vector<Record> receipts() const { return store().records(".corvantile/customer-inbox/receipts", 3000); }

    struct Cut {
        std::string id;
        std::string receiptFile;
        std::string oldLog;
        std::string newLog;
        std::string block; // the archive's block in the log
    };
    Cut cutAfterLog(const std::string& text = "客户来电");
};

const char* kLog = "甲/01-开发日志.md";
const char* kState = "甲/05-状态卡.md";
const char* kOverview = "甲/00-客户总览.md";

// What happens to the last file of the archive right after the transaction
// wrote its first one.
std::function<void()> g_afterFirstWrite;

void onFirstWrite(std::string_view step)
{
    if (step == "transaction.written" && g_afterFirstWrite) {
        auto action = std::move(g_afterFirstWrite);
        g_afterFirstWrite = nullptr;
        action();
    }
}

TEST_F(TransactionsTest, FileChangedDuringTheTransactionRollsBackTheOthers)
{
    using ::testing::AllOf;
    using ::testing::Eq;
    using ::testing::HasSubstr;
    using ::testing::StartsWith;
    const auto state = root() / kState; // written last, in path order
    struct Case {
        const char* name;
        std::function<void()> change;
        ::testing::Matcher<std::string> message; // the caller receives the failure itself, type and text
        const char* status;                      // the receipt after the recovery inside the transaction
        const char* verdict;
    };
    // An edited file holds none of the archive's blocks: nothing of the archive is
    // left once the others are restored. A file that cannot be read might.
    const std::vector<Case> cases = {
        {"edited", [&] { writeFile(state, "用户同时编辑"); }, Eq(messages::kFileChangedElsewhere), "rolled_back",
            messages::kRecovered},
        {"removed", [&] { std::filesystem::remove(state); }, AllOf(StartsWith("other: "), HasSubstr("No such file")),
            "needs_recovery", messages::kPartlyRecovered},
        {"too large", [&] { writeFile(state, std::string(2097153, 'x')); }, Eq(messages::kFileTooLarge),
            "needs_recovery", messages::kPartlyRecovered},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root() / ".corvantile");
        std::filesystem::remove_all(root() / "甲");
        addCustomer("甲");
        BusinessStore s = store();
        Record note = proposedNote("甲");
        const std::string overview = readFile(root() / kOverview);
        const std::string log = readFile(root() / kLog);
        g_afterFirstWrite = c.change;
        setFaultHook(onFirstWrite);
        std::string message = failure([&] { s.apply(note["Id"], note["Proposal"]["Id"]); });
        setFaultHook(nullptr);

        EXPECT_THAT(message, c.message) << c.name;
        EXPECT_EQ(readFile(root() / kOverview), overview) << c.name;
        EXPECT_EQ(readFile(root() / kLog), log) << c.name;
        auto list = receipts();
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_EQ(list[0]["Status"], std::string(c.status)) << c.name;
        EXPECT_EQ(list[0]["Error"], std::string(c.verdict)) << c.name;
        Record failed = s.note(note["Id"]);
        EXPECT_EQ(failed["Status"], "failed") << c.name;
        EXPECT_EQ(failed["LastError"], std::string(c.verdict)) << c.name;
        EXPECT_EQ(failed["Receipt"], list[0]) << c.name;
        if (c.name == std::string("edited")) {
            EXPECT_EQ(readFile(state), "用户同时编辑"); // the user's edit is never touched
        }
    }
}

TEST_F(TransactionsTest, ReplaceChecksTheDigest)
{
    BusinessStore s = store();
    auto before = digest();
    EXPECT_EQ(failure([&] { s.replace("甲\\01-开发日志.md", sha256("other"), "new"); }), messages::kFileChangedElsewhere);
    EXPECT_EQ(digest(), before);
    s.replace("甲\\01-开发日志.md", sha256(readFile(root() / kLog)), "new");
    EXPECT_EQ(readFile(root() / kLog), "new");
}

// Builds the state an interruption leaves: receipt `prepared`, the log written,
// the other files at their previous bytes, the note still `proposed`.
TransactionsTest::Cut TransactionsTest::cutAfterLog(const std::string& text)
{
    BusinessStore s = store();
    Record note = proposedNote("甲", text);
    Cut cut;
    cut.id = note["Id"];
    cut.oldLog = readFile(root() / kLog);
    s.apply(cut.id, note["Proposal"]["Id"]);
    cut.newLog = readFile(root() / kLog);
    Record receipt = s.note(cut.id)["Receipt"];
    cut.receiptFile = ".corvantile/customer-inbox/receipts/" + receipt["Id"].get<std::string>() + ".json";
    cut.block = receipt["Writes"][1]["Block"];

    s.undo(cut.id);
    writeFile(root() / kLog, cut.newLog);
    receipt["Status"] = "prepared";
    s.write(cut.receiptFile, receipt);
    Record proposed = s.note(cut.id);
    proposed["Status"] = "proposed";
    proposed["Receipt"] = nullptr;
    s.saveNote(proposed);
    return cut;
}

TEST_F(TransactionsTest, RecoveryKeepsEveryEditAndRemovesOnlyUntouchedBlocks)
{
    auto insideBlock = [](std::string text) {
        return text.replace(text.find("客户询价"), std::string("客户询价").size(), "客户议价");
    };
    struct Case {
        const char* name;
        std::function<std::string(const Cut&)> edit; // what the user makes of the half-written log
        const char* status;
        std::function<std::string(const Cut&)> log; // the log after recovery
    };
    const std::vector<Case> cases = {
        {"written text kept", [](const Cut& c) { return c.newLog; }, "rolled_back",
            [](const Cut& c) { return c.oldLog; }},
        {"replaced entirely", [](const Cut&) { return std::string("用户的新内容"); }, "rolled_back",
            [](const Cut&) { return std::string("用户的新内容"); }},
        {"lines around the block", [](const Cut& c) { return "用户加在上面\n" + c.newLog + "用户加在下面\n"; },
            "rolled_back", [](const Cut& c) { return "用户加在上面\n" + c.oldLog + "用户加在下面\n"; }},
        {"edit inside the block", [&](const Cut& c) { return insideBlock(c.newLog); }, "needs_recovery",
            [&](const Cut& c) { return insideBlock(c.newLog); }},
        {"block pasted twice", [](const Cut& c) { return c.block + c.newLog; }, "needs_recovery",
            [](const Cut& c) { return c.block + c.newLog; }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root() / ".corvantile");
        std::filesystem::remove_all(root() / "甲");
        addCustomer("甲");
        BusinessStore s = store();
        const Cut cut = cutAfterLog();
        const std::string edited = c.edit(cut);
        writeFile(root() / kLog, edited);
        const bool restored = c.status == std::string("rolled_back");

        s.recover();
        EXPECT_EQ(readFile(root() / kLog), c.log(cut)) << c.name;
        Record receipt = s.read(cut.receiptFile, 1 << 24);
        EXPECT_EQ(receipt["Status"], std::string(c.status)) << c.name;
        // A block the user edited is named, with what to do about it.
        const std::string verdict = restored ? std::string(messages::kRecovered)
                                             : "客户文件 甲/01-开发日志.md 中的归档内容已被修改，请删除或恢复这段内容后再试";
        EXPECT_EQ(receipt["Error"], verdict) << c.name;
        Record note = s.note(cut.id);
        EXPECT_EQ(note["Status"], "failed") << c.name;
        EXPECT_EQ(note["LastError"], verdict) << c.name;
        EXPECT_EQ(note["Receipt"], receipt) << c.name;
        // Only the log was written: the others are untouched either way.
        EXPECT_EQ(readFile(root() / kState), "# 状态卡\n阶段：S2\n") << c.name;

        // Later runs find nothing new to do and rewrite nothing (the note keeps
        // its place in the list).
        auto settled = digest();
        advance(std::chrono::seconds(5));
        s.recover();
        EXPECT_EQ(digest(), settled) << c.name;
        if (restored) {
            continue;
        }
        EXPECT_EQ(failure([&] { s.propose(cut.id, 1, proposal(Json::array({event("甲")}))); }), messages::kNoteStale)
            << c.name;

        // The user takes the block out by hand, keeping a line of their own: the
        // next run completes.
        writeFile(root() / kLog, cut.oldLog + "用户保留的一行\n");
        s.recover();
        EXPECT_EQ(readFile(root() / kLog), cut.oldLog + "用户保留的一行\n") << c.name;
        EXPECT_EQ(s.read(cut.receiptFile, 1 << 24)["Status"], "rolled_back") << c.name;
        EXPECT_EQ(s.note(cut.id)["LastError"], messages::kRecovered) << c.name;
    }
}

// A receipt recovery could not finish does not stop other notes from being
// archived into the same files; their blocks stacked on top must not keep the
// first one from being rolled back later.
TEST_F(TransactionsTest, ArchiveStackedOnAnUnfinishedOneLeavesItRecoverable)
{
    BusinessStore s = store();
    const Cut first = cutAfterLog("第一条");
    std::string edited = first.newLog;
    edited.replace(edited.find("第一条"), std::string("第一条").size(), "第1条");
    writeFile(root() / kLog, edited);
    s.recover();
    ASSERT_EQ(s.read(first.receiptFile, 1 << 24)["Status"], "needs_recovery");

    Record second = proposedNote("甲", "第二条");
    s.apply(second["Id"], second["Proposal"]["Id"]);
    const std::string secondBlock = s.note(second["Id"])["Receipt"]["Writes"][1]["Block"];
    ASSERT_EQ(readFile(root() / kLog), secondBlock + edited);

    // The user puts the first block back as it was written.
    writeFile(root() / kLog, secondBlock + first.newLog);
    s.recover();
    EXPECT_EQ(s.read(first.receiptFile, 1 << 24)["Status"], "rolled_back");
    EXPECT_EQ(readFile(root() / kLog), secondBlock + first.oldLog);
    EXPECT_EQ(s.note(second["Id"])["Status"], "applied");

    s.undo(second["Id"]);
    EXPECT_EQ(readFile(root() / kLog), first.oldLog);
    EXPECT_EQ(readFile(root() / kState), "# 状态卡\n阶段：S2\n");
}

TEST_F(TransactionsTest, RecoveryCompletesUnrecordedArchiveAndUndo)
{
    BusinessStore s = store();
    Record note = proposedNote("甲");
    const std::string id = note["Id"];
    const Record before = s.note(id);
    s.apply(id, note["Proposal"]["Id"]);
    Record applied = s.note(id);

    // Archive done, note not saved yet.
    s.saveNote(before);
    s.recover();
    Record completed = s.note(id);
    EXPECT_EQ(completed["Status"], "applied");
    EXPECT_EQ(completed["Receipt"], applied["Receipt"]);

    // Undo done, neither the archive receipt nor the note recorded yet.
    s.undo(id);
    const std::string archiveFile = ".corvantile/customer-inbox/receipts/" + applied["Receipt"]["Id"].get<std::string>() + ".json";
    s.write(archiveFile, applied["Receipt"]);
    s.saveNote(applied);
    s.recover();
    Record undone = s.note(id);
    EXPECT_EQ(undone["Status"], "undone");
    EXPECT_EQ(undone["Receipt"]["Status"], "undone");
    EXPECT_EQ(s.read(archiveFile, 1 << 20)["Status"], "undone");

    // A recorded undo stays as it is: recovery rewrites nothing.
    auto unchanged = digest();
    s.recover();
    EXPECT_EQ(digest(), unchanged);

    // Archived, undone, clarified: left alone.
    s.clarify(id, "更正");
    s.recover();
    EXPECT_EQ(s.note(id)["Status"], "saved");
}

TEST_F(TransactionsTest, InterruptedUndoThatWasRestoredKeepsTheArchive)
{
    BusinessStore s = store();
    Record note = proposedNote("甲");
    const std::string id = note["Id"];
    const std::string oldLog = readFile(root() / kLog);
    s.apply(id, note["Proposal"]["Id"]);
    Record applied = s.note(id);
    const std::string archived = readFile(root() / kLog);

    s.undo(id);
    // Make it look as if the undo was cut after writing the log only.
    auto list = receipts();
    Record undo;
    for (const auto& r : list) {
        if (r["Operation"] == "undo") {
            undo = r;
        }
    }
    undo["Status"] = "prepared";
    s.write(".corvantile/customer-inbox/receipts/" + undo["Id"].get<std::string>() + ".json", undo);
    s.write(".corvantile/customer-inbox/receipts/" + applied["Receipt"]["Id"].get<std::string>() + ".json",
        applied["Receipt"]);
    writeFile(root() / kLog, readFile(root() / kLog).insert(0, applied["Receipt"]["Writes"][1]["Block"].get<std::string>()));
    writeFile(root() / kState, readFile(root() / kState).insert(0, applied["Receipt"]["Writes"][2]["Block"].get<std::string>()));
    s.saveNote(applied);
    // Meanwhile the user adds a line above the block the undo had not reached:
    // the archive is still whole there.
    writeFile(root() / kLog, "用户补充\n" + archived);

    s.recover();
    Record restored = s.note(id);
    EXPECT_EQ(restored["Status"], "applied");
    EXPECT_EQ(restored["Receipt"], applied["Receipt"]);
    EXPECT_EQ(restored["LastError"], messages::kRecovered);
    EXPECT_EQ(readFile(root() / kLog), "用户补充\n" + archived);
    EXPECT_EQ(sha256(readFile(root() / kOverview)), applied["Receipt"]["Writes"][0]["AfterHash"]);

    // The archive can be undone again, and the user's line stays.
    s.undo(id);
    EXPECT_EQ(readFile(root() / kLog), "用户补充\n" + oldLog);
}

// Finished receipts are noted with their notes in a ledger that recovery
// trusts while neither file changes; an interrupted transaction among a
// history of finished ones is still found, and a torn ledger line costs nothing.
TEST_F(TransactionsTest, UnfinishedReceiptAmongFinishedOnesIsFound)
{
    BusinessStore s = store();
    std::vector<std::string> history;
    for (int i = 0; i < 3; ++i) {
        Record note = proposedNote("甲", "历史 " + std::to_string(i));
        s.apply(note["Id"], note["Proposal"]["Id"]);
        s.undo(note["Id"]);
        history.push_back(note["Id"]);
    }
    const auto ledger = root() / ".corvantile/customer-inbox/settled-receipts.txt";
    const std::string recorded = readFile(ledger);
    for (const auto& r : receipts()) {
        EXPECT_NE(recorded.find(r["Id"].get<std::string>() + " "), std::string::npos) << r["Operation"];
    }
    writeFile(ledger, recorded + "0123 torn");

    const Cut cut = cutAfterLog("中断的一条");
    s.recover();
    EXPECT_EQ(readFile(root() / kLog), cut.oldLog);
    EXPECT_EQ(s.read(cut.receiptFile, 1 << 24)["Status"], "rolled_back");
    EXPECT_EQ(s.note(cut.id)["Status"], "failed");
    for (const auto& id : history) {
        EXPECT_EQ(s.note(id)["Status"], "undone");
    }
}

TEST_F(TransactionsTest, RecoveryFailures)
{
    BusinessStore s = store();
    Record note = proposedNote("甲");
    const std::string id = note["Id"];
    s.apply(id, note["Proposal"]["Id"]);
    std::filesystem::remove(root() / ".corvantile/customer-inbox/notes" / (id + ".json"));
    EXPECT_THAT(failure([&] { s.recover(); }), ::testing::HasSubstr("No such file"));
    EXPECT_THAT(failure([&] { s.clarify(s.add("x")["Id"], "y"); }), ::testing::HasSubstr("No such file"));
    std::filesystem::remove_all(root() / ".corvantile/customer-inbox/receipts");
    for (int i = 0; i < 3001; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%032x.json", i);
        writeFile(root() / ".corvantile/customer-inbox/receipts" / name, "{}");
    }
    EXPECT_EQ(failure([&] { s.recover(); }), messages::kTooManyRecords);
}

} // namespace
} // namespace corvantile::testing
