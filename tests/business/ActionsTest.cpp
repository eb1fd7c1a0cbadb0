/*
 * Tests the reminder list that BusinessStore derives from applied proposals. Each event with a
 * next action yields one reminder, whose identifier joins the note id, proposal id and event index
 * with colons. Ticks and postponements live in side files under .corvantile/customer-inbox, apart
 * from the note. The cases cover ticking and unticking, postponing and its refusals, malformed
 * side files read as empty, and how undo, re-archiving and renamed or removed customer folders
 * change the listing. Each refusal is checked against a workspace digest to show it wrote nothing.
 */
#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using ActionsTest = BusinessFixture;

// File of ticked reminder identifiers, a JSON array that the tests read back directly.
const char* kCompleted = ".corvantile/customer-inbox/completed-actions.json";

TEST_F(ActionsTest, RemindersComeFromAppliedNextStepsAndCanBeTicked)
{
    addCustomer("甲");
    addCustomer("乙");
    BusinessStore s = store();
    const std::string id = s.add("两件事")["Id"];
    Record withNext = event("乙", "样品");
    withNext["NextAction"] = "寄样品";
    withNext["Owner"] = "小王";
    withNext["DueDate"] = "2024-06-01";
    // Only the second event has a next action, so exactly one reminder is expected, with event
    // index 1 in its identifier.
    Record note = s.propose(id, 1, proposal(Json::array({event("甲"), withNext})));
    const std::string p = note["Proposal"]["Id"];
    EXPECT_TRUE(s.actions().empty()); // proposed notes give no reminders

    s.apply(id, p);
    auto list = s.actions();
    ASSERT_EQ(list.size(), 1u);
    const std::string action = id + ":" + p + ":1";
    EXPECT_EQ(list[0], (Record{{"Id", action}, {"NoteId", id}, {"Customer", "乙"}, {"Project", "样品"},
                           {"Title", "寄样品"}, {"Owner", "小王"}, {"Due", "2024-06-01"}, {"Done", false}}));

    // Ticking twice stores the identifier once, so the file holds a one-element array.
    s.completeAction(action, true);
    s.completeAction(action, true);
    EXPECT_EQ(jsonData(Json::parse(readFile(root() / kCompleted))), jsonData(Json::array({action})));
    EXPECT_EQ(s.actions()[0]["Done"], true);
    // Unticking leaves an empty array rather than removing the file.
    s.completeAction(action, false);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array());
    // Ticked again so that the undo below can show the tick outliving its reminder.
    s.completeAction(action, true);

    // Undone: the reminder disappears, its identifier stays ticked.
    s.undo(id);
    EXPECT_TRUE(s.actions().empty());
    auto before = digest();
    // The reminder no longer exists, so unticking it is refused with kReminderChanged and the file
    // keeps the identifier.
    EXPECT_EQ(failure([&] { s.completeAction(action, false); }), messages::kReminderChanged);
    EXPECT_EQ(digest(), before);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array({action}));

    // Re-archived under a new proposal: new identifiers, unticked.
    Record again = s.propose(id, 1, proposal(Json::array({withNext})));
    s.apply(id, again["Proposal"]["Id"]);
    list = s.actions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Done"], false);
    // The new proposal id gives a new reminder id, so the old tick does not carry over.
    EXPECT_NE(list[0]["Id"], action);
}

TEST_F(ActionsTest, PostponingMovesTheReviewDateAndIsReversible)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record e = event("甲");
    e["NextAction"] = "回电";
    e["DueDate"] = "2024-06-01";
    const std::string id = s.add("客户来电")["Id"];
    const std::string p = s.propose(id, 1, proposal(Json::array({e})))["Proposal"]["Id"];
    const Record stored = (s.apply(id, p), s.note(id));
    // Index 0, the proposal's only event.
    const std::string action = id + ":" + p + ":0";

    // A postponement is stored beside the note, so the listing shows both dates and the archived
    // note is left as it was.
    s.postponeAction(action, "2024-06-08");
    Record listed = s.actions()[0];
    EXPECT_EQ(listed["Due"], "2024-06-01"); // the archived date stays
    EXPECT_EQ(listed["PostponedTo"], "2024-06-08");
    EXPECT_EQ(s.note(id), stored); // nothing the assistant reads changed
    s.postponeAction(action, "2024-07-01");
    EXPECT_EQ(s.actions()[0]["PostponedTo"], "2024-07-01");
    // An empty date clears the postponement, and the key then disappears from the listing entry.
    s.postponeAction(action, "");
    EXPECT_FALSE(s.actions()[0].contains("PostponedTo"));

    // Refusals change nothing.
    s.postponeAction(action, "2024-06-08");
    const auto before = digest();
    // Refused forms: an impossible day, missing zero padding, words, and a trailing newline.
    for (const char* date : {"2024-02-30", "2024-6-8", "明天", "2024-06-08\n"}) {
        EXPECT_EQ(failure([&] { s.postponeAction(action, date); }), messages::kPostponeDate) << date;
    }
    // This proposal has no event 1, so the identifier is refused as a changed reminder rather than
    // as a bad date.
    EXPECT_EQ(failure([&] { s.postponeAction(id + ":" + p + ":1", "2024-06-09"); }), messages::kReminderChanged);
    EXPECT_EQ(digest(), before);

    // An unreadable file reads as nothing postponed, and is replaced by the next postponement.
    writeFile(root() / ".corvantile/customer-inbox/postponed-actions.json", "[1]");
    EXPECT_FALSE(s.actions()[0].contains("PostponedTo"));
    s.postponeAction(action, "2024-06-10");
    EXPECT_EQ(s.actions()[0]["PostponedTo"], "2024-06-10");

    // Undone: the reminder leaves the listing, and its postponement the file at the next write.
    s.undo(id);
    // Re-archiving gives a new proposal id, so the postponement stored under the old id no longer
    // matches. The next write keeps only the new entry, as the final check shows.
    const std::string again = s.propose(id, 1, proposal(Json::array({e})))["Proposal"]["Id"];
    s.apply(id, again);
    EXPECT_FALSE(s.actions()[0].contains("PostponedTo"));
    s.postponeAction(id + ":" + again + ":0", "2024-06-03");
    EXPECT_EQ(Json::parse(readFile(root() / ".corvantile/customer-inbox/postponed-actions.json")),
        (Json{{id + ":" + again + ":0", "2024-06-03"}}));
}

TEST_F(ActionsTest, MalformedCompletedListReadsAsEmpty)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record note = proposedNote("甲");
    // The applied note is then edited to give its first event a next action, so the listing has
    // one reminder to tick.
    s.apply(note["Id"], note["Proposal"]["Id"]);
    Record applied = s.note(note["Id"]);
    applied["Proposal"]["Events"][0]["NextAction"] = "回电";
    s.saveNote(applied);
    const std::string action = s.actions()[0]["Id"];

    // An array of non-strings, text that is not JSON, and an object all read as nothing ticked.
    for (const char* content : {"[1]", "not json", "{\"a\": 1}"}) {
        writeFile(root() / kCompleted, content);
        EXPECT_EQ(s.actions()[0]["Done"], false) << content;
    }
    // Ticking replaces the malformed file with a proper array.
    s.completeAction(action, true);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array({action}));
}

// The workspace's guide lets the user rename or remove customer folders: the
// reminders of such a customer stay listed and tickable, named as the archive
// knew it, and the other customers' reminders are untouched.
TEST_F(ActionsTest, RenamedOrRemovedCustomerKeepsItsRemindersAndBreaksNoOther)
{
    addCustomer("客户\\甲");
    addCustomer("乙");
    addCustomer("丙");
    BusinessStore s = store();
    std::map<std::string, std::string> noteOf;
    for (const char* folder : {"客户\\甲", "乙", "丙"}) {
        Record e = event(folder);
        e["NextAction"] = std::string("回电给") + folder;
        const std::string id = s.add("客户来电")["Id"];
        const std::string p = s.propose(id, 1, proposal(Json::array({e})))["Proposal"]["Id"];
        s.apply(id, p);
        noteOf[folder] = id;
    }
    // An archive from before receipts named their files: no name to recall.
    Record older = s.note(noteOf["丙"]);
    older.erase("Receipt");
    s.saveNote(older);

    // 甲 is renamed within its parent folder and 丙 is deleted; 乙 is left as it was.
    std::filesystem::rename(root() / "客户" / "甲", root() / "客户" / "甲（已签约）");
    std::filesystem::remove_all(root() / "丙");

    std::map<std::string, Record> byNote;
    for (const Record& action : s.actions()) {
        byNote[action["NoteId"]] = action;
    }
    // All three reminders survive the folder changes.
    ASSERT_EQ(byNote.size(), 3u);
    EXPECT_EQ(byNote[noteOf["乙"]]["Customer"], "乙");
    EXPECT_FALSE(byNote[noteOf["乙"]].contains("CustomerMissing"));
    // A renamed customer is listed under the name recorded in the archive, flagged as missing, and
    // reports the folder identifier it was archived under. A removed customer with no receipt to
    // name it is listed as kCustomerFolderGone.
    EXPECT_EQ(byNote[noteOf["客户\\甲"]]["Customer"], "甲");
    EXPECT_EQ(byNote[noteOf["客户\\甲"]]["CustomerMissing"], true);
    EXPECT_EQ(byNote[noteOf["客户\\甲"]]["CustomerFolder"], "客户\\甲");
    EXPECT_EQ(byNote[noteOf["丙"]]["Customer"], messages::kCustomerFolderGone);

    // Every reminder, including those of missing customers, can still be ticked.
    for (const auto& [note, action] : byNote) {
        s.completeAction(action["Id"], true);
    }
    for (const Record& action : s.actions()) {
        EXPECT_EQ(action["Done"], true) << action.dump();
    }
}

} // namespace
} // namespace corvantile::testing
