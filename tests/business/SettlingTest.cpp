#include <functional>
#include <iomanip>
#include <set>
#include <thread>
#include <sstream>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Stamp.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNotes = ".corvantile/customer-inbox/notes/";
const std::string kReceipts = ".corvantile/customer-inbox/receipts/";
const std::string kTickets = ".corvantile/decisions/tickets/";
const std::string kCompleted = ".corvantile/customer-inbox/completed-actions.json";

std::string hexID(int n)
{
    std::ostringstream out;
    out << std::hex << std::setw(32) << std::setfill('0') << (0xabc000 + n);
    return out.str();
}

class SettlingTest : public BusinessFixture {
protected:
    std::string ago(int days) const { return stamp(*m_now - std::chrono::hours(24 * days)); }

    // Where a record of `kind` lives now: "active", "archive/<year>", "missing" or "twice".
    std::string place(const std::string& kind, const std::string& id) const
    {
        const std::string active = kind == "tickets" ? kTickets : kind == "notes" ? kNotes : kReceipts;
        std::vector<std::string> found;
        if (fs::exists(root() / (active + id + ".json"))) {
            found.push_back("active");
        }
        if (fs::exists(root() / ".corvantile/archive")) {
            for (const auto& year : fs::directory_iterator(root() / ".corvantile/archive")) {
                if (fs::exists(year.path() / kind / (id + ".json"))) {
                    found.push_back("archive/" + year.path().filename().string());
                }
            }
        }
        return found.empty() ? "missing" : found.size() > 1 ? "twice" : found[0];
    }

    void put(const std::string& relative, const Record& record) { writeFile(root() / relative, jsonData(record)); }

    // A note record as the store writes it; `events` with next steps give reminders.
    Record noteRecord(const std::string& id, const std::string& status, const std::string& updated,
        Json events = Json::array(), Json receipt = nullptr) const
    {
        return Record{{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "动态"}, {"Status", status},
            {"CreatedAt", updated}, {"UpdatedAt", updated}, {"Clarification", ""}, {"LastError", ""},
            {"DecisionFeedback", ""}, {"Proposal", Record{{"Id", "p" + id.substr(1)}, {"Events", std::move(events)}}},
            {"Receipt", std::move(receipt)}};
    }

    Record receiptRecord(const std::string& id, const std::string& noteId, const std::string& status,
        const std::string& at, const std::string& operation = "apply") const
    {
        return Record{{"Id", id}, {"NoteId", noteId}, {"ProposalId", "p" + noteId.substr(1)}, {"At", at},
            {"Status", status}, {"Error", ""}, {"Operation", operation}, {"ParentReceiptId", ""},
            {"Writes", Json::array()}};
    }

    Record ticketRecord(const std::string& id, const std::string& status, const std::string& updated) const
    {
        return Record{{"Schema", 1}, {"Revision", 3}, {"Id", id}, {"CustomerId", "c"}, {"Status", status},
            {"CreatedAt", updated}, {"UpdatedAt", updated}, {"History", Json::array()}};
    }
};

TEST_F(SettlingTest, RuleTableDecidesWhatMovesAndWhatStays)
{
    struct Case {
        const char* what;
        std::string status;
        int days;
        // 0 no reminder, 1 open reminder, 2 ticked reminder
        int reminder;
        // receipt of the note: "" none, else its status; "unrecorded" is an
        // applied receipt the note does not record yet
        std::string receipt;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"saved, old", "saved", 400, 0, "", false},
        {"proposed, old", "proposed", 400, 0, "", false},
        {"clarify, old", "clarify", 400, 0, "", false},
        {"failed, old", "failed", 400, 0, "needs_recovery", false},
        {"rejected today", "rejected", 0, 0, "", true},
        {"undone today, receipt undone", "undone", 0, 0, "undone", true},
        {"applied 91 days, no next step", "applied", 91, 0, "applied", true},
        {"applied 89 days", "applied", 89, 0, "applied", false},
        {"applied 91 days, open reminder", "applied", 91, 1, "applied", false},
        {"applied 91 days, reminder ticked", "applied", 91, 2, "applied", true},
        {"rejected, receipt still prepared", "rejected", 10, 0, "prepared", false},
        {"applied old, receipt not yet recorded", "applied", 400, 0, "unrecorded", false},
        {"saved, receipt rolled back", "saved", 400, 0, "rolled_back", false},
    };
    std::vector<std::string> completed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string id = hexID(static_cast<int>(i));
        const std::string receiptId = hexID(100 + static_cast<int>(i));
        Json events = Json::array({Record{{"CustomerId", "x"}, {"NextAction", c.reminder ? "回电" : ""}}});
        Json receipt = nullptr;
        if (!c.receipt.empty()) {
            const std::string status = c.receipt == "unrecorded" ? "applied" : c.receipt;
            Record stored = receiptRecord(receiptId, id, status, ago(c.days));
            put(kReceipts + receiptId + ".json", stored);
            if (c.receipt != "unrecorded") {
                receipt = stored;
            }
        }
        put(kNotes + id + ".json", noteRecord(id, c.status, ago(c.days), events, receipt));
        if (c.reminder == 2) {
            completed.push_back(id + ":p" + id.substr(1) + ":0");
        }
    }
    writeFile(root() / kCompleted, jsonData(Json(completed)));
    const std::vector<std::tuple<const char*, std::string, int, bool>> tickets = {
        {"completed 91 days", "completed", 91, true},
        {"rejected 91 days", "rejected", 91, true},
        {"completed 89 days", "completed", 89, false},
        {"pending, old", "pending", 400, false},
        {"processing, old", "processing", 400, false},
        {"result_review, old", "result_review", 400, false},
    };
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        put(kTickets + hexID(200 + static_cast<int>(i)) + ".json",
            ticketRecord(hexID(200 + static_cast<int>(i)), std::get<1>(tickets[i]), ago(std::get<2>(tickets[i]))));
    }

    BusinessStore s = store();
    auto summary = s.settle();
    EXPECT_TRUE(summary.complete);

    std::size_t moved = 0;
    std::size_t records = 0; // what the summary counts: notes and requests, not receipts
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string year = ago(c.days).substr(0, 4);
        EXPECT_EQ(place("notes", hexID(static_cast<int>(i))), c.moves ? "archive/" + year : "active") << c.what;
        if (!c.receipt.empty()) {
            // Receipts go with their settled note; a rolled-back one goes on its own.
            const bool receiptMoves = c.moves || c.receipt == "rolled_back";
            EXPECT_EQ(place("receipts", hexID(100 + static_cast<int>(i))), receiptMoves ? "archive/" + year : "active")
                << c.what;
            moved += receiptMoves;
        }
        moved += c.moves;
        records += c.moves;
    }
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const bool moves = std::get<3>(tickets[i]);
        EXPECT_EQ(place("tickets", hexID(200 + static_cast<int>(i))),
            moves ? "archive/" + ago(std::get<2>(tickets[i])).substr(0, 4) : "active")
            << std::get<0>(tickets[i]);
        moved += moves;
        records += moves;
    }
    EXPECT_EQ(summary.moved, moved);
    EXPECT_GT(moved, records);
    EXPECT_THAT(BusinessStore::summaryText(summary), ::testing::StartsWith("已整理 " + std::to_string(records) + " 条记录到 "));

    // A second run finds nothing more; the listings hold only what stayed.
    EXPECT_EQ(s.settle().moved, 0u);
    EXPECT_EQ(BusinessStore::summaryText(s.settle()), messages::kNothingToSettle);
    EXPECT_EQ(s.notes().size(), 9u);
    EXPECT_EQ(s.tickets().size(), 4u);
}

TEST_F(SettlingTest, ArchivedNoteIsStillFoundAndItsReopenedRemindersStillShow)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record e = event("甲");
    e["NextAction"] = "寄样品";
    const std::string id = s.add("客户要样品")["Id"];
    const std::string p = s.propose(id, 1, proposal(Json::array({e})))["Proposal"]["Id"];
    s.apply(id, p);
    const std::string action = id + ":" + p + ":0";
    s.completeAction(action, true);
    const Record view = s.noteView(id);

    // Not yet 90 days: the note stays; afterwards it moves with its receipt.
    advance(std::chrono::hours(24 * 80));
    EXPECT_EQ(s.settle().moved, 0u);
    advance(std::chrono::hours(24 * 11));
    EXPECT_EQ(s.settle().moved, 2u);
    EXPECT_EQ(place("notes", id).substr(0, 8), "archive/");
    EXPECT_TRUE(s.notes().empty());

    // Found by identifier, unchanged.
    EXPECT_EQ(s.note(id)["Status"], "applied");
    EXPECT_EQ(s.noteView(id), view);
    EXPECT_TRUE(s.actions().empty()); // ticked reminders of settled notes are not listed
    s.recover();                      // recovery with archived receipts and notes is quiet
    EXPECT_EQ(place("notes", id).substr(0, 8), "archive/");

    // The tick moved with the note: the completed list keeps only those of
    // active notes (it has a size limit), and losing it reopens nothing.
    EXPECT_EQ(readFile(root() / kCompleted).find(action), std::string::npos);
    fs::remove(root() / kCompleted);
    EXPECT_TRUE(s.archivedNotesWithOpenReminders().empty());
    EXPECT_TRUE(s.actions().empty());

    // A note moved by an earlier version left its ticks in the list: when that
    // list is lost, its reminder is open again and can be ticked.
    const fs::path index = root() / ".corvantile/archive/reminders.txt";
    std::string lines = readFile(index);
    for (std::size_t plus = lines.find(" +"); plus != std::string::npos; plus = lines.find(" +")) {
        lines.erase(plus + 1, 1);
    }
    writeFile(index, lines);
    ASSERT_EQ(s.archivedNotesWithOpenReminders().size(), 1u);
    ASSERT_EQ(s.archivedActions().size(), 1u);
    auto list = s.actions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Id"], action);
    EXPECT_EQ(list[0]["Done"], false);
    s.completeAction(action, true);
    EXPECT_TRUE(s.actions().empty());

    // Undone from the archive: the note comes back to the active folder, never in two places.
    s.undo(id);
    EXPECT_EQ(place("notes", id), "active");
    EXPECT_EQ(s.note(id)["Status"], "undone");
    EXPECT_EQ(s.settle().moved, 3u); // the note, its archive's receipt and the undo's
    EXPECT_EQ(place("notes", id).substr(0, 8), "archive/");
    EXPECT_EQ(s.note(id)["Status"], "undone");
}

TEST_F(SettlingTest, PostponedReminderSurvivesSettlingAndANewStore)
{
    addCustomer("甲");
    BusinessStore s = store();
    auto archived = [&](const char* text) {
        Record e = event("甲"); // read after the previous archive changed the context
        e["NextAction"] = "寄样品";
        e["DueDate"] = "2024-06-01";
        const std::string id = s.add(text)["Id"];
        const std::string p = s.propose(id, 1, proposal(Json::array({e})))["Proposal"]["Id"];
        s.apply(id, p);
        return id + ":" + p + ":0";
    };
    const std::string open = archived("客户要样品");
    const std::string ticked = archived("客户要报价");
    s.postponeAction(open, "2024-06-08");
    s.postponeAction(ticked, "2024-06-09");
    s.completeAction(ticked, true);

    // The ticked note settles; the open one stays, its new date with it, in
    // this store and in one opened afterwards.
    advance(std::chrono::hours(24 * 91));
    EXPECT_EQ(s.settle().moved, 2u);
    EXPECT_EQ(place("notes", open.substr(0, 32)), "active");
    EXPECT_EQ(place("notes", ticked.substr(0, 32)).substr(0, 8), "archive/");
    for (const auto& list : {s.actions(), store().actions()}) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["Id"], open);
        EXPECT_EQ(list[0]["PostponedTo"], "2024-06-08");
    }

    // An archived note whose reminder is open again (its tick lost) shows
    // its postponement too, and keeps it through the next run.
    fs::remove(root() / kCompleted);
    const fs::path index = root() / ".corvantile/archive/reminders.txt";
    std::string lines = readFile(index);
    for (std::size_t plus = lines.find(" +"); plus != std::string::npos; plus = lines.find(" +")) {
        lines.erase(plus + 1, 1);
    }
    writeFile(index, lines);
    s.postponeAction(ticked, "2024-07-01");
    advance(std::chrono::hours(24 * 91));
    s.settle();
    for (const auto& action : store().actions()) {
        EXPECT_EQ(action["PostponedTo"], action["Id"] == open ? "2024-06-08" : "2024-07-01");
    }
}

TEST_F(SettlingTest, SettledDecisionRequestIsFoundAndItsIdentifierNotReused)
{
    const std::string id = hexID(1);
    Record stored = ticketRecord(id, "completed", ago(100));
    put(kTickets + id + ".json", stored);
    BusinessStore s = store();
    EXPECT_EQ(s.settle().moved, 1u);
    EXPECT_EQ(s.ticket(id), stored);
    EXPECT_TRUE(s.tickets().empty());
    EXPECT_EQ(failure([&] { s.ticket(hexID(2)); }), messages::kTicketMissing);
}

TEST_F(SettlingTest, CrowdedOnlyAboveTheThreshold)
{
    BusinessStore s = store();
    for (int i = 0; i < 1000; ++i) {
        writeFile(root() / (kNotes + hexID(i) + ".json"), "{}");
    }
    EXPECT_FALSE(s.crowded());
    writeFile(root() / (kNotes + hexID(1000) + ".json"), "{}");
    EXPECT_TRUE(s.crowded());
}

TEST_F(SettlingTest, BusyQueueCutsTheRunShortAndLaterRunFinishes)
{
    for (int i = 0; i < 3; ++i) {
        put(kNotes + hexID(i) + ".json", noteRecord(hexID(i), "rejected", ago(1)));
        put(kTickets + hexID(50 + i) + ".json", ticketRecord(hexID(50 + i), "completed", ago(100)));
    }
    const fs::path ready = root() / "ready";
    auto before = digest();
    {
        HelperProcess holder({"hold", root().string(), "inbox", ready.string()});
        for (int i = 0; i < 5000 && !fs::exists(ready); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(fs::exists(ready));
        auto summary = store().settle();
        EXPECT_FALSE(summary.complete);
        EXPECT_EQ(summary.moved, 3u); // the decisions queue was free
        EXPECT_EQ(place("notes", hexID(0)), "active");
        holder.kill();
        holder.wait();
    }
    auto summary = store().settle();
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.moved, 3u);
}

std::function<void()> g_afterFirstMove;

void onMove(std::string_view step)
{
    if (step == "rename.done" && g_afterFirstMove) {
        auto once = std::move(g_afterFirstMove);
        g_afterFirstMove = nullptr;
        once();
    }
}

// Records are read once, before the moves; one that changes after that (its
// file is no longer the one read) is decided again on what it holds now.
TEST_F(SettlingTest, RecordChangedDuringTheRunIsDecidedAgain)
{
    // More than one batch of last year's rejected notes, then this year's.
    const std::string lastYear = stamp(*m_now - std::chrono::hours(24 * 400));
    for (int i = 0; i < 1100; ++i) {
        put(kNotes + hexID(i) + ".json", noteRecord(hexID(i), "rejected", lastYear));
    }
    const std::string changing = hexID(5000);
    const std::string staying = hexID(5001);
    put(kNotes + changing + ".json", noteRecord(changing, "rejected", ago(1)));
    put(kNotes + staying + ".json", noteRecord(staying, "rejected", ago(1)));
    g_afterFirstMove = [&] {
        // Taken up again while the run moves the first batch.
        put(kNotes + changing + ".json", noteRecord(changing, "saved", ago(0)));
    };
    setFaultHook(onMove);
    const auto summary = store().settle();
    setFaultHook(nullptr);
    EXPECT_FALSE(g_afterFirstMove) << "the run never moved anything";
    g_afterFirstMove = nullptr;
    EXPECT_EQ(summary.moved, 1101u);
    EXPECT_EQ(place("notes", changing), "active");
    EXPECT_EQ(place("notes", staying), "archive/" + ago(1).substr(0, 4));
    EXPECT_EQ(place("notes", hexID(1099)), "archive/" + lastYear.substr(0, 4));
}

// A hard kill at every step of a settling run, then recovery and a second run:
// every record in exactly one place, every receipt finds its note.
TEST_F(SettlingTest, KilledAtEveryStepRecoversAndFinishes)
{
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> receipts; // receipt, note
    std::vector<std::string> tickets;
    const auto build = [&] {
        fs::remove_all(root() / ".corvantile");
        notes.clear();
        receipts.clear();
        tickets.clear();
        std::vector<std::string> completed;
        for (int i = 0; i < 4; ++i) {
            const std::string id = hexID(i);
            const std::string r = hexID(10 + i);
            Record receipt = receiptRecord(r, id, i == 3 ? "rolled_back" : "applied", ago(200));
            Json events = Json::array({Record{{"CustomerId", "x"}, {"NextAction", "回电"}}});
            put(kReceipts + r + ".json", receipt);
            put(kNotes + id + ".json", noteRecord(id, i == 3 ? "saved" : "applied", ago(200), events, receipt));
            completed.push_back(id + ":p" + id.substr(1) + ":0");
            notes.push_back(id);
            receipts.emplace_back(r, id);
        }
        put(kNotes + hexID(5) + ".json", noteRecord(hexID(5), "rejected", ago(3)));
        notes.push_back(hexID(5));
        writeFile(root() / kCompleted, jsonData(Json(completed)));
        for (int i = 0; i < 2; ++i) {
            put(kTickets + hexID(20 + i) + ".json", ticketRecord(hexID(20 + i), "completed", ago(100)));
            tickets.push_back(hexID(20 + i));
        }
    };
    const auto check = [&](const std::string& when) {
        BusinessStore s = store();
        for (const auto& id : notes) {
            EXPECT_NE(place("notes", id), "twice") << when;
            EXPECT_NE(place("notes", id), "missing") << when;
        }
        for (const auto& [r, n] : receipts) {
            EXPECT_NE(place("receipts", r), "twice") << when;
            EXPECT_NE(place("receipts", r), "missing") << when;
            EXPECT_EQ(failure([&] { s.note(n); }), "no error") << when;
        }
        for (const auto& id : tickets) {
            EXPECT_NE(place("tickets", id), "twice") << when;
            EXPECT_EQ(failure([&] { s.ticket(id); }), "no error") << when;
        }
    };

    build();
    std::string line;
    {
        HelperProcess run({"settle", root().string(), "0"});
        ASSERT_TRUE(run.readLine(line));
        ASSERT_EQ(run.wait(), 0);
    }
    int steps = 0;
    std::size_t moved = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "steps %d moved %zu", &steps, &moved), 2) << line;
    ASSERT_EQ(moved, 10u); // three notes settled with three receipts, the rejected note, the rolled-back receipt, two requests
    ASSERT_GE(steps, static_cast<int>(moved)); // one rename each, at least

    for (int step = 1; step <= steps; ++step) {
        build();
        HelperProcess run({"settle", root().string(), std::to_string(step)});
        EXPECT_EQ(run.wait(), 128 + SIGKILL) << "step " << step;
        const std::string when = "killed at step " + std::to_string(step);
        check(when + ", before recovery");
        BusinessStore s = store();
        EXPECT_EQ(failure([&] { s.recover(); }), "no error") << when;
        s.settle();
        check(when + ", after a second run");
        for (const auto& id : notes) {
            EXPECT_EQ(place("notes", id) == "active", id == hexID(3)) << when << " " << id;
        }
        for (const auto& [r, n] : receipts) {
            EXPECT_EQ(place("receipts", r).substr(0, 8), "archive/") << when;
        }
        EXPECT_TRUE(s.actions().empty()) << when; // every reminder was ticked
        // A version without archives reads every active receipt's note from the active folder.
        for (const auto& [r, n] : receipts) {
            if (place("receipts", r) == "active") {
                EXPECT_EQ(place("notes", n), "active") << when;
            }
        }
    }
}

} // namespace
} // namespace corvantile::testing
