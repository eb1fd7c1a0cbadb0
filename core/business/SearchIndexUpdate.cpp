// Bringing the search index up to the workspace's files: which files there
// are now (every folder, or only those the watcher named), which of them
// changed since the index read them, and what they hold.
#include "core/business/SearchIndex.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core/business/SearchEntries.h"
#include "core/business/SqliteStatement.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

using search::CustomerNames;
using search::Entry;
using search::stampMillis;

constexpr std::uint64_t kRecordLimit = 25165824;
constexpr std::uint64_t kCustomerFileLimit = 2097152;
constexpr const char* kNotes = ".corvantile/customer-inbox/notes";
constexpr const char* kTickets = ".corvantile/decisions/tickets";
constexpr const char* kArchive = ".corvantile/archive";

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

struct Found {
    Source source = Source::note;
    FileStamp stamp;
    std::string customer;   // customer files
    std::string customerId; // customer files
};

// A note or decision request is the same record in the active folder and in
// the yearly archive: "notes/<id>" or "tickets/<id>", from either path.
struct RecordKey {
    std::string kind;
    std::string id;
    std::string text() const { return kind + "/" + id; }
};

std::optional<RecordKey> recordKey(const std::string& path, Source source)
{
    if (source == Source::customerFile || !jsonName(path)) {
        return std::nullopt;
    }
    const std::string folder = folderOf(path);
    RecordKey key{folder.substr(folder.rfind('/') + 1), path.substr(folder.size() + 1)};
    key.id.resize(key.id.size() - 5);
    if ((key.kind != "notes" && key.kind != "tickets") || !isRecordID(key.id)) {
        return std::nullopt;
    }
    return key;
}

Source sourceAt(const std::string& path)
{
    if (path.starts_with(std::string(kArchive) + "/")) {
        return Source::archive;
    }
    return path.starts_with(std::string(kTickets) + "/") ? Source::ticket : Source::note;
}

// Entries get identifiers that grow with their date (milliseconds since the
// epoch times kSameMillisecond, plus a counter), so the full-text table's rowid
// order is newest-last and a search reads its newest hits first without
// sorting every match.
constexpr std::int64_t kSameMillisecond = 4096;

// The statements an update writes with, prepared once inside its transaction.
class IndexWriter {
public:
    explicit IndexWriter(sqlite3* db) : m_db(db) {}

    // Takes a file's entries out of the index; its stamp stays.
    void forget(const std::string& path)
    {
        std::vector<std::int64_t> ids;
        m_entryIDs.bind(1, path);
        while (m_entryIDs.step()) {
            ids.push_back(m_entryIDs.integer(0));
        }
        m_entryIDs.reset();
        for (std::int64_t id : ids) {
            m_dropText.bind(1, id).run();
        }
        m_dropEntries.bind(1, path).run();
    }

    void dropFile(const std::string& path)
    {
        forget(path);
        m_dropFile.bind(1, path).run();
    }

    void put(const std::string& path, const std::vector<Entry>& entries, const FileStamp& seen)
    {
        for (const auto& entry : entries) {
            const std::int64_t id = newID(entry.date);
            m_putEntry.bind(1, id)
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
            m_putText.bind(1, id).bind(2, entry.body).bind(3, entry.customer).run();
        }
        m_putFile.bind(1, path)
            .bind(2, folderOf(path))
            .bind(3, static_cast<std::int64_t>(seen.size))
            .bind(4, seen.modified)
            .bind(5, static_cast<std::int64_t>(seen.inode))
            .run();
    }

private:
    // A fresh identifier after those of the same millisecond.
    std::int64_t newID(const std::string& date)
    {
        const std::int64_t base = stampMillis(date) * kSameMillisecond;
        m_lastOfMillisecond.bind(1, base).bind(2, base + kSameMillisecond);
        std::int64_t id = base;
        if (m_lastOfMillisecond.step() && !m_lastOfMillisecond.null(0)) {
            id = m_lastOfMillisecond.integer(0) + 1;
        }
        m_lastOfMillisecond.reset();
        if (id >= base + kSameMillisecond) {
            // Thousands of entries of one millisecond: order among them is moot.
            m_lastOfAll.step();
            id = m_lastOfAll.integer(0) + 1;
            m_lastOfAll.reset();
        }
        return id;
    }

    sqlite3* m_db;
    SqliteStatement m_entryIDs{m_db, "SELECT id FROM entries WHERE path = ?"};
    SqliteStatement m_dropText{m_db, "DELETE FROM texts WHERE rowid = ?"};
    SqliteStatement m_dropEntries{m_db, "DELETE FROM entries WHERE path = ?"};
    SqliteStatement m_dropFile{m_db, "DELETE FROM files WHERE path = ?"};
    SqliteStatement m_putFile{
        m_db, "INSERT OR REPLACE INTO files(path, folder, size, modified, inode) VALUES(?, ?, ?, ?, ?)"};
    SqliteStatement m_putEntry{m_db,
        "INSERT INTO entries(id, path, kind, customer, customerId, date, title, noteId, ticketId, line, settled) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
    SqliteStatement m_putText{m_db, "INSERT INTO texts(rowid, body, customer) VALUES(?, ?, ?)"};
    SqliteStatement m_lastOfMillisecond{m_db, "SELECT max(id) FROM entries WHERE id >= ? AND id < ?"};
    SqliteStatement m_lastOfAll{m_db, "SELECT max(id) FROM entries"};
};

// One update: the files of the scanned folders against what the index holds
// of them.
class IndexUpdate {
public:
    IndexUpdate(sqlite3* db, const BusinessStore& business, const std::vector<std::string>* changed)
        : m_db(db), m_business(business), m_store(business.store()), m_changed(changed)
    {
    }

    SearchUpdate run()
    {
        m_full = m_changed == nullptr || !scanNamedFolders();
        if (m_full) {
            scanWorkspace();
        }
        sqliteExec(m_db, "BEGIN IMMEDIATE");
        try {
            IndexWriter writer(m_db);
            readIndexedStamps();
            followMovedRecords();
            dropRemovedFiles(writer);
            readChangedFiles(writer);
            recordFolders();
            sqliteExec(m_db, "COMMIT");
        } catch (...) {
            rollBack();
            throw;
        }
        m_result.full = m_full;
        m_result.folders = watchedFolders();
        return m_result;
    }

private:
    void rollBack() noexcept
    {
        try {
            sqliteExec(m_db, "ROLLBACK");
        } catch (...) {
        }
    }

    // ---- Which files there are ---------------------------------------------

    // Lists only the named folders, as the last full pass recorded them, with
    // the customer names it stored. False when one of them is not known to
    // the index (a new customer, a new archive year): only a full pass knows
    // what it is.
    bool scanNamedFolders()
    {
        SqliteStatement known(m_db, "SELECT source, listed, customer, customerId FROM folders WHERE folder = ?");
        for (const auto& folder : *m_changed) {
            known.bind(1, folder);
            if (!known.step()) {
                return false;
            }
            const Folder what{static_cast<Source>(known.integer(0)), known.integer(1) != 0, known.text(2), known.text(3)};
            known.reset();
            if (what.listed) {
                listFolder(folder, what);
            } else {
                lookAtKnownFiles(folder, what);
            }
        }
        SqliteStatement customers(m_db, "SELECT id, name FROM customers");
        while (customers.step()) {
            m_names.emplace(customers.text(0), customers.text(1));
        }
        return true;
    }

    // Every file of the folder's kind (records or Markdown files).
    void listFolder(const std::string& folder, const Folder& what)
    {
        auto entries = m_store.list(folder, true);
        if (!entries) {
            return;
        }
        const bool records = what.source != Source::customerFile;
        for (const auto& entry : *entries) {
            if (entry.type == FileType::regular && (records ? jsonName(entry.name) : markdownName(entry.name))) {
                m_found[folder + "/" + entry.name] = Found{what.source, stampOf(entry), what.customer, what.customerId};
            }
        }
    }

    // Only the files of the folder the index holds already (a shared overview).
    void lookAtKnownFiles(const std::string& folder, const Folder& what)
    {
        SqliteStatement knownFiles(m_db, "SELECT path FROM files WHERE folder = ?");
        knownFiles.bind(1, folder);
        std::vector<std::string> paths;
        while (knownFiles.step()) {
            paths.push_back(knownFiles.text(0));
        }
        for (const auto& path : paths) {
            if (auto attributes = m_store.attributes(path); attributes && attributes->type == FileType::regular) {
                m_found[path] = Found{what.source, stampOf(*attributes), what.customer, what.customerId};
            }
        }
    }

    void scanWorkspace()
    {
        m_found.clear();
        m_names.clear();
        listRecords(kNotes, Source::note);
        listRecords(kTickets, Source::ticket);
        listArchive();
        listCustomers();
    }

    void listRecords(const std::string& folder, Source source)
    {
        m_folders[folder] = Folder{source, true, {}, {}};
        listFolder(folder, m_folders[folder]);
    }

    // The archive and its years are watched for new folders, which only a
    // full pass takes in.
    void listArchive()
    {
        m_watchedOnly.push_back(".corvantile");
        m_watchedOnly.push_back(kArchive);
        auto years = m_store.list(kArchive);
        if (!years) {
            return;
        }
        for (const auto& year : *years) {
            if (year.type != FileType::directory) {
                continue;
            }
            const std::string yearFolder = std::string(kArchive) + "/" + year.name;
            m_watchedOnly.push_back(yearFolder);
            if (auto kinds = m_store.list(yearFolder)) {
                for (const auto& kind : *kinds) {
                    // Notes and requests; receipts hold no words a person looks for.
                    if (kind.type == FileType::directory && (kind.name == "notes" || kind.name == "tickets")) {
                        listRecords(yearFolder + "/" + kind.name, Source::archive);
                    }
                }
            }
        }
    }

    void listCustomers()
    {
        const std::vector<Record> customers = m_business.customers();
        for (const auto& customer : customers) {
            m_names.emplace(string(customer, "Id"), string(customer, "Name"));
        }
        std::vector<std::string> overviews;
        for (const auto& customer : customers) {
            const std::string folder = slashed(string(customer, "Relative"));
            m_folders[folder] = Folder{Source::customerFile, true, string(customer, "Name"), string(customer, "Id")};
            listFolder(folder, m_folders[folder]);
            overviews.push_back(slashed(string(customer, "Overview")));
        }
        // An overview above the customer's folder is shared: no one customer owns it.
        for (const auto& overview : overviews) {
            if (m_found.contains(overview)) {
                continue;
            }
            if (auto attributes = m_store.attributes(overview); attributes && attributes->type == FileType::regular) {
                m_found[overview] = Found{Source::customerFile, stampOf(*attributes), {}, {}};
                m_folders.emplace(folderOf(overview), Folder{Source::customerFile, false, {}, {}});
            }
        }
    }

    // ---- What the index holds of them --------------------------------------

    void readIndexedStamps()
    {
        if (m_full) {
            SqliteStatement known(m_db, "SELECT path, size, modified, inode FROM files");
            addStamps(known);
            return;
        }
        SqliteStatement known(m_db, "SELECT path, size, modified, inode FROM files WHERE folder = ?");
        for (const auto& folder : *m_changed) {
            known.bind(1, folder);
            addStamps(known);
        }
    }

    void addStamps(SqliteStatement& known)
    {
        while (known.step()) {
            m_indexed.emplace(known.text(0),
                FileStamp{static_cast<std::uint64_t>(known.integer(1)), known.integer(2),
                    static_cast<std::uint64_t>(known.integer(3))});
        }
        known.reset();
    }

    // ---- Records that moved ------------------------------------------------

    // A note or request that settled into the yearly archive, or came back
    // from it, is the same record at a new path; the watcher may have named
    // only one of its two folders. Its new place is looked up and read, and
    // its old place forgotten, so it is found exactly once. A full pass lists
    // both places itself.
    void followMovedRecords()
    {
        if (m_full) {
            return;
        }
        std::map<std::string, std::string> foundByKey;
        for (const auto& [path, file] : m_found) {
            if (auto key = recordKey(path, file.source)) {
                foundByKey.emplace(key->text(), path);
            }
        }
        std::vector<std::pair<std::string, Found>> arrived;
        for (const auto& [path, stamp] : m_indexed) {
            const auto key = m_found.contains(path) ? std::nullopt : recordKey(path, sourceAt(path));
            if (key && !foundByKey.contains(key->text())) {
                if (auto now = placeNow(*key); now && *now != path && !m_found.contains(*now)) {
                    arrived.emplace_back(*now, Found{sourceAt(*now), stampAt(*now), {}, {}});
                }
            }
        }
        for (auto& [path, file] : arrived) {
            learnFolder(path);
            if (auto stamp = storedStamp(path)) {
                m_indexed.emplace(path, *stamp);
            }
            m_found.emplace(path, std::move(file));
        }
        forgetEarlierPlaces();
    }

    // Records read from a named folder whose earlier place, in a folder not
    // named, the index still holds although it is gone.
    void forgetEarlierPlaces()
    {
        SqliteStatement archiveFolders(m_db, "SELECT folder FROM folders WHERE source = ?");
        archiveFolders.bind(1, static_cast<std::int64_t>(Source::archive));
        std::vector<std::string> archived;
        while (archiveFolders.step()) {
            archived.push_back(archiveFolders.text(0));
        }
        SqliteStatement held(m_db, "SELECT 1 FROM files WHERE path = ?");
        for (const auto& [path, file] : m_found) {
            const auto key = m_indexed.contains(path) ? std::nullopt : recordKey(path, file.source);
            if (!key) {
                continue;
            }
            std::vector<std::string> places{activePath(*key)};
            for (const auto& folder : archived) {
                if (folder.ends_with("/" + key->kind)) {
                    places.push_back(folder + "/" + key->id + ".json");
                }
            }
            for (const auto& place : places) {
                held.bind(1, place);
                const bool indexed = held.step();
                held.reset();
                if (indexed && place != path && !m_found.contains(place) && !m_store.exists(place)) {
                    m_gone.insert(place);
                }
            }
        }
    }

    std::string activePath(const RecordKey& key) const
    {
        return (key.kind == "notes" ? std::string(kNotes) : std::string(kTickets)) + "/" + key.id + ".json";
    }

    // Where the record is at this moment, if anywhere.
    std::optional<std::string> placeNow(const RecordKey& key) const
    {
        auto regular = [&](const std::string& path) {
            auto attributes = m_store.attributes(path);
            return attributes && attributes->type == FileType::regular;
        };
        if (const std::string active = activePath(key); regular(active)) {
            return active;
        }
        auto archived = m_business.archivedRecord(key.kind, key.id);
        return archived && regular(*archived) ? archived : std::nullopt;
    }

    FileStamp stampAt(const std::string& path) const
    {
        auto attributes = m_store.attributes(path);
        return attributes ? stampOf(*attributes) : FileStamp{};
    }

    std::optional<FileStamp> storedStamp(const std::string& path) const
    {
        SqliteStatement stored(m_db, "SELECT size, modified, inode FROM files WHERE path = ?");
        stored.bind(1, path);
        if (!stored.step()) {
            return std::nullopt;
        }
        return FileStamp{static_cast<std::uint64_t>(stored.integer(0)), stored.integer(1),
            static_cast<std::uint64_t>(stored.integer(2))};
    }

    // A record folder the index did not know (a new archive year) is known
    // from now on, and watched with its year.
    void learnFolder(const std::string& path)
    {
        const std::string folder = folderOf(path);
        SqliteStatement known(m_db, "SELECT 1 FROM folders WHERE folder = ?");
        known.bind(1, folder);
        if (!known.step()) {
            m_folders.emplace(folder, Folder{sourceAt(path), true, {}, {}});
        }
        m_watchedOnly.push_back(folder);
        if (sourceAt(path) == Source::archive) {
            m_watchedOnly.push_back(folderOf(folder));
        }
    }

    // ---- Writing -----------------------------------------------------------

    void dropRemovedFiles(IndexWriter& writer)
    {
        for (const auto& [path, stamp] : m_indexed) {
            if (!m_found.contains(path)) {
                m_gone.insert(path);
            }
        }
        for (const auto& path : m_gone) {
            writer.dropFile(path);
            ++m_result.removed;
        }
    }

    void readChangedFiles(IndexWriter& writer)
    {
        for (const auto& [path, file] : m_found) {
            auto before = m_indexed.find(path);
            if (before != m_indexed.end() && before->second == file.stamp) {
                ++m_result.unchanged;
                continue;
            }
            writer.forget(path);
            ++m_result.read;
            FileStamp seen = file.stamp;
            const std::vector<Entry> entries = entriesOf(path, file, seen);
            writer.put(path, entries, seen);
        }
    }

    // What one file holds. A file that cannot be read or understood gives
    // nothing until it changes again; its stamp is kept so it is not read on
    // every pass.
    std::vector<Entry> entriesOf(const std::string& path, const Found& file, FileStamp& seen) const
    {
        try {
            const std::uint64_t limit = file.source == Source::customerFile ? kCustomerFileLimit : kRecordLimit;
            const auto stamp = [&](const FileAttributes& attributes) { seen = stampOf(attributes); };
            // A customer file with a second name may be someone else's file
            // outside the workspace: its text must not reach the index.
            const Bytes bytes = file.source == Source::customerFile ? m_store.readSingleName(path, limit, stamp)
                                                                     : m_store.read(path, limit, stamp);
            if (file.source == Source::customerFile) {
                const std::string name = path.substr(path.rfind('/') + 1);
                return search::customerFileEntries(search::withoutMarkers(BusinessStore::text(bytes)), name,
                    stampText(seen.modified), file.customer, file.customerId);
            }
            const Record record = jsonRecord(bytes);
            const bool archived = file.source == Source::archive;
            const bool ticket = file.source == Source::ticket || (archived && record.contains("Question"));
            return {search::recordEntry(record, ticket, archived, m_names)};
        } catch (const SqliteError&) {
            throw;
        } catch (const std::exception&) {
            return {};
        }
    }

    // What a later update of single folders needs to know about them: after
    // a full pass all of them, else the ones learnt now.
    void recordFolders()
    {
        if (m_full) {
            sqliteExec(m_db, "DELETE FROM folders");
            sqliteExec(m_db, "DELETE FROM customers");
        }
        SqliteStatement putFolder(
            m_db, "INSERT OR REPLACE INTO folders(folder, source, listed, customer, customerId) VALUES(?, ?, ?, ?, ?)");
        for (const auto& [folder, what] : m_folders) {
            putFolder.bind(1, folder)
                .bind(2, static_cast<std::int64_t>(what.source))
                .bind(3, std::int64_t{what.listed})
                .bind(4, what.customer)
                .bind(5, what.customerId)
                .run();
        }
        if (m_full) {
            SqliteStatement putCustomer(m_db, "INSERT OR REPLACE INTO customers(id, name) VALUES(?, ?)");
            for (const auto& [id, name] : m_names) {
                putCustomer.bind(1, id).bind(2, name).run();
            }
        }
    }

    // After a full pass every folder whose files are indexed and the
    // archive's folders, else the folders that were listed (and any learnt).
    std::vector<std::string> watchedFolders() const
    {
        std::set<std::string> watched(m_watchedOnly.begin(), m_watchedOnly.end());
        for (const auto& [folder, what] : m_folders) {
            watched.insert(folder);
        }
        if (!m_full) {
            watched.insert(m_changed->begin(), m_changed->end());
        }
        return {watched.begin(), watched.end()};
    }

    sqlite3* m_db;
    const BusinessStore& m_business;
    const LocalStore& m_store;
    const std::vector<std::string>* m_changed;
    bool m_full = false;
    std::map<std::string, Found> m_found;       // what the scanned folders hold now
    std::map<std::string, Folder> m_folders;    // folders to record: all (full pass) or learnt ones
    std::vector<std::string> m_watchedOnly;     // folders without indexed files to watch
    CustomerNames m_names;
    std::map<std::string, FileStamp> m_indexed; // what the index holds of the scanned folders
    std::set<std::string> m_gone;               // indexed files no longer there
    SearchUpdate m_result;
};

} // namespace

SearchUpdate SearchIndex::updateOnce(const BusinessStore& business, const std::vector<std::string>* changed)
{
    return IndexUpdate(m_db, business, changed).run();
}

} // namespace corvantile
