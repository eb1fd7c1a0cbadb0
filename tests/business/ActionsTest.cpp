#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using ActionsTest = BusinessFixture;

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
    Record note = s.propose(id, 1, proposal(Json::array({event("甲"), withNext})));
    const std::string p = note["Proposal"]["Id"];
    EXPECT_TRUE(s.actions().empty()); // proposed notes give no reminders

    s.apply(id, p);
    auto list = s.actions();
    ASSERT_EQ(list.size(), 1u);
    const std::string action = id + ":" + p + ":1";
    EXPECT_EQ(list[0], (Record{{"Id", action}, {"NoteId", id}, {"Customer", "乙"}, {"Project", "样品"},
                           {"Title", "寄样品"}, {"Owner", "小王"}, {"Due", "2024-06-01"}, {"Done", false}}));

    s.completeAction(action, true);
    s.completeAction(action, true);
    EXPECT_EQ(jsonData(Json::parse(readFile(root() / kCompleted))), jsonData(Json::array({action})));
    EXPECT_EQ(s.actions()[0]["Done"], true);
    s.completeAction(action, false);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array());
    s.completeAction(action, true);

    // Undone: the reminder disappears, its identifier stays ticked.
    s.undo(id);
    EXPECT_TRUE(s.actions().empty());
    auto before = digest();
    EXPECT_EQ(failure([&] { s.completeAction(action, false); }), messages::kReminderChanged);
    EXPECT_EQ(digest(), before);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array({action}));

    // Re-archived under a new proposal: new identifiers, unticked.
    Record again = s.propose(id, 1, proposal(Json::array({withNext})));
    s.apply(id, again["Proposal"]["Id"]);
    list = s.actions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["Done"], false);
    EXPECT_NE(list[0]["Id"], action);
}

TEST_F(ActionsTest, MalformedCompletedListReadsAsEmptyAndLostCustomerFails)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record note = proposedNote("甲");
    s.apply(note["Id"], note["Proposal"]["Id"]);
    Record applied = s.note(note["Id"]);
    applied["Proposal"]["Events"][0]["NextAction"] = "回电";
    s.saveNote(applied);
    const std::string action = s.actions()[0]["Id"];

    for (const char* content : {"[1]", "not json", "{\"a\": 1}"}) {
        writeFile(root() / kCompleted, content);
        EXPECT_EQ(s.actions()[0]["Done"], false) << content;
    }
    s.completeAction(action, true);
    EXPECT_EQ(Json::parse(readFile(root() / kCompleted)), Json::array({action}));

    std::filesystem::remove_all(root() / "甲");
    EXPECT_EQ(failure([&] { s.actions(); }), messages::kCustomerNotFound);
    EXPECT_EQ(failure([&] { s.completeAction(action, false); }), messages::kCustomerNotFound);
}

} // namespace
} // namespace corvantile::testing
