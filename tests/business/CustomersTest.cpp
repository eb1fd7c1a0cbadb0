/*
 * Tests for the business store's customer side: scanning a workspace tree into customer records,
 * looking one up by id or folder, decoding document text, assembling a fingerprinted context, and
 * reading archived timelines and summaries back out of customer logs. Each test builds files under
 * the fixture's root or a TempDir, then checks records, error messages from `failure`, or the
 * structures that `customerStory`, `readArchiveBlocks` and `customerSummaries` return. Record
 * paths use backslashes, while disk paths are built with `/`. The fault hook lets one test change
 * a file in the middle of a context read.
 */
#include <gmock/gmock.h>

#include "core/business/BusinessMessages.h"
#include "core/business/CustomerTimeline.h"
#include "core/foundation/FaultPoint.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

using CustomersTest = BusinessFixture;

// Collects each record's "Relative" folder in scan order, so tests can compare the set of found
// folders and ignore the other fields.
std::vector<std::string> names(const std::vector<Record>& customers)
{
    std::vector<std::string> result;
    for (const auto& customer : customers) {
        result.push_back(customer["Relative"]);
    }
    return result;
}

TEST_F(CustomersTest, CustomerRecordOfAFolderAtTheRoot)
{
    addCustomer("C公司");
    auto list = store().customers();
    ASSERT_EQ(list.size(), 1u);
    // The Id is the first 24 hex characters of the SHA-256 of the lowercased name ("C公司" hashes as
    // "c公司"). The three file paths are backslash-joined relative paths, and Profile is empty when
    // no profile file exists.
    EXPECT_EQ(list[0], (Record{{"Id", sha256("c公司").substr(0, 24)}, {"Name", "C公司"}, {"Relative", "C公司"},
                           {"Log", "C公司\\01-开发日志.md"}, {"State", "C公司\\05-状态卡.md"},
                           {"Overview", "C公司\\00-客户总览.md"}, {"Profile", ""}}));
    EXPECT_EQ(store().customer(list[0]["Id"]), list[0]);
    // An unknown id throws, and `failure` returns its message.
    EXPECT_EQ(failure([&] { store().customer("nobody"); }), messages::kCustomerNotFound);
}

TEST_F(CustomersTest, OverviewIsFoundUpwardsAndProfileByPreference)
{
    // A customer without its own overview and with none above it is not listed at all, even with
    // two profile files present.
    addCustomer("区域\\乙", false);
    writeFile(root() / "区域/乙/00_客户档案.md", "档案");
    writeFile(root() / "区域/乙/00-客户基础档案.md", "基础档案");
    EXPECT_TRUE(store().customers().empty());

    // A root-level 开发状态总览.md counts as an overview for every customer below it.
    writeFile(root() / "开发状态总览.md", "总览");
    addCustomer("区域\\丙", false);
    writeFile(root() / "区域/00-客户总览.md", "区域总览");
    auto list = store().customers();
    ASSERT_EQ(list.size(), 2u);
    // 丙 (U+4E19) sorts before 乙 (U+4E59) by raw code point, not by any locale collation.
    EXPECT_EQ(list[0]["Name"], "丙"); // plain code-point order
    // The nearest overview going upwards wins, so 区域's own file beats the root one.
    EXPECT_EQ(list[1]["Overview"], "区域\\00-客户总览.md");
    // Of the two profile names, 00_客户档案.md is preferred over 00-客户基础档案.md.
    EXPECT_EQ(list[1]["Profile"], "区域\\乙\\00_客户档案.md");
    EXPECT_EQ(list[0]["Profile"], "");
    std::filesystem::remove(root() / "区域/00-客户总览.md");
    list = store().customers();
    // With the nearer overview gone, both customers fall back to the root overview.
    EXPECT_EQ(list[0]["Overview"], "开发状态总览.md");
    EXPECT_EQ(list[1]["Overview"], "开发状态总览.md");
}

TEST_F(CustomersTest, ScanSkipsWhatItMustAndStopsAtDepth)
{
    // The root holds a full set of customer files, yet it never appears in the expected lists, so
    // the root itself is not a customer.
    writeFile(root() / "05-状态卡.md", "root card");
    writeFile(root() / "01-开发日志.md", "root log");
    writeFile(root() / "00-客户总览.md", "总览");
    // The first six folders are skipped by name, and the next two only once the root also has
    // 06-我的业务.
    for (const char* folder : {".hidden\\甲", "node_modules\\甲", "templates\\甲", "03-模板\\甲", "04-部署记录\\甲",
             "我的工作区模板\\甲", "03-成果\\甲", "02-演练输入\\甲", "正常\\甲"}) {
        addCustomer(folder, false);
    }
    std::string deep16;
    std::string deep17;
    for (int i = 1; i <= 16; ++i) {
        deep16 += (i > 1 ? "\\" : "") + std::string("d") + std::to_string(i);
    }
    // deep16 is exactly 16 levels below the root and deep17 is 17, so the scan finds depth 16 and
    // stops before 17.
    deep17 = "x\\" + deep16;
    addCustomer(deep16, false);
    addCustomer(deep17, false);
    // A directory symlink is not followed, so no 链接\甲 appears even though it would lead to a valid
    // customer.
    std::filesystem::create_directory_symlink(root() / "正常", root() / "链接");

    EXPECT_THAT(names(store().customers()),
        ::testing::UnorderedElementsAre("03-成果\\甲", "02-演练输入\\甲", "正常\\甲", deep16));
    // Creating 06-我的业务 drops 03-成果 and 02-演练输入 from the result, which are listed in the line
    // above.
    std::filesystem::create_directory(root() / "06-我的业务");
    EXPECT_THAT(names(store().customers()), ::testing::UnorderedElementsAre("正常\\甲", deep16));
}

TEST_F(CustomersTest, TwoStateCardsGiveTwoRecordsWithOneId)
{
    addCustomer("甲");
    writeFile(root() / "甲/05_状态卡.md", "另一张");
    auto list = store().customers();
    ASSERT_EQ(list.size(), 2u);
    // Both state cards share one folder and so one Id; `customer()` then returns the first of the
    // two.
    EXPECT_EQ(list[0]["Id"], list[1]["Id"]);
    EXPECT_NE(list[0]["State"], list[1]["State"]);
    EXPECT_EQ(store().customer(list[0]["Id"]), list[0]);
}

TEST_F(CustomersTest, LinkedCustomerFilesCountAsMissing)
{
    // A link where a customer file belongs is passed over as if the name were
    // free, so the customer stays usable with its other files.
    struct Case {
        const char* label;
        std::vector<const char*> links; // in the customer folder, each pointing at a real file
        std::vector<const char*> files; // besides the state card
        // When true, an overview is written at the workspace root above C.
        bool rootOverview;
        const char* log; // nullptr: no customer
        const char* overview;
        const char* profile;
    };
    const Case cases[] = {
        {"log link, other log name", {"01-开发日志.md"}, {"01_开发日志.md", "00-客户总览.md"}, false,
            "C\\01_开发日志.md", "C\\00-客户总览.md", ""},
        {"log link only", {"01-开发日志.md"}, {"00-客户总览.md"}, false, nullptr, "", ""},
        {"overview link, other overview name", {"00-客户总览.md"}, {"01-开发日志.md", "开发状态总览.md"}, false,
            "C\\01-开发日志.md", "C\\开发状态总览.md", ""},
        {"overview link, overview above", {"00-客户总览.md"}, {"01-开发日志.md"}, true, "C\\01-开发日志.md",
            "00-客户总览.md", ""},
        {"overview link only", {"00-客户总览.md", "开发状态总览.md"}, {"01-开发日志.md"}, false, nullptr, "", ""},
        {"profile link, later profile name", {"00-客户档案.md"}, {"01-开发日志.md", "00-客户总览.md", "00-客户基础档案.md"},
            false, "C\\01-开发日志.md", "C\\00-客户总览.md", "C\\00-客户基础档案.md"},
        {"profile link only", {"00-客户档案.md", "00_客户档案.md"}, {"01-开发日志.md", "00-客户总览.md"}, false,
            "C\\01-开发日志.md", "C\\00-客户总览.md", ""},
    };
    for (const auto& c : cases) {
        TempDir workspace;
        TempDir outside;
        // Every link in a case points at this one regular file outside the workspace, so a
        // followed link would find real content.
        writeFile(outside / "target.md", "elsewhere");
        writeFile(workspace / "C/05-状态卡.md", "# 状态卡\n");
        for (const char* file : c.files) {
            writeFile(workspace.path() / "C" / file, "# 资料\n");
        }
        for (const char* link : c.links) {
            std::filesystem::create_symlink(outside / "target.md", workspace.path() / "C" / link);
        }
        if (c.rootOverview) {
            writeFile(workspace / "00-客户总览.md", "# 总览\n");
        }
        BusinessStore s(workspace.path());
        auto list = s.customers();
        // With no usable log there is no customer. "overview link only" also ends here, because
        // both overview names are links and nothing lies above C.
        if (!c.log) {
            EXPECT_TRUE(list.empty()) << c.label;
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << c.label;
        EXPECT_EQ(list[0]["Log"], std::string(c.log)) << c.label;
        EXPECT_EQ(list[0]["Overview"], std::string(c.overview)) << c.label;
        EXPECT_EQ(list[0]["Profile"], std::string(c.profile)) << c.label;
        // `failure` yields "no error" when the call returns, so building a context from the
        // surviving files must succeed.
        EXPECT_EQ(failure([&] { s.context(list[0]["Id"]); }), "no error") << c.label;
    }
}

TEST_F(CustomersTest, UnsupportedFolderNamesFailTheScan)
{
    // Such a folder has no customer path the store could resolve again, and a
    // name that is not UTF-8 could not be written into a record either.
    addCustomer("甲");
    struct Case {
        std::string folder; // on disk, below the root
        bool refused;
    };
    // A ':' or a backslash in a name, or bytes that are not UTF-8, anywhere in the scanned tree,
    // refuse the whole scan. Under a skipped folder, or in a skipped hidden name, they pass.
    const Case cases[] = {
        {"a:b", true},
        {"区域/a:b", true},
        {"a\\b", true},
        {"\xff\xfe名", true},
        {"区域/caf\xe9", true},
        {"node_modules/a:b", false}, // never scanned
        {".hidden\xff", false},
    };
    for (const auto& c : cases) {
        const auto folder = root() / c.folder;
        std::filesystem::create_directories(folder);
        EXPECT_EQ(failure([&] { store().customers(); }), c.refused ? messages::kPathUnsupported : "no error") << c.folder;
        // Each bad folder is removed before the next case so that only one offender exists at a
        // time; after the loop the scan succeeds again.
        std::filesystem::remove(folder);
    }
    EXPECT_EQ(store().customers().size(), 1u);
}

TEST_F(CustomersTest, TooManyFoldersIsRefused)
{
    // Twelve thousand empty top-level folders exceed the scan's folder budget, even though none of
    // them is a customer.
    for (int i = 0; i < 12000; ++i) {
        std::filesystem::create_directories(root() / ("f" + std::to_string(i)));
    }
    EXPECT_EQ(failure([&] { store().customers(); }), messages::kNarrowWorkspace);
}

TEST_F(CustomersTest, TextDecoding)
{
    struct Case {
        std::string bytes;
        std::string text; // empty with `refused`
        bool refused;
    };
    std::vector<Case> cases = {
        {"plain", "plain", false},
        {"\xEF\xBB\xBF" "bom\xEF\xBB\xBF", "bom", false},
        {std::string("\xFF\xFE", 2) + std::string("A\0\x2D\x4E", 4), "A中", false},
        {std::string("\xFE\xFF", 2) + std::string("\0A\x4E\x2D", 4), "A中", false},
        {std::string("\xFF\xFE\xFF\xFE", 4) + std::string("A\0", 2), "A", false},
        {"caf\xE9", "", true},                                    // Latin-1
        {"\xED\xA0\x80", "", true},                               // encoded surrogate
        {"\xC0\xAF", "", true},                                   // overlong
        {std::string("\xFF\xFE", 2) + std::string("\x00\xD8", 2), "", true}, // lone surrogate
        {std::string("\xFF\xFE", 2) + "A", "", true},            // odd length
    };
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_EQ(failure([&] { BusinessStore::text(c.bytes); }), messages::kUndecodable) << c.bytes;
        } else {
            EXPECT_EQ(BusinessStore::text(c.bytes), c.text);
        }
    }
    // `partsName` returns the last backslash-separated part, or the whole string if there is none.
    EXPECT_EQ(BusinessStore::partsName("a\\b\\c"), "c");
    EXPECT_EQ(BusinessStore::partsName("abc"), "abc");
    // `paths` lists Log, State and Overview in that order and drops an empty Profile.
    EXPECT_EQ(BusinessStore::paths(Record{{"Log", "l"}, {"State", "s"}, {"Overview", "o"}, {"Profile", ""}}),
        (std::vector<std::string>{"l", "s", "o"}));
}

TEST_F(CustomersTest, ContextFingerprintCoversExactBytes)
{
    addCustomer("甲");
    writeFile(root() / "甲/00-客户档案.md", "档案");
    BusinessStore s = store();
    const std::string id = customerId("甲");
    Record context = s.context(id);
    EXPECT_EQ(context["workspace"], s.workspace());
    EXPECT_EQ(context["Rule"], messages::kContextRule);
    // Four documents, one per file of the customer; with a profile present, it is the fourth.
    ASSERT_EQ(context["Documents"].size(), 4u);
    EXPECT_EQ(context["Documents"][3], (Json{{"Path", "甲\\00-客户档案.md"}, {"Text", "档案"}}));
    std::string lines;
    // The fingerprint is rebuilt here as "path:sha256(raw bytes)" lines joined by "\n" in `paths`
    // order, then hashed again.
    for (const auto& path : BusinessStore::paths(context["Customer"])) {
        lines += (lines.empty() ? "" : "\n") + path + ":" + sha256(readFile(root() / onDisk(path)));
    }
    EXPECT_EQ(context["ContextVersion"], sha256(lines));
    // The same files give the same fingerprint on a second call.
    EXPECT_EQ(s.context(id)["ContextVersion"], context["ContextVersion"]);

    // A byte order mark changes the fingerprint but not the text.
    writeFile(root() / "甲/00-客户档案.md", "\xEF\xBB\xBF档案");
    Record marked = s.context(id);
    // The fingerprint hashes raw bytes, so the added BOM changes it, while the decoded text stays
    // identical.
    EXPECT_NE(marked["ContextVersion"], context["ContextVersion"]);
    EXPECT_EQ(marked["Documents"][3]["Text"], "档案");
}

TEST_F(CustomersTest, ContextLimits)
{
    addCustomer("甲");
    BusinessStore s = store();
    const std::string id = customerId("甲");
    // Sums the UTF-16 lengths of every document's decoded text, which is the measure the context
    // limit uses.
    auto units = [&] {
        std::int64_t sum = 0;
        const Record context = s.context(id);
        for (const auto& document : context["Documents"]) {
            sum += utf16Length(document["Text"].get<std::string>());
        }
        return sum;
    };
    // rest is what all documents but the log contribute, so the log can be sized to hit the limit
    // exactly.
    std::int64_t rest = units() - utf16Length(readFile(root() / "甲/01-开发日志.md"));
    writeFile(root() / "甲/01-开发日志.md", std::string(static_cast<std::size_t>(100000 - rest), 'a'));
    // Exactly 100000 units is accepted; one more is refused with kContextTooLong.
    EXPECT_EQ(units(), 100000);
    writeFile(root() / "甲/01-开发日志.md", std::string(static_cast<std::size_t>(100001 - rest), 'a'));
    EXPECT_EQ(failure([&] { s.context(id); }), messages::kContextTooLong);
    // A 2097153-byte file is refused as too large before any length in units is considered.
    writeFile(root() / "甲/01-开发日志.md", std::string(2097153, 'a'));
    EXPECT_EQ(failure([&] { s.context(id); }), messages::kFileTooLarge);
    writeFile(root() / "甲/01-开发日志.md", "caf\xE9");
    EXPECT_EQ(failure([&] { s.context(id); }), messages::kUndecodable);
}

// The file the hook rewrites. It is cleared after one use so that later reads see a stable file.
std::filesystem::path g_changedFile;

// Fault hook: at the "context.read" step it overwrites the target once with new text, which
// simulates a user editing between the store's two readings.
void changeFileOnce(std::string_view step)
{
    if (step == "context.read" && !g_changedFile.empty()) {
        writeFile(g_changedFile, "用户正在编辑");
        g_changedFile.clear();
    }
}

TEST_F(CustomersTest, FileChangedBetweenTheTwoReadingsIsRefused)
{
    addCustomer("甲");
    g_changedFile = root() / "甲/00-客户总览.md";
    setFaultHook(changeFileOnce);
    // The rewrite lands between the two reads of the overview, so the store sees differing bytes
    // and refuses with kContextChanging.
    std::string message = failure([&] { store().context(customerId("甲")); });
    // The hook is removed first so that the retry below runs with no interference.
    setFaultHook(nullptr);
    EXPECT_EQ(message, messages::kContextChanging);
    EXPECT_NO_THROW(store().context(customerId("甲")));
}

} // namespace
} // namespace corvantile::testing

namespace corvantile::testing {
namespace {

// Every folder of a tree with the scan's hard cases: looked up alone, each
// gives exactly the record the scan gives for it, or nothing where the scan
// gives none or two.
TEST_F(CustomersTest, OneFolderLookedUpAloneIsWhatTheScanFinds)
{
    // The tree covers skipped names, a nearer overview, a second state card, a log-only folder,
    // depth 16 and 17, a directory symlink, and a folder whose log is a link.
    writeFile(root() / "00-客户总览.md", "总览");
    for (const char* folder : {".hidden\\甲", "node_modules\\甲", "templates\\甲", "03-模板\\甲", "03-成果\\甲",
             "02-演练输入\\甲", "正常\\甲", "正常\\乙\\丙", "区域\\丁", "两张卡"}) {
        addCustomer(folder, false);
    }
    writeFile(root() / "区域/00-客户总览.md", "区域总览");
    writeFile(root() / "区域/丁/00_客户档案.md", "档案");
    writeFile(root() / "两张卡/05_状态卡.md", "另一张");
    writeFile(root() / "只有日志/01-开发日志.md", "日志");
    std::string deep;
    for (int i = 1; i <= 17; ++i) {
        deep += (i > 1 ? "\\" : "") + std::string("d") + std::to_string(i);
        if (i >= 16) {
            addCustomer(deep, false);
        }
    }
    std::filesystem::create_directory_symlink(root() / "正常", root() / "链接");
    writeFile(root() / "正常/乙/丙/外/05-状态卡.md", "卡");
    // 外 has a state card but only a linked log, so the scan treats its log as missing and yields
    // no customer there.
    std::filesystem::create_symlink(root() / "正常/甲/01-开发日志.md", root() / "正常/乙/丙/外/01-开发日志.md");

    // The whole comparison runs again with 06-我的业务 present, which changes which folders the scan
    // skips.
    for (bool businessRoot : {false, true}) {
        if (businessRoot) {
            std::filesystem::create_directory(root() / "06-我的业务");
        }
        const std::vector<Record> scanned = store().customers();
        // Extra lookups that no directory walk produces: the root itself, a path through the
        // symlink, a folder that does not exist, and a file instead of a folder.
        std::vector<std::string> folders = {"", "链接\\甲", "不存在", "正常\\甲\\01-开发日志.md"};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
            // The iterator does not descend into directory symlinks by default, and the
            // `is_symlink` check keeps the link itself out of the list.
            if (entry.is_directory() && !entry.is_symlink()) {
                std::string relative = std::filesystem::relative(entry.path(), root()).string();
                std::replace(relative.begin(), relative.end(), '/', '\\');
                folders.push_back(relative);
            }
        }
        for (const auto& folder : folders) {
            std::vector<Record> found;
            for (const auto& customer : scanned) {
                if (customer["Relative"] == folder) {
                    found.push_back(customer);
                }
            }
            const std::optional<Record> alone = store().customerAt(folder);
            // Two records for one folder, as in 两张卡, means the single lookup must return nothing
            // rather than choose one of them.
            if (found.size() == 1) {
                EXPECT_EQ(alone, found[0]) << folder;
            } else {
                EXPECT_EQ(alone, std::nullopt) << folder << " (" << found.size() << " in the scan)";
            }
        }
    }
}

// The archive given a recent scan does what it does without one, also when a
// customer moved or changed since that scan.
TEST_F(CustomersTest, ArchiveWithARecentScanMatchesAFreshOne)
{
    for (const char* change : {"none", "moved", "overview nearer", "empty list"}) {
        TempDir other;
        std::vector<std::string> outcomes;
        // Each change is run in two fresh workspaces: one applies with the customer list captured
        // before the change, the other without a list. The two outcomes must be equal.
        for (bool withList : {false, true}) {
            const auto workspace = other / (withList ? "with" : "without");
            writeFile(workspace / "00-客户总览.md", "总览\n");
            writeFile(workspace / "区域/甲/01-开发日志.md", "# 日志\n");
            writeFile(workspace / "区域/甲/05-状态卡.md", "# 状态卡\n");
            BusinessStore s(workspace);
            // The only customer is 区域\甲; its context fingerprint goes into the proposed event.
            const Record customer = s.customers().at(0);
            const std::string id = customer["Id"];
            const Record context = s.context(id);
            Record event = {{"CustomerId", id}, {"ContextVersion", context["ContextVersion"]}, {"Summary", "询价"},
                {"Source", "电话"}, {"Facts", Json::array({"500 台"})}, {"Judgments", Json::array()},
                {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}};
            Record note = s.add("客户来电");
            note = s.propose(note["Id"], 1,
                Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
            // The known list is taken before the change, so for "moved" and "overview nearer" it
            // is stale at apply time.
            const std::vector<Record> known = std::string(change) == "empty list" ? std::vector<Record>{} : s.customers();
            if (std::string(change) == "moved") {
                // After the rename, 区域\甲 exists again but is empty, so the old path no longer
                // holds a customer.
                std::filesystem::rename(workspace / "区域/甲", workspace / "区域/乙");
                std::filesystem::create_directories(workspace / "区域/甲");
            } else if (std::string(change) == "overview nearer") {
                writeFile(workspace / "区域/00-客户总览.md", "区域总览\n");
            }
            const std::string error = failure([&] {
                withList ? s.apply(note["Id"], note["Proposal"]["Id"], known)
                         : s.apply(note["Id"], note["Proposal"]["Id"]);
            });
            std::string files;
            for (const char* path : {"00-客户总览.md", "区域/00-客户总览.md", "区域/甲/01-开发日志.md"}) {
                // Only the first 40 bytes of each file are kept, and a missing file reads as "-".
                files += std::filesystem::exists(workspace / path) ? readFile(workspace / path).substr(0, 40) : "-";
                files += "|";
            }
            // Each outcome joins the error message, the note's status, and whether a dynamic
            // marker appears in those kept bytes.
            outcomes.push_back(error + " / " + std::string(s.note(note["Id"])["Status"]) + " / "
                + std::to_string(files.find("corvantile-dynamic") != std::string::npos));
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << change;
    }
}

// ---- Customer timeline and summaries ------------------------------------------------

// A workspace whose customer 甲 has archives written by the real store.
class CustomerStoryTest : public BusinessFixture {
protected:
    // Archives `events` through the store and returns the note as proposed.
    Record archived(Json events, const std::string& text = "客户来电")
    {
        // Each call adds a note, proposes revision 1 with the given events, and applies it; the
        // note is returned as it was after the proposal.
        BusinessStore s = store();
        Record added = s.add(text);
        Record note = s.propose(added["Id"], 1, proposal(std::move(events)));
        s.apply(note["Id"], note["Proposal"]["Id"]);
        return note;
    }

    std::string logOf() const { return readFile(root() / "甲/01-开发日志.md"); }
};

TEST_F(CustomerStoryTest, TimelineReadsBackEveryFieldTheArchiveWrote)
{
    addCustomer("甲");
    auto with = [&](Record changes) {
        // Starts from the fixture's default event for 甲 and overrides each given field, so rows
        // only list what differs.
        Record e = event("甲", changes.value("Project", std::string()));
        for (auto& [key, value] : changes.items()) {
            e[key] = value;
        }
        return e;
    };
    // Each row is one note: markup, entities, separators and line feeds in the
    // fields. (A field holding the very separator that follows it, such as a
    // project with "；联系人：", renders like another split: the file alone cannot
    // tell them apart.)
    const std::vector<Record> rows = {
        {{"Summary", "<b>A&B</b> &amp; &lt;"}, {"Source", "邮件；事件日期：假"}, {"EventDate", "2024-05-01"},
            {"Project", "P；Q"}, {"Contact", "王\n李"}, {"Facts", Json::array({"第一行\n第二行", "x>y", "- 像列表"})},
            {"Judgments", Json::array({"可能"})}, {"TeamOpinions", Json::array({"同意\n\n空行后"})},
            {"OpenQuestions", Json::array({"付款？"})}, {"NextAction", "寄样；负责人：他"}, {"Owner", "我"},
            {"DueDate", "2024-05-10"}},
        {{"Summary", "**加粗** <i>斜</i>\n第二行：来源不明"}, {"Source", "电话"}, {"Project", "Q"}, {"NextAction", "下一步：报价"},
            {"Owner", "x；复核日：y"}},
        {{"Summary", "只有摘要"}, {"Source", "展会"}, {"EventDate", "2023-11-30"}, {"Project", "R"}},
    };
    std::vector<Record> notes;
    for (const auto& row : rows) {
        notes.push_back(archived(Json::array({with(row)})));
        // Five seconds between archives gives each note a distinct CreatedAt.
        advance(std::chrono::seconds(5));
    }
    // User text between and around the blocks is the user's own.
    std::string log = logOf();
    // Searching from offset 10 finds a later block marker, so the user text is inserted between
    // two archived blocks.
    log.insert(log.find("<!-- corvantile-dynamic:", 10), "自己写的 **笔记**\n<!-- 注释 -->\n");
    // Text before and after the blocks must be ignored. The trailing marker with no end makes
    // exactly one damaged report.
    writeFile(root() / "甲/01-开发日志.md", "序言\n" + log + "\n结尾\n<!-- corvantile-dynamic:x\n");

    CustomerStory story = customerStory(store(), customerId("甲"));
    ASSERT_EQ(story.entries.size(), rows.size());
    ASSERT_EQ(story.damaged.size(), 1u) << "the unfinished marker at the end is reported";
    EXPECT_TRUE(story.problems.empty());
    // Newest day first; an undated event counts by the day it was recorded.
    const std::vector<std::size_t> order = {1, 0, 2};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Record& row = rows[order[i]];
        const Record& note = notes[order[i]];
        const ArchivedEntry& entry = story.entries[i];
        SCOPED_TRACE(i);
        Record expected = with(row);
        EXPECT_EQ(entry.summary, string(expected, "Summary"));
        EXPECT_EQ(entry.source, string(expected, "Source"));
        EXPECT_EQ(entry.eventDate, string(expected, "EventDate"));
        EXPECT_EQ(entry.project, string(expected, "Project"));
        EXPECT_EQ(entry.contact, string(expected, "Contact"));
        EXPECT_EQ(entry.facts, strings(expected, "Facts"));
        EXPECT_EQ(entry.judgments, strings(expected, "Judgments"));
        EXPECT_EQ(entry.teamOpinions, strings(expected, "TeamOpinions"));
        EXPECT_EQ(entry.openQuestions, strings(expected, "OpenQuestions"));
        EXPECT_EQ(entry.nextAction, string(expected, "NextAction"));
        EXPECT_EQ(entry.owner, string(expected, "Owner"));
        EXPECT_EQ(entry.dueDate, string(expected, "DueDate"));
        EXPECT_EQ(entry.noteId, string(note, "Id"));
        EXPECT_EQ(entry.proposalId, string(note["Proposal"], "Id"));
        EXPECT_EQ(entry.recordedAt, string(note, "CreatedAt"));
        // The entry id is noteId-proposalId-index, where index is the event's position in the
        // proposal.
        EXPECT_EQ(entry.entry, entry.noteId + "-" + entry.proposalId + "-0");
        EXPECT_EQ(entry.file, "甲\\01-开发日志.md");
    }
}

TEST_F(CustomerStoryTest, DamagedBlockIsReportedWhereItIsAndTheOthersStillRead)
{
    addCustomer("甲");
    archived(Json::array({event("甲")}));
    archived(Json::array({event("甲", "P2")}));
    const std::string intact = logOf();
    // The second block marker in the file; the damaged report must point at its 1-based line.
    const std::size_t second = intact.find("<!-- corvantile-dynamic:", 10);
    // The line number counts the newlines before the marker, plus one.
    const std::size_t secondLine = static_cast<std::size_t>(std::count(intact.begin(), intact.begin() + second, '\n')) + 1;
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    };
    const std::vector<Case> cases = {
        {"end marker cut", [](std::string log) {
             const std::size_t end = log.rfind("<!-- /corvantile-dynamic:");
             // Removes the last end marker's line text, leaving its block unterminated.
             return log.erase(end, log.find('\n', end) - end);
         }},
        {"label edited", [&](std::string log) { return log.replace(log.find("来源：", second), 9, "来 源："); }},
        {"markup typed into the summary", [&](std::string log) {
             return log.replace(log.find("**客户询价**", second), 14, "**<b>客户询价**");
         }},
        {"next-step line dropped", [&](std::string log) {
             const std::size_t line = log.find("\n下一步：", second);
             const std::size_t next = log.find("本次补充", line);
             // Cuts from the newline before 下一步 up to one character short of 本次补充, so the lines on
             // either side stay apart.
             return log.erase(line, next - line - 1);
         }},
        {"entry renamed", [&](std::string log) {
             const std::size_t end = log.find(" -->", second);
             // Appends a digit to the entry id in the start marker, so it no longer matches its
             // end marker.
             return log.insert(end, "9");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root() / "甲/01-开发日志.md", c.damage(intact));
        ArchiveBlocks blocks = readArchiveBlocks(logOf(), "甲\\01-开发日志.md");
        ASSERT_EQ(blocks.damaged.size(), 1u);
        EXPECT_EQ(blocks.damaged[0].line, secondLine);
        EXPECT_EQ(blocks.damaged[0].file, "甲\\01-开发日志.md");
        EXPECT_EQ(blocks.damaged[0].message(),
            std::string(messages::kBlockDamaged) + "：甲\\01-开发日志.md 第" + std::to_string(secondLine) + "行");
        ASSERT_EQ(blocks.entries.size(), 1u);
        // The block that survives is P2. The damaged block at the second marker is therefore the
        // first archive, so a later archive sits above an earlier one in the log.
        EXPECT_EQ(blocks.entries[0].project, "P2");
    }
}

TEST_F(CustomerStoryTest, StoryHasNotesRequestsRemindersAndVolumesAndNamesAnUnreadableFile)
{
    addCustomer("甲");
    addCustomer("乙");
    Record due = event("甲");
    due["NextAction"] = "寄样";
    due["DueDate"] = "2024-01-02";
    Record other = event("乙");
    other["NextAction"] = "报价";
    // One note archives events for both 甲 and 乙; only 甲's due next step may become 甲's reminder.
    archived(Json::array({due, other}));
    proposedNote("甲", "还没归档");
    BusinessStore s = store();
    // A note that only names 甲 in its text still belongs to 甲's story, while the unrelated note
    // does not.
    s.add("甲 说要改包装"); // names the customer only in its text
    s.add("与谁都无关");
    Record ticket = s.submitDecision({{"CustomerId", customerId("甲")}, {"Revision", 0}, {"Title", "要不要降价"},
        {"RequestId", "0123456789abcdef0123456789abcdef"}, {"Kind", "prepare"},
        {"Question", "降价？"}, {"Recommendation", "不降"}, {"Sources", Json::array({"甲\\01-开发日志.md"})},
        {"ContextVersion", s.context(customerId("甲"))["ContextVersion"]}});
    // A volume of the log, as a split leaves it.
    const std::string log = logOf();
    writeFile(root() / "甲/01-开发日志-2023.md", log);
    writeFile(root() / "甲/01-开发日志-2021.md", "旧");
    // Only a four-digit year after 01-开发日志- makes a volume, so 20x1 is ignored.
    writeFile(root() / "甲/01-开发日志-20x1.md", "不是分卷");
    // Bytes that are not UTF-8 make the profile unreadable; the story reports it as a problem
    // instead of failing.
    writeFile(root() / "甲/00-客户档案.md", std::string("\xE9t\xE9", 3));

    CustomerStory story = customerStory(s, customerId("甲"));
    EXPECT_EQ(story.entries.size(), 1u);
    std::set<std::string> texts;
    for (const auto& note : story.notes) {
        texts.insert(string(note, "Text"));
    }
    // The archived note is absent here; only the pending proposal and the note that names 甲
    // remain.
    EXPECT_EQ(texts, (std::set<std::string>{"还没归档", "甲 说要改包装"}));
    ASSERT_EQ(story.requests.size(), 1u);
    EXPECT_EQ(string(story.requests[0], "Id"), string(ticket, "Id"));
    ASSERT_EQ(story.reminders.size(), 1u);
    EXPECT_EQ(string(story.reminders[0], "Title"), "寄样");
    ASSERT_EQ(story.volumes.size(), 2u);
    // Volumes come newest year first: 2023, then 2021.
    EXPECT_EQ(story.volumes[0].year, "2023");
    EXPECT_EQ(story.volumes[1].file, "甲\\01-开发日志-2021.md");
    ASSERT_EQ(story.problems.size(), 1u);
    // The problem message names the file with forward slashes, unlike record paths.
    EXPECT_EQ(story.problems[0].message(), std::string("甲/00-客户档案.md：") + messages::kUndecodable);
    EXPECT_EQ(readVolume(s, "甲\\01-开发日志-2023.md").entries.size(), 1u);
    // A volume with no blocks reads as empty, not as an error.
    EXPECT_TRUE(readVolume(s, "甲\\01-开发日志-2021.md").entries.empty());
}

TEST_F(CustomerStoryTest, SummariesCountRemindersAndShowActivityStateAndProblems)
{
    addCustomer("甲");
    addCustomer("乙");
    addCustomer("丙");
    // The state line skips the dynamic block and its heading and takes the first bullet after the
    // card heading.
    writeFile(root() / "甲/05-状态卡.md", "<!-- corvantile-dynamic:a -->\n## 最新动态补充\n<!-- /corvantile-dynamic:a -->\n"
                                           "# 状态卡\n\n- 当前阶段：S3 样品\n- 下一步：\n");
    Record late = event("甲");
    late["NextAction"] = "寄样";
    late["DueDate"] = "2024-01-02";
    late["EventDate"] = "2024-01-01";
    Record today = event("甲", "P2");
    today["NextAction"] = "报价";
    today["DueDate"] = "2024-03-01";
    Record done = event("乙");
    done["NextAction"] = "回访";
    done["DueDate"] = "2023-01-01";
    Record note = archived(Json::array({late, today, done}));
    BusinessStore s = store();
    // The completion id is noteId:proposalId:eventIndex; index 2 is 乙's 回访, so 乙 ends with no open
    // reminder.
    s.completeAction(string(note, "Id") + ":" + string(note["Proposal"], "Id") + ":2", true);
    // 丙's state card decodes as UTF-16LE to a lone surrogate, which makes it undecodable.
    writeFile(root() / "丙/05-状态卡.md", std::string("\xFF\xFE\x00\xD8", 4)); // a lone surrogate

    // Rows come in code-point order of the names: 丙 (U+4E19), 乙 (U+4E59), 甲 (U+7532).
    std::vector<CustomerSummary> rows = customerSummaries(s, "2024-03-01");
    ASSERT_EQ(rows.size(), 3u);
    const CustomerSummary& c = rows[0];
    const CustomerSummary& b = rows[1];
    const CustomerSummary& a = rows[2];
    EXPECT_EQ(a.name, "甲");
    EXPECT_EQ(a.folder, "甲");
    EXPECT_EQ(a.id, customerId("甲"));
    EXPECT_EQ(a.openReminders, 2);
    // Against 2024-03-01, 寄样 due 2024-01-02 is overdue, while 报价 due that same day is only open.
    EXPECT_EQ(a.overdueReminders, 1) << "due today is not overdue";
    EXPECT_EQ(a.stateLine, "当前阶段：S3 样品");
    EXPECT_EQ(a.lastActivity, string(note, "CreatedAt").substr(0, 10)) << "the undated event counts by its recording";
    EXPECT_EQ(b.openReminders, 0);
    // 乙 keeps the fixture's default state card line.
    EXPECT_EQ(b.stateLine, "阶段：S2");
    EXPECT_EQ(c.name, "丙");
    EXPECT_EQ(c.problem, std::string("丙/05-状态卡.md：") + messages::kUndecodable);
    // A customer whose state card cannot be read shows the problem and no last activity.
    EXPECT_EQ(c.lastActivity, "");
}

} // namespace
} // namespace corvantile::testing
