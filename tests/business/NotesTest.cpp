/*
 * Tests of how BusinessStore keeps notes: adding, reading, viewing, clarifying, rejecting,
 * listing, and finding a note while it moves between the active folder and the archive. Each test
 * takes a store from the fixture. Some write a note's JSON file straight under the notes folder to
 * make states the store's own calls do not produce. `failure` gives the refusal message of a call,
 * or "no error" when it returns. Refusal tables compare `digest()` before and after each call, so
 * a refused call must leave the workspace unchanged. The last two tests check look-ups while a
 * note is moved: one through a fault hook, one through a second thread.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using NotesTest = BusinessFixture;

// Active notes folder under `root()`. A note's file is this folder plus "<Id>.json", which lets
// the tests read or overwrite it directly.
const char* kNotesDir = ".corvantile/customer-inbox/notes/";

TEST_F(NotesTest, AddStoresCleanedRecordAndReturnsItAsBuilt)
{
    BusinessStore s = store();
    Record added = s.add("  客户来电  ");
    EXPECT_EQ(added["Text"], "客户来电");
    EXPECT_EQ(added["CreatedAt"], added["UpdatedAt"]);
    EXPECT_TRUE(added["Proposal"].is_null());
    EXPECT_TRUE(added["Receipt"].is_null());

    // The file itself must hold Schema, Revision and Status, and Proposal as an explicit null
    // rather than a missing member.
    Record stored = jsonRecord(readFile(root() / kNotesDir / (added["Id"].get<std::string>() + ".json")));
    EXPECT_EQ(stored["Schema"], 1);
    EXPECT_EQ(stored["Revision"], 1);
    EXPECT_EQ(stored["Status"], "saved");
    EXPECT_TRUE(stored.contains("Proposal") && stored["Proposal"].is_null());
    EXPECT_EQ(s.note(added["Id"]), stored);
    // Zero-width space is a format character: refused by the store.
    EXPECT_EQ(failure([&] { s.add("a\u200bb"); }), messages::kTextRefused);
}

TEST_F(NotesTest, ClarifyRejectAndViewFollowTheStateMachine)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record proposed = proposedNote("甲");
    const std::string id = proposed["Id"];
    const std::string proposalId = proposed["Proposal"]["Id"];

    // A proposal id that does not match the note's current proposal is refused as changed.
    EXPECT_EQ(failure([&] { s.reject(id, "0123", "不对"); }), messages::kProposalChanged);
    // The feedback is trimmed, and the rejected note keeps its proposal.
    s.reject(id, proposalId, "  不对  ");
    Record rejected = s.note(id);
    EXPECT_EQ(rejected["Status"], "rejected");
    EXPECT_EQ(rejected["DecisionFeedback"], "不对");
    EXPECT_EQ(rejected["Proposal"]["Id"], proposalId);

    // Clarifying a rejected note puts it back to "saved" and raises Revision from 1 to 2. It drops
    // the proposal but keeps the last DecisionFeedback.
    s.clarify(id, "补充：是乙公司");
    Record clarified = s.note(id);
    EXPECT_EQ(clarified["Status"], "saved");
    EXPECT_EQ(clarified["Revision"], 2);
    EXPECT_TRUE(clarified["Proposal"].is_null());
    EXPECT_EQ(clarified["DecisionFeedback"], "不对");

    // The view uses lower-camel keys and separates the original text from the clarification. It
    // has no "receipt" key when the note has no receipt.
    Record view = s.noteView(id);
    EXPECT_EQ(view["workspace"], s.workspace());
    EXPECT_EQ(view["noteId"], id);
    EXPECT_EQ(view["revision"], 2);
    EXPECT_EQ(view["originalText"], "客户来电");
    EXPECT_EQ(view["clarification"], "补充：是乙公司");
    EXPECT_EQ(view["statusText"], "待助手整理");
    EXPECT_TRUE(view["proposal"].is_null());
    EXPECT_FALSE(view.contains("receipt"));
}

TEST_F(NotesTest, NoteViewOfReceiptAndMissingMembers)
{
    BusinessStore s = store();
    Record added = s.add("x");
    const std::string id = added["Id"];
    Record edited = s.note(id);
    // Removing these members checks the view's defaults: a missing Proposal reads as null and a
    // missing Clarification as "".
    edited.erase("Proposal");
    edited.erase("Clarification");
    // The second write is an empty object with no Relative, which the view turns into "" in
    // `paths`. The first path keeps its backslash as written.
    edited["Receipt"] = {{"Id", "r1"}, {"Status", "applied"}, {"Writes", Json::array({{{"Relative", "a\\b.md"}}, Json::object()})}};
    writeFile(root() / kNotesDir / (id + ".json"), jsonData(edited));
    Record view = s.noteView(id);
    EXPECT_TRUE(view["proposal"].is_null());
    EXPECT_EQ(view["clarification"], "");
    EXPECT_EQ(view["receipt"], (Json{{"receiptId", "r1"}, {"status", "applied"}, {"paths", Json::array({"a\\b.md", ""})}}));
}

TEST_F(NotesTest, RefusalsChangeNothing)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record saved = s.add("保存的");
    Record proposed = proposedNote("甲");
    Record clarifying = s.add("待补充");
    Record questioned = s.propose(clarifying["Id"], 1, proposal(Json::array(), Json::array({"哪个客户？"})));
    // The rewritten Schema 2 file is refused by note, noteView and clarify alike.
    const std::string schemaTwo = s.add("坏格式")["Id"];
    Record bad = s.note(schemaTwo);
    bad["Schema"] = 2;
    writeFile(root() / kNotesDir / (schemaTwo + ".json"), jsonData(bad));
    // A copy of the proposed note is marked "applied" and written under a fresh note's id and
    // file. The store then sees an applied note without going through apply.
    Record applied = s.note(proposed["Id"]);
    applied["Status"] = "applied";
    const std::string appliedId = s.add("已归档")["Id"];
    applied["Id"] = appliedId;
    writeFile(root() / kNotesDir / (appliedId + ".json"), jsonData(applied));

    // A well-formed id with no file behind it. Its message only starts with "other: ", which is
    // why the loop matches prefixes.
    const std::string missing(32, 'e');
    const std::string longText(12001, 'x');
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    std::vector<Case> cases = {
        {"bad id", [&] { s.note("ABC"); }, messages::kBadID},
        {"missing note", [&] { s.note(missing); }, "other: "},
        {"schema 2 note", [&] { s.note(schemaTwo); }, messages::kNoteNeedsCheck},
        {"schema 2 view", [&] { s.noteView(schemaTwo); }, messages::kNoteNeedsCheck},
        {"schema 2 clarify", [&] { s.clarify(schemaTwo, "x"); }, messages::kNoteNeedsCheck},
        {"empty text", [&] { s.add("   \n "); }, messages::kTextRefused},
        {"long text", [&] { s.add(longText); }, messages::kTextRefused},
        {"clarify empty", [&] { s.clarify(saved["Id"], ""); }, messages::kTextRefused},
        {"clarify applied", [&] { s.clarify(appliedId, "改"); }, messages::kUndoFirst},
        {"reject saved", [&] { s.reject(saved["Id"], "", "原因"); }, messages::kProposalChanged},
        {"reject clarify note", [&] { s.reject(clarifying["Id"], questioned["Proposal"]["Id"], "原因"); },
            messages::kProposalChanged},
        {"reject without reason", [&] { s.reject(proposed["Id"], proposed["Proposal"]["Id"], " "); },
            messages::kTextRefused},
    };
    // Each refusal is checked for its message and for an unchanged digest, so no refused call
    // writes anything.
    for (const auto& c : cases) {
        auto before = digest();
        EXPECT_THAT(failure(c.action), ::testing::StartsWith(c.message)) << c.name;
        EXPECT_EQ(digest(), before) << c.name;
    }
    // The listing returns raw records, the schema-2 note included.
    EXPECT_EQ(s.notes().size(), 5u);
}

TEST_F(NotesTest, ListingIsNewestFirstAndBounded)
{
    BusinessStore s = store();
    std::vector<std::string> ids;
    // A clock step of one second between adds gives each note a later CreatedAt, which fixes the
    // newest-first order being checked.
    for (int i = 0; i < 3; ++i) {
        ids.push_back(s.add("第" + std::to_string(i))["Id"]);
        advance(std::chrono::seconds(1));
    }
    auto list = s.notes();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["Id"], ids[2]);
    EXPECT_EQ(list[2]["Id"], ids[0]);

    // Ids 3 to 3000 as 32-digit hex give 3001 note files together with the three real notes.
    // Listing them is refused outright.
    for (int i = 3; i < 3001; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i);
        writeFile(root() / kNotesDir / (std::string(id) + ".json"), "{}");
    }
    EXPECT_EQ(failure([&] { s.notes(); }), messages::kTooManyRecords);
}

// The hook takes only the step name, so the paths it moves between are held in these globals.
std::filesystem::path g_from;
std::filesystem::path g_to;

// On the "record.elsewhere" step, the hook moves the archived file back to the active folder once.
// Clearing `g_from` makes every later call do nothing and shows the step was reached.
void moveOnce(std::string_view step)
{
    if (step == "record.elsewhere" && !g_from.empty()) {
        std::filesystem::rename(g_from, g_to);
        g_from.clear();
    }
}

// A look-up by identifier finds the note wherever it is at that moment: here
// it comes back from the archive right after the active folder was looked at.
TEST_F(NotesTest, LookupFindsANoteThatMovesBackFromTheArchiveMeanwhile)
{
    BusinessStore s = store();
    const std::string id = s.add("客户来电")["Id"];
    const auto archived = root() / ".corvantile/archive/2020/notes" / (id + ".json");
    std::filesystem::create_directories(archived.parent_path());
    std::filesystem::rename(root() / kNotesDir / (id + ".json"), archived);
    EXPECT_EQ(s.note(id)["Id"], id);

    g_from = archived;
    g_to = root() / kNotesDir / (id + ".json");
    // The hook is set only around this one look-up and removed before the checks.
    setFaultHook(moveOnce);
    const std::string outcome = failure([&] { s.note(id); });
    setFaultHook(nullptr);
    EXPECT_TRUE(g_from.empty()) << "the step was never reached";
    g_from.clear();
    EXPECT_EQ(outcome, "no error");
}

// The same with the real settling and a change that brings the notes back,
// on another thread, while look-ups run in a loop.
TEST_F(NotesTest, LookupsNeverMissANoteWhileItSettlesAndComesBack)
{
    BusinessStore s = store();
    std::vector<std::string> ids;
    // Each note is saved as rejected under the inbox lock, so that `settle()` has notes to move
    // into the archive.
    for (int i = 0; i < 8; ++i) {
        Record note = s.add("客户来电 " + std::to_string(i));
        s.locked(BusinessStore::kInbox, [&] {
            note["Status"] = "rejected";
            s.saveNote(note);
        });
        ids.push_back(note["Id"]);
    }
    // Atomic, because the mover thread writes it while the main loop reads it.
    std::atomic<bool> running = true;
    std::thread mover([&] {
        // Each round settles the notes and then saves each one again, which brings it back to the
        // active folder.
        for (int round = 0; round < 15; ++round) {
            s.settle();
            for (const auto& id : ids) {
                // A settled note that changes again comes back to the active folder.
                s.locked(BusinessStore::kInbox, [&] { s.saveNote(s.note(id)); });
            }
        }
        running = false;
    });
    std::size_t lookups = 0;
    std::size_t missed = 0;
    std::string first;
    // Look-ups run until the mover finishes. Misses are counted, and the first message is kept for
    // the report.
    while (running) {
        for (const auto& id : ids) {
            const std::string outcome = failure([&] { s.note(id); });
            ++lookups;
            if (outcome != "no error") {
                first = first.empty() ? outcome : first;
                ++missed;
            }
        }
    }
    // Joining before the check makes the counters final and keeps the thread from outliving the
    // test.
    mover.join();
    EXPECT_EQ(missed, 0u) << "of " << lookups << " look-ups, first: " << first;
}

} // namespace
} // namespace corvantile::testing
