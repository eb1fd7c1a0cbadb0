/*
 * Tests how BusinessStore archives an approved proposal into customer files and undoes it. apply
 * writes marked blocks ahead of the existing text of each file an event targets and records the
 * previous bytes in a receipt; undo removes exactly those blocks; preview computes the same
 * changes without writing. The cases pin down the exact block text and escaping, the inclusive 8
 * MiB archive limit and 2 MiB per-file limit, UTF-16 input, permission bits, hard-linked files and
 * a list of refusals. Each refusal is checked against a digest of the workspace. A last test
 * checks the receipt codec against standard Base64 vectors.
 */
#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/business/ReceiptCodec.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using ArchiveTest = BusinessFixture;

// The three files of customer 甲 that an archive of one of its events writes.
const char* kLog = "甲/01-开发日志.md";
const char* kState = "甲/05-状态卡.md";
const char* kOverview = "甲/00-客户总览.md";

TEST_F(ArchiveTest, BlockTextIsExact)
{
    addCustomer("甲");
    BusinessStore s = store();
    // A two-line note and a two-line clarification check that every line is quoted on its own with
    // "> ".
    const std::string added = s.add("客户来电\n第二行")["Id"];
    s.clarify(added, "补充一\n补充二");
    // The clarification raised the note's revision, so the proposal is made at revision 2.
    Record note = s.propose(added, 2, proposal(Json::array({event("甲")})));
    const std::string n = note["Id"];
    const std::string p = note["Proposal"]["Id"];
    const std::string c = note["CreatedAt"];
    const std::string oldLog = readFile(root() / kLog);
    s.apply(n, p);

    // Block markers join the note id, the proposal id and the event index with hyphens, for
    // example n-p-0 for the first event.
    const std::string entry = n + "-" + p + "-0";
    // Empty fields still print their labels, while the event's empty lists add no section at all.
    const std::string details = "**客户询价**\n来源：电话；事件日期：未明确\n项目：；联系人：\n"
                                "\n下一步：；负责人：；复核日：\n本次补充不自动改变原销售阶段；后续工作请结合原始记录核对。\n";
    const std::string provenance = "录入：" + c + "；动态ID：" + n + "；归档方案：" + p + "\n\n";
    // The log block adds the raw input, the clarification and a pointer to the note file. The
    // state card and overview blocks carry only provenance and details, each under its own
    // heading. In every file the block comes before the old text.
    EXPECT_EQ(readFile(root() / kLog),
        "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n" + provenance + details
            + "\n原始输入（用户记录）：\n> 客户来电\n> 第二行\n补充说明：\n> 补充一\n> 补充二\n"
            + "原始条目：`.corvantile/customer-inbox/notes/" + n + ".json`\n<!-- /corvantile-dynamic:" + entry
            + " -->\n\n" + oldLog);
    EXPECT_EQ(readFile(root() / kState), "<!-- corvantile-dynamic:" + entry + " -->\n## 最新动态补充\n\n" + provenance
            + details + "<!-- /corvantile-dynamic:" + entry + " -->\n\n# 状态卡\n阶段：S2\n");
    EXPECT_EQ(readFile(root() / kOverview), "<!-- corvantile-dynamic:" + entry + " -->\n### 甲 · 动态\n\n" + provenance
            + details + "<!-- /corvantile-dynamic:" + entry + " -->\n\n# 总览\n");

    Record applied = s.note(n);
    EXPECT_EQ(applied["Status"], "applied");
    EXPECT_EQ(applied["Receipt"]["Status"], "applied");
    EXPECT_EQ(applied["Receipt"]["ProposalId"], p);
    const Json& writes = applied["Receipt"]["Writes"];
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0]["Relative"], "甲\\00-客户总览.md"); // ascending path order
    EXPECT_EQ(writes[1]["Relative"], "甲\\01-开发日志.md");
    // Before holds the old bytes in encoded form and AfterHash the SHA-256 of the new bytes.
    // Existed is true because the log was there before the archive.
    EXPECT_EQ(receipt::decode(writes[1]["Before"].get<std::string>()), oldLog);
    EXPECT_EQ(writes[1]["AfterHash"], sha256(readFile(root() / kLog)));
    EXPECT_EQ(writes[1]["Existed"], true);

    // Repeating the accept is a no-op; another proposal id is refused.
    auto before = digest();
    s.apply(n, p);
    EXPECT_EQ(digest(), before);
    // A different proposal id on an already applied note is refused rather than archived a second
    // time.
    EXPECT_EQ(failure([&] { s.apply(n, "other"); }), messages::kProposalNotReady);
}

TEST_F(ArchiveTest, OverviewHeadingEscapesTheNameAndAnEmptyClarificationStaysBare)
{
    addCustomer("A&<B>");
    BusinessStore s = store();
    Record note = proposedNote("A&<B>");
    const std::string entry = note["Id"].get<std::string>() + "-" + note["Proposal"]["Id"].get<std::string>() + "-0";
    s.apply(note["Id"], note["Proposal"]["Id"]);
    // The name is HTML-escaped in the heading only; the folder path keeps the raw characters.
    EXPECT_THAT(readFile(root() / "A&<B>/00-客户总览.md"),
        ::testing::StartsWith("<!-- corvantile-dynamic:" + entry + " -->\n### A&amp;&lt;B&gt; · 动态\n\n录入："));
    // With no clarification the section still appears, followed by a bare "> " line.
    EXPECT_THAT(readFile(root() / "A&<B>/01-开发日志.md"), ::testing::HasSubstr("\n补充说明：\n> \n原始条目：`"));
}

// The previous bytes of every target file count against the archive size,
// whatever they decode to.
TEST_F(ArchiveTest, ArchiveSizeLimitIsInclusive)
{
    const std::vector<std::string> folders = {"甲", "乙", "丙", "丁"};
    // Total bytes of the non-log files, which count toward the archive size along with the logs.
    std::uint64_t others = 0;
    for (const auto& folder : folders) {
        addCustomer(folder);
        others += readFile(root() / folder / "05-状态卡.md").size() + readFile(root() / folder / "00-客户总览.md").size();
    }
    // Logs of byte order marks decode to nothing, so the customer context stays
    // short while the files are near their 2 MiB read limit.
    auto fillLogs = [&](std::uint64_t total) {
        // The log bytes are split evenly and the remainder goes to the first folders: 10 bytes
        // over 4 folders gives 3, 3, 2 and 2.
        const std::uint64_t logs = total - others;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const std::uint64_t size = logs / folders.size() + (i < logs % folders.size() ? 1 : 0);
            std::string content;
            // Each byte order mark is 3 bytes. Whatever is left below 3 is filled with "#".
            while (content.size() + 3 <= size) {
                content += "\xEF\xBB\xBF";
            }
            content.append(size - content.size(), '#');
            writeFile(root() / folders[i] / "01-开发日志.md", content);
        }
    };

    BusinessStore s = store();
    const std::string id = s.add("四位客户")["Id"];
    auto proposeAll = [&] {
        Json events = Json::array();
        for (const auto& folder : folders) {
            events.push_back(event(folder));
        }
        return s.propose(id, 1, proposal(events))["Proposal"]["Id"].get<std::string>();
    };

    // One byte over 8388608 (8 MiB) is refused; exactly 8388608 is accepted below, so the limit is
    // inclusive.
    fillLogs(8388609);
    // The proposal is made after the logs are rewritten, because a proposal made against other
    // file contents is refused as a changed context.
    std::string p = proposeAll();
    auto before = digest();
    EXPECT_EQ(failure([&] { s.apply(id, p); }), messages::kArchiveTooLarge);
    EXPECT_EQ(digest(), before);

    fillLogs(8388608);
    p = proposeAll();
    s.apply(id, p);
    EXPECT_EQ(s.note(id)["Status"], "applied");
}

// Whatever an archive writes must stay readable by undo and recovery, which
// read at most 2 MiB per file.
TEST_F(ArchiveTest, ResultPastTheReadLimitIsRefused)
{
    addCustomer("甲");
    BusinessStore s = store();
    const std::string id = s.add("大量事实")["Id"];
    // Escaping turns each "<" into four bytes, so seven events of full lists
    // make a log block of nearly 2 MiB.
    const Json items = Json::array({std::string(1500, '<'), std::string(1500, '<'), std::string(1500, '<'),
        std::string(1500, '<'), std::string(1500, '<'), std::string(1500, '<'), std::string(1500, '<'),
        std::string(1500, '<'), std::string(1500, '<'), std::string(1500, '<'), std::string(1500, '<'),
        std::string(1500, '<')});
    auto proposeAll = [&] {
        Json events = Json::array();
        // Seven events in distinct projects, each with four lists of twelve 1500-byte items,
        // produce a block large enough to approach the per-file limit.
        for (int i = 0; i < 7; ++i) {
            Record e = event("甲", "项目" + std::to_string(i));
            for (const char* list : {"Facts", "Judgments", "TeamOpinions", "OpenQuestions"}) {
                e[list] = items;
            }
            events.push_back(e);
        }
        return s.propose(id, 1, proposal(events));
    };
    // A log whose archived form is exactly `size` bytes.
    auto fillLog = [&](std::uint64_t size) {
        // The new log block is measured through blocks() on a fresh proposal. The log is then
        // padded so that the block plus the log add up to exactly size bytes.
        const std::size_t block = s.blocks(proposeAll())["甲\\01-开发日志.md"].size();
        ASSERT_LT(block + 20, size);
        writeFile(root() / kLog, "# 开发日志\n" + std::string(size - block - std::string("# 开发日志\n").size(), 'x'));
    };

    // 2097153 is one byte over 2 MiB and is refused; 2097152 is accepted below.
    fillLog(2097153);
    // A new proposal is made because fillLog changed the log after its own proposal was made.
    std::string p = proposeAll()["Proposal"]["Id"];
    auto before = digest();
    EXPECT_EQ(failure([&] { s.apply(id, p); }), messages::kFileTooLarge);
    EXPECT_EQ(digest(), before);

    fillLog(2097152);
    const std::string oldLog = readFile(root() / kLog);
    p = proposeAll()["Proposal"]["Id"];
    s.apply(id, p);
    EXPECT_EQ(readFile(root() / kLog).size(), 2097152u);
    s.undo(id); // reads the file back within the limit
    EXPECT_EQ(readFile(root() / kLog), oldLog);
}

TEST_F(ArchiveTest, DetailsEscapeListsAndQuotes)
{
    Record event = {{"Summary", "<b>A&B</b>"}, {"Source", "邮件"}, {"EventDate", "2024-05-01"}, {"Project", "P"},
        {"Contact", "王"}, {"Facts", Json::array({"第一行\n第二行", "x>y"})}, {"Judgments", Json::array()},
        {"TeamOpinions", Json::array({"同意"})}, {"OpenQuestions", Json::array({"付款？"})}, {"NextAction", "寄样"},
        {"Owner", "我"}, {"DueDate", "2024-05-10"}};
    // List items print as "- " lines, with continuation lines indented two spaces. The empty
    // Judgments list prints no section, and every text field is HTML-escaped.
    EXPECT_EQ(BusinessStore::details(event),
        "**&lt;b&gt;A&amp;B&lt;/b&gt;**\n来源：邮件；事件日期：2024-05-01\n项目：P；联系人：王\n"
        "\n事实 / 用户转述：\n- 第一行\n  第二行\n- x&gt;y\n"
        "\n团队意见：\n- 同意\n"
        "\n待核问题：\n- 付款？\n"
        "\n下一步：寄样；负责人：我；复核日：2024-05-10\n本次补充不自动改变原销售阶段；后续工作请结合原始记录核对。\n");
}

TEST_F(ArchiveTest, SharedOverviewGetsEveryBlockAndUndoRestoresAllBytes)
{
    addCustomer("甲", false);
    addCustomer("乙", false);
    writeFile(root() / "开发状态总览.md", "# 全部客户\n");
    BusinessStore s = store();
    auto original = digest();
    const std::string id = s.add("两位客户都来电")["Id"];
    Record second = event("乙");
    // The third event reuses customer 甲 under another project, so 甲 receives two blocks.
    Record proposed = s.propose(id, 1, proposal(Json::array({event("甲"), second, [&] {
        Record third = event("甲", "二期");
        return third;
    }()})));
    const std::string p = proposed["Proposal"]["Id"];
    s.apply(id, p);

    const std::string overview = readFile(root() / "开发状态总览.md");
    // Each of the three events leaves its own block in the shared root overview.
    for (const char* suffix : {"-0 -->", "-1 -->", "-2 -->"}) {
        EXPECT_NE(overview.find(id + "-" + p + suffix), std::string::npos) << suffix;
    }
    EXPECT_LT(overview.find("### 甲 · 动态"), overview.find("### 乙 · 动态"));
    Record applied = s.note(id);
    // The receipt lists one write per changed file, five here.
    EXPECT_EQ(applied["Receipt"]["Writes"].size(), 5u);

    s.undo(id);
    auto after = digest();
    // Only paths present before the note was added are compared, so the store's own new records
    // play no part.
    for (const auto& [path, hash] : original) {
        EXPECT_EQ(after[path], hash) << path;
    }
    Record undone = s.note(id);
    EXPECT_EQ(undone["Status"], "undone");
    EXPECT_EQ(undone["Receipt"]["Status"], "undone");
    // Two receipts: the apply receipt, now marked undone, and the undo receipt, which points back
    // to it through ParentReceiptId.
    auto receipts = s.records(".corvantile/customer-inbox/receipts", 3000);
    ASSERT_EQ(receipts.size(), 2u);
    for (const auto& r : receipts) {
        EXPECT_EQ(r["Status"], "undone");
        if (r["Operation"] == "undo") {
            EXPECT_EQ(r["ParentReceiptId"], undone["Receipt"]["Id"]);
            EXPECT_EQ(r["ProposalId"], p);
        }
    }
    // A second undo finds nothing to undo.
    EXPECT_EQ(failure([&] { s.undo(id); }), messages::kNothingToUndo);

    // A new proposal for the undone note can be archived again.
    Record again = s.propose(id, 1, proposal(Json::array({event("甲")})));
    s.apply(id, again["Proposal"]["Id"]);
    EXPECT_EQ(s.note(id)["Status"], "applied");
}

TEST_F(ArchiveTest, Utf16FileIsRewrittenAsUtf8AndItsBackupKeepsTheBytes)
{
    addCustomer("甲");
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("#\0 \0\x3B\x60\xC8\x89", 8); // "# 总览"
    writeFile(root() / kOverview, utf16);
    BusinessStore s = store();
    Record note = proposedNote("甲");
    s.apply(note["Id"], note["Proposal"]["Id"]);
    const std::string now = readFile(root() / kOverview);
    // The rewritten file is valid UTF-8 and ends with the decoded text.
    EXPECT_TRUE(validUTF8(now));
    EXPECT_EQ(now.substr(now.size() - std::string("# 总览").size()), "# 总览");
    Record receipt = s.note(note["Id"])["Receipt"];
    // Writes[0] is the overview, by ascending path order, and its backup keeps the original UTF-16
    // bytes.
    EXPECT_EQ(receipt::decode(receipt["Writes"][0]["Before"].get<std::string>()), utf16);
}

// A customer file shared with a group keeps its permission bits through
// apply and undo; the store's own records stay private.
TEST_F(ArchiveTest, ApplyAndUndoKeepTheFilesPermissions)
{
    namespace fs = std::filesystem;
    // A group-shared mode and an owner-only mode, so the test can tell whether each file keeps its
    // own mode.
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
        | fs::perms::group_write | fs::perms::others_read;
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    addCustomer("甲");
    fs::permissions(root() / kLog, shared);
    fs::permissions(root() / kState, ownerOnly);
    BusinessStore s = store();
    Record note = proposedNote("甲");
    auto modes = [&] {
        return std::vector<fs::perms>{fs::status(root() / kLog).permissions() & fs::perms::all,
            fs::status(root() / kState).permissions() & fs::perms::all};
    };
    s.apply(note["Id"], note["Proposal"]["Id"]);
    // Each file keeps its own mode through apply, and again through undo.
    EXPECT_EQ(modes(), (std::vector<fs::perms>{shared, ownerOnly}));
    s.undo(note["Id"]);
    EXPECT_EQ(modes(), (std::vector<fs::perms>{shared, ownerOnly}));
    // Every JSON record the store writes under .corvantile is readable and writable by the owner
    // only.
    for (const auto& item : fs::recursive_directory_iterator(root() / ".corvantile")) {
        if (item.is_regular_file() && item.path().extension() == ".json") {
            EXPECT_EQ(item.status().permissions() & fs::perms::all, ownerOnly) << item.path();
        }
    }
}

TEST_F(ArchiveTest, UndoFindsTheBlockAnywhereOnce)
{
    addCustomer("甲");
    BusinessStore s = store();
    const std::string oldLog = readFile(root() / kLog);
    Record note = proposedNote("甲");
    const std::string id = note["Id"];
    s.apply(id, note["Proposal"]["Id"]);
    const std::string archived = readFile(root() / kLog);

    // Pasted twice: refused, nothing written.
    const std::string block = archived.substr(0, archived.size() - oldLog.size());
    // With the block present twice, undo cannot tell which copy to remove, so it refuses.
    writeFile(root() / kLog, archived + block);
    auto before = digest();
    EXPECT_EQ(failure([&] { s.undo(id); }), messages::kBlockEdited);
    EXPECT_EQ(digest(), before);

    // One character changed inside the block: refused.
    std::string edited = archived;
    edited.replace(edited.find("客户询价"), std::string("客户询价").size(), "客户议价");
    writeFile(root() / kLog, edited);
    EXPECT_EQ(failure([&] { s.undo(id); }), messages::kBlockEdited);

    // The last file of the archive cannot be decoded: refused before anything is written.
    writeFile(root() / kLog, archived);
    const std::string state = readFile(root() / kState);
    // A trailing byte that starts a multi-byte sequence with nothing after it makes the state card
    // undecodable.
    writeFile(root() / kState, state + "\xE9");
    before = digest();
    EXPECT_EQ(failure([&] { s.undo(id); }), messages::kUndecodable);
    // The log could have been undone on its own, yet nothing changed, so every file is checked
    // before any is written.
    EXPECT_EQ(digest(), before);
    writeFile(root() / kState, state);

    // A line the user added above survives the undo.
    writeFile(root() / kLog, "用户新增一行\n" + archived);
    s.undo(id);
    EXPECT_EQ(readFile(root() / kLog), "用户新增一行\n" + oldLog);
}

// The preview is what apply then writes, byte for byte, and writes nothing itself.
TEST_F(ArchiveTest, PreviewIsExactlyWhatApplyWrites)
{
    struct Case {
        const char* name;
        std::function<Record()> arrange; // returns the proposed note
    };
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("#\0 \0\x3B\x60\xC8\x89", 8); // "# 总览"
    std::vector<Case> cases = {
        {"shared overview receiving two blocks",
            [&] {
                addCustomer("甲", false);
                addCustomer("乙", false);
                writeFile(root() / "开发状态总览.md", "# 全部客户\n");
                BusinessStore s = store();
                const std::string id = s.add("两位客户都来电")["Id"];
                return s.propose(id, 1, proposal(Json::array({event("甲"), event("乙")})));
            }},
        {"UTF-16 file",
            [&] {
                addCustomer("甲");
                writeFile(root() / kOverview, utf16);
                return proposedNote("甲");
            }},
        {"event without date",
            [&] {
                addCustomer("甲");
                Record dated = event("甲", "一期");
                Record undated = event("甲", "二期");
                dated["EventDate"] = "2024-05-01";
                BusinessStore s = store();
                const std::string id = s.add("两件事")["Id"];
                return s.propose(id, 1, proposal(Json::array({dated, undated})));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty workspace.
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(root());
        Record note = c.arrange();
        BusinessStore s = store();
        auto untouched = digest();
        const std::vector<ArchiveChange> preview = s.preview(note["Id"], note["Proposal"]["Id"]);
        // Computing the preview writes nothing.
        EXPECT_EQ(digest(), untouched);
        ASSERT_FALSE(preview.empty());

        s.apply(note["Id"], note["Proposal"]["Id"]);
        auto after = digest();
        std::size_t changed = 0;
        for (const auto& [path, hash] : after) {
            // Counts only files that existed before and changed, outside .corvantile. Newly
            // created files do not count, so the total must equal the number of preview entries.
            changed += untouched.count(path) && untouched.at(path) != hash && path.find(".corvantile") != 0;
        }
        EXPECT_EQ(changed, preview.size());
        for (const auto& change : preview) {
            const std::string bytes = readFile(root() / onDisk(change.relative));
            EXPECT_EQ(bytes, change.after) << change.relative;
            // after is the block followed by the decoded text of before; in the UTF-16 case the
            // old bytes appear as UTF-8.
            EXPECT_EQ(change.after, change.block + BusinessStore::text(change.before)) << change.relative;
        }
        // Once applied there is nothing left to preview.
        EXPECT_TRUE(s.preview(note["Id"], note["Proposal"]["Id"]).empty());
    }
}

TEST_F(ArchiveTest, RefusalsChangeNothing)
{
    addCustomer("甲");
    BusinessStore s = store();
    const std::string saved = s.add("未整理")["Id"];
    Record questioned = s.add("有问题");
    // An open question in the proposal keeps it from being ready.
    questioned = s.propose(questioned["Id"], 1, proposal(Json::array({event("甲")}), Json::array({"确认？"})));
    Record stale = proposedNote("甲");
    Record changed = proposedNote("甲");
    Record malformed = proposedNote("甲");

    auto notesDir = root() / ".corvantile/customer-inbox/notes";
    Record edit = s.note(stale["Id"]);
    // The note on disk moves to revision 2 while its proposal was made at 1, which makes the
    // proposal stale.
    edit["Revision"] = 2;
    writeFile(notesDir / (stale["Id"].get<std::string>() + ".json"), jsonData(edit));
    edit = s.note(malformed["Id"]);
    // Events replaced by a string where a list is expected.
    edit["Proposal"]["Events"] = "不是列表";
    writeFile(notesDir / (malformed["Id"].get<std::string>() + ".json"), jsonData(edit));
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no proposal", [&] { s.apply(saved, "x"); }, messages::kNoProposal},
        {"open questions", [&] { s.apply(questioned["Id"], questioned["Proposal"]["Id"]); }, messages::kProposalNotReady},
        {"stale revision", [&] { s.apply(stale["Id"], stale["Proposal"]["Id"]); }, messages::kProposalNotReady},
        {"malformed events", [&] { s.apply(malformed["Id"], malformed["Proposal"]["Id"]); }, messages::kEventsMalformed},
        {"undo unapplied", [&] { s.undo(saved); }, messages::kNothingToUndo},
    };
    for (const auto& c : cases) {
        auto before = digest();
        EXPECT_EQ(failure(c.action), c.message) << c.name;
        EXPECT_EQ(digest(), before) << c.name;
    }
    // The preview refuses what apply refuses.
    EXPECT_EQ(failure([&] { s.preview(saved, "x"); }), messages::kNoProposal);
    EXPECT_EQ(failure([&] { s.preview(stale["Id"], stale["Proposal"]["Id"]); }), messages::kProposalNotReady);
    EXPECT_EQ(failure([&] { s.preview(malformed["Id"], malformed["Proposal"]["Id"]); }), messages::kEventsMalformed);
    // Editing the state card after proposing makes both preview and apply refuse with a changed
    // context, and neither writes.
    writeFile(root() / kState, "用户改了状态卡");
    auto before = digest();
    EXPECT_EQ(failure([&] { s.preview(changed["Id"], changed["Proposal"]["Id"]); }), messages::kContextChangedRedo);
    EXPECT_EQ(failure([&] { s.apply(changed["Id"], changed["Proposal"]["Id"]); }), messages::kContextChangedRedo);
    EXPECT_EQ(digest(), before);
}

// A customer file that is a second name (hard link) of a file outside the
// workspace, with the very bytes the proposal was made from: like a symbolic
// link, it is neither read for the assistant nor copied into a receipt, and
// nothing is written.
TEST_F(ArchiveTest, HardLinkedCustomerFileIsNeitherReadNorCopied)
{
    addCustomer("甲");
    BusinessStore s = store();
    Record proposed = proposedNote("甲");
    // An applied note gives undo something to act on.
    Record applied = proposedNote("甲", "另一条动态");
    s.apply(applied["Id"], applied["Proposal"]["Id"]);
    proposed = proposedNote("甲", "第三条动态");
    TempDir outside;
    // Moves a customer file outside the workspace and links it back under the same name, so its
    // bytes are unchanged.
    auto linkOutside = [&](const char* file) {
        const auto secret = outside / (std::string("secret-") + std::filesystem::path(file).filename().string());
        std::filesystem::copy_file(root() / file, secret);
        std::filesystem::remove(root() / file);
        std::filesystem::create_hard_link(secret, root() / file);
    };
    linkOutside(kState);
    linkOutside(kLog);
    struct Case {
        const char* name;
        std::function<void()> action;
    };
    const std::vector<Case> cases = {
        {"context", [&] { s.context(customerId("甲")); }},
        {"preview", [&] { s.preview(proposed["Id"], proposed["Proposal"]["Id"]); }},
        {"apply", [&] { s.apply(proposed["Id"], proposed["Proposal"]["Id"]); }},
        {"undo", [&] { s.undo(applied["Id"]); }},
    };
    // Every operation, reading included, is refused with kPathHasLink and leaves the workspace
    // digest unchanged.
    for (const auto& c : cases) {
        auto before = digest();
        EXPECT_EQ(failure(c.action), messages::kPathHasLink) << c.name;
        EXPECT_EQ(digest(), before) << c.name;
    }
}

} // namespace
} // namespace corvantile::testing

TEST(ReceiptCodec, BackupsAreStandardBase64)
{
    // Standard alphabet with "=" padding: inputs of 1, 2 and 3 bytes give 4 characters with two
    // pads, one pad and no pad.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(corvantile::receipt::encode(bytes), text);
        EXPECT_EQ(corvantile::receipt::decode(text), bytes);
    }
    std::string all;
    // All 256 byte values plus one more, repeated three times, give lengths of 257, 514 and 771,
    // whose remainders modulo 3 are 2, 1 and 0.
    for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < 256; ++c) {
            all.push_back(static_cast<char>(c));
        }
        all.push_back('x');
        EXPECT_EQ(corvantile::receipt::decode(corvantile::receipt::encode(all)), all);
    }
}
