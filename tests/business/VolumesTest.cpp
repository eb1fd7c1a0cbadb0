// Long customer files split into yearly volumes: when a split is offered, what
// it writes, that archiving goes on after it, its undo, and kills at every step.
#include <csignal>
#include <ctime>
#include <set>

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/business/BusinessMessages.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kUserLine = "用户夹在动态之间的一句话\n";

std::chrono::system_clock::time_point day(int year, int month, int dayOfMonth)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = dayOfMonth;
    tm.tm_hour = 12;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A hand-made archive block of the given entry year with `filler` characters of text.
std::string block(const std::string& entry, const std::string& year, std::size_t filler)
{
    std::string text;
    for (std::size_t i = 0; i < filler; ++i) {
        text += "档";
    }
    return "<!-- corvantile-dynamic:" + entry + " -->\n## 客户动态\n\n录入：" + year + "-05-01T10:00:00+08:00；动态ID：" + entry
        + "\n\n" + text + "\n<!-- /corvantile-dynamic:" + entry + " -->\n\n";
}

// The text of a file with the archive blocks and the volume pointer lines
// taken out: what the user wrote.
std::string outside(std::string text)
{
    for (std::size_t at = text.find("<!-- corvantile-dynamic:"); at != std::string::npos;
         at = text.find("<!-- corvantile-dynamic:")) {
        std::size_t close = text.find(" -->\n", at);
        const std::string entry = text.substr(at + 24, close - at - 24);
        const std::string end = "<!-- /corvantile-dynamic:" + entry + " -->\n\n";
        text.erase(at, text.find(end, at) + end.size() - at);
    }
    for (std::size_t at = text.find("更早的归档动态："); at != std::string::npos; at = text.find("更早的归档动态：")) {
        text.erase(at, text.find('\n', at) + 1 - at);
    }
    return text;
}

// "" when both trees hold the same files with the same bytes, else the first path that differs.
std::string difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    for (const auto& [path, bytes] : a) {
        auto other = b.find(path);
        if (other == b.end() || other->second != bytes) {
            return path;
        }
    }
    for (const auto& [path, bytes] : b) {
        if (a.count(path) == 0) {
            return path;
        }
    }
    return "";
}

// The entry identifiers of the blocks in a text, in order.
std::vector<std::string> entries(const std::string& text)
{
    std::vector<std::string> found;
    for (std::size_t at = text.find("<!-- corvantile-dynamic:"); at != std::string::npos;
         at = text.find("<!-- corvantile-dynamic:", at + 1)) {
        found.push_back(text.substr(at + 24, text.find(" -->", at) - at - 24));
    }
    return found;
}

class VolumesTest : public BusinessFixture {
protected:
    // Every file of the workspace outside `.corvantile`, path -> bytes.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> result;
        for (auto it = std::filesystem::recursive_directory_iterator(root()); it != std::filesystem::end(it); ++it) {
            const std::string relative = std::filesystem::relative(it->path(), root()).string();
            if (relative.starts_with(".corvantile")) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) {
                result[relative] = readFile(it->path());
            }
        }
        return result;
    }

    std::int64_t units(const Record& context) const
    {
        std::int64_t total = 0;
        for (const auto& document : context["Documents"]) {
            total += utf16Length(document["Text"].get<std::string>());
        }
        return total;
    }

    // Archives one event for `folder` with a fact of `filler` characters.
    void archive(const std::string& folder, std::size_t filler)
    {
        BusinessStore s = store();
        Record ev = event(folder);
        std::string fact;
        for (std::size_t i = 0; i < filler; ++i) {
            fact += "实";
        }
        ev["Facts"] = Json::array({fact});
        Record note = s.add("客户来电");
        note = s.propose(note["Id"], 1, proposal(Json::array({ev})));
        s.apply(note["Id"], note["Proposal"]["Id"]);
    }

    bool due(const std::string& folder) const
    {
        for (const auto& customer : store().customersDue()) {
            if (customer["Id"] == customerId(folder)) {
                return true;
            }
        }
        return false;
    }

    Record split(const std::string& folder)
    {
        BusinessStore s = store();
        return s.splitVolumes(customerId(folder), BusinessStore::volumesVersion(s.previewVolumes(customerId(folder))));
    }
};

// Sixty archives over three years, a line of the user's between old blocks and
// the user's own pages in the profile: the context no longer reads. The split
// is offered, writes exactly its preview, moves only blocks, brings the context
// under half its limit, and the next archive goes through.
TEST_F(VolumesTest, SixtyArchivesSplitAndArchivingGoesOn)
{
    *m_now = day(2023, 1, 10);
    addCustomer("甲");
    for (int i = 0; i < 60; ++i) {
        archive("甲", 30);
        advance(std::chrono::hours(24 * 9));
        if (i == 9) {
            const auto log = root() / "甲/01-开发日志.md";
            writeFile(log, kUserLine + readFile(log));
        }
    }
    const std::int64_t archived = units(store().context(customerId("甲")));
    ASSERT_LT(archived, 100000);
    std::string profile = "# 客户档案\n";
    for (std::int64_t i = archived; i <= 100000; ++i) {
        profile += "档";
    }
    writeFile(root() / "甲/00-客户档案.md", profile);
    EXPECT_EQ(failure([&] { store().context(customerId("甲")); }), messages::kContextTooLong);
    ASSERT_TRUE(due("甲"));

    const auto before = files();
    BusinessStore s = store();
    const auto preview = s.previewVolumes(customerId("甲"));
    ASSERT_FALSE(preview.empty());
    Record receipt = split("甲");
    EXPECT_EQ(receipt["Status"], "applied");

    // Exactly the preview, and nothing else changed.
    auto after = files();
    std::map<std::string, std::string> expected = before;
    for (const auto& change : preview) {
        expected[onDisk(change.relative)] = change.after;
        EXPECT_EQ(change.existed, before.count(onDisk(change.relative)) == 1) << change.relative;
    }
    EXPECT_EQ(difference(after, expected), "");

    // Only blocks moved: the user's text is where it was, every block is in
    // exactly one place, each volume holds one year in the original order.
    std::set<std::string> volumes;
    for (const auto& change : preview) {
        if (change.relative.find("-20") != std::string::npos) {
            volumes.insert(change.relative);
        }
    }
    EXPECT_THAT(volumes, ElementsAre("甲\\00-客户总览-2023.md", "甲\\01-开发日志-2023.md", "甲\\05-状态卡-2023.md"));
    for (const std::string name : {"00-客户总览", "01-开发日志", "05-状态卡"}) {
        const std::string current = after["甲/" + name + ".md"];
        const std::string volume = after["甲/" + name + "-2023.md"];
        EXPECT_EQ(outside(current), outside(before.at("甲/" + name + ".md"))) << name;
        EXPECT_EQ(outside(volume), "") << name;
        EXPECT_TRUE(current.ends_with("更早的归档动态：[" + name + "-2023.md](<" + name + "-2023.md>)\n")) << name;
        std::vector<std::string> joined = entries(current);
        for (const auto& entry : entries(volume)) {
            joined.push_back(entry);
        }
        EXPECT_EQ(joined, entries(before.at("甲/" + name + ".md"))) << name;
        EXPECT_EQ(volume.find("录入：2024"), std::string::npos) << name;
    }
    EXPECT_NE(after["甲/01-开发日志.md"].find(kUserLine), std::string::npos);

    Record context = s.context(customerId("甲"));
    EXPECT_LE(units(context), 50000);
    EXPECT_EQ(context["Volumes"],
        Json::array({"甲\\00-客户总览-2023.md", "甲\\01-开发日志-2023.md", "甲\\05-状态卡-2023.md"}));
    EXPECT_FALSE(due("甲"));
    archive("甲", 250);
    EXPECT_EQ(outside(readFile(root() / "甲/01-开发日志.md")), outside(before.at("甲/01-开发日志.md")));

    // The archive since changed the files: the split no longer goes back as it was.
    const auto now = files();
    EXPECT_EQ(failure([&] { s.undoVolumes(receipt["Id"]); }), messages::kVolumesEdited);
    EXPECT_EQ(difference(files(), now), "");
}

class VolumesSceneTest : public VolumesTest {
protected:
    // 甲's log: 30 blocks of about 3,100 units over 2022-2024, newest first,
    // then the user's own text; a 2022 volume of the log exists already.
    void scene()
    {
        addCustomer("甲");
        std::string log;
        for (int i = 29; i >= 0; --i) {
            log += block("n" + std::to_string(i), std::to_string(2022 + i / 10), 3000);
        }
        writeFile(root() / "甲/01-开发日志.md", log + "# 开发日志\n用户的长期笔记\n");
        writeFile(root() / "甲/01-开发日志-2022.md", "# 更早\n" + block("old", "2022", 10));
    }
};

TEST_F(VolumesSceneTest, UndoRestoresEveryFileByteForByte)
{
    scene();
    // A new volume is as readable as the customer file it comes from.
    std::filesystem::permissions(root() / "甲/01-开发日志.md", std::filesystem::perms(0640));
    const auto before = files();
    Record receipt = split("甲");
    const auto after = files();
    ASSERT_NE(difference(after, before), "");
    EXPECT_TRUE(after.count("甲/01-开发日志-2023.md"));
    EXPECT_EQ(std::filesystem::status(root() / "甲/01-开发日志-2023.md").permissions(), std::filesystem::perms(0640));
    // The volume that existed gets the moved blocks after its own text.
    EXPECT_EQ(entries(after.at("甲/01-开发日志-2022.md")), (std::vector<std::string>{"old", "n9", "n8", "n7", "n6",
        "n5", "n4", "n3", "n2", "n1", "n0"}));
    EXPECT_TRUE(after.at("甲/01-开发日志-2022.md").starts_with("# 更早\n"));

    BusinessStore s = store();
    EXPECT_TRUE(s.previewVolumes(customerId("甲")).empty());
    EXPECT_EQ(failure([&] { s.splitVolumes(customerId("甲"), "stale"); }), messages::kNothingToSplit);
    s.undoVolumes(receipt["Id"]);
    EXPECT_EQ(difference(files(), before), "");
    EXPECT_EQ(s.volumeReceipt(receipt["Id"])["Status"], "undone");
    EXPECT_EQ(failure([&] { s.undoVolumes(receipt["Id"]); }), messages::kNothingToUndo);
    EXPECT_TRUE(due("甲"));
}

// The workbench asks on every refresh: unchanged files are not read again,
// changed ones are, and the answer follows them.
TEST_F(VolumesSceneTest, CacheReadsOnlyChangedFiles)
{
    scene();
    // A customer whose files together have fewer bytes than the threshold has
    // units: not read at all.
    addCustomer("乙");
    BusinessStore s = store();
    const auto customers = s.customers();
    BusinessStore::VolumeCache cache;
    EXPECT_EQ(s.customersDue(customers, &cache).size(), 1u);
    EXPECT_EQ(cache.files.count("乙\\01-开发日志.md"), 0u);
    const std::size_t reads = cache.reads;
    EXPECT_EQ(s.customersDue(customers, &cache).size(), 1u);
    EXPECT_EQ(cache.reads, reads);
    split("甲");
    EXPECT_TRUE(s.customersDue(customers, &cache).empty());
    EXPECT_GT(cache.reads, reads);
}

TEST_F(VolumesSceneTest, ReviewedPlanGuardsTheFiles)
{
    scene();
    BusinessStore s = store();
    const std::string version = BusinessStore::volumesVersion(s.previewVolumes(customerId("甲")));
    // The user saves the log after the review: the split refuses and writes nothing.
    const auto log = root() / "甲/01-开发日志.md";
    writeFile(log, readFile(log) + "刚补的一行\n");
    const auto before = files();
    EXPECT_EQ(failure([&] { s.splitVolumes(customerId("甲"), version); }), messages::kContextChangedRedo);
    EXPECT_EQ(difference(files(), before), "");
    EXPECT_TRUE(s.records(".corvantile/customer-inbox/volume-receipts", 3000).empty());

    // After the split, a volume the user edits keeps the undo from writing.
    Record receipt = split("甲");
    const auto volume = root() / "甲/01-开发日志-2023.md";
    writeFile(volume, readFile(volume) + "用户在卷里的批注\n");
    const auto edited = files();
    EXPECT_EQ(failure([&] { s.undoVolumes(receipt["Id"]); }), messages::kVolumesEdited);
    EXPECT_EQ(difference(files(), edited), "");
}

// A program appends to a new volume through a descriptor it opened after the
// split. While it holds the volume open, the undo neither takes the volume away
// (the line would land in a file nobody sees) nor changes anything else; once
// the volume is as the split wrote it and nobody holds it, the undo goes through.
TEST_F(VolumesSceneTest, UndoKeepsANewVolumeThatAWriterHoldsOpen)
{
    scene();
    const auto before = files();
    Record receipt = split("甲");
    const auto after = files();
    const auto volume = root() / "甲/01-开发日志-2023.md";
    ASSERT_EQ(before.count("甲/01-开发日志-2023.md"), 0u);
    ASSERT_EQ(after.count("甲/01-开发日志-2023.md"), 1u);

    const int fd = ::open(volume.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BusinessStore s = store();
    EXPECT_EQ(failure([&] { s.undoVolumes(receipt["Id"]); }), messages::kFileInUse);
    const std::string line = "另一个程序追加的一行\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    auto expected = after;
    expected["甲/01-开发日志-2023.md"] += line;
    EXPECT_EQ(difference(files(), expected), "") << "the appended line is not where the user looks";
    EXPECT_EQ(s.volumeReceipt(receipt["Id"])["Status"], "applied");

    writeFile(volume, after.at("甲/01-开发日志-2023.md"));
    s.undoVolumes(receipt["Id"]);
    EXPECT_EQ(difference(files(), before), "");
}

// Something other than a plain file of its own under a volume's name: a
// symbolic link, a folder, a FIFO, or a second name of a file outside the
// workspace. The split is still offered, and its preview says what is in the
// way instead of reading it, or copying an outside file into the workspace.
TEST_F(VolumesSceneTest, SomethingInTheWayOfAVolumeIsNamed)
{
    const std::string name = "甲/01-开发日志-2023.md";
    TempDir outside;
    writeFile(outside / "secret.md", "别处的文件\n");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [](const auto& at) { std::filesystem::create_symlink("01-开发日志-2022.md", at); }},
        {"folder", [](const auto& at) { std::filesystem::create_directory(at); }},
        {"fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"hard link", [&](const auto& at) { std::filesystem::create_hard_link(outside / "secret.md", at); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root() / ".corvantile");
        std::filesystem::remove_all(root() / "甲");
        scene();
        c.place(root() / name);
        store().recover(); // the queue lock's file exists from here on
        const auto before = digest();
        EXPECT_TRUE(due("甲")) << c.name;
        const std::string blocked = std::string(messages::kVolumeInTheWay) + "：" + name;
        BusinessStore s = store();
        EXPECT_EQ(failure([&] { s.previewVolumes(customerId("甲")); }), blocked) << c.name;
        EXPECT_EQ(failure([&] { s.splitVolumes(customerId("甲"), "x"); }), blocked) << c.name;
        EXPECT_EQ(digest(), before) << c.name;
        EXPECT_EQ(readFile(outside / "secret.md"), "别处的文件\n") << c.name;
        std::filesystem::remove(root() / name);
        EXPECT_FALSE(s.previewVolumes(customerId("甲")).empty()) << c.name;
    }
}

// Offered only above the thresholds, and only when some block would move.
TEST_F(VolumesTest, OfferedOnlyAboveTheThresholdWithBlocksToMove)
{
    struct Case {
        const char* name;
        std::int64_t units;
        bool blocks;
        bool offered;
    };
    const Case cases[] = {
        {"just under", 60000, true, false},
        {"just over", 60001, true, true},
        {"over, only the user's text", 60001, false, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root() / "甲");
        addCustomer("甲");
        std::string log;
        if (c.blocks) {
            for (int i = 0; i < 20; ++i) {
                log += block("b" + std::to_string(i), "2024", 1000);
            }
        }
        log += "# 开发日志\n";
        const std::int64_t others = utf16Length(readFile(root() / "甲/05-状态卡.md"))
            + utf16Length(readFile(root() / "甲/00-客户总览.md"));
        log += std::string(static_cast<std::size_t>(c.units - others - utf16Length(log)), 'x');
        writeFile(root() / "甲/01-开发日志.md", log);
        ASSERT_EQ(units(store().context(customerId("甲"))), c.units) << c.name;
        EXPECT_EQ(due("甲"), c.offered) << c.name;
        EXPECT_EQ(store().previewVolumes(customerId("甲")).empty(), !c.offered) << c.name;
    }
}

// An overview shared by two customers outgrows both contexts. Splitting the
// first one splits the overview once; the second is then under the threshold
// and its context names the same overview volumes.
TEST_F(VolumesTest, SharedOverviewSplitOnceServesItsCustomers)
{
    *m_now = day(2023, 3, 1);
    writeFile(root() / "00-客户总览.md", "# 区域总览\n");
    addCustomer("乙", false);
    addCustomer("丙", false);
    for (int i = 0; i < 30; ++i) {
        archive(i % 2 ? "丙" : "乙", 150);
        advance(std::chrono::hours(24 * 30));
    }
    writeFile(root() / "00-客户总览.md", readFile(root() / "00-客户总览.md") + std::string(32000, 'r'));
    ASSERT_TRUE(due("乙"));
    ASSERT_TRUE(due("丙"));

    split("乙");
    EXPECT_FALSE(due("乙"));
    EXPECT_FALSE(due("丙"));
    const Json volumes = store().context(customerId("丙"))["Volumes"];
    ASSERT_FALSE(volumes.empty());
    for (const auto& volume : volumes) {
        EXPECT_TRUE(volume.get<std::string>().starts_with("00-客户总览-")) << volume;
    }
    Json first = store().context(customerId("乙"))["Volumes"];
    for (const auto& volume : volumes) {
        EXPECT_NE(std::find(first.begin(), first.end(), volume), first.end()) << volume;
    }
    EXPECT_NE(readFile(root() / "00-客户总览.md").find(std::string(32000, 'r')), std::string::npos);
}

// Killed at every step of a split and of its undo, then recovered by a fresh
// process: every file is wholly before or wholly after, and the receipts say which.
TEST_F(VolumesSceneTest, KilledAtEveryStepEndsWhollyAppliedOrRolledBack)
{
    auto receipts = [&] { return store().records(".corvantile/customer-inbox/volume-receipts", 3000); };
    auto receiptOf = [&](const std::string& operation) {
        for (const auto& r : receipts()) {
            if (r["Operation"] == operation) {
                return r;
            }
        }
        return Record();
    };
    auto recoverFresh = [&] {
        auto [code, out] = runHelper({"recover", root().string()});
        ASSERT_EQ(code, 0) << out;
    };
    auto reset = [&] {
        std::filesystem::remove_all(root() / ".corvantile");
        std::filesystem::remove_all(root() / "甲");
        scene();
    };

    reset();
    const auto before = files();
    split("甲");
    const auto after = files();

    int kills = 0;
    for (long step = 1;; ++step) {
        ASSERT_LT(step, 200);
        reset();
        auto [code, out] = runHelper({"split", root().string(), customerId("甲"), std::to_string(step)});
        ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << out;
        recoverFresh();
        const auto now = files();
        Record receipt = receiptOf("split");
        if (now == before) {
            EXPECT_TRUE(receipt.is_null() || receipt["Status"] == "rolled_back") << "step " << step;
        } else {
            EXPECT_EQ(difference(now, after), "") << "step " << step;
            EXPECT_EQ(receipt["Status"], "applied") << "step " << step;
        }
        if (code == 0) {
            break;
        }
        ++kills;
    }
    EXPECT_GE(kills, 8);

    kills = 0;
    for (long step = 1;; ++step) {
        ASSERT_LT(step, 200);
        reset();
        const std::string id = split("甲")["Id"];
        auto [code, out] = runHelper({"unsplit", root().string(), id, std::to_string(step)});
        ASSERT_TRUE(code == 0 || code == 128 + SIGKILL) << out;
        recoverFresh();
        const auto now = files();
        Record undo = receiptOf("unsplit");
        if (now == after) {
            EXPECT_EQ(store().volumeReceipt(id)["Status"], "applied") << "step " << step;
            EXPECT_TRUE(undo.is_null() || undo["Status"] == "rolled_back") << "step " << step;
        } else {
            EXPECT_EQ(difference(now, before), "") << "step " << step;
            EXPECT_EQ(store().volumeReceipt(id)["Status"], "undone") << "step " << step;
            EXPECT_EQ(undo["Status"], "undone") << "step " << step;
        }
        if (code == 0) {
            break;
        }
        ++kills;
    }
    EXPECT_GE(kills, 8);
}

} // namespace
} // namespace corvantile::testing

