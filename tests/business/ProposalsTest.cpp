/*
 * Tests of `BusinessStore::propose`, `date` and `lines`. `propose(id, revision, proposal)` must
 * name the note's current revision. It cleans the text, stores the proposal on the note and sets
 * Status to "clarify" or "proposed". A table of refusals checks each message and that the
 * workspace digest stays the same. Accepted variants of the same inputs follow the table. The date
 * checks cover the calendar and the store's time zone.
 */
#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using ProposalsTest = BusinessFixture;

TEST_F(ProposalsTest, StatusFollowsEventsAndQuestions)
{
    addCustomer("甲");
    BusinessStore s = store();
    const std::string id = s.add("客户来电")["Id"];

    // A proposal with questions and no events makes the note "clarify". Its questions are trimmed.
    Record questions = s.propose(id, 1, proposal(Json::array(), Json::array({"  哪个客户？ "})));
    EXPECT_EQ(questions["Status"], "clarify");
    EXPECT_EQ(questions["Proposal"]["Questions"], Json::array({"哪个客户？"}));

    Record input = proposal(Json::array({event("甲")}));
    input["Summary"] = "  总结  ";
    input["Events"][0]["Summary"] = "  事件  ";
    // A member the store does not know is kept as it is in the stored proposal.
    input["Extra"] = {{"kept", true}};
    // A second proposal on revision 1 replaces the first. It gets a new Id and NoteRevision 1, and
    // the note's Revision stays 1.
    Record proposed = s.propose(id, 1, input);
    EXPECT_EQ(proposed["Status"], "proposed");
    EXPECT_EQ(proposed["Revision"], 1);
    EXPECT_EQ(proposed["LastError"], "");
    const Record& stored = proposed["Proposal"];
    EXPECT_EQ(stored["Summary"], "总结");
    EXPECT_EQ(stored["Events"][0]["Summary"], "事件");
    EXPECT_EQ(stored["Extra"], (Json{{"kept", true}}));
    EXPECT_EQ(stored["NoteRevision"], 1);
    EXPECT_NE(stored["Id"], questions["Proposal"]["Id"]);
    EXPECT_EQ(s.note(id)["Proposal"], stored);
}

TEST_F(ProposalsTest, DatesAgreeWithTheCalendar)
{
    BusinessStore s = store();
    struct Case {
        const char* text;
        bool valid;
    };
    // Only exact YYYY-MM-DD in ASCII digits passes, and "" is accepted. Leap years count, year
    // 0000 is refused, and trailing space or newline fails.
    const Case cases[] = {
        {"", true},
        {"2024-02-29", true},
        {"2023-02-29", false},
        {"2023-02-30", false},
        {"2024/02/29", false},
        {"2024-2-29", false},
        {"2024-02-9 ", false},
        {"0000-01-01", false},
        {"0001-01-01", true},
        {"9999-12-31", true},
        {"2024-13-01", false},
        {"２０２４-01-01", false},
        {"2024-01-01\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { s.date(c.text); }), c.valid ? "no error" : messages::kBadDate) << c.text;
    }

    // A day the zone skips entirely does not exist there.
    BusinessEnvironment samoa;
    samoa.timeZone = "Pacific/Apia";
    BusinessStore apia(root(), samoa);
    EXPECT_EQ(failure([&] { apia.date("2011-12-30"); }), messages::kBadDate);
    EXPECT_NO_THROW(apia.date("2011-12-29"));
    EXPECT_NO_THROW(apia.date("2011-12-31"));
    // The default store accepts the same day, so the refusal above depends on the zone.
    EXPECT_NO_THROW(s.date("2011-12-30"));
}

TEST_F(ProposalsTest, ListsAreCheckedAndCleaned)
{
    // Entries are trimmed. Null, a string, a non-string entry or more than the maximum of two give
    // kListIncomplete, and a blank entry gives kTextRefused.
    EXPECT_EQ(BusinessStore::lines(Json::array({" a ", "b"}), 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(BusinessStore::lines(Json::array(), 0).empty());
    for (const Json& value : {Json(), Json("a"), Json::array({"a", 1}), Json::array({"a", "b", "c"})}) {
        EXPECT_EQ(failure([&] { BusinessStore::lines(value, 2); }), messages::kListIncomplete) << value.dump();
    }
    EXPECT_EQ(failure([&] { BusinessStore::lines(Json::array({" "}), 2); }), messages::kTextRefused);
}

TEST_F(ProposalsTest, RefusalsChangeNothing)
{
    addCustomer("甲");
    addCustomer("乙");
    BusinessStore s = store();
    const std::string id = s.add("客户来电")["Id"];
    const Record good = event("甲");

    // Copies the good event with one member replaced, or removed when given the discarded value
    // `drop`.
    auto with = [&](const char* key, Json value) {
        Record e = good;
        if (value.is_discarded()) {
            e.erase(key);
        } else {
            e[key] = std::move(value);
        }
        return proposal(Json::array({e}));
    };
    const Json drop = Json(Json::value_t::discarded);
    Record noQuestions = proposal(Json::array({good}));
    noQuestions.erase("Questions");
    Record noEvents = proposal(Json::array(), Json::array({"q"}));
    noEvents.erase("Events");
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i) {
        Record e = good;
        e["Project"] = "P" + std::to_string(i);
        eleven.push_back(e);
    }
    Record ten = proposal(Json(eleven.begin(), eleven.end() - 1));
    Record second = good;
    second["Summary"] = "另一件";

    struct Case {
        const char* name;
        std::int64_t revision;
        Record proposal;
        std::string message;
    };
    std::vector<Case> cases = {
        {"stale revision", 2, proposal(Json::array({good})), messages::kNoteStale},
        {"no summary", 1, Record{{"Questions", Json::array({"q"})}, {"Events", Json::array()}}, messages::kTextRefused},
        {"questions missing", 1, noQuestions, messages::kListIncomplete},
        {"nine questions", 1, proposal(Json::array(), Json(std::vector<std::string>(9, "q"))), messages::kListIncomplete},
        {"events missing", 1, noEvents, messages::kNothingToArchive},
        {"event not object", 1, proposal(Json::array({"x"})), messages::kNothingToArchive},
        {"nothing at all", 1, proposal(Json::array()), messages::kNothingToArchive},
        {"eleven events", 1, proposal(eleven), messages::kNothingToArchive},
        {"unknown customer", 1, with("CustomerId", "0123"), messages::kCustomerNotFound},
        {"old fingerprint", 1, with("ContextVersion", sha256("old")), messages::kContextVersionChanged},
        {"empty source", 1, with("Source", " "), messages::kTextRefused},
        {"long project", 1, with("Project", std::string(161, 'p')), messages::kTextRefused},
        {"bad event date", 1, with("EventDate", "2023-02-29"), messages::kBadDate},
        {"slashed due date", 1, with("DueDate", "2024/01/01"), messages::kBadDate},
        {"due without next", 1, with("DueDate", "2024-01-01"), messages::kDueNeedsNext},
        {"facts missing", 1, with("Facts", drop), messages::kListIncomplete},
        {"thirteen opinions", 1, with("TeamOpinions", Json(std::vector<std::string>(13, "o"))), messages::kListIncomplete},
        {"same customer twice", 1, proposal(Json::array({good, second})), messages::kMergeProject},
    };
    // Every case is proposed on revision 1 of the same note, except the stale case, which uses 2.
    for (const auto& c : cases) {
        auto before = digest();
        EXPECT_EQ(failure([&] { s.propose(id, c.revision, c.proposal); }), c.message) << c.name;
        EXPECT_EQ(digest(), before) << c.name;
    }

    // The accepted neighbours of those refusals.
    EXPECT_NO_THROW(s.propose(id, 1, ten));
    // An empty Facts list passes; only a missing one is refused.
    EXPECT_NO_THROW(s.propose(id, 1, with("Facts", Json::array())));
    Record nextOnly = good;
    nextOnly["NextAction"] = "寄样";
    // NextAction without DueDate passes, unlike DueDate without NextAction.
    EXPECT_NO_THROW(s.propose(id, 1, proposal(Json::array({nextOnly}))));
    Record other = good;
    other["Project"] = "二期";
    EXPECT_NO_THROW(s.propose(id, 1, proposal(Json::array({good, other}))));
    EXPECT_NO_THROW(s.propose(id, 1, proposal(Json::array({good, event("乙")}))));
}

TEST_F(ProposalsTest, RejectedNoteNeedsClarificationAndNewRevision)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record proposed = proposedNote("甲");
    const std::string id = proposed["Id"];
    // After the rejection, revision 1 is stale. Clarifying raises the note to revision 2, which is
    // then the only revision accepted.
    s.reject(id, proposed["Proposal"]["Id"], "不对");
    const Record again = proposal(Json::array({event("甲")}));
    EXPECT_EQ(failure([&] { s.propose(id, 1, again); }), messages::kNoteStale);
    s.clarify(id, "补充");
    EXPECT_EQ(failure([&] { s.propose(id, 1, again); }), messages::kNoteStale);
    EXPECT_EQ(s.propose(id, 2, again)["Status"], "proposed");

    // A receipt waiting for recovery blocks new proposals.
    Record stuck = s.note(id);
    // A receipt in "needs_recovery" is written straight into the file. A proposal at the current
    // revision 2 is then refused as stale.
    stuck["Receipt"] = {{"Id", std::string(32, 'a')}, {"Status", "needs_recovery"}};
    writeFile(root() / ".corvantile/customer-inbox/notes" / (id + ".json"), jsonData(stuck));
    EXPECT_EQ(failure([&] { s.propose(id, 2, again); }), messages::kNoteStale);
}

} // namespace
} // namespace corvantile::testing
