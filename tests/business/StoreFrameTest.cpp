/*
 * Tests the framing of the business store: opening a workspace, the per-area queue locks across
 * threads and processes, a link or folder sitting at a lock path, and the bounded listing of JSON
 * record folders. Helper processes started through HelperProcess or runHelper hold a lock, add or
 * submit from outside, and tests compare digest() before and after to show that a refused
 * operation wrote nothing. Two tests move records to the archive between a folder's listing and
 * the reading of its files, either through the "records.listed" fault hook or with settle running
 * on another thread. The last test runs four stress workers and then checks that each note is
 * internally consistent.
 */
#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Stamp.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

using FrameTest = BusinessFixture;

// Opening only resolves the workspace to its canonical path. The .corvantile folder is created on
// the first write, not when the store is opened.
TEST_F(FrameTest, OpeningCreatesNothingAndRefusesNonFolders)
{
    BusinessStore s = store();
    EXPECT_EQ(s.workspace(), std::filesystem::canonical(root()).string());
    EXPECT_FALSE(std::filesystem::exists(root() / ".corvantile"));

    writeFile(root() / "file.txt", "x");
    // A missing path, a regular file and the filesystem root all give kNotAWorkspace.
    for (const auto& location : {root() / "missing", root() / "file.txt", std::filesystem::path("/")}) {
        EXPECT_EQ(failure([&] { BusinessStore bad(location); }), messages::kNotAWorkspace) << location;
    }

    // The first add creates the inbox lock file and the notes folder but not the decisions area,
    // so each area appears on its own first use.
    s.add("第一条");
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / ".corvantile/customer-inbox/queue.lock"));
    EXPECT_TRUE(std::filesystem::is_directory(root() / ".corvantile/customer-inbox/notes"));
    EXPECT_FALSE(std::filesystem::exists(root() / ".corvantile/decisions"));
}

TEST_F(FrameTest, LockIsExclusiveWithinOneProcessAndReleasedAfterFailure)
{
    BusinessStore s = store();
    s.add("准备");
    // locked runs the body while holding that area's lock and hands back the body's return value,
    // as the 42 below shows.
    s.locked(BusinessStore::kInbox, [&] {
        // Another opening in the same process is refused as well.
        EXPECT_EQ(failure([&] { store().add("并发"); }), messages::kBusy);
        EXPECT_EQ(failure([&] { store().recover(); }), messages::kBusy);
        return 0;
    });
    // An exception from the body comes back with the "other: " prefix and its text. The add that
    // follows succeeds, which shows the lock was released on the way out.
    EXPECT_EQ(failure([&] { s.locked(BusinessStore::kInbox, [] { throw std::runtime_error("body failed"); }); }),
        "other: body failed");
    EXPECT_NO_THROW(s.add("之后"));
    EXPECT_EQ(s.locked(BusinessStore::kDecisions, [] { return 42; }), 42);

    // A body failing in another process releases the lock as well.
    auto [code, out] = runHelper({"add", root().string(), "   "});
    // The helper's blank text is refused with exit code 1 and the message on its own line. The
    // next add shows the failed process gave the lock back.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, std::string(messages::kTextRefused) + "\n");
    EXPECT_NO_THROW(s.add("再之后"));
}

// A helper process holds the inbox lock. An add from a third process fails with kBusy and changes
// nothing, while submit still succeeds and leaves a pending ticket.
TEST_F(FrameTest, HeldInboxLockInAnotherProcessBlocksOnlyTheInbox)
{
    addCustomer("甲公司");
    BusinessStore s = store();
    s.add("准备");
    Record context = s.context(customerId("甲公司"));
    Record submission = {{"CustomerId", customerId("甲公司")}, {"ContextVersion", context["ContextVersion"]},
        {"RequestId", std::string(32, 'a')}, {"Kind", "review"}, {"Sources", Json::array({"甲公司\\01-开发日志.md"})},
        {"Title", "核对报价"}, {"Question", "是否同意？"}, {"Recommendation", "同意"}};

    // The ready file sits beside the workspace folder, not inside it. The helper creates it once
    // it holds the lock.
    auto ready = root().parent_path() / (root().filename().string() + ".ready");
    HelperProcess holder({"hold", root().string(), "inbox", ready.string()});
    // The digest is only taken after the holder has signalled, so the refused add is measured
    // against a held lock.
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
    // Removes the signal file so the next use of the same name starts clean.
    std::filesystem::remove(ready);
    EXPECT_NO_THROW(s.add("释放后"));
}

// The lock file is replaced by a symlink to a file outside .corvantile. Every listed inbox
// operation, from add to completeAction, must fail with kPathHasLink, leaving the target's bytes
// and the whole tree unchanged.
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

// A folder at the decisions lock path cannot be opened as a file. The lock error is reported even
// though the submission is an empty object, and nothing is written.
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
    // A folder that does not exist lists as empty rather than failing.
    EXPECT_TRUE(s.records(".corvantile/none", 3000).empty());

    const auto folder = root() / "records";
    // 3000 files with 32-hex-digit names reach the limit exactly; i = 2999 gives a name ending in
    // "bb7". notes.txt and abc.json.tmp do not end in ".json" and are not counted.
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
    // A ".json" file whose name is not a 32-character id fails with kBadID. Once it is removed, a
    // JSON array gives kRecordFormat and unparsable text gives an "other: " parse error.
    writeFile(small / "r" / (std::string(32, '1') + ".json"), "{}");
    writeFile(small / "r" / "old.json", "{}");
    EXPECT_EQ(failure([&] { t.records("r", 3000); }), messages::kBadID);
    std::filesystem::remove(small / "r" / "old.json");
    writeFile(small / "r" / (std::string(32, '2') + ".json"), "[1, 2]");
    EXPECT_EQ(failure([&] { t.records("r", 3000); }), messages::kRecordFormat);
    writeFile(small / "r" / (std::string(32, '2') + ".json"), "{broken");
    EXPECT_THAT(failure([&] { t.records("r", 3000); }), ::testing::StartsWith("other: "));
}

// Runs once, at the step between a folder's listing and the reading of its files.
std::function<void()> g_onListed;

// The action is moved out and cleared before it runs, so any later pass through the step does
// nothing.
void onStep(std::string_view step)
{
    if (step == "records.listed" && g_onListed) {
        auto once = std::move(g_onListed);
        g_onListed = nullptr;
        once();
    }
}

// A record that settles between the listing of its folder and the reading of
// its file is skipped as moved (it is no longer active), never an error.
TEST_F(FrameTest, RecordsThatSettleWhileListedAreSkippedAsMoved)
{
    BusinessStore s = store();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(s.add("动态" + std::to_string(i))["Id"]);
    }
    const std::string notes = ".corvantile/customer-inbox/notes/";
    // The first pass moves the middle note without a cache. The second moves the last remaining
    // note with a cache: ids loses the moved id after each pass, so 3 notes list as 2, then 2 list
    // as 1.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "with a cache" : "without a cache");
        const std::string moving = cached ? ids.back() : ids[1];
        g_onListed = [&] {
            std::filesystem::create_directories(root() / ".corvantile/archive/2020/notes");
            std::filesystem::rename(
                root() / (notes + moving + ".json"), root() / ".corvantile/archive/2020/notes" / (moving + ".json"));
        };
        RecordCache cache;
        setFaultHook(onStep);
        // failure returns "no error" when the body does not throw. The body throws if the moved id
        // is listed or if any other note is missing.
        const std::string outcome = failure([&] {
            const auto listed = s.records(notes.substr(0, notes.size() - 1), 3000, cached ? &cache : nullptr);
            std::set<std::string> seen;
            for (const auto& record : listed) {
                seen.insert(string(record, "Id"));
            }
            if (seen.size() != ids.size() - 1 || seen.count(moving)) {
                throw std::logic_error("listed " + std::to_string(seen.size()));
            }
        });
        setFaultHook(nullptr);
        // An action still set means the step was never reached, so the pass would prove nothing.
        EXPECT_FALSE(g_onListed) << "the step was never reached";
        g_onListed = nullptr;
        EXPECT_EQ(outcome, "no error");
        ids.erase(std::find(ids.begin(), ids.end(), moving));
    }
}

// The same with the real settling running on another thread, listings of
// notes and requests in a loop meanwhile: none fails, and none ever misses a
// record that does not settle.
TEST_F(FrameTest, ListingsStayWholeWhileSettlingRuns)
{
    const std::string notes = ".corvantile/customer-inbox/notes/";
    const std::string tickets = ".corvantile/decisions/tickets/";
    // Stamps lie 200 days before the fixture's clock. Every 100th record is open (a saved note or
    // a pending ticket): 15 of the 1500 notes and 5 of the first 500 tickets, the counts every
    // listing must keep seeing.
    const std::string old = stamp(*m_now - std::chrono::hours(24 * 200));
    auto fill = [&] {
        for (int i = 0; i < 1500; ++i) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", i + 1);
            const bool open = i % 100 == 0;
            writeFile(root() / (notes + id + ".json"),
                jsonData(Record{{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "动态"},
                    {"Status", open ? "saved" : "rejected"}, {"CreatedAt", old}, {"UpdatedAt", old},
                    {"Proposal", nullptr}, {"Receipt", nullptr}}));
            if (i < 500) {
                writeFile(root() / (tickets + id + ".json"),
                    jsonData(Record{{"Schema", 1}, {"Revision", 3}, {"Id", id}, {"Status", open ? "pending" : "completed"},
                        {"CreatedAt", old}, {"UpdatedAt", old}, {"History", Json::array()}}));
            }
        }
    };
    BusinessStore s = store();
    int listings = 0;
    std::vector<std::string> failures;
    RecordCache noteCache;
    RecordCache ticketCache;
    // Each round refills the folders and clears the archive afterwards, so settle has work to do
    // in all three rounds.
    for (int round = 0; round < 3; ++round) {
        fill();
        std::atomic<bool> running = true;
        std::thread settling([&] {
            s.settle();
            running = false;
        });
        // Listings repeat, uncached and cached, for as long as the settle thread runs. Failures
        // are collected instead of asserted so the loop keeps going.
        while (running) {
            const std::string outcome = failure([&] {
                auto count = [](const std::vector<Record>& list, const char* status) {
                    return std::count_if(list.begin(), list.end(), [&](const Record& r) { return string(r, "Status") == status; });
                };
                if (count(s.notes(), "saved") != 15 || count(s.records(notes.substr(0, notes.size() - 1), 3000, &noteCache), "saved") != 15
                    || count(s.tickets(), "pending") != 5 || count(s.tickets(&ticketCache), "pending") != 5) {
                    throw std::logic_error("a record that stays active was not listed");
                }
            });
            ++listings;
            if (outcome != "no error") {
                failures.push_back(outcome);
            }
        }
        settling.join();
        std::filesystem::remove_all(root() / ".corvantile/archive");
    }
    // gtest builds the streamed message only when the expectation fails, so failures[0] is read
    // only when the vector is nonempty.
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << listings << " listings failed, first: " << failures[0];
    EXPECT_EQ(s.notes().size(), 15u);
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
    // Each worker may print only these refusals, one per line. Any other line, or a nonzero exit,
    // fails the test.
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
        // A note's revision exceeds 1 exactly when it carries a clarification, and any proposal
        // records the note revision it was made against.
        EXPECT_EQ(integer(checked, "Revision") > 1, clarified);
        if (checked["Proposal"].is_object()) {
            EXPECT_EQ(checked["Proposal"]["NoteRevision"], checked["Revision"]);
        }
    }
}

} // namespace
} // namespace corvantile::testing
