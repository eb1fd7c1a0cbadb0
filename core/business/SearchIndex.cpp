#include "core/business/SearchIndex.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include <fcntl.h>

#include "core/business/SqliteLibrary.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

const SqliteLibrary& sqlite()
{
    return sqliteLibrary();
}

constexpr std::uint64_t kRecordLimit = 25165824;
constexpr std::uint64_t kCustomerFileLimit = 2097152;
constexpr const char* kFolder = "search-index";
constexpr const char* kNotes = ".corvantile/customer-inbox/notes";
constexpr const char* kTickets = ".corvantile/decisions/tickets";
constexpr const char* kArchive = ".corvantile/archive";
constexpr std::size_t kTitleLength = 60;
constexpr int kSnippetTokens = 32;
// Markers around matches in snippets; stripped from every indexed text first.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';

// SQLite's failures as exceptions, in this one place. A damaged or foreign file
// is told apart so the index can be rebuilt instead of trusted.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    bool damaged() const noexcept
    {
        const int primary = m_code & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_SCHEMA
            || primary == SQLITE_ERROR || primary == SQLITE_FORMAT;
    }

private:
    int m_code;
};

void check(sqlite3* db, int code)
{
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
        throw SqliteError(code, db ? sqlite().errmsg(db) : sqlite().errstr(code));
    }
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) { check(db, sqlite().prepare_v2(db, sql, -1, &m_statement, nullptr)); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite().finalize(m_statement); }

    Statement& bind(int index, std::string_view text)
    {
        check(m_db, sqlite().bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        check(m_db, sqlite().bind_int64(m_statement, index, value));
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        const int code = sqlite().step(m_statement);
        check(m_db, code);
        return code == SQLITE_ROW;
    }
    void run()
    {
        step();
        reset();
    }
    void reset()
    {
        sqlite().reset(m_statement);
        sqlite().clear_bindings(m_statement);
    }
    std::string text(int column) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite().column_text(m_statement, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite().column_bytes(m_statement, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite().column_int64(m_statement, column); }
    bool null(int column) const { return sqlite().column_type(m_statement, column) == SQLITE_NULL; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};

void exec(sqlite3* db, const char* sql)
{
    check(db, sqlite().exec(db, sql, nullptr, nullptr, nullptr));
}

// The stamp that tells a file changed.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const FileEntry& entry)
{
    return FileStamp{entry.size, entry.modifiedNanos, entry.inode};
}

FileStamp stampOf(const FileAttributes& attributes)
{
    return FileStamp{attributes.size, attributes.modifiedNanos, attributes.inode};
}

std::string stampText(std::int64_t nanos)
{
    return stamp(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos))));
}

// One row of the index.
struct Entry {
    std::string kind;
    std::string customer;
    std::string customerId;
    std::string date;
    std::string title;
    std::string body;
    std::string noteId;
    std::string ticketId;
    std::int64_t line = 0;
    bool settled = false;
};

std::string withoutMarkers(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == kOpen || c == kClose; }), text.end());
    return text;
}

// The first `length` characters of the first non-empty line.
std::string headline(std::string_view text, std::size_t length = kTitleLength)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string line = trimText(text.substr(start, end - start));
        if (!line.empty()) {
            std::size_t at = 0;
            std::size_t characters = 0;
            while (at < line.size() && characters < length) {
                const auto lead = static_cast<unsigned char>(line[at]);
                at += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
                ++characters;
            }
            return at < line.size() ? line.substr(0, at) + "…" : line;
        }
        start = end + 1;
    }
    return {};
}

void appendLine(std::string& body, std::string_view text)
{
    if (text.empty()) {
        return;
    }
    if (!body.empty()) {
        body.push_back('\n');
    }
    body.append(text);
}

void appendList(std::string& body, const Json& record, const char* key)
{
    for (const auto& item : strings(record, key)) {
        appendLine(body, item);
    }
}

bool jsonName(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

bool markdownName(const std::string& name)
{
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

std::string slashed(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The folder of a relative `/`-separated path, "" for the root.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

using CustomerNames = std::map<std::string, std::string>; // Id -> Name

Entry noteEntry(const Record& note, const CustomerNames& names, bool archived)
{
    Entry entry;
    entry.noteId = string(note, "Id");
    const std::string status = string(note, "Status");
    entry.settled = archived || status == "applied" || status == "rejected" || status == "undone";
    entry.kind = archived || status == "applied" ? searchkind::kArchived : searchkind::kNote;
    entry.date = string(note, "CreatedAt");
    if (entry.date.empty()) {
        entry.date = string(note, "UpdatedAt");
    }
    entry.title = headline(string(note, "Text"));
    appendLine(entry.body, string(note, "Text"));
    appendLine(entry.body, string(note, "Clarification"));
    auto proposal = note.find("Proposal");
    if (proposal != note.end() && proposal->is_object()) {
        appendLine(entry.body, string(*proposal, "Summary"));
        auto events = proposal->find("Events");
        if (events != proposal->end() && events->is_array()) {
            for (const auto& event : *events) {
                if (!event.is_object()) {
                    continue;
                }
                const std::string id = string(event, "CustomerId");
                if (entry.customerId.empty() && !id.empty()) {
                    entry.customerId = id;
                    if (auto name = names.find(id); name != names.end()) {
                        entry.customer = name->second;
                    }
                }
                appendLine(entry.body, string(event, "Summary"));
                appendList(entry.body, event, "Facts");
                appendList(entry.body, event, "Judgments");
                appendLine(entry.body, string(event, "NextAction"));
            }
        }
    }
    return entry;
}

Entry ticketEntry(const Record& ticket, bool archived)
{
    Entry entry;
    entry.kind = searchkind::kTicket;
    entry.ticketId = string(ticket, "Id");
    entry.customer = string(ticket, "Customer");
    entry.customerId = string(ticket, "CustomerId");
    const std::string status = string(ticket, "Status");
    entry.settled = archived || status == "completed" || status == "rejected";
    entry.date = string(ticket, "CreatedAt");
    if (entry.date.empty()) {
        entry.date = string(ticket, "UpdatedAt");
    }
    entry.title = string(ticket, "Title");
    appendLine(entry.body, entry.title);
    appendLine(entry.body, string(ticket, "Question"));
    appendLine(entry.body, string(ticket, "Recommendation"));
    appendLine(entry.body, string(ticket, "Result"));
    return entry;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool headingLine(std::string_view line)
{
    std::size_t hashes = 0;
    while (hashes < line.size() && hashes < 6 && line[hashes] == '#') {
        ++hashes;
    }
    return hashes > 0 && (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
}

// The provenance stamp of a dynamic block ("录入：<stamp>；…"), else empty.
std::string blockStamp(std::string_view body)
{
    constexpr std::string_view marker = "录入：";
    const std::size_t at = body.find(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t start = at + marker.size();
    std::size_t end = body.find("；", start);
    if (end == std::string_view::npos) {
        end = body.find('\n', start);
    }
    std::string value = trimText(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    return value.size() >= 10 && value.size() <= 40 ? value : std::string();
}

// A customer file split into sections: each dynamic block is one, and outside
// blocks every heading starts a new one.
std::vector<Entry> customerFileEntries(const std::string& text, const std::string& fileName, const std::string& modified,
    const std::string& customer, const std::string& customerId)
{
    std::vector<Entry> entries;
    Entry current;
    bool inBlock = false;
    auto begin = [&](std::int64_t line) {
        current = Entry{};
        current.kind = searchkind::kCustomerFile;
        current.customer = customer;
        current.customerId = customerId;
        current.line = line;
    };
    auto finish = [&] {
        if (trimText(current.body).empty()) {
            return;
        }
        if (current.title.empty()) {
            current.title = fileName;
        }
        current.date = blockStamp(current.body);
        if (current.date.empty()) {
            current.date = modified;
        }
        entries.push_back(std::move(current));
    };
    begin(1);
    std::int64_t number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        ++number;
        if (startsWith(line, "<!-- corvantile-dynamic:")) {
            finish();
            begin(number);
            inBlock = true;
        } else if (startsWith(line, "<!-- /corvantile-dynamic:")) {
            finish();
            begin(number + 1);
            inBlock = false;
        } else {
            if (!inBlock && headingLine(line)) {
                finish();
                begin(number);
            }
            if (current.title.empty() && headingLine(line)) {
                current.title = trimText(line.substr(line.find_first_not_of('#')));
                if (!current.title.empty()) {
                    current.title = fileName + " · " + current.title;
                }
            }
            appendLine(current.body, line);
        }
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    finish();
    return entries;
}

// One file the workspace holds now and what it is. The numbers are stored.
enum class Source { note = 0, ticket = 1, archive = 2, customerFile = 3 };

// A folder whose files are indexed, as the last full pass found it: what its
// files are, and whether all its files of that kind count (listed) or only the
// ones already known (a shared overview beside files of no customer).
struct Folder {
    Source source = Source::note;
    bool listed = true;
    std::string customer;
    std::string customerId;
};

// Entries get identifiers that grow with their date (milliseconds since the
// epoch times kSameMillisecond, plus a counter), so the full-text table's rowid
// order is newest-last and a search reads its newest hits first without
// sorting every match.
constexpr std::int64_t kSameMillisecond = 4096;

std::int64_t civilDays(std::int64_t year, std::int64_t month, std::int64_t day)
{
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Milliseconds since the epoch of a stamp (YYYY-MM-DDTHH:MM:SS[.mmm]Z); 0 when
// it is not one, which sorts it oldest.
std::int64_t stampMillis(std::string_view date)
{
    auto number = [&](std::size_t at, std::size_t length, std::int64_t& value) {
        if (at + length > date.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (date[i] < '0' || date[i] > '9') {
                return false;
            }
            value = value * 10 + (date[i] - '0');
        }
        return true;
    };
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || month < 1 || month > 12 || day < 1
        || day > 31) {
        return 0;
    }
    if (date.size() >= 19 && number(11, 2, hour) && number(14, 2, minute) && number(17, 2, second)) {
        if (date.size() >= 23 && date[19] == '.') {
            number(20, 3, millis);
        }
    }
    const std::int64_t value = ((civilDays(year, month, day) * 24 + hour) * 60 + minute) * 60 * 1000 + second * 1000 + millis;
    // Keeps the key inside 63 bits for any four-digit year.
    return std::clamp<std::int64_t>(value, 0, std::int64_t{1} << 48);
}

struct Found {
    Source source = Source::note;
    FileStamp stamp;
    std::string customer;   // customer files
    std::string customerId; // customer files
};

// UTF-16 length of a UTF-8 lead byte's character.
std::int64_t units(unsigned char lead)
{
    return lead >= 0xf0 ? 2 : 1;
}

// The snippet without its markers, with the marked ranges in UTF-16 units;
// adjacent ranges are joined.
void unmark(const std::string& marked, SearchHit& hit)
{
    std::int64_t position = 0;
    std::int64_t openedAt = -1;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        const auto c = static_cast<unsigned char>(marked[i]);
        if (c == static_cast<unsigned char>(kOpen)) {
            openedAt = position;
            continue;
        }
        if (c == static_cast<unsigned char>(kClose)) {
            if (openedAt >= 0 && position > openedAt) {
                if (!hit.ranges.empty() && hit.ranges.back().first + hit.ranges.back().second >= openedAt) {
                    auto& last = hit.ranges.back();
                    last.second = std::max(last.second, position - last.first);
                } else {
                    hit.ranges.emplace_back(openedAt, position - openedAt);
                }
            }
            openedAt = -1;
            continue;
        }
        hit.excerpt.push_back(static_cast<char>(c));
        if ((c & 0xc0) != 0x80) {
            position += units(c);
        }
    }
}

// Bytes of one UTF-8 character from its lead byte.
std::size_t utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// Lower case for matching, byte for byte the same length: ASCII letters and
// the Latin-1 capitals (Ä Ö Ü É …), which is what the index's own folding does
// to the texts a search here meets.
std::string folded(std::string_view text)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto c = static_cast<unsigned char>(result[i]);
        if (c >= 'A' && c <= 'Z') {
            result[i] = static_cast<char>(c + 32);
        } else if (c == 0xc3 && i + 1 < result.size()) {
            const auto next = static_cast<unsigned char>(result[i + 1]);
            if (next >= 0x80 && next <= 0x9e && next != 0x97) {
                result[i + 1] = static_cast<char>(next + 0x20);
            }
            ++i;
        }
    }
    return result;
}

// The excerpt of a matched text, made here rather than by the index's
// snippet(), which reads every matched trigram's positions and tokenizes the
// whole text for each hit: up to kExcerptBefore characters before the first
// match, kExcerptLength in all, every occurrence of a word inside it marked. False
// when no word is found as written (then snippet() makes it).
constexpr std::size_t kExcerptBefore = 10;
constexpr std::size_t kExcerptLength = 40;

bool excerptOf(const std::string& body, const std::vector<std::string>& foldedWords, SearchHit& hit)
{
    const std::string text = folded(body);
    // From the first match of any word to the end of the last word's first match.
    std::size_t first = std::string::npos;
    std::size_t last = 0;
    for (const auto& word : foldedWords) {
        const std::size_t at = text.find(word);
        if (at != std::string::npos) {
            first = std::min(first, at);
            last = std::max(last, at + word.size());
        }
    }
    if (first == std::string::npos) {
        return false;
    }
    std::size_t span = 0;
    for (std::size_t i = first; i < last; i += utf8Length(static_cast<unsigned char>(body[i]))) {
        ++span;
    }
    // Back some characters (fewer when that keeps every word in), then forward to the length.
    const std::size_t before = span < kExcerptLength ? std::min(kExcerptBefore, kExcerptLength - span) : 0;
    std::size_t start = first;
    for (std::size_t n = 0; n < before && start > 0; ++n) {
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xc0) == 0x80);
    }
    std::size_t end = start;
    for (std::size_t n = 0; n < kExcerptLength && end < body.size(); ++n) {
        end += utf8Length(static_cast<unsigned char>(body[end]));
    }
    end = std::min(end, body.size());
    // Marked matches, left to right, none overlapping.
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (const auto& word : foldedWords) {
        for (std::size_t at = text.find(word, start); at != std::string::npos && at + word.size() <= end;
             at = text.find(word, at + 1)) {
            marks.emplace_back(at, at + word.size());
        }
    }
    std::sort(marks.begin(), marks.end());
    std::string marked = start > 0 ? "…" : "";
    std::size_t at = start;
    for (const auto& [from, to] : marks) {
        if (from < at) {
            continue;
        }
        marked.append(body, at, from - at);
        marked.push_back(kOpen);
        marked.append(body, from, to - from);
        marked.push_back(kClose);
        at = to;
    }
    marked.append(body, at, end - at);
    if (end < body.size()) {
        marked += "…";
    }
    unmark(marked, hit);
    return true;
}

// Where `needle` occurs in `text`, ASCII letters compared without case (as
// SQLite's LIKE does), in UTF-16 units; nullopt when nowhere.
std::optional<std::pair<std::int64_t, std::int64_t>> findFolded(const std::string& text, const std::string& needle)
{
    if (needle.empty() || needle.size() > text.size()) {
        return std::nullopt;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k) {
            same = fold(text[i + k]) == fold(needle[k]);
        }
        if (same) {
            return std::make_pair(utf16Length(std::string_view(text).substr(0, i)), utf16Length(needle));
        }
    }
    return std::nullopt;
}

std::vector<std::string> words(std::string_view query)
{
    std::vector<std::string> result;
    std::string word;
    for (char c : query) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!word.empty()) {
                result.push_back(std::move(word));
                word.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) {
        result.push_back(std::move(word));
    }
    // The ideographic space separates words as well.
    std::vector<std::string> split;
    for (auto& w : result) {
        std::size_t start = 0;
        for (std::size_t at; (at = w.find("　", start)) != std::string::npos; start = at + 3) {
            if (at > start) {
                split.push_back(w.substr(start, at - start));
            }
        }
        if (start < w.size()) {
            split.push_back(w.substr(start));
        }
    }
    return split;
}

std::int64_t characters(std::string_view text)
{
    std::int64_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }
    return count;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE files(path TEXT PRIMARY KEY, folder TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,
  inode INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX files_folder ON files(folder);
CREATE TABLE folders(folder TEXT PRIMARY KEY, source INTEGER NOT NULL, listed INTEGER NOT NULL, customer TEXT NOT NULL,
  customerId TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE customers(id TEXT PRIMARY KEY, name TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE entries(id INTEGER PRIMARY KEY, path TEXT NOT NULL, kind TEXT NOT NULL, customer TEXT NOT NULL,
  customerId TEXT NOT NULL, date TEXT NOT NULL, title TEXT NOT NULL, noteId TEXT NOT NULL, ticketId TEXT NOT NULL,
  line INTEGER NOT NULL, settled INTEGER NOT NULL);
CREATE INDEX entries_path ON entries(path);
CREATE TABLE names(id INTEGER PRIMARY KEY, words TEXT NOT NULL);
CREATE VIRTUAL TABLE texts USING fts5(body, tokenize='trigram');
)sql";

constexpr const char* kColumns =
    "e.kind, e.customer, e.customerId, e.date, e.title, e.noteId, e.ticketId, e.path, e.line, e.settled";

SearchHit hitFrom(const Statement& row)
{
    SearchHit hit;
    hit.kind = row.text(0);
    hit.customer = row.text(1);
    hit.customerId = row.text(2);
    hit.date = row.text(3);
    hit.title = row.text(4);
    hit.noteId = row.text(5);
    hit.ticketId = row.text(6);
    hit.path = row.text(7);
    hit.line = row.integer(8);
    hit.settled = row.integer(9) != 0;
    return hit;
}

} // namespace

bool assistantSearchAllowed(const LocalStore& dataFolder) noexcept
{
    try {
        const Record preferences = jsonRecord(dataFolder.read(kSearchPreferencesFile, 524288));
        auto it = preferences.find(kAssistantSearchKey);
        return it != preferences.end() && it->is_boolean() && it->get<bool>();
    } catch (...) {
        return false;
    }
}

SearchIndex::SearchIndex(const LocalStore& dataFolder, const std::string& workspace)
{
    // Created here, not by SQLite, so it gets the data folder's mode 0600 and
    // a link at its name is refused.
    dataFolder.openLockFile(databaseName(workspace));
    m_file = dataFolder.path(databaseName(workspace)).string();
    try {
        try {
            open(false);
        } catch (const SqliteError& error) {
            if (!error.damaged()) {
                throw;
            }
            // A cache that cannot be trusted is thrown away and built again.
            close();
            create();
        }
    } catch (...) {
        // A constructor that throws gets no destructor: the connection is
        // closed here (a busy database, a failed rebuild).
        close();
        throw;
    }
}

std::optional<SearchIndex> SearchIndex::openReadOnly(const LocalStore& dataFolder, const std::string& workspace)
{
    SearchIndex index;
    if (!dataFolder.exists(databaseName(workspace))) {
        return std::nullopt;
    }
    index.m_file = dataFolder.path(databaseName(workspace)).string();
    try {
        index.open(true);
    } catch (const SqliteError&) {
        return std::nullopt;
    }
    return index;
}

SearchIndex::SearchIndex(SearchIndex&& other) noexcept
    : m_file(std::move(other.m_file)), m_db(std::exchange(other.m_db, nullptr)), m_readOnly(other.m_readOnly)
{
}

SearchIndex& SearchIndex::operator=(SearchIndex&& other) noexcept
{
    if (this != &other) {
        close();
        m_file = std::move(other.m_file);
        m_db = std::exchange(other.m_db, nullptr);
        m_readOnly = other.m_readOnly;
    }
    return *this;
}

SearchIndex::~SearchIndex()
{
    close();
}

std::string SearchIndex::databaseName(const std::string& workspace)
{
    return std::string(kFolder) + "/" + sha256(workspace).substr(0, 32) + ".sqlite3";
}

void SearchIndex::close() noexcept
{
    if (m_db) {
        sqlite().close_v2(m_db);
        m_db = nullptr;
    }
}

void SearchIndex::open(bool readOnly)
{
    m_readOnly = readOnly;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOFOLLOW
        | SQLITE_OPEN_NOMUTEX;
    const int code = sqlite().open_v2(m_file.c_str(), &m_db, flags, nullptr);
    if (code != SQLITE_OK) {
        const std::string what = m_db ? sqlite().errmsg(m_db) : sqlite().errstr(code);
        close();
        throw SqliteError(code, what);
    }
    sqlite().busy_timeout(m_db, 5000);
    // Room for the hot part of the full-text index of a large workspace
    // (the default of 2 MB is read again for every query).
    exec(m_db, "PRAGMA cache_size = -16384");
    std::int64_t version = 0;
    {
        Statement query(m_db, "PRAGMA user_version");
        if (query.step()) {
            version = query.integer(0);
        }
    }
    if (!readOnly) {
        // A cache: a write lost to a power failure is rebuilt like any damage.
        exec(m_db, "PRAGMA synchronous = OFF");
    }
    if (version == kVersion) {
        // The schema must be there as this version wrote it.
        Statement probe(m_db, "SELECT count(*) FROM files, folders, customers, entries, names, texts WHERE 0");
        probe.step();
        return;
    }
    if (readOnly) {
        throw SqliteError(SQLITE_NOTADB, messages::kSearchIndexMissing);
    }
    Statement tables(m_db, "SELECT count(*) FROM sqlite_schema");
    if (!tables.step() || tables.integer(0) != 0) {
        throw SqliteError(SQLITE_SCHEMA, "foreign search index");
    }
    exec(m_db, "BEGIN");
    exec(m_db, kSchema);
    exec(m_db, ("PRAGMA user_version = " + std::to_string(kVersion)).c_str());
    exec(m_db, "COMMIT");
}

void SearchIndex::create()
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(m_file + suffix, ignored);
    }
    // The same mode as the file it replaces.
    UniqueFd fd(::open(m_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    open(false);
}

SearchUpdate SearchIndex::update(const BusinessStore& business)
{
    return updateWith(business, nullptr);
}

SearchUpdate SearchIndex::update(const BusinessStore& business, const std::vector<std::string>& folders)
{
    return updateWith(business, &folders);
}

SearchUpdate SearchIndex::updateWith(const BusinessStore& business, const std::vector<std::string>* folders)
{
    if (m_readOnly) {
        throw std::logic_error("read-only search index");
    }
    try {
        return updateOnce(business, folders);
    } catch (const SqliteError& error) {
        if (!error.damaged()) {
            throw;
        }
    }
    // Damaged while in use: start again from the files.
    close();
    create();
    return updateOnce(business, nullptr);
}

namespace {

// Lists only the named folders, as the last full pass recorded them, with the
// customer names it stored. False when one of them is not known to the index.
bool partialScan(sqlite3* db, const LocalStore& store, const std::vector<std::string>& changed,
    std::map<std::string, Found>& found, std::map<std::string, std::string>& names)
{
    Statement known(db, "SELECT source, listed, customer, customerId FROM folders WHERE folder = ?");
    Statement knownFiles(db, "SELECT path FROM files WHERE folder = ?");
    for (const auto& folder : changed) {
        known.bind(1, folder);
        if (!known.step()) {
            // A folder the last full pass did not index (a new customer, a
            // new archive year): only a full pass knows what it is.
            return false;
        }
        Folder what{static_cast<Source>(known.integer(0)), known.integer(1) != 0, known.text(2), known.text(3)};
        known.reset();
        if (what.listed) {
            auto entries = store.list(folder, true);
            if (!entries) {
                continue;
            }
            const bool records = what.source != Source::customerFile;
            for (const auto& entry : *entries) {
                if (entry.type == FileType::regular && (records ? jsonName(entry.name) : markdownName(entry.name))) {
                    found[folder + "/" + entry.name] = Found{what.source, stampOf(entry), what.customer, what.customerId};
                }
            }
        } else {
            knownFiles.bind(1, folder);
            std::vector<std::string> paths;
            while (knownFiles.step()) {
                paths.push_back(knownFiles.text(0));
            }
            knownFiles.reset();
            for (const auto& path : paths) {
                if (auto attributes = store.attributes(path); attributes && attributes->type == FileType::regular) {
                    found[path] = Found{what.source, stampOf(*attributes), what.customer, what.customerId};
                }
            }
        }
    }
    Statement customers(db, "SELECT id, name FROM customers");
    while (customers.step()) {
        names.emplace(customers.text(0), customers.text(1));
    }
    return true;
}

} // namespace

SearchUpdate SearchIndex::updateOnce(const BusinessStore& business, const std::vector<std::string>* changed)
{
    const LocalStore& store = business.store();

    std::map<std::string, Found> found; // what the scanned folders hold now
    std::map<std::string, Folder> folders; // full pass: every folder with indexed files
    std::vector<std::string> watchedOnly;  // full pass: folders without indexed files to watch
    CustomerNames names;
    const bool full = changed == nullptr || !partialScan(m_db, store, *changed, found, names);
    if (full) {
        found.clear();
        names.clear();
        auto listRecords = [&](const std::string& folder, Source source) {
            folders[folder] = Folder{source, true, {}, {}};
            auto entries = store.list(folder, true);
            if (!entries) {
                return;
            }
            for (const auto& entry : *entries) {
                if (entry.type == FileType::regular && jsonName(entry.name)) {
                    found[folder + "/" + entry.name] = Found{source, stampOf(entry), {}, {}};
                }
            }
        };
        listRecords(kNotes, Source::note);
        listRecords(kTickets, Source::ticket);
        // The archive and its years are watched for new folders, which only a
        // full pass takes in.
        watchedOnly.push_back(".corvantile");
        watchedOnly.push_back(kArchive);
        if (auto years = store.list(kArchive)) {
            for (const auto& year : *years) {
                if (year.type != FileType::directory) {
                    continue;
                }
                const std::string yearFolder = std::string(kArchive) + "/" + year.name;
                watchedOnly.push_back(yearFolder);
                if (auto kinds = store.list(yearFolder)) {
                    for (const auto& kind : *kinds) {
                        // Notes and requests; receipts hold no words a person looks for.
                        if (kind.type == FileType::directory && (kind.name == "notes" || kind.name == "tickets")) {
                            listRecords(yearFolder + "/" + kind.name, Source::archive);
                        }
                    }
                }
            }
        }

        const std::vector<Record> customers = business.customers();
        for (const auto& customer : customers) {
            names.emplace(string(customer, "Id"), string(customer, "Name"));
        }
        std::vector<std::string> overviews;
        for (const auto& customer : customers) {
            const std::string folder = slashed(string(customer, "Relative"));
            folders[folder] = Folder{Source::customerFile, true, string(customer, "Name"), string(customer, "Id")};
            auto entries = store.list(folder, true);
            if (entries) {
                for (const auto& entry : *entries) {
                    if (entry.type == FileType::regular && markdownName(entry.name)) {
                        found[folder + "/" + entry.name] =
                            Found{Source::customerFile, stampOf(entry), string(customer, "Name"), string(customer, "Id")};
                    }
                }
            }
            overviews.push_back(slashed(string(customer, "Overview")));
        }
        // An overview above the customer's folder is shared: no one customer owns it.
        for (const auto& overview : overviews) {
            if (found.contains(overview)) {
                continue;
            }
            if (auto attributes = store.attributes(overview); attributes && attributes->type == FileType::regular) {
                found[overview] = Found{Source::customerFile, stampOf(*attributes), {}, {}};
                folders.emplace(folderOf(overview), Folder{Source::customerFile, false, {}, {}});
            }
        }
    }

    SearchUpdate result;
    result.full = full;
    std::set<std::string> watched(watchedOnly.begin(), watchedOnly.end());
    for (const auto& [folder, what] : folders) {
        watched.insert(folder);
    }
    if (!full) {
        watched.insert(changed->begin(), changed->end());
    }
    result.folders.assign(watched.begin(), watched.end());
    exec(m_db, "BEGIN IMMEDIATE");
    try {
        // What the index holds of the scanned folders.
        std::map<std::string, FileStamp> indexed;
        auto readStamps = [&](Statement& known) {
            while (known.step()) {
                indexed.emplace(known.text(0),
                    FileStamp{static_cast<std::uint64_t>(known.integer(1)), known.integer(2),
                        static_cast<std::uint64_t>(known.integer(3))});
            }
            known.reset();
        };
        if (full) {
            Statement known(m_db, "SELECT path, size, modified, inode FROM files");
            readStamps(known);
        } else {
            Statement known(m_db, "SELECT path, size, modified, inode FROM files WHERE folder = ?");
            for (const auto& folder : *changed) {
                known.bind(1, folder);
                readStamps(known);
            }
        }

        Statement entryIDs(m_db, "SELECT id FROM entries WHERE path = ?");
        Statement dropText(m_db, "DELETE FROM texts WHERE rowid = ?");
        Statement dropName(m_db, "DELETE FROM names WHERE id = ?");
        Statement putName(m_db, "INSERT INTO names(id, words) VALUES(?, ?)");
        Statement dropEntries(m_db, "DELETE FROM entries WHERE path = ?");
        Statement dropFile(m_db, "DELETE FROM files WHERE path = ?");
        Statement putFile(m_db, "INSERT OR REPLACE INTO files(path, folder, size, modified, inode) VALUES(?, ?, ?, ?, ?)");
        Statement putEntry(m_db,
            "INSERT INTO entries(id, path, kind, customer, customerId, date, title, noteId, ticketId, line, settled) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement putText(m_db, "INSERT INTO texts(rowid, body) VALUES(?, ?)");
        Statement lastOfMillisecond(m_db, "SELECT max(id) FROM entries WHERE id >= ? AND id < ?");
        Statement lastOfAll(m_db, "SELECT max(id) FROM entries");

        // A fresh identifier after those of the same millisecond.
        auto newID = [&](const std::string& date) {
            const std::int64_t base = stampMillis(date) * kSameMillisecond;
            lastOfMillisecond.bind(1, base).bind(2, base + kSameMillisecond);
            std::int64_t id = base;
            if (lastOfMillisecond.step() && !lastOfMillisecond.null(0)) {
                id = lastOfMillisecond.integer(0) + 1;
            }
            lastOfMillisecond.reset();
            if (id >= base + kSameMillisecond) {
                // Thousands of entries of one millisecond: order among them is moot.
                lastOfAll.step();
                id = lastOfAll.integer(0) + 1;
                lastOfAll.reset();
            }
            return id;
        };

        auto forget = [&](const std::string& path) {
            std::vector<std::int64_t> ids;
            entryIDs.bind(1, path);
            while (entryIDs.step()) {
                ids.push_back(entryIDs.integer(0));
            }
            entryIDs.reset();
            for (std::int64_t id : ids) {
                dropText.bind(1, id).run();
                dropName.bind(1, id).run();
            }
            dropEntries.bind(1, path).run();
        };

        for (const auto& [path, stamp] : indexed) {
            if (!found.contains(path)) {
                forget(path);
                dropFile.bind(1, path).run();
                ++result.removed;
            }
        }

        for (const auto& [path, file] : found) {
            auto before = indexed.find(path);
            if (before != indexed.end() && before->second == file.stamp) {
                ++result.unchanged;
                continue;
            }
            forget(path);
            ++result.read;
            FileStamp seen = file.stamp;
            std::vector<Entry> entries;
            // A file that cannot be read or understood is left out until it
            // changes again; its stamp is kept so it is not read on every pass.
            try {
                const std::uint64_t limit = file.source == Source::customerFile ? kCustomerFileLimit : kRecordLimit;
                const Bytes bytes = store.read(path, limit, [&](const FileAttributes& attributes) { seen = stampOf(attributes); });
                if (file.source == Source::customerFile) {
                    const std::string name = path.substr(path.rfind('/') + 1);
                    entries = customerFileEntries(withoutMarkers(BusinessStore::text(bytes)), name,
                        stampText(seen.modified), file.customer, file.customerId);
                } else {
                    const Record record = jsonRecord(bytes);
                    const bool ticket = file.source == Source::ticket
                        || (file.source == Source::archive && record.contains("Question"));
                    Entry entry = ticket ? ticketEntry(record, file.source == Source::archive)
                                         : noteEntry(record, names, file.source == Source::archive);
                    entry.title = withoutMarkers(std::move(entry.title));
                    entry.body = withoutMarkers(std::move(entry.body));
                    entries.push_back(std::move(entry));
                }
            } catch (const SqliteError&) {
                throw;
            } catch (const std::exception&) {
                entries.clear();
            }
            for (const auto& entry : entries) {
                const std::int64_t id = newID(entry.date);
                putEntry.bind(1, id)
                    .bind(2, path)
                    .bind(3, entry.kind)
                    .bind(4, entry.customer)
                    .bind(5, entry.customerId)
                    .bind(6, entry.date)
                    .bind(7, entry.title)
                    .bind(8, entry.noteId)
                    .bind(9, entry.ticketId)
                    .bind(10, entry.line)
                    .bind(11, std::int64_t{entry.settled})
                    .run();
                putText.bind(1, id).bind(2, entry.body).run();
                putName.bind(1, id).bind(2, folded(entry.title + "\n" + entry.customer)).run();
            }
            putFile.bind(1, path)
                .bind(2, folderOf(path))
                .bind(3, static_cast<std::int64_t>(seen.size))
                .bind(4, seen.modified)
                .bind(5, static_cast<std::int64_t>(seen.inode))
                .run();
        }

        if (full) {
            // What a later update of single folders needs to know about them.
            exec(m_db, "DELETE FROM folders");
            exec(m_db, "DELETE FROM customers");
            Statement putFolder(m_db, "INSERT INTO folders(folder, source, listed, customer, customerId) VALUES(?, ?, ?, ?, ?)");
            for (const auto& [folder, what] : folders) {
                putFolder.bind(1, folder)
                    .bind(2, static_cast<std::int64_t>(what.source))
                    .bind(3, std::int64_t{what.listed})
                    .bind(4, what.customer)
                    .bind(5, what.customerId)
                    .run();
            }
            Statement putCustomer(m_db, "INSERT OR REPLACE INTO customers(id, name) VALUES(?, ?)");
            for (const auto& [id, name] : names) {
                putCustomer.bind(1, id).bind(2, name).run();
            }
        }
        exec(m_db, "COMMIT");
    } catch (...) {
        sqlite().exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return result;
}

std::vector<SearchHit> SearchIndex::search(std::string_view query, std::size_t limit) const
{
    std::vector<SearchHit> hits;
    const std::vector<std::string> all = words(query);
    std::vector<std::string> longWords;
    for (const auto& word : all) {
        if (characters(word) >= 3) {
            longWords.push_back(word);
        }
    }
    if (all.empty() || limit == 0) {
        return hits;
    }
    const auto count = static_cast<std::int64_t>(limit);

    if (!longWords.empty()) {
        std::string match;
        for (const auto& word : longWords) {
            if (!match.empty()) {
                match += " AND ";
            }
            match += '"';
            for (char c : word) {
                match += c;
                if (c == '"') {
                    match += '"';
                }
            }
            match += '"';
        }
        // Identifiers grow with the date: the full-text table hands over its
        // matches newest first and stops at the limit, so only those few get
        // an excerpt and nothing is sorted.
        const std::string sql = std::string("SELECT ") + kColumns
            + ", texts.body, e.id FROM texts JOIN entries e ON e.id = texts.rowid WHERE texts MATCH ? "
              "ORDER BY texts.rowid DESC LIMIT ?";
        Statement rows(m_db, sql.c_str());
        rows.bind(1, match).bind(2, count);
        std::vector<std::string> foldedWords;
        for (const auto& word : longWords) {
            foldedWords.push_back(folded(word));
        }
        std::optional<Statement> snippet;
        while (rows.step()) {
            hits.push_back(hitFrom(rows));
            if (excerptOf(rows.text(10), foldedWords, hits.back())) {
                continue;
            }
            if (!snippet) {
                const std::string excerptSql = "SELECT snippet(texts, 0, char(1), char(2), '…', "
                    + std::to_string(kSnippetTokens) + ") FROM texts WHERE texts MATCH ? AND rowid = ?";
                snippet.emplace(m_db, excerptSql.c_str());
            }
            snippet->bind(1, match).bind(2, rows.integer(11));
            if (snippet->step()) {
                unmark(snippet->text(0), hits.back());
            }
            snippet->reset();
        }
        return hits;
    }

    // Words too short for trigrams: titles and customer names only.
    // A narrow table of folded titles and names, read newest first until the
    // limit: far less to read than the entries themselves.
    std::string sql = std::string("SELECT ") + kColumns + " FROM names n JOIN entries e ON e.id = n.id WHERE ";
    for (std::size_t i = 0; i < all.size(); ++i) {
        sql += i ? " AND " : "";
        sql += "instr(n.words, ?) > 0";
    }
    sql += " ORDER BY n.id DESC LIMIT ?";
    Statement rows(m_db, sql.c_str());
    int index = 1;
    for (const auto& word : all) {
        rows.bind(index++, folded(word));
    }
    rows.bind(index, count);
    while (rows.step()) {
        SearchHit hit = hitFrom(rows);
        hit.excerpt = hit.title;
        for (const auto& word : all) {
            if (auto range = findFolded(hit.excerpt, word)) {
                hit.ranges.push_back(*range);
            }
        }
        std::sort(hit.ranges.begin(), hit.ranges.end());
        hits.push_back(std::move(hit));
    }
    return hits;
}

Record SearchIndex::view(const SearchHit& hit)
{
    Json ranges = Json::array();
    for (const auto& [offset, length] : hit.ranges) {
        ranges.push_back(Record{{"offset", offset}, {"length", length}});
    }
    Record record{
        {"kind", hit.kind},
        {"customer", hit.customer},
        {"customerId", hit.customerId},
        {"date", hit.date},
        {"title", hit.title},
        {"excerpt", hit.excerpt},
        {"matches", std::move(ranges)},
        {"path", hit.path},
        {"settled", hit.settled},
    };
    if (!hit.noteId.empty()) {
        record["noteId"] = hit.noteId;
    }
    if (!hit.ticketId.empty()) {
        record["ticketId"] = hit.ticketId;
    }
    if (hit.line > 0) {
        record["line"] = hit.line;
    }
    return record;
}

} // namespace corvantile
