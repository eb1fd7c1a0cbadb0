/*
 * Calls tool handlers by name through runToolHandler against a BusinessStore built over a
 * temporary workspace. The workspace's notes and customer folders are written directly by the
 * WorkspaceFixture helpers. The tests cover which notes count as pending and how they are ordered
 * and capped. They also cover how one bad record fails a listing, how the customer search matches
 * names, paths and profile text and caps its results, and what answer a submitted proposal
 * returns.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/assistant/ToolHandlers.h"
#include "core/foundation/NativeError.h"
#include "tests/assistant/WorkspaceFixture.h"
#include "tests/support/TempDir.h"

namespace corvantile {
namespace {

using testing::TempDir;

// Collects the Name field of each customer, in reply order, so whole result lists can be compared
// at once.
std::vector<std::string> names(const Json& customers)
{
    std::vector<std::string> result;
    for (const auto& customer : customers) {
        result.push_back(customer["Name"]);
    }
    return result;
}

// There are 25 saved notes (sequence 0 to 24) plus four notes with higher sequences. Proposed and
// applied are not open. That leaves failed (27) and clarify (26) newest, followed by ids[24] down
// to ids[7]: 2 + 18 = 20, newest first by UpdatedAt.
TEST(ToolHandlersTest, PendingNotesAreTheTwentyNewestOpenOnes)
{
    TempDir dir;
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) {
        ids.push_back(testing::writeNote(dir.path(), i));
    }
    const std::string proposed = testing::writeNote(dir.path(), 30, "proposed");
    const std::string applied = testing::writeNote(dir.path(), 31, "applied");
    const std::string clarify = testing::writeNote(dir.path(), 26, "clarify");
    const std::string failed = testing::writeNote(dir.path(), 27, "failed");
    BusinessStore business(dir.path());

    Json listing = runToolHandler(business, "list_pending_notes", Json::object());
    // Every reply echoes the workspace path it ran against.
    EXPECT_EQ(listing["workspace"], dir.path().string());
    ASSERT_EQ(listing["notes"].size(), 20u);
    EXPECT_EQ(listing["notes"][0]["noteId"], failed);
    EXPECT_EQ(listing["notes"][1]["noteId"], clarify);
    EXPECT_EQ(listing["notes"][2]["noteId"], ids[24]);
    EXPECT_EQ(listing["notes"][19]["noteId"], ids[7]);
    for (const auto& view : listing["notes"]) {
        EXPECT_NE(view["noteId"], proposed);
        EXPECT_NE(view["noteId"], applied);
    }

    // An empty note id lists; a given one shows that note whatever its status.
    EXPECT_EQ(runToolHandler(business, "list_pending_notes", Json{{"noteId", ""}})["notes"].size(), 20u);
    // Given a note id, the same tool returns that single note's view, even for a status that the
    // listing leaves out.
    Json view = runToolHandler(business, "list_pending_notes", Json{{"noteId", applied}});
    EXPECT_EQ(view["noteId"], applied);
    EXPECT_EQ(view["status"], "applied");
    EXPECT_EQ(runToolHandler(business, "read_note_status", Json{{"noteId", proposed}})["status"], "proposed");
}

TEST(ToolHandlersTest, OneBrokenPendingNoteFailsTheListing)
{
    TempDir dir;
    testing::writeNote(dir.path(), 1);
    const std::string broken = testing::writeNote(dir.path(), 2);
    const auto file = dir / (std::string(".corvantile/customer-inbox/notes/") + broken + ".json");
    Json record = jsonRecord(testing::readFile(file));
    // Schema 2 is not accepted for note records, so the whole listing throws instead of skipping
    // this note.
    record["Schema"] = 2;
    testing::writeFile(file, jsonData(record));
    BusinessStore business(dir.path());
    EXPECT_THROW(runToolHandler(business, "list_pending_notes", Json::object()), NativeError);
}

TEST(ToolHandlersTest, FindCustomersFiltersByNamePathAndProfile)
{
    TempDir dir;
    testing::writeCustomer(dir.path(), "欧洲/hamburg steel", "");
    testing::writeCustomer(dir.path(), "欧洲/Lyon Sinks", "# 档案\n联系人：ÉLODIE Martin\n");
    testing::writeCustomer(dir.path(), "亚洲/Osaka", "");
    testing::writeCustomer(dir.path(), "亚洲/Busan", std::string("\xff\xfe\x00", 3)); // not decodable
    testing::writeCustomer(dir.path(), "亚洲/Daegu", std::string(2097153, 'x'));      // over the read limit
    BusinessStore business(dir.path());

    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // Matching ignores case, including accented letters, and can hit the last folder name, a
    // parent folder or the profile text. The undecodable and oversized profiles are not matched by
    // "xxx", but an empty query still lists those customers. Names are the last path component,
    // and the expected lists put uppercase initials before lowercase ones.
    const Case cases[] = {
        {"HAMBURG", {"hamburg steel"}},
        {"欧洲", {"Lyon Sinks", "hamburg steel"}},
        {"élodie", {"Lyon Sinks"}},
        {"ÉLODIE", {"Lyon Sinks"}},
        {"xxx", {}},
        {"nobody", {}},
        {"", {"Busan", "Daegu", "Lyon Sinks", "Osaka", "hamburg steel"}},
    };
    for (const auto& c : cases) {
        Json result = runToolHandler(business, "find_customers", Json{{"query", c.query}});
        EXPECT_EQ(result["workspace"], dir.path().string());
        EXPECT_EQ(names(result["customers"]), c.expected) << c.query;
    }
}

TEST(ToolHandlersTest, FindCustomersShowsAtMostSixty)
{
    TempDir dir;
    // The names c100 to c160 make 61 customers; the reply keeps the first 60 by name, so c160 is
    // dropped.
    for (int i = 0; i < 61; ++i) {
        testing::writeCustomer(dir.path(), "c" + std::to_string(100 + i));
    }
    BusinessStore business(dir.path());
    Json customers = runToolHandler(business, "find_customers", Json{{"query", ""}})["customers"];
    ASSERT_EQ(customers.size(), 60u);
    EXPECT_EQ(customers[0]["Name"], "c100");
    EXPECT_EQ(customers[59]["Name"], "c159");
}

TEST(ToolHandlersTest, ProposalAnswersWithTheNoteViewAfterIt)
{
    TempDir dir;
    testing::writeCustomer(dir.path(), "Acme");
    const std::string note = testing::writeNote(dir.path(), 1);
    BusinessStore business(dir.path());
    Json context = runToolHandler(business, "read_customer_context", Json{{"customerId", testing::customerID("Acme")}});
    ASSERT_EQ(context["Customer"]["Name"], "Acme");

    // A proposal with questions but no events moves the note to clarify.
    Json questionsOnly{{"Summary", "需要确认客户"}, {"Events", Json::array()}, {"Questions", Json::array({"是哪一家 Acme？"})}};
    Json view = runToolHandler(business, "submit_note_proposal", Json{{"noteId", note}, {"revision", 1}, {"proposal", questionsOnly}});
    EXPECT_EQ(view["noteId"], note);
    EXPECT_EQ(view["status"], "clarify");
    EXPECT_EQ(view["proposal"]["Questions"], Json::array({"是哪一家 Acme？"}));
    EXPECT_EQ(view["workspace"], dir.path().string());

    // This proposal names revision 2, which is refused with a NativeError, as is a tool name that
    // no handler serves.
    EXPECT_THROW(runToolHandler(business, "submit_note_proposal", Json{{"noteId", note}, {"revision", 2}, {"proposal", questionsOnly}}),
        NativeError);
    EXPECT_THROW(runToolHandler(business, "no_such_tool", Json::object()), NativeError);
}

} // namespace
} // namespace corvantile
