/*
 * Exercises the decision-request workflow of BusinessStore: an assistant submits a request tied to
 * one customer and that customer's context version, a human decides, the assistant claims it under
 * a lease token and reports result files, and the human finishes it. Each test drives the store
 * inside a fixture workspace holding two customers. It checks the returned records, the ticket
 * file on disk and the error sentence that failure() returns, which is "no error" when nothing was
 * thrown. Each accepted step must name the ticket's current revision and raises it by one. Fault
 * hooks run code at named steps inside the store to provoke races, and digest() snapshots prove
 * that refused calls change no file.
 */
#include <functional>

#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "tests/business/HelperProcess.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

class DecisionsTest : public BusinessFixture {
protected:
    // Two customers exist so that requests can be refused for naming another customer's files or
    // for switching customers; submission() defaults to the first.
    DecisionsTest()
    {
        addCustomer("甲");
        addCustomer("乙");
    }

    // Thirty-two identical characters make a well-formed request id; the refusal cases show that a
    // one-character id such as "X" is rejected with kBadID.
    const std::string kId = std::string(32, 'd');

    // ContextVersion is read from the store at call time, so the record is accepted only while the
    // customer's files stay unchanged; the source path uses the backslash form the store keeps.
    Record submission(const std::string& folder = "甲") const
    {
        return Record{{"CustomerId", customerId(folder)},
            {"ContextVersion", store().context(customerId(folder))["ContextVersion"]}, {"RequestId", kId},
            {"Kind", "prepare"}, {"Sources", Json::array({folder + "\\01-开发日志.md"})}, {"Title", "准备报价"},
            {"Question", "是否准备报价单？"}, {"Recommendation", "建议准备"}};
    }

    // Submitted, approved and claimed; returns the lease token.
    std::string claimed()
    {
        // Submit leaves the ticket at revision 1, approve moves it to 2 and claim to 3, so callers
        // continue with revision 3.
        BusinessStore s = store();
        s.submitDecision(submission());
        s.decide(kId, 1, "approve", "");
        return s.claim(kId, 2)["leaseToken"];
    }

    // Path of the active ticket file; tests read or overwrite it directly to inspect or hand-edit
    // the stored record.
    std::string ticketFile() const { return (root() / ".corvantile/decisions/tickets" / (kId + ".json")).string(); }
};

TEST_F(DecisionsTest, FullRoundWithHistoryAndLease)
{
    BusinessStore s = store();
    Record created = s.submitDecision(submission());
    EXPECT_FALSE(created.contains("UpdatedAt"));
    EXPECT_EQ(created["Status"], "pending");
    EXPECT_EQ(created["Customer"], "甲");

    s.decide(kId, 1, "approve", "");
    Record claim = s.claim(kId, 2);
    const std::string token = claim["leaseToken"];
    // The token is 64 characters long, two 32-character record ids joined together.
    EXPECT_TRUE(isRecordID(token.substr(0, 32)) && isRecordID(token.substr(32)));
    EXPECT_EQ(claim["instruction"], messages::kClaimInstruction);
    EXPECT_EQ(claim["workspace"], s.workspace());
    Record stored = s.ticket(kId);
    // Only the token's SHA-256 is stored, and the raw token never appears in the ticket file's
    // bytes.
    EXPECT_EQ(stored["LeaseHash"], sha256(token));
    EXPECT_EQ(readFile(ticketFile()).find(token), std::string::npos);

    writeFile(root() / "甲/报价单.md", "报价");
    Record reported = s.report(kId, 3, token, "已准备报价单", {"甲\\报价单.md"});
    EXPECT_EQ(reported["Status"], "result_review");
    EXPECT_EQ(reported["OutputHashes"], (Json{{"甲\\报价单.md", sha256("报价")}}));
    // Reporting clears LeaseHash, so the same token is refused on any further report.
    EXPECT_EQ(reported["LeaseHash"], "");
    EXPECT_EQ(failure([&] { s.report(kId, 4, token, "again", {}); }), messages::kLeaseInvalid);

    s.finish(kId, 4, true, "");
    Record done = s.ticket(kId);
    EXPECT_EQ(done["Status"], "completed");
    // Five accepted steps: submit (1), approve (2), claim (3), report (4), finish (5).
    EXPECT_EQ(done["Revision"], 5);
    std::vector<std::string> steps;
    for (const auto& entry : done["History"]) {
        steps.push_back(entry["Actor"].get<std::string>() + ":" + entry["Action"].get<std::string>());
    }
    EXPECT_THAT(steps, ::testing::ElementsAre("assistant:submitted", "human:approve", "assistant:claimed",
                           "assistant:reported", "human:completed"));
    EXPECT_EQ(s.tickets().size(), 1u);
}

// An assistant may write a customer file's path with either separator; the
// request keeps it as customer records do.
TEST_F(DecisionsTest, SourcesTakeEitherSeparator)
{
    BusinessStore s = store();
    Record slashed = submission();
    slashed["Sources"] = Json::array({"甲/01-开发日志.md"});
    // A forward-slash source is returned and stored in backslash form.
    EXPECT_EQ(s.submitDecision(slashed)["Sources"], Json::array({"甲\\01-开发日志.md"}));
    EXPECT_EQ(s.ticket(kId)["Sources"], Json::array({"甲\\01-开发日志.md"}));
}

TEST_F(DecisionsTest, ResubmissionRules)
{
    BusinessStore s = store();
    s.submitDecision(submission());
    const std::string before = readFile(ticketFile());
    // The clock moves 5 seconds, yet an identical resubmission must leave the ticket file
    // byte-for-byte the same, so no timestamp is refreshed.
    advance(std::chrono::seconds(5));
    s.submitDecision(submission());
    EXPECT_EQ(readFile(ticketFile()), before);

    Record changed = submission();
    changed["Title"] = "新标题";
    // Changed content without a Revision is refused while the request is pending.
    EXPECT_EQ(failure([&] { s.submitDecision(changed); }), messages::kCannotOverwrite);
    s.decide(kId, 1, "revise", "请补充");
    changed["Revision"] = 1;
    // After "revise" the ticket is at revision 2, so a resubmission naming revision 1 is stale and
    // refused.
    EXPECT_EQ(failure([&] { s.submitDecision(changed); }), messages::kCannotOverwrite);
    changed["Revision"] = 2;
    // Naming the current revision 2 is accepted: revision becomes 3, status returns to pending,
    // and the human's feedback is kept.
    Record again = s.submitDecision(changed);
    EXPECT_EQ(again["Revision"], 3);
    EXPECT_EQ(again["Status"], "pending");
    EXPECT_EQ(again["Feedback"], "请补充");

    Record other = submission("乙");
    // The same request id cannot be moved to another customer.
    EXPECT_EQ(failure([&] { s.submitDecision(other); }), messages::kCustomerFixed);
}

TEST_F(DecisionsTest, LeaseExpiresAfterTwentyMinutes)
{
    std::string token = claimed();
    BusinessStore s = store();
    // 1201 seconds is twenty minutes plus one second, just past the lease length.
    advance(std::chrono::seconds(1201));
    EXPECT_EQ(failure([&] { s.report(kId, 3, token, "结果", {}); }), messages::kLeaseInvalid);
    // The user ends the stuck claim; the assistant then resubmits.
    s.finish(kId, 3, false, "过期");
    EXPECT_EQ(s.ticket(kId)["Status"], "revision_requested");
}

TEST_F(DecisionsTest, ImpossibleLeaseEndCountsAsExpired)
{
    // Hand-edited lease ends of the right shape, all later than now as text.
    std::string token = claimed();
    BusinessStore s = store();
    const Record claimedRecord = s.ticket(kId);
    // Each value is impossible: month 13, month 0, day 0, April 31, February 29 of 2100 (not a
    // leap year), hour 24, minute 60 and second 60.
    for (const char* until : {"2200-13-01T00:00:00.000Z", "2200-00-10T00:00:00.000Z", "2200-01-00T00:00:00.000Z",
             "2200-04-31T00:00:00.000Z", "2100-02-29T00:00:00.000Z", "2200-01-01T24:00:00.000Z",
             "2200-01-01T23:60:00.000Z", "2200-01-01T23:59:60.000Z"}) {
        Record edited = claimedRecord;
        edited["LeaseUntil"] = until;
        writeFile(ticketFile(), jsonData(edited));
        auto before = digest();
        EXPECT_EQ(failure([&] { s.report(kId, 3, token, "结果", {}); }), messages::kLeaseInvalid) << until;
        // A refused report must not touch any file, including the hand-edited ticket.
        EXPECT_EQ(digest(), before) << until;
    }
    Record edited = claimedRecord;
    // 2196 is divisible by 4 and not by 100, so this date is valid and the lease is still running.
    edited["LeaseUntil"] = "2196-02-29T23:59:59.999Z"; // a real leap day
    writeFile(ticketFile(), jsonData(edited));
    EXPECT_EQ(s.report(kId, 3, token, "结果", {})["Status"], "result_review");
}

TEST_F(DecisionsTest, RefusalsChangeNothing)
{
    std::string token = claimed();
    BusinessStore s = store();
    std::string wrongToken = token;
    // Changing only the last character makes a token that differs from the real one in a single
    // position.
    wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
    writeFile(root() / "乙/other.md", "x");
    writeFile(root() / "root.md", "x");
    // A second name of a file outside the workspace, placed in the customer folder.
    TempDir outside;
    writeFile(outside / "secret.md", "elsewhere");
    // The hard link gives the customer-folder name a link count of two, which the report refuses
    // as kPathHasLink.
    std::filesystem::create_hard_link(outside / "secret.md", root() / "甲/linked.md");

    const std::string second(32, 'e');
    Record newOne = submission();
    newOne["RequestId"] = second;
    auto variant = [&](const char* key, Json value) {
        Record r = newOne;
        r[key] = std::move(value);
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    // At this point the ticket is claimed at revision 3, so revision 3 passes the revision check
    // and the refusal comes from the later check each case targets; cases naming revision 2 test
    // staleness instead.
    std::vector<Case> cases = {
        {"unknown customer", [&] { s.submitDecision(variant("CustomerId", "x")); }, messages::kCustomerNotFound},
        {"old context", [&] { s.submitDecision(variant("ContextVersion", "x")); }, messages::kSubmitContextChanged},
        {"bad request id", [&] { s.submitDecision(variant("RequestId", "X")); }, messages::kBadID},
        {"send mail", [&] { s.submitDecision(variant("Kind", "email")); }, messages::kKindRefused},
        {"no sources", [&] { s.submitDecision(variant("Sources", Json::array())); }, messages::kSourcesRefused},
        {"other customer's source", [&] { s.submitDecision(variant("Sources", Json::array({"乙/01-开发日志.md"}))); },
            messages::kSourcesRefused},
        {"nine sources", [&] { s.submitDecision(variant("Sources", Json(std::vector<std::string>(9, "甲\\01-开发日志.md")))); },
            messages::kSourcesRefused},
        {"long title", [&] { s.submitDecision(variant("Title", std::string(181, 't'))); }, messages::kTextRefused},
        {"new with revision", [&] { s.submitDecision(variant("Revision", 1)); }, messages::kNewRevisionZero},
        {"decide stale", [&] { s.decide(kId, 3, "approve", ""); }, messages::kTicketChanged},
        {"claim again", [&] { s.claim(kId, 3); }, messages::kClaimRefused},
        {"wrong token", [&] { s.report(kId, 3, wrongToken, "结果", {}); }, messages::kLeaseInvalid},
        {"empty token", [&] { s.report(kId, 3, "", "结果", {}); }, messages::kLeaseInvalid},
        {"stale report", [&] { s.report(kId, 2, token, "结果", {}); }, messages::kLeaseInvalid},
        {"nine outputs", [&] { s.report(kId, 3, token, "结果", std::vector<std::string>(9, "甲\\01-开发日志.md")); },
            messages::kOutputCount},
        {"other customer file", [&] { s.report(kId, 3, token, "结果", {"乙\\other.md"}); }, messages::kOutputOutside},
        {"root file", [&] { s.report(kId, 3, token, "结果", {"root.md"}); }, messages::kOutputOutside},
        {"escaping path", [&] { s.report(kId, 3, token, "结果", {"甲\\..\\root.md"}); }, messages::kPathUnsupported},
        {"hard-linked output", [&] { s.report(kId, 3, token, "结果", {"甲\\linked.md"}); }, messages::kPathHasLink},
        {"missing output", [&] { s.report(kId, 3, token, "结果", {"甲\\没有.md"}); },
            std::string(messages::kOutputMissing) + "：甲\\没有.md"},
        {"folder as output", [&] { s.report(kId, 3, token, "结果", {"甲\\资料"}); },
            std::string(messages::kOutputMissing) + "：甲\\资料"},
        {"empty result", [&] { s.report(kId, 3, token, " ", {}); }, messages::kTextRefused},
        {"finish stale", [&] { s.finish(kId, 2, false, "x"); }, messages::kTicketStateChanged},
        {"complete early", [&] { s.finish(kId, 3, true, ""); }, messages::kNoResultYet},
        {"revise without comment", [&] { s.finish(kId, 3, false, ""); }, messages::kTextRefused},
        {"missing ticket", [&] { s.ticket(second); }, messages::kTicketMissing},
        {"decide unknown", [&] { s.decide(second, 1, "approve", ""); }, messages::kTicketMissing},
        {"claim unknown", [&] { s.claim(second, 2); }, messages::kTicketMissing},
    };
    // Created after the cases are built but before any digest, so "folder as output" finds a
    // directory rather than a missing name.
    std::filesystem::create_directories(root() / "甲/资料");
    // Every refusal must start with its expected sentence (missing outputs append the path), must
    // not reveal the workspace's absolute path, and must leave every file unchanged.
    for (const auto& c : cases) {
        auto before = digest();
        const std::string message = failure(c.action);
        EXPECT_THAT(message, ::testing::StartsWith(c.message)) << c.name;
        EXPECT_EQ(message.find(root().string()), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(digest(), before) << c.name;
    }
}

// Each action runs at most once: the hook empties the variable, and the tests check it was emptied
// to prove the step was reached.
std::function<void()> g_betweenCheckAndRead;
std::function<void()> g_afterOpening;

// The action is moved out and the global cleared before it runs, so a step reached again while the
// action runs does not repeat it.
void onReportStep(std::string_view step)
{
    if (step == "report.checked" && g_betweenCheckAndRead) {
        auto action = std::move(g_betweenCheckAndRead);
        g_betweenCheckAndRead = nullptr;
        action();
    }
    if (step == "read.opened" && g_afterOpening) {
        auto action = std::move(g_afterOpening);
        g_afterOpening = nullptr;
        action();
    }
}

std::filesystem::path g_movedFrom;
std::filesystem::path g_movedTo;

// Renames once, when the store reports looking elsewhere for a record; clearing g_movedFrom
// disarms later calls.
void moveBackOnce(std::string_view step)
{
    if (step == "record.elsewhere" && !g_movedFrom.empty()) {
        std::filesystem::rename(g_movedFrom, g_movedTo);
        g_movedFrom.clear();
    }
}

// A request found neither active nor archived at first look, because it came
// back from the archive right after the active folder was looked at, is still
// found: a look-up never misses a record that moves.
TEST_F(DecisionsTest, LookupFindsARequestThatMovesBackFromTheArchiveMeanwhile)
{
    BusinessStore s = store();
    s.submitDecision(submission());
    const auto archived = root() / ".corvantile/archive/2020/tickets" / (kId + ".json");
    std::filesystem::create_directories(archived.parent_path());
    // The request starts archived; the hook moves it back to the active folder in the middle of
    // the store's look-up.
    std::filesystem::rename(ticketFile(), archived);
    g_movedFrom = archived;
    g_movedTo = ticketFile();
    setFaultHook(moveBackOnce);
    const std::string outcome = failure([&] { s.ticket(kId); });
    setFaultHook(nullptr);
    // An empty source path proves the move took place during the look-up.
    EXPECT_TRUE(g_movedFrom.empty()) << "the step was never reached";
    g_movedFrom.clear();
    EXPECT_EQ(outcome, "no error");
    EXPECT_EQ(s.ticket(kId)["Id"], kId);
}

// An outside process renames a second name of an outside file over the result
// right after the link check: the report never takes the outside file's
// digest. What the name leads to after the read is the outside file, so the
// report is refused and the request stays as it was.
TEST_F(DecisionsTest, ResultRenamedOverBetweenCheckAndReadIsNeverTaken)
{
    std::string token = claimed();
    BusinessStore s = store();
    writeFile(root() / "甲/结果.md", "助手的结果");
    TempDir outside;
    writeFile(outside / "secret.md", "elsewhere");
    // second.md is a second name of the outside file; the helper later renames it over the result.
    std::filesystem::create_hard_link(outside / "secret.md", root() / "甲/second.md");
    // A separate process performs the rename at the "report.checked" step, after the link check
    // and before the bytes are read.
    g_betweenCheckAndRead = [&] {
        auto [code, out] = runHelper({"rename", root().string(), "甲/second.md", "甲/结果.md"});
        ASSERT_EQ(code, 0) << out;
    };
    setFaultHook(onReportStep);
    const auto before = digest();
    const std::string message = failure([&] { s.report(kId, 3, token, "结果", {"甲\\结果.md"}); });
    setFaultHook(nullptr);
    EXPECT_FALSE(g_betweenCheckAndRead) << "the rename never ran";
    g_betweenCheckAndRead = nullptr;
    // Proves the result name now leads to the outside file's content.
    EXPECT_EQ(readFile(root() / "甲/结果.md"), "elsewhere") << "the rename took place";
    EXPECT_EQ(message, messages::kPathHasLink);
    // Only the ticket file is compared: the helper's rename changed the customer folder.
    EXPECT_EQ(digest()[".corvantile/decisions/tickets/" + kId + ".json"],
        before.at(".corvantile/decisions/tickets/" + kId + ".json"));
}

// The result is a second name of an outside file when it is opened; an outside
// process renames a plain file over it before the file's names are counted.
// The count then says one, while the open file is still the outside one: its
// bytes are never taken.
TEST_F(DecisionsTest, ResultSwappedRightAfterItsOpeningIsNeverTakenFromOutside)
{
    std::string token = claimed();
    BusinessStore s = store();
    TempDir outside;
    writeFile(outside / "secret.md", "elsewhere");
    // At first the result name is a second name of the outside file.
    std::filesystem::create_hard_link(outside / "secret.md", root() / "甲/结果.md");
    writeFile(root() / "甲/plain.md", "助手的结果");
    // At "read.opened" a plain file replaces the result name, so a later link count sees one name
    // while the opened file is the outside one.
    g_afterOpening = [&] {
        auto [code, out] = runHelper({"rename", root().string(), "甲/plain.md", "甲/结果.md"});
        ASSERT_EQ(code, 0) << out;
    };
    setFaultHook(onReportStep);
    const std::string message = failure([&] {
        Record reported = s.report(kId, 3, token, "结果", {"甲\\结果.md"});
        // The report is expected to succeed with the plain file's digest, so the outside file's
        // bytes are never what gets hashed.
        EXPECT_EQ(reported["OutputHashes"]["甲\\结果.md"], sha256("助手的结果"));
    });
    setFaultHook(nullptr);
    EXPECT_FALSE(g_afterOpening) << "the rename never ran";
    g_afterOpening = nullptr;
    EXPECT_EQ(readFile(root() / "甲/结果.md"), "助手的结果") << "the rename did not take place";
    EXPECT_EQ(message, "no error");
}

TEST_F(DecisionsTest, DecisionAndCompletionChecks)
{
    BusinessStore s = store();
    s.submitDecision(submission());
    auto before = digest();
    EXPECT_EQ(failure([&] { s.decide(kId, 1, "delete", "x"); }), messages::kBadDecision);
    // Rejecting needs a comment; an empty one is refused before anything is written.
    EXPECT_EQ(failure([&] { s.decide(kId, 1, "reject", ""); }), messages::kTextRefused);
    EXPECT_EQ(digest(), before);
    // Editing a customer file changes the context version, so approval is refused until the
    // request is resubmitted.
    writeFile(root() / "甲/05-状态卡.md", "已改");
    before = digest();
    EXPECT_EQ(failure([&] { s.decide(kId, 1, "approve", ""); }), messages::kTicketContextChanged);
    EXPECT_EQ(digest(), before);

    // Result files edited after the report block completion, not a send-back.
    s.decide(kId, 1, "revise", "更新资料后重提");
    // submission() reads the new context version, so this resubmission at revision 2 is accepted
    // and becomes revision 3.
    Record again = submission();
    again["Revision"] = 2;
    s.submitDecision(again);
    // Approve (3→4), claim (4→5), report (5→6), then finishing at 6.
    s.decide(kId, 3, "approve", "好");
    std::string token = s.claim(kId, 4)["leaseToken"];
    writeFile(root() / "甲/结果.md", "v1");
    s.report(kId, 5, token, "完成", {"甲\\结果.md"});
    writeFile(root() / "甲/结果.md", "v2");
    // The result's bytes no longer match the digest taken at report time, so completion is
    // refused.
    EXPECT_EQ(failure([&] { s.finish(kId, 6, true, ""); }), messages::kOutputChanged);
    Record broken = s.ticket(kId);
    // A number in place of a digest string makes the stored hashes incomplete.
    broken["OutputHashes"] = {{"甲\\结果.md", 1}};
    writeFile(ticketFile(), jsonData(broken));
    EXPECT_EQ(failure([&] { s.finish(kId, 6, true, ""); }), messages::kOutputHashesIncomplete);
    // Sending back does not depend on the result hashes.
    EXPECT_NO_THROW(s.finish(kId, 6, false, "请重新整理"));
}

TEST_F(DecisionsTest, HistoryBounds)
{
    BusinessStore s = store();
    s.submitDecision(submission());
    Record record = s.ticket(kId);
    // The submitted entry plus 489 copies gives 490 entries, too many for a decision to append
    // another.
    for (int i = 1; i < 490; ++i) {
        record["History"].push_back(record["History"][0]);
    }
    writeFile(ticketFile(), jsonData(record));
    EXPECT_EQ(failure([&] { s.decide(kId, 1, "approve", ""); }), messages::kHistoryTooLong);
    // Eleven more entries make 501, and the ticket can no longer be read.
    for (int i = 490; i < 501; ++i) {
        record["History"].push_back(record["History"][0]);
    }
    writeFile(ticketFile(), jsonData(record));
    EXPECT_EQ(failure([&] { s.ticket(kId); }), messages::kTicketNeedsCheck);
    // 524289 bytes is one byte more than 512 KiB.
    writeFile(ticketFile(), std::string(524289, ' '));
    EXPECT_EQ(failure([&] { s.ticket(kId); }), messages::kFileTooLarge);
}

// A listing through a cache reads again exactly the files whose identity
// changed (in place, or replaced by rename with the same size and time), and
// refuses what the store refuses.
TEST_F(DecisionsTest, CachedListingReadsOnlyChangedRequests)
{
    BusinessStore s = store();
    s.submitDecision(submission());
    const std::string other = std::string(32, 'e');
    Record second = submission("乙");
    second["RequestId"] = other;
    s.submitDecision(second);
    RecordCache cache;
    EXPECT_EQ(s.tickets(&cache), s.tickets());
    // The first cached listing reads both tickets.
    EXPECT_EQ(cache.reads(), 2u);
    EXPECT_EQ(s.tickets(&cache), s.tickets());
    // Nothing changed, so the cache serves both without reading.
    EXPECT_EQ(cache.reads(), 2u);

    s.decide(kId, 1, "approve", "");
    EXPECT_EQ(s.tickets(&cache), s.tickets());
    // Only the decided ticket's file changed, so exactly one more read.
    EXPECT_EQ(cache.reads(), 3u);

    // Same size and modification time, another inode.
    const std::filesystem::path file = ticketFile();
    Record changed = s.ticket(kId);
    changed["Title"] = "准备发票";
    const std::string bytes = jsonData(changed);
    // Same size and, below, same modification time: only the rename's new inode tells the cache
    // the file changed.
    ASSERT_EQ(bytes.size(), std::filesystem::file_size(file));
    const auto time = std::filesystem::last_write_time(file);
    writeFile(root() / "staged.json", bytes);
    std::filesystem::last_write_time(root() / "staged.json", time);
    std::filesystem::rename(root() / "staged.json", file);
    const std::vector<Record> listed = s.tickets(&cache);
    EXPECT_EQ(cache.reads(), 4u);
    EXPECT_EQ(listed, s.tickets());
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const Record& r) { return r["Title"] == "准备发票"; }), 1);

    // Refusals stay: a link in place of a request, a name that is no identifier.
    std::filesystem::remove(file);
    // A symlink in place of a ticket must be refused with the same sentence as an uncached
    // listing.
    std::filesystem::create_symlink(root() / "甲/01-开发日志.md", file);
    EXPECT_NE(failure([&] { s.tickets(&cache); }), "no error");
    EXPECT_EQ(failure([&] { s.tickets(&cache); }), failure([&] { s.tickets(); }));
    std::filesystem::remove(file);
    // A file whose name is not a request id is refused too, with or without the cache.
    writeFile(root() / ".corvantile/decisions/tickets/not-an-id.json", "{}");
    EXPECT_EQ(failure([&] { s.tickets(&cache); }), failure([&] { s.tickets(); }));
    EXPECT_NE(failure([&] { s.tickets(&cache); }), "no error");
}

} // namespace
} // namespace corvantile::testing
