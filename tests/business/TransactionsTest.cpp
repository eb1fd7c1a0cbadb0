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
    };
    const std::vector<Case> cases = {
        {"edited", [&] { writeFile(state, "用户同时编辑"); }, Eq(messages::kFileChangedElsewhere)},
        {"removed", [&] { std::filesystem::remove(state); }, AllOf(StartsWith("other: "), HasSubstr("No such file"))},
        {"too large", [&] { writeFile(state, std::string(2097153, 'x')); }, Eq(messages::kFileTooLarge)},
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
        // The changed file is not the archive's to restore: the receipt keeps waiting for it.
        auto list = receipts();
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_EQ(list[0]["Status"], "needs_recovery") << c.name;
        EXPECT_EQ(list[0]["Error"], messages::kPartlyRecovered) << c.name;
        Record failed = s.note(note["Id"]);
        EXPECT_EQ(failed["Status"], "failed") << c.name;
        EXPECT_EQ(failed["LastError"], messages::kPartlyRecovered) << c.name;
        EXPECT_EQ(failed["Receipt"], list[0]) << c.name;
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

// Builds the state an interruption leaves: receipt `prepared`, some files written.
TEST_F(TransactionsTest, RecoveryRestoresRetriesAndNeverOverwritesEdits)
{
    BusinessStore s = store();
    Record note = proposedNote("甲");
    const std::string id = note["Id"];
    const std::string oldLog = readFile(root() / kLog);
    s.apply(id, note["Proposal"]["Id"]);
    const std::string newLog = readFile(root() / kLog);
    Record receipt = s.note(id)["Receipt"];

    // Pretend the archive was cut short after writing the log: note back to
    // `proposed`, receipt `prepared`, the other files at their previous bytes.
    s.undo(id);
    writeFile(root() / kLog, newLog);
    receipt["Status"] = "prepared";
    s.write(".corvantile/customer-inbox/receipts/" + receipt["Id"].get<std::string>() + ".json", receipt);
    Record cut = s.note(id);
    cut["Status"] = "proposed";
    cut["Receipt"] = nullptr;
    s.saveNote(cut);

    // The user edits the half-written log meanwhile: recovery leaves it alone.
    writeFile(root() / kLog, "用户的新内容");
    for (int run = 0; run < 2; ++run) {
        s.recover();
        EXPECT_EQ(readFile(root() / kLog), "用户的新内容");
        Record stuck = s.read(".corvantile/customer-inbox/receipts/" + receipt["Id"].get<std::string>() + ".json", 1 << 24);
        EXPECT_EQ(stuck["Status"], "needs_recovery");
        EXPECT_EQ(stuck["Error"], messages::kPartlyRecovered);
        EXPECT_EQ(s.note(id)["Status"], "failed");
    }
    EXPECT_EQ(failure([&] { s.propose(id, 1, proposal(Json::array({event("甲")}))); }), messages::kNoteStale);

    // Once the written text is back, the next run completes the roll-back.
    writeFile(root() / kLog, newLog);
    s.recover();
    EXPECT_EQ(readFile(root() / kLog), oldLog);
    Record done = s.note(id);
    EXPECT_EQ(done["Status"], "failed");
    EXPECT_EQ(done["Receipt"]["Status"], "rolled_back");
    EXPECT_EQ(done["LastError"], messages::kRecovered);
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

    s.recover();
    Record restored = s.note(id);
    EXPECT_EQ(restored["Status"], "applied");
    EXPECT_EQ(restored["Receipt"], applied["Receipt"]);
    EXPECT_EQ(restored["LastError"], messages::kRecovered);
    EXPECT_EQ(readFile(root() / kLog), archived);
    EXPECT_EQ(sha256(readFile(root() / kOverview)), applied["Receipt"]["Writes"][0]["AfterHash"]);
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
