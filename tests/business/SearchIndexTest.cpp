#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/business/SearchIndex.h"
#include "core/business/SearchTokenizer.h"
#include "core/business/SqliteLibrary.h"
#include "core/business/SqliteStatement.h"
#include "tests/business/BusinessFixture.h"

namespace corvantile::testing {
namespace {

namespace fs = std::filesystem;

// A workspace with two customers, a few records and a data folder beside it.
class SearchIndexTest : public BusinessFixture {
protected:
    SearchIndexTest() : m_data(m_dataDir.path())
    {
        addCustomer("客户\\博世");
        addCustomer("客户\\Müller GmbH");
        writeFile(root() / "客户/Müller GmbH/00-客户档案.md",
            "# Müller GmbH\n\nStammkunde seit 2019.\n\n## Zahlungsbedingungen\n\nZahlung binnen 60 Tagen, Größe der Lieferung je 40 Stück.\n");
    }

    SearchIndex index() const { return SearchIndex(m_data, store().workspace()); }

    static std::vector<std::string> excerpts(const std::vector<SearchHit>& hits)
    {
        std::vector<std::string> result;
        for (const auto& hit : hits) {
            result.push_back(hit.excerpt);
        }
        return result;
    }

    // The matched text of the first range of a hit, as UTF-16 units count.
    static std::u16string firstMatch(const SearchHit& hit)
    {
        std::u16string wide;
        for (std::size_t i = 0; i < hit.excerpt.size();) {
            const auto lead = static_cast<unsigned char>(hit.excerpt[i]);
            char32_t c = 0;
            std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            c = n == 1 ? lead : lead & (0xff >> (n + 1));
            for (std::size_t k = 1; k < n; ++k) {
                c = (c << 6) | (static_cast<unsigned char>(hit.excerpt[i + k]) & 0x3f);
            }
            if (c >= 0x10000) {
                wide.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
                wide.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
            } else {
                wide.push_back(static_cast<char16_t>(c));
            }
            i += n;
        }
        if (hit.ranges.empty()) {
            return {};
        }
        return wide.substr(static_cast<std::size_t>(hit.ranges[0].first), static_cast<std::size_t>(hit.ranges[0].second));
    }

    void writeTicket(const std::string& id, const std::string& question)
    {
        writeFile(root() / ".corvantile/decisions/tickets" / (id + ".json"),
            jsonData(Record{{"Schema", 1}, {"Id", id}, {"CustomerId", customerId("客户\\博世")}, {"Customer", "博世"},
                {"CreatedAt", "2026-03-02T08:00:00.000Z"}, {"UpdatedAt", "2026-03-02T08:00:00.000Z"},
                {"Status", "pending"}, {"Title", "是否寄送新样品"}, {"Question", question},
                {"Recommendation", "先确认图纸版本"}, {"Result", ""}}));
    }

    TempDir m_dataDir;
    LocalStore m_data;
};

TEST_F(SearchIndexTest, FindsChineseGermanAndModelNumbersAcrossKinds)
{
    BusinessStore s = store();
    Record note = proposedNote("客户\\博世", "博世来电：付款期改为九十天\n样品下周寄出");
    s.apply(note["Id"], note["Proposal"]["Id"]);
    s.add("样品测试失败，需要复核");
    writeTicket("0123456789abcdef0123456789abcdef", "客户要求 KA-2291 的3.1证书，是否提供？");

    SearchIndex search = index();
    search.update(s);

    struct Case {
        const char* query;
        const char* kind;
        const char* customer;
        const char16_t* matched; // empty: only that something was found
    };
    const std::vector<Case> cases = {
        {"付款期", searchkind::kNote, "博世", u"付款期"},
        {"KA-2291", searchkind::kTicket, "博世", u"KA-2291"},
        {"ka-2291", searchkind::kTicket, "博世", u"KA-2291"},
        {"Größe", searchkind::kCustomerFile, "Müller GmbH", u"Größe"},
        {"Zahlung binnen", searchkind::kCustomerFile, "Müller GmbH", u""},
        {"需要复核", searchkind::kNote, "", u"需要复核"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto hits = search.search(c.query);
        auto hit = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.kind == c.kind; });
        ASSERT_NE(hit, hits.end());
        EXPECT_EQ(hit->customer, c.customer);
        if (*c.matched) {
            EXPECT_EQ(firstMatch(*hit), c.matched);
        }
        EXPECT_EQ(hit->excerpt.find('\x01'), std::string::npos);
    }

    // A customer's name finds that customer's material.
    for (const auto& hit : search.search("博世")) {
        EXPECT_EQ(hit.customer, "博世");
    }
    EXPECT_FALSE(search.search("博世").empty());
    EXPECT_TRUE(search.search("Lieferant").empty());
}

// The excerpt with its ranges drawn in as [ ].
std::string drawn(const SearchHit& hit)
{
    std::string result;
    std::int64_t unit = 0; // UTF-16 position of byte i
    std::size_t next = 0;
    for (std::size_t i = 0; i <= hit.excerpt.size();) {
        for (; next < hit.ranges.size() * 2; ++next) {
            const auto& [offset, length] = hit.ranges[next / 2];
            if ((next % 2 == 0 ? offset : offset + length) != unit) {
                break;
            }
            result += next % 2 == 0 ? "[" : "]";
        }
        if (i == hit.excerpt.size()) {
            break;
        }
        const auto lead = static_cast<unsigned char>(hit.excerpt[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        result.append(hit.excerpt, i, n);
        unit += n == 4 ? 2 : 1;
        i += n;
    }
    return result;
}

TEST_F(SearchIndexTest, ExcerptsAreCutAroundTheMatchesWithEveryWordMarked)
{
    BusinessStore s = store();
    const std::string filler = "客户介绍了工厂的整体情况以及今年的采购计划，内容较多。";
    const std::string longNote =
        s.add(filler + filler + "最终确认 PRÜFZEUGNIS 3.1 随货，Prüfzeugnis 原件寄送。" + filler + filler)["Id"];
    const std::string shortNote = s.add("Kurz: Prüfzeugnis fehlt")["Id"];
    const std::string germanNote = s.add("Die Lieferung der Zahnräder erfolgt nach Eingang der Anzahlung per Luftfracht "
                                          "direkt an das Werk in Stuttgart.")["Id"];
    const std::string longWordNote = s.add("Vorab Zahlungsbedingungsvereinbarungsentwurf Anzahlung folgt")["Id"];
    SearchIndex search = index();
    search.update(s);

    struct Case {
        const char* query;
        const std::string& note;
        const char* excerpt;
    };
    const std::vector<Case> cases = {
        {"prüfzeugnis", shortNote, "Kurz: [Prüfzeugnis] fehlt"},
        {"prüfzeugnis 原件寄送", longNote, "…最终确认 [PRÜFZEUGNIS] 3.1 随货，[Prüfzeugnis] [原件寄送]…"},
        // Whole words at both ends: "Eingang" and "direkt" are not cut.
        {"Anzahlung", germanNote, "…Eingang der [Anzahlung] per Luftfracht direkt…"},
        // A word too long to take in whole is left out rather than cut.
        {"Anzahlung", longWordNote, "…[Anzahlung] folgt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto hits = search.search(c.query);
        auto hit = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.noteId == c.note; });
        ASSERT_NE(hit, hits.end());
        EXPECT_EQ(drawn(*hit), c.excerpt);
    }
}

TEST_F(SearchIndexTest, ArchivedBlocksPointAtTheirLineAndNewestComesFirst)
{
    BusinessStore s = store();
    Record first = proposedNote("客户\\博世", "第一次沟通交期");
    s.apply(first["Id"], first["Proposal"]["Id"]);
    advance(std::chrono::hours(24));
    Record second = proposedNote("客户\\博世", "第二次沟通交期");
    s.apply(second["Id"], second["Proposal"]["Id"]);

    SearchIndex search = index();
    search.update(s);
    std::vector<SearchHit> notes;
    std::vector<SearchHit> blocks;
    for (auto& hit : search.search("沟通交期", 50)) {
        (hit.inCustomerFile() ? blocks : notes).push_back(hit);
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].noteId, second["Id"]);
    EXPECT_EQ(notes[1].noteId, first["Id"]);
    EXPECT_TRUE(notes[0].settled);
    // Log blocks quote the note's text; the newest block sits at the top.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].path, "客户/博世/01-开发日志.md");
    EXPECT_LT(blocks[0].line, blocks[1].line);
    EXPECT_EQ(blocks[0].date, second["CreatedAt"]);
    EXPECT_EQ(blocks[1].date, first["CreatedAt"]);
}

// Most Chinese words have one or two characters; numbers and short words
// count like any other word.
TEST_F(SearchIndexTest, ShortWordsAreFoundInTextsAndEveryWordCounts)
{
    writeFile(root() / "客户/博世/01-开发日志.md",
        "# 开发日志\n\n## 付款\n\n客户同意预付三成，余款见提单副本。\n\n## 质量\n\n齿轮轴硬度 HRC 27，表面无裂纹。\n");
    BusinessStore s = store();
    const std::string hard = s.add("样品硬度只有 HRC 32，需要返工")["Id"];
    const std::string count = s.add("客户追加 27 件备件")["Id"];
    const std::string soft = s.add("Härte HRC 27 bestätigt, 3号机 已调试")["Id"];
    SearchIndex search = index();
    search.update(s);

    const std::string log = "客户/博世/01-开发日志.md";
    struct Case {
        const char* query;
        std::vector<std::string> found; // note ids or paths
    };
    const std::vector<Case> cases = {
        {"预付", {log}},
        {"预", {log}},
        {"硬度", {hard, log}},
        {"HRC 27", {soft, log}},
        {"27 hrc", {soft, log}},
        {"27", {soft, count, log}},
        {"3号", {soft}},
        {"号机", {soft}},
        {"hä", {soft}},
        {"预付 27", {}},
        {"HRC 2", {soft, log}}, // a word's start, as typed so far
        {"RC 27", {}},          // a short word of letters starts a word
        {"硬度 。", {log}},     // punctuation counts too
        {"。", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> found;
        for (const auto& hit : search.search(c.query)) {
            found.push_back(hit.noteId.empty() ? hit.path : hit.noteId);
        }
        std::vector<std::string> expected = c.found;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
    const auto hits = search.search("预付");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(firstMatch(hits[0]), u"预付");
    EXPECT_EQ(hits[0].line, 5);
}

// A hit inside the blocks an archive writes names the file it is in, the date
// of the archived entry (not the file's) and the line of the word.
TEST_F(SearchIndexTest, ArchiveBlockHitsNameTheirFileEntryDateAndLine)
{
    BusinessStore s = store();
    advance(-std::chrono::hours(24 * 40));
    Record event = this->event("客户\\博世");
    event["Facts"] = Json::array({"客户确认预付款比例为三成"});
    const Record added = s.add("博世来电谈付款");
    const Record note = s.propose(added["Id"], 1, proposal(Json::array({event})));
    s.apply(note["Id"], note["Proposal"]["Id"]);
    advance(std::chrono::hours(24 * 40));
    // A hand-written dated section below the block, as the template's log has them.
    const fs::path logFile = root() / "客户/博世/01-开发日志.md";
    writeFile(logFile, readFile(logFile) + "\n## 2025-03-02 拜访\n\n当面确认预付款的开票抬头。\n");

    SearchIndex search = index();
    search.update(s);
    // The line of the word, read from the file itself.
    auto lineOf = [&](const std::string& path, const std::string& word, std::size_t nth) {
        std::ifstream in(root() / path);
        std::string line;
        std::int64_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.find(word) != std::string::npos && nth-- == 0) {
                return number;
            }
        }
        return std::int64_t{0};
    };
    struct Case {
        std::string path;
        const char* kind;
        std::string date;
        std::int64_t line;
    };
    const std::string entered = note["CreatedAt"];
    const std::vector<Case> cases = {
        {"客户/博世/01-开发日志.md", "开发日志", entered, lineOf("客户/博世/01-开发日志.md", "预付款", 0)},
        {"客户/博世/05-状态卡.md", "状态卡", entered, lineOf("客户/博世/05-状态卡.md", "预付款", 0)},
        {"客户/博世/00-客户总览.md", "客户总览", entered, lineOf("客户/博世/00-客户总览.md", "预付款", 0)},
        {"客户/博世/01-开发日志.md", "开发日志", "2025-03-02T12:00:00.000Z", lineOf("客户/博世/01-开发日志.md", "预付款", 1)},
    };
    const auto hits = search.search("预付款", 50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.date);
        auto hit = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.path == c.path && h.date == c.date; });
        ASSERT_NE(hit, hits.end());
        EXPECT_EQ(hit->kind, c.kind);
        EXPECT_GT(c.line, 1);
        EXPECT_EQ(hit->line, c.line);
        EXPECT_EQ(hit->customer, "博世");
        EXPECT_EQ(firstMatch(*hit), u"预付款");
    }
    // The profile and files of the user's own are "客户档案".
    writeFile(root() / "客户/博世/00-客户档案.md", "# 档案\n\n预付款账户另行通知。\n");
    search.update(s);
    const auto profile = search.search("账户");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].kind, "客户档案");
    EXPECT_EQ(profile[0].line, 3);
}

TEST_F(SearchIndexTest, HandEditsAreFoundAndForgottenAndOnlyChangedFilesAreRead)
{
    BusinessStore s = store();
    SearchIndex search = index();
    const SearchUpdate built = search.update(s);
    EXPECT_GT(built.read, 0u);
    EXPECT_EQ(search.update(s).read, 0u);

    const fs::path log = root() / "客户/博世/01-开发日志.md";
    writeFile(log, "# 开发日志\n\n## 3月拜访\n\n客户确认 Prüfzeugnis 3.1 由工厂出具。\n");
    const SearchUpdate edited = search.update(s);
    EXPECT_EQ(edited.read, 1u);
    const auto hits = search.search("Prüfzeugnis");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "客户/博世/01-开发日志.md");
    EXPECT_EQ(hits[0].line, 5); // the line of the word, below its heading
    EXPECT_EQ(hits[0].title, "01-开发日志.md · 3月拜访");

    writeFile(log, "# 开发日志\n\n## 3月拜访\n\n证书由工厂出具。\n");
    search.update(s);
    EXPECT_TRUE(search.search("Prüfzeugnis").empty());

    fs::remove(log);
    const SearchUpdate removed = search.update(s);
    EXPECT_GE(removed.removed, 1u);
    EXPECT_TRUE(search.search("证书由工厂").empty());
}

TEST_F(SearchIndexTest, UpdatesOfNamedFoldersReadOnlyThoseFolders)
{
    BusinessStore s = store();
    SearchIndex search = index();
    EXPECT_TRUE(search.update(s).full);
    const std::string notes = ".corvantile/customer-inbox/notes";
    const std::string tickets = ".corvantile/decisions/tickets";

    // A hand edit and a new note; only the named folder is looked at.
    const fs::path log = root() / "客户/博世/01-开发日志.md";
    writeFile(log, "# 开发日志\n\n## 3月拜访\n\n客户确认 Prüfzeugnis 3.1 由工厂出具。\n");
    Record note = proposedNote("客户\\博世", "博世要求 Prüfzeugnis 随货");
    SearchUpdate edited = search.update(s, {"客户/博世"});
    EXPECT_FALSE(edited.full);
    EXPECT_EQ(edited.read, 1u);
    auto hits = search.search("Prüfzeugnis");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "客户/博世/01-开发日志.md");

    // The note's folder, and an older request added after it: newest first
    // still, and the note carries its customer's name from the last full pass.
    writeTicket("0123456789abcdef0123456789abcdef", "Prüfzeugnis nur gegen Aufpreis?");
    const SearchUpdate records = search.update(s, {notes, tickets});
    EXPECT_FALSE(records.full);
    EXPECT_EQ(records.read, 2u);
    hits = search.search("Prüfzeugnis");
    ASSERT_EQ(hits.size(), 3u);
    auto found = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.noteId == note["Id"]; });
    ASSERT_NE(found, hits.end());
    EXPECT_EQ(found->customer, "博世");
    EXPECT_EQ(hits[2].ticketId, "0123456789abcdef0123456789abcdef");

    // A deleted word and a deleted file are gone after their folder's update.
    writeFile(log, "# 开发日志\n\n证书由工厂出具。\n");
    search.update(s, {"客户/博世"});
    EXPECT_EQ(search.search("Prüfzeugnis").size(), 2u);
    fs::remove(log);
    EXPECT_EQ(search.update(s, {"客户/博世"}).removed, 1u);
    EXPECT_TRUE(search.search("证书由工厂").empty());

    // A folder the index does not know yet (a new customer) makes it a full pass.
    addCustomer("客户\\Schmidt KG");
    writeFile(root() / "客户/Schmidt KG/00-客户档案.md", "# Schmidt KG\n\nWerkzeugkosten geteilt.\n");
    const SearchUpdate unknown = search.update(s, {"客户/Schmidt KG"});
    EXPECT_TRUE(unknown.full);
    hits = search.search("Werkzeugkosten");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].customer, "Schmidt KG");
    EXPECT_EQ(search.update(s, {"客户/Schmidt KG"}).read, 0u);
}

TEST_F(SearchIndexTest, DeletedDamagedOrForeignDatabasesAreRebuilt)
{
    BusinessStore s = store();
    s.add("报价单 KB-7741 已发出");
    const std::string name = SearchIndex::databaseName(s.workspace());
    {
        SearchIndex search = index();
        search.update(s);
    }
    const fs::path file = m_dataDir.path() / name;
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<std::string> damages = {"delete", "garbage", "truncated", "foreign"};
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage);
        if (damage == "delete") {
            fs::remove(file);
        } else if (damage == "garbage") {
            writeFile(file, std::string(8192, 'x'));
        } else if (damage == "truncated") {
            const std::string bytes = readFile(file);
            writeFile(file, bytes.substr(0, bytes.size() / 3));
        } else {
            // A database of some other program under the index's name.
            fs::remove(file);
            SearchIndex(m_data, s.workspace());
            writeFile(file, readFile(file));
        }
        // Until the program has built it again, a reader is told which it is.
        EXPECT_EQ(failure([&] {
            if (SearchIndex::openReadOnly(m_data, s.workspace())) {
                throw std::logic_error("opened");
            }
        }),
            damage == "delete" ? "no error" : messages::kSearchIndexRebuilding);
        SearchIndex search = index();
        search.update(s);
        EXPECT_EQ(search.search("KB-7741").size(), 1u);
        auto reader = SearchIndex::openReadOnly(m_data, s.workspace());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->search("KB-7741").size(), 1u);
    }
}

// Indexes in users' data folders were built with trigrams alone: such an index
// knows every file's stamp yet holds no short tokens, so it is built again
// rather than kept.
TEST_F(SearchIndexTest, AnIndexOfTheEarlierLayoutIsBuiltAgain)
{
    BusinessStore s = store();
    s.add("预付款已到账");
    const std::size_t files = SearchIndex(m_data, s.workspace()).update(s).read;
    const fs::path file = m_dataDir.path() / SearchIndex::databaseName(s.workspace());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqliteLibrary().open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        search::registerTokenizer(db);
        sqliteExec(db, "DROP TABLE texts; CREATE TABLE names(id INTEGER PRIMARY KEY, words TEXT NOT NULL);"
                       "CREATE VIRTUAL TABLE texts USING fts5(body, tokenize='trigram');"
                       "INSERT INTO texts(rowid, body) SELECT id, '预付款已到账' FROM entries; PRAGMA user_version = 2");
        sqliteLibrary().close_v2(db);
    }
    EXPECT_EQ(failure([&] { SearchIndex::openReadOnly(m_data, s.workspace()); }), messages::kSearchIndexRebuilding);
    SearchIndex search = index();
    EXPECT_EQ(search.update(s).read, files); // every file again
    EXPECT_EQ(search.search("预付").size(), 1u);
    auto reader = SearchIndex::openReadOnly(m_data, s.workspace());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->search("到账").size(), 1u);
}

TEST_F(SearchIndexTest, ReadOnlyWithoutIndexAndNothingInsideTheWorkspace)
{
    BusinessStore s = store();
    EXPECT_FALSE(SearchIndex::openReadOnly(m_data, s.workspace()));
    const auto before = digest();
    SearchIndex search = index();
    search.update(s);
    EXPECT_EQ(digest(), before);
    EXPECT_TRUE(fs::path(search.file()).string().starts_with(m_dataDir.path().string() + "/"));
}

TEST_F(SearchIndexTest, LinksAreNeverFollowed)
{
    TempDir outside;
    writeFile(outside.path() / "geheim.md", "# Geheim\nVERTRAULICH-OUTSIDE\n");
    writeFile(root() / "客户/博世/内部.md", "# 内部\nVERTRAULICH-INSIDE\n");
    fs::create_symlink(outside.path() / "geheim.md", root() / "客户/博世/外部链接.md");
    fs::create_symlink(root() / "客户/博世/内部.md", root() / "客户/博世/内部链接.md");
    fs::create_directories(root() / ".corvantile/customer-inbox/notes");
    writeFile(outside.path() / "note.json", jsonData(Record{{"Id", "0123456789abcdef0123456789abcdef"}, {"Text", "VERTRAULICH-NOTE"}}));
    fs::create_symlink(outside.path() / "note.json", root() / ".corvantile/customer-inbox/notes/0123456789abcdef0123456789abcdef.json");
    // A customer folder that is itself a link.
    fs::create_directories(outside.path() / "客户X");
    writeFile(outside.path() / "客户X/05-状态卡.md", "VERTRAULICH-FOLDER\n");
    writeFile(outside.path() / "客户X/01-开发日志.md", "VERTRAULICH-FOLDER\n");
    writeFile(outside.path() / "客户X/00-客户总览.md", "VERTRAULICH-FOLDER\n");
    fs::create_symlink(outside.path() / "客户X", root() / "客户/客户X");
    // A second name of a file outside the workspace.
    writeFile(outside.path() / "hart.md", "# Hart\nVERTRAULICH-HARDLINK\n");
    fs::create_hard_link(outside.path() / "hart.md", root() / "客户/博世/外部硬链接.md");

    SearchIndex search = index();
    search.update(store());
    EXPECT_TRUE(search.search("VERTRAULICH-OUTSIDE").empty());
    EXPECT_TRUE(search.search("VERTRAULICH-HARDLINK").empty());
    EXPECT_TRUE(search.search("VERTRAULICH-NOTE").empty());
    EXPECT_TRUE(search.search("VERTRAULICH-FOLDER").empty());
    const auto inside = search.search("VERTRAULICH-INSIDE");
    ASSERT_EQ(inside.size(), 1u); // the file itself, not again through its link
    EXPECT_EQ(inside[0].path, "客户/博世/内部.md");
}

TEST_F(SearchIndexTest, YearlyArchiveFoldersAreIndexed)
{
    writeFile(root() / ".corvantile/archive/2019/notes/0123456789abcdef0123456789abcdef.json",
        jsonData(Record{{"Id", "0123456789abcdef0123456789abcdef"}, {"Status", "applied"}, {"Text", "老订单的模具费分摊"},
            {"CreatedAt", "2019-05-01T08:00:00.000Z"}}));
    writeFile(root() / ".corvantile/archive/2019/tickets/fedcba9876543210fedcba9876543210.json",
        jsonData(Record{{"Id", "fedcba9876543210fedcba9876543210"}, {"Status", "completed"}, {"Title", "模具费分摊方案"},
            {"Question", "模具费分摊是否接受"}, {"Customer", "博世"}, {"CreatedAt", "2019-06-01T08:00:00.000Z"}}));
    // A receipt names the note's words in its writes, but is no hit of its own.
    writeFile(root() / ".corvantile/archive/2019/receipts/00112233445566778899aabbccddeeff.json",
        jsonData(Record{{"Id", "00112233445566778899aabbccddeeff"}, {"NoteId", "0123456789abcdef0123456789abcdef"},
            {"Text", "模具费分摊"}, {"Status", "applied"}, {"At", "2019-05-01T08:00:00.000Z"}}));
    SearchIndex search = index();
    search.update(store());
    const auto hits = search.search("模具费分摊");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].kind, searchkind::kTicket);
    EXPECT_EQ(hits[0].ticketId, "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(hits[1].kind, searchkind::kNote);
    EXPECT_TRUE(hits[0].settled && hits[1].settled);
    EXPECT_EQ(hits[1].path, ".corvantile/archive/2019/notes/0123456789abcdef0123456789abcdef.json");
}

// The index follows a record that settles into the yearly archive and comes
// back, whichever of its two folders the watcher names: always one hit, at the
// record's place of the moment.
TEST_F(SearchIndexTest, RecordsAreFollowedBetweenTheActiveFolderAndTheArchive)
{
    BusinessStore s = store();
    Record note = proposedNote("客户\\博世", "博世的模具费分摊方案待定");
    const std::string id = note["Id"];
    s.reject(id, note["Proposal"]["Id"], "暂不处理");
    SearchIndex search = index();
    search.update(s);
    const std::string active = ".corvantile/customer-inbox/notes";
    const std::string archive = ".corvantile/archive/" + string(s.note(id), "UpdatedAt").substr(0, 4) + "/notes";
    auto only = [&](const std::string& folder) {
        const auto hits = search.search("模具费分摊");
        EXPECT_EQ(hits.size(), 1u);
        for (const auto& hit : hits) {
            EXPECT_EQ(hit.path, folder + "/" + id + ".json");
            EXPECT_EQ(hit.noteId, id);
            EXPECT_EQ(hit.kind, searchkind::kNote);
        }
    };
    only(active);

    struct Step {
        const char* what;
        bool toArchive;
        std::vector<std::string> named; // the folders the update is told about
    };
    const std::vector<Step> steps = {
        {"settled, the folder it left named", true, {active}},
        {"back, the folder it left named", false, {archive}},
        {"settled, the folder it reached named", true, {archive}},
        {"back, the folder it reached named", false, {active}},
        {"settled, both named", true, {active, archive}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.toArchive) {
            ASSERT_EQ(s.settle().moved, 1u);
        } else {
            // A settled note that changes again comes back to the active folder.
            s.locked(BusinessStore::kInbox, [&] { s.saveNote(s.note(id)); });
        }
        const SearchUpdate update = search.update(s, step.named);
        EXPECT_FALSE(update.full);
        // The archive's new folder is watched from then on.
        if (&step == &steps.front()) {
            EXPECT_NE(std::find(update.folders.begin(), update.folders.end(), archive), update.folders.end());
        }
        only(step.toArchive ? archive : active);
    }
}

// A database that cannot be trusted: a reader says the index is being built
// again (never SQLite's own words), and the next update builds it again.
TEST_F(SearchIndexTest, DamageSeenByAnyReaderIsRebuiltByTheNextUpdate)
{
    BusinessStore s = store();
    for (int i = 0; i < 400; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i + 1);
        writeFile(root() / ".corvantile/customer-inbox/notes" / (std::string(id) + ".json"),
            jsonData(Record{{"Id", id}, {"Status", "saved"}, {"CreatedAt", "2026-01-02T03:04:05.000Z"},
                {"Text", "第" + std::to_string(i) + "次询价，客户要求 KB-7741 型号的报价和交期，另附包装要求与付款条件说明。"}}));
    }
    s.add("唯一的记号 ZX-0042");
    { SearchIndex(m_data, s.workspace()).update(s); }
    const fs::path file = m_dataDir.path() / SearchIndex::databaseName(s.workspace());

    // Random bytes over the back half of the file, where the full-text pages are.
    std::string bytes = readFile(file);
    ASSERT_GT(bytes.size(), 64u * 1024);
    std::mt19937 random(5);
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(random());
    }
    writeFile(file, bytes);

    // Told at opening or at the query, whichever meets the damage first.
    EXPECT_EQ(failure([&] {
        if (auto reader = SearchIndex::openReadOnly(m_data, s.workspace())) {
            reader->search("KB-7741", 50);
        }
    }),
        messages::kSearchIndexRebuilding);
    // Seen damaged once, it stays so for readers until it is built again.
    EXPECT_EQ(failure([&] { SearchIndex::openReadOnly(m_data, s.workspace()); }), messages::kSearchIndexRebuilding);

    SearchIndex search = index();
    search.update(s);
    EXPECT_EQ(search.search("ZX-0042").size(), 1u);
    EXPECT_EQ(search.search("KB-7741", 50).size(), 50u);
    auto reader = SearchIndex::openReadOnly(m_data, s.workspace());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->search("ZX-0042").size(), 1u);
}

// Runs `action` on a thread. When it still runs after a few seconds it waits
// on the FIFO: bytes written into it set it free, and false is returned.
template <class Action>
bool finishesWithoutWaiting(const fs::path& fifo, Action&& action)
{
    auto done = std::async(std::launch::async, std::forward<Action>(action));
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        done.get();
        return true;
    }
    const std::string garbage(65536, 'x');
    while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            [[maybe_unused]] const ssize_t ignored = ::write(writer, garbage.data(), garbage.size());
            ::close(writer);
        }
    }
    done.get();
    return false;
}

TEST_F(SearchIndexTest, OnlyARegularFileIsOpenedAsTheIndex)
{
    BusinessStore s = store();
    s.add("报价单 KB-7741 已发出");
    const fs::path file = m_dataDir.path() / SearchIndex::databaseName(s.workspace());
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

    std::string readerSaw;
    EXPECT_TRUE(finishesWithoutWaiting(file, [&] {
        readerSaw = failure([&] { SearchIndex::openReadOnly(m_data, s.workspace()); });
    }));
    EXPECT_EQ(readerSaw, messages::kSearchIndexRebuilding);

    std::string writerSaw;
    EXPECT_TRUE(finishesWithoutWaiting(file, [&] {
        writerSaw = failure([&] {
            SearchIndex search = index();
            search.update(s);
            if (search.search("KB-7741").size() != 1) {
                throw std::logic_error("not found");
            }
        });
    }));
    EXPECT_EQ(writerSaw, "no error");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

// Whatever the query holds, the index's own query language never sees it and
// its messages never come back.
TEST_F(SearchIndexTest, QueriesAreNeverReadAsTheIndexsQueryLanguage)
{
    BusinessStore s = store();
    s.add("客户说 NEAR(价格 交期) 要看 \"合同\" 的 col:value 写法");
    SearchIndex search = index();
    search.update(s);
    const std::vector<std::string> queries = {std::string(3, '\0'), std::string("KB\0-7741", 8), "\"\"\"", "\"",
        "NEAR(价格", "col:value", "a* OR b*", "^abc", "(((", "\x01\x02\x01", "- - -", "AND OR NOT"};
    for (const auto& query : queries) {
        SCOPED_TRACE(query);
        EXPECT_EQ(failure([&] { search.search(query); }), "no error");
    }
    EXPECT_EQ(search.search("NEAR(价格").size(), 1u);
    EXPECT_EQ(search.search("col:value").size(), 1u);
    EXPECT_EQ(search.search("\"合同\"").size(), 1u);
}

} // namespace
} // namespace corvantile::testing
