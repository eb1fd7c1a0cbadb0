#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <fcntl.h>

#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/workspace/CustomerWorkspace.h"
#include "core/workspace/NoteFolderCache.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::TempDir;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;
namespace fs = std::filesystem;

namespace {

fs::path notesDir(const TempDir& dir)
{
    return dir / ".corvantile/customer-inbox/notes";
}

Record noteRecord(const std::string& id, const std::string& updatedAt)
{
    return Record {{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "text of " + id},
        {"CreatedAt", updatedAt}, {"UpdatedAt", updatedAt}, {"Status", "saved"}, {"Clarification", ""},
        {"LastError", ""}, {"DecisionFeedback", ""}, {"Proposal", nullptr}, {"Receipt", nullptr}};
}

// Writes a note file and gives it a modification time `age` seconds in the past.
void placeNote(const TempDir& dir, const Record& note, int age, const std::string& name = "")
{
    auto file = notesDir(dir) / (name.empty() ? string(note, "Id") + ".json" : name);
    writeFile(file, jsonData(note));
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

std::string repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

void expectMessage(const std::function<void()>& operation, const std::string& message)
{
    try {
        operation();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const NativeError& error) {
        EXPECT_EQ(error.what(), message);
    }
}

} // namespace

TEST(CustomerWorkspace, OpensOnlyExistingFolders)
{
    TempDir dir;
    writeFile(dir / "file", "x");
    for (const fs::path& bad : {dir / "missing", dir / "file", fs::path("/"), fs::path("/tmp/.."), fs::path("")}) {
        expectMessage([&] { CustomerWorkspace workspace(bad); }, "请选择已有的具体客户工作区");
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    CustomerWorkspace workspace(dir / "alias");
    EXPECT_EQ(workspace.store().root(), dir / "real");
}

TEST(CustomerWorkspace, SaveThenListNewestFirst)
{
    TempDir dir;
    CustomerWorkspace workspace(dir.path());
    EXPECT_TRUE(workspace.notes().empty());
    EXPECT_FALSE(fs::exists(dir / ".corvantile")) << "listing creates nothing";

    CustomerNote first = workspace.save("  客户A询价\t200台  \n");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    CustomerNote second = workspace.save("客户B回复");
    EXPECT_EQ(first.Text, "客户A询价\t200台");
    EXPECT_EQ(first.Status, "saved");
    EXPECT_EQ(first.Revision, 1);
    EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
    EXPECT_TRUE(isRecordID(first.Id));

    auto file = notesDir(dir) / (first.Id + ".json");
    Record stored = jsonRecord(readFile(file));
    EXPECT_EQ(stored.size(), 12u);
    EXPECT_TRUE(stored.at("Proposal").is_null());
    EXPECT_TRUE(stored.at("Receipt").is_null());
    EXPECT_EQ(readFile(file), jsonData(stored)) << "stored sorted and pretty-printed";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto notes = workspace.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], second);
    EXPECT_EQ(notes[1], first);
}

TEST(CustomerWorkspace, SaveRefusesBadText)
{
    TempDir dir;
    CustomerWorkspace workspace(dir.path());
    EXPECT_EQ(workspace.save(repeat("中", 12000)).Text.size(), 36000u);
    for (const std::string& bad : {repeat("中", 12001), std::string(" \n\r\t "), std::string(),
             std::string("a\x01" "b"), std::string("a\x1f"), std::string("a\0b", 3)}) {
        auto before = treeDigest(dir.path());
        expectMessage([&] { workspace.save(bad); }, "请输入新的变化，最多12000字");
        EXPECT_EQ(treeDigest(dir.path()), before);
    }
}

TEST(CustomerWorkspace, ListingIgnoresForeignNamesAndRefusesBadNotes)
{
    TempDir dir;
    CustomerWorkspace workspace(dir.path());
    std::string id = uuid();
    placeNote(dir, noteRecord(id, "2026-01-01T00:00:00.000Z"), 10);
    writeFile(notesDir(dir) / "readme.txt", "not a note");
    writeFile(notesDir(dir) / "ABCDEF0123456789ABCDEF0123456789.json", "{}");
    writeFile(notesDir(dir) / ".corvantile-0123.tmp", "partial");
    // A store-written note with sub-records decodes normally.
    Record withSubRecords = noteRecord(uuid(), "2026-01-02T00:00:00.000Z");
    withSubRecords["Proposal"] = Record {{"Id", "p"}};
    withSubRecords["Receipt"] = Record {{"Id", "r"}};
    withSubRecords["Future"] = "kept";
    placeNote(dir, withSubRecords, 5);
    auto notes = workspace.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].Id, string(withSubRecords, "Id"));

    struct Case {
        const char* name;
        std::function<Record(Record)> change;
        std::string message;
    };
    const std::string decoder = "动态记录缺少字段或字段类型不正确：";
    const Case cases[] = {
        {"schema 2", [](Record r) { r["Schema"] = 2; return r; }, "动态格式需要检查"},
        {"revision 0", [](Record r) { r["Revision"] = 0; return r; }, "动态格式需要检查"},
        {"other id", [](Record r) { r["Id"] = uuid(); return r; }, "动态格式需要检查"},
        {"missing Status", [](Record r) { r.erase("Status"); return r; }, decoder + "Status"},
        {"Revision as text", [](Record r) { r["Revision"] = "1"; return r; }, decoder + "Revision"},
        {"Text as number", [](Record r) { r["Text"] = 5; return r; }, decoder + "Text"},
    };
    for (const Case& c : cases) {
        TempDir bad;
        std::string badID = uuid();
        placeNote(bad, c.change(noteRecord(badID, "2026-01-01T00:00:00.000Z")), 1, badID + ".json");
        placeNote(bad, noteRecord(uuid(), "2026-01-03T00:00:00.000Z"), 100);
        CustomerWorkspace badWorkspace(bad.path());
        auto before = treeDigest(bad.path());
        expectMessage([&] { badWorkspace.notes(); }, c.message);
        EXPECT_EQ(treeDigest(bad.path()), before) << c.name;
    }
    TempDir notJson;
    writeFile(notesDir(notJson) / (uuid() + ".json"), "{not json");
    EXPECT_THROW(CustomerWorkspace(notJson.path()).notes(), nlohmann::json::parse_error);
}

TEST(CustomerWorkspace, ListingBounds)
{
    TempDir dir;
    CustomerWorkspace workspace(dir.path());
    // 600 notes: the 500 most recently modified are listed, ordered by UpdatedAt.
    // Modification order is the reverse of UpdatedAt order here, so both sorts show.
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) {
        char updated[32];
        std::snprintf(updated, sizeof updated, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
        ids.push_back(uuid());
        placeNote(dir, noteRecord(ids.back(), updated), i);
    }
    auto notes = workspace.notes();
    ASSERT_EQ(notes.size(), 500u);
    EXPECT_EQ(notes.front().Id, ids[499]) << "newest UpdatedAt among the kept ones";
    EXPECT_EQ(notes.back().Id, ids[0]);

    // Up to 3000 entries of any kind are looked at; one more fails the listing.
    for (int i = 600; i < 3000; ++i) {
        writeFile(notesDir(dir) / ("other-" + std::to_string(i) + ".txt"), "");
    }
    EXPECT_EQ(workspace.notes().size(), 500u);
    fs::create_directory(notesDir(dir) / "one-more");
    expectMessage([&] { workspace.notes(); }, "动态较多，请先整理");
}

TEST(CustomerWorkspace, EqualStampsKeepModificationOrder)
{
    TempDir dir;
    CustomerWorkspace workspace(dir.path());
    std::string older = uuid();
    std::string newer = uuid();
    placeNote(dir, noteRecord(older, "2026-01-01T00:00:00.000Z"), 20);
    placeNote(dir, noteRecord(newer, "2026-01-01T00:00:00.000Z"), 10);
    auto notes = workspace.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].Id, newer);
    EXPECT_EQ(notes[1].Id, older);
}

TEST(CustomerWorkspace, OversizedNoteIsRefused)
{
    TempDir dir;
    std::string id = uuid();
    Record big = noteRecord(id, "2026-01-01T00:00:00.000Z");
    big["Padding"] = std::string(kNoteReadLimit, 'x');
    placeNote(dir, big, 1);
    expectMessage([&] { CustomerWorkspace(dir.path()).notes(); }, "文件过大，请先整理");
}

namespace {

// Sets a file's modification time to exactly `seconds`.`nanos`.
void setTime(const fs::path& file, std::time_t seconds, long nanos)
{
    struct timespec times[2] = { { seconds, nanos }, { seconds, nanos } };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string listedText(NoteFolderCache& cache, const LocalStore& store, const std::string& id)
{
    const auto files = cache.list(store);
    for (const auto& note : cache.notes(store, *files)) {
        if (note.Id == id) {
            return note.Text;
        }
    }
    return "(missing)";
}

} // namespace

// The refresh cache decodes a file again exactly when its identity changes:
// a new size, a new modification time (to the nanosecond), or a new inode
// with the same size and time (a replacement by rename).
TEST(NoteFolderCache, ReadsAgainOnlyWhatChanged)
{
    TempDir dir;
    const CustomerWorkspace workspace(dir.path());
    const std::string id = repeat("a", 32);
    const std::string other = repeat("b", 32);
    placeNote(dir, noteRecord(other, "2026-01-01T00:00:00.000Z"), 50);
    Record note = noteRecord(id, "2026-01-02T00:00:00.000Z");
    note["Text"] = "甲甲";
    const fs::path file = notesDir(dir) / (id + ".json");
    writeFile(file, jsonData(note));
    setTime(file, 1700000000, 100);

    NoteFolderCache cache;
    EXPECT_EQ(listedText(cache, workspace.store(), id), "甲甲");
    EXPECT_EQ(cache.reads(), 2U);
    // Nothing changed: nothing read.
    EXPECT_EQ(listedText(cache, workspace.store(), id), "甲甲");
    EXPECT_EQ(cache.reads(), 2U);

    // Rewritten in place, same size, the time one nanosecond later.
    note["Text"] = "乙乙";
    {
        const std::string bytes = jsonData(note);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    setTime(file, 1700000000, 101);
    EXPECT_EQ(listedText(cache, workspace.store(), id), "乙乙");
    EXPECT_EQ(cache.reads(), 3U);

    // Another size, the same time.
    note["Text"] = "丙丙丙";
    writeFile(file, jsonData(note));
    setTime(file, 1700000000, 101);
    EXPECT_EQ(listedText(cache, workspace.store(), id), "丙丙丙");
    EXPECT_EQ(cache.reads(), 4U);

    // Replaced by rename: same size and time, another inode.
    note["Text"] = "丁丁丁";
    const fs::path staged = dir / "staged.json";
    writeFile(staged, jsonData(note));
    setTime(staged, 1700000000, 101);
    ASSERT_EQ(fs::file_size(staged), fs::file_size(file));
    fs::rename(staged, file);
    EXPECT_EQ(listedText(cache, workspace.store(), id), "丁丁丁");
    EXPECT_EQ(cache.reads(), 5U);

    // A file that left is forgotten; one that comes back is read.
    fs::remove(file);
    EXPECT_EQ(listedText(cache, workspace.store(), id), "(missing)");
    EXPECT_EQ(cache.size(), 1U);
    writeFile(file, jsonData(note));
    EXPECT_EQ(listedText(cache, workspace.store(), id), "丁丁丁");
    EXPECT_EQ(cache.reads(), 6U);
}

// What the lists read survives the skipping parse; the listing's errors stay.
TEST(NoteFolderCache, DecodesOnlyWhatTheListsShow)
{
    Record note = noteRecord(repeat("c", 32), "2026-01-01T00:00:00.000Z");
    note["Status"] = "applied";
    note["Receipt"] = Record { { "Writes", Json::array({ Record { { "Before", repeat("x", 1000) } } }) } };
    note["Proposal"] = Record { { "Id", "p1" }, { "Summary", "整理" },
        { "Events",
            Json::array({ Record { { "NextAction", "" }, { "Facts", Json::array({ "f" }) } },
                Record { { "NextAction", "寄样品" }, { "CustomerId", "c1" }, { "Project", "一期" }, { "Owner", "我" },
                    { "DueDate", "2026-01-10" }, { "Summary", "s" } } }) } };
    const auto decoded = NoteFolderCache::decode(repeat("c", 32) + ".json", jsonData(note));
    ASSERT_FALSE(decoded->noteError);
    EXPECT_EQ(decoded->note, CustomerNote::decode(note));
    EXPECT_TRUE(decoded->hasEvents);
    EXPECT_EQ(decoded->proposalId, "p1");
    ASSERT_EQ(decoded->steps.size(), 1U);
    EXPECT_EQ(decoded->steps[0].event, 1U);
    EXPECT_EQ(decoded->steps[0].nextAction, "寄样品");
    EXPECT_EQ(decoded->steps[0].customerId, "c1");
    EXPECT_EQ(decoded->steps[0].due, "2026-01-10");

    // A malformed receipt is still malformed JSON; a wrong name still refused.
    EXPECT_TRUE(NoteFolderCache::decode(repeat("c", 32) + ".json", R"({"Receipt": [1,}")")->recordError);
    expectMessage([&] { std::rethrow_exception(NoteFolderCache::decode(repeat("d", 32) + ".json", jsonData(note))->noteError); },
        "动态格式需要检查");
    expectMessage([&] { std::rethrow_exception(NoteFolderCache::decode("x.json", "[1]")->recordError); }, "记录格式不正确");
}
