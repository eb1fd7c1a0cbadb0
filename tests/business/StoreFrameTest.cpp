#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

using FrameTest = BusinessFixture;

TEST_F(FrameTest, OpeningCreatesNothingAndRefusesNonFolders)
{
    BusinessStore s = store();
    EXPECT_EQ(s.workspace(), std::filesystem::canonical(root()).string());
    EXPECT_FALSE(std::filesystem::exists(root() / ".corvantile"));

    writeFile(root() / "file.txt", "x");
    for (const auto& location : {root() / "missing", root() / "file.txt", std::filesystem::path("/")}) {
        EXPECT_EQ(failure([&] { BusinessStore bad(location); }), messages::kNotAWorkspace) << location;
    }

    s.add("第一条");
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / ".corvantile/customer-inbox/queue.lock"));
    EXPECT_TRUE(std::filesystem::is_directory(root() / ".corvantile/customer-inbox/notes"));
    EXPECT_FALSE(std::filesystem::exists(root() / ".corvantile/decisions"));
}

TEST_F(FrameTest, LockIsExclusiveWithinOneProcessAndReleasedAfterFailure)
{
    BusinessStore s = store();
    s.add("准备");
    s.locked(BusinessStore::kInbox, [&] {
        // Another opening in the same process is refused as well.
        EXPECT_EQ(failure([&] { store().add("并发"); }), messages::kBusy);
        EXPECT_EQ(failure([&] { store().recover(); }), messages::kBusy);
        return 0;
    });
    EXPECT_EQ(failure([&] { s.locked(BusinessStore::kInbox, [] { throw std::runtime_error("body failed"); }); }),
        "other: body failed");
    EXPECT_NO_THROW(s.add("之后"));
    EXPECT_EQ(s.locked(BusinessStore::kDecisions, [] { return 42; }), 42);

    // A body failing in another process releases the lock as well.
    auto [code, out] = runHelper({"add", root().string(), "   "});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, std::string(messages::kTextRefused) + "\n");
    EXPECT_NO_THROW(s.add("再之后"));
}

TEST_F(FrameTest, HeldInboxLockInAnotherProcessBlocksOnlyTheInbox)
{
    addCustomer("甲公司");
    BusinessStore s = store();
    s.add("准备");
    Record context = s.context(customerId("甲公司"));
    Record submission = {{"CustomerId", customerId("甲公司")}, {"ContextVersion", context["ContextVersion"]},
        {"RequestId", std::string(32, 'a')}, {"Kind", "review"}, {"Sources", Json::array({"甲公司\\01-开发日志.md"})},
        {"Title", "核对报价"}, {"Question", "是否同意？"}, {"Recommendation", "同意"}};

    auto ready = root().parent_path() / (root().filename().string() + ".ready");
    HelperProcess holder({"hold", root().string(), "inbox", ready.string()});
    waitForFile(ready);
    auto before = digest();

    auto [addCode, addOut] = runHelper({"add", root().string(), "另一进程"});
    EXPECT_EQ(addCode, 1);
    EXPECT_EQ(addOut, std::string(messages::kBusy) + "\n");
    EXPECT_EQ(digest(), before);

    auto [submitCode, submitOut] = runHelper({"submit", root().string(), submission.dump()});
    EXPECT_EQ(submitCode, 0) << submitOut;
    EXPECT_EQ(s.ticket(std::string(32, 'a'))["Status"], "pending");

    // A holder killed hard leaves no lock behind.
    holder.kill();
    holder.wait();
    std::filesystem::remove(ready);
    EXPECT_NO_THROW(s.add("释放后"));
}

TEST_F(FrameTest, LinkAtLockFileFailsEveryInboxOperationAndLeavesTargetAlone)
{
    BusinessStore s = store();
    Record note = s.add("准备");
    std::filesystem::remove(root() / ".corvantile/customer-inbox/queue.lock");
    writeFile(root() / "target.txt", "keep");
    std::filesystem::create_symlink(root() / "target.txt", root() / ".corvantile/customer-inbox/queue.lock");
    auto before = digest();
    const std::string id = note["Id"];
    std::vector<std::function<void()>> operations = {
        [&] { s.add("x"); },
        [&] { s.clarify(id, "x"); },
        [&] { s.reject(id, "p", "x"); },
        [&] { s.propose(id, 1, proposal(Json::array(), Json::array({"q"}))); },
        [&] { s.recover(); },
        [&] { s.apply(id, "p"); },
        [&] { s.undo(id); },
        [&] { s.completeAction("a", true); },
    };
    for (auto& operation : operations) {
        EXPECT_EQ(failure(operation), messages::kPathHasLink);
    }
    EXPECT_EQ(readFile(root() / "target.txt"), "keep");
    EXPECT_EQ(digest(), before);
}

TEST_F(FrameTest, LockFileThatCannotBeOpenedIsReported)
{
    addCustomer("甲");
    std::filesystem::create_directories(root() / ".corvantile/decisions/queue.lock");
    auto before = digest();
    EXPECT_EQ(failure([&] { store().submitDecision(Record::object()); }), messages::kCannotLock);
    EXPECT_EQ(digest(), before);
}

TEST_F(FrameTest, RecordListingLimitsAndRefusals)
{
    BusinessStore s = store();
    EXPECT_TRUE(s.records(".corvantile/none", 3000).empty());

    const auto folder = root() / "records";
    for (int i = 0; i < 3000; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i);
        writeFile(folder / (std::string(id) + ".json"), "{\"N\": " + std::to_string(i) + "}");
    }
    writeFile(folder / "notes.txt", "ignored");
    writeFile(folder / "abc.json.tmp", "ignored");
    EXPECT_EQ(s.records("records", 3000).size(), 3000u);

    // One more fails before anything is read: the extra file is not even JSON.
    writeFile(folder / (std::string(32, 'f') + ".json"), "not json");
    EXPECT_EQ(failure([&] { s.records("records", 3000); }), messages::kTooManyRecords);

    TempDir small;
    BusinessStore t(small.path());
    writeFile(small / "r" / (std::string(32, '1') + ".json"), "{}");
    writeFile(small / "r" / "old.json", "{}");
    EXPECT_EQ(failure([&] { t.records("r", 3000); }), messages::kBadID);
    std::filesystem::remove(small / "r" / "old.json");
    writeFile(small / "r" / (std::string(32, '2') + ".json"), "[1, 2]");
    EXPECT_EQ(failure([&] { t.records("r", 3000); }), messages::kRecordFormat);
    writeFile(small / "r" / (std::string(32, '2') + ".json"), "{broken");
    EXPECT_THAT(failure([&] { t.records("r", 3000); }), ::testing::StartsWith("other: "));
}

TEST_F(FrameTest, ConcurrentProcessesKeepRecordsConsistent)
{
    BusinessStore s = store();
    s.add("起点");
    std::vector<std::unique_ptr<HelperProcess>> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(std::make_unique<HelperProcess>(
            std::vector<std::string>{"stress", root().string(), std::to_string(i + 1), "200"}));
    }
    const std::set<std::string> allowed = {messages::kBusy, messages::kNoteStale, messages::kUndoFirst};
    for (auto& worker : workers) {
        std::istringstream lines(worker->output());
        EXPECT_EQ(worker->wait(), 0);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(allowed.count(line)) << line;
        }
    }
    // Every record parses, matches its file name and has a consistent revision.
    for (const auto& record : s.notes()) {
        Record checked = s.note(record["Id"]);
        const bool clarified = !string(checked, "Clarification").empty();
        EXPECT_EQ(integer(checked, "Revision") > 1, clarified);
        if (checked["Proposal"].is_object()) {
            EXPECT_EQ(checked["Proposal"]["NoteRevision"], checked["Revision"]);
        }
    }
}

} // namespace
} // namespace corvantile::testing
