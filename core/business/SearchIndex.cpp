// The search index's database: opening, creating and building it again when it
// cannot be trusted, and the failures readers are told about. The update lives
// in SearchIndexUpdate.cpp, the query in SearchQuery.cpp.
#include "core/business/SearchIndex.h"

#include <filesystem>
#include <stdexcept>

#include <fcntl.h>

#include "core/business/SearchQuery.h"
#include "core/business/SearchTokenizer.h"
#include "core/business/SqliteLibrary.h"
#include "core/business/SqliteStatement.h"
#include "core/foundation/Digest.h"

namespace corvantile {

namespace {

constexpr const char* kFolder = "search-index";
// Marks the databases this program made, so one still being built is told
// apart from some other file under the same name.
constexpr std::int64_t kApplicationId = 0x43565358;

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
CREATE VIRTUAL TABLE texts USING fts5(body, customer, tokenize='corvantile');
)sql";
// How the full-text table is declared: an index of an earlier layout (trigrams
// alone, which cannot find a word of two characters) is built again.
constexpr const char* kTextsDeclaration = "CREATE VIRTUAL TABLE texts USING fts5(body, customer, tokenize='corvantile')";

const char* sentence(SearchIndexError::Reason reason)
{
    switch (reason) {
    case SearchIndexError::Reason::missing:
        return messages::kSearchIndexMissing;
    case SearchIndexError::Reason::rebuilding:
        return messages::kSearchIndexRebuilding;
    case SearchIndexError::Reason::unavailable:
        break;
    }
    return messages::kSearchIndexUnavailable;
}

std::int64_t pragma(sqlite3* db, const char* name)
{
    SqliteStatement query(db, (std::string("PRAGMA ") + name).c_str());
    return query.step() ? query.integer(0) : 0;
}

} // namespace

SearchIndexError::SearchIndexError(Reason reason) : NativeError(sentence(reason)), m_reason(reason) {}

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
    : m_data(dataFolder), m_name(databaseName(workspace)), m_file(dataFolder.path(m_name).string())
{
    try {
        try {
            openForUpdates();
        } catch (const SqliteError& error) {
            if (!error.damaged()) {
                throw;
            }
            // A cache that cannot be trusted is thrown away and built again.
            rebuild();
        }
    } catch (const SqliteError&) {
        // A constructor that throws gets no destructor: the connection is
        // closed here (a busy database, a failed rebuild).
        close();
        throw SearchIndexError(SearchIndexError::Reason::unavailable);
    } catch (...) {
        close();
        throw;
    }
}

std::optional<SearchIndex> SearchIndex::openReadOnly(const LocalStore& dataFolder, const std::string& workspace)
{
    SearchIndex index;
    index.m_data = dataFolder;
    index.m_name = databaseName(workspace);
    const auto attributes = dataFolder.attributes(index.m_name);
    if (!attributes) {
        return std::nullopt;
    }
    index.m_file = dataFolder.path(index.m_name).string();
    if (index.damageNoted()) {
        throw SearchIndexError(SearchIndexError::Reason::rebuilding);
    }
    // SQLite would wait on a FIFO for ever; anything but a regular file is
    // noted as damage for the program to replace.
    if (attributes->type != FileType::regular) {
        index.noteDamage();
        throw SearchIndexError(SearchIndexError::Reason::rebuilding);
    }
    try {
        index.open(true);
    } catch (const SqliteError& error) {
        if (error.corrupt()) {
            index.noteDamage();
        }
        throw SearchIndexError(
            error.damaged() ? SearchIndexError::Reason::rebuilding : SearchIndexError::Reason::unavailable);
    }
    return index;
}

SearchIndex::SearchIndex(SearchIndex&& other) noexcept
    : m_data(std::move(other.m_data))
    , m_name(std::move(other.m_name))
    , m_file(std::move(other.m_file))
    , m_db(std::exchange(other.m_db, nullptr))
    , m_readOnly(other.m_readOnly)
    , m_building(other.m_building)
    , m_damaged(other.m_damaged)
{
}

SearchIndex& SearchIndex::operator=(SearchIndex&& other) noexcept
{
    if (this != &other) {
        close();
        m_data = std::move(other.m_data);
        m_name = std::move(other.m_name);
        m_file = std::move(other.m_file);
        m_db = std::exchange(other.m_db, nullptr);
        m_readOnly = other.m_readOnly;
        m_building = other.m_building;
        m_damaged = other.m_damaged;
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
        sqliteLibrary().close_v2(m_db);
        m_db = nullptr;
    }
}

void SearchIndex::openForUpdates()
{
    // Only a regular file is opened (a FIFO would never answer), and not one
    // a reader found damaged: either is built anew.
    const auto attributes = m_data->attributes(m_name);
    if ((attributes && attributes->type != FileType::regular) || damageNoted()) {
        throw SqliteError(SQLITE_NOTADB, "search index to build again");
    }
    // Created here, not by SQLite, so it gets the data folder's mode 0600.
    m_data->openLockFile(m_name);
    open(false);
}

void SearchIndex::open(bool readOnly)
{
    m_readOnly = readOnly;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOFOLLOW
        | SQLITE_OPEN_NOMUTEX;
    const int code = sqliteLibrary().open_v2(m_file.c_str(), &m_db, flags, nullptr);
    if (code != SQLITE_OK) {
        const std::string what = m_db ? sqliteLibrary().errmsg(m_db) : sqliteLibrary().errstr(code);
        close();
        throw SqliteError(code, what);
    }
    sqliteLibrary().busy_timeout(m_db, 5000);
    search::registerTokenizer(m_db);
    // Room for the hot part of the full-text index of a large workspace
    // (the default of 2 MB is read again for every query).
    sqliteExec(m_db, "PRAGMA cache_size = -16384");
    const std::int64_t version = pragma(m_db, "user_version");
    if (!readOnly) {
        // A cache: a write lost to a power failure is rebuilt like any damage.
        sqliteExec(m_db, "PRAGMA synchronous = OFF");
    }
    const bool ours = version == kVersion || pragma(m_db, "application_id") == kApplicationId;
    if (version == kVersion || (ours && !readOnly)) {
        // The schema must be there as this version wrote it.
        SqliteStatement probe(m_db, "SELECT count(*) FROM files, folders, customers, entries, texts WHERE 0");
        probe.step();
        SqliteStatement texts(m_db, "SELECT sql FROM sqlite_schema WHERE name = 'texts'");
        if (!texts.step() || texts.text(0) != kTextsDeclaration) {
            throw SqliteError(SQLITE_SCHEMA, "search index of an earlier layout");
        }
        m_building = version != kVersion;
        return;
    }
    if (readOnly) {
        // Being built, or of another version: the program builds it (again).
        throw SqliteError(SQLITE_SCHEMA, "search index not built");
    }
    SqliteStatement tables(m_db, "SELECT count(*) FROM sqlite_schema");
    if (!tables.step() || tables.integer(0) != 0) {
        throw SqliteError(SQLITE_SCHEMA, "foreign search index");
    }
    createSchema();
}

void SearchIndex::createSchema()
{
    // The version is written once a full pass has filled the tables; until
    // then readers are told the index is being built.
    sqliteExec(m_db, "BEGIN");
    sqliteExec(m_db, kSchema);
    sqliteExec(m_db, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    sqliteExec(m_db, "COMMIT");
    m_building = true;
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

void SearchIndex::rebuild()
{
    close();
    create();
    m_damaged = false;
}

void SearchIndex::finishBuilding()
{
    sqliteExec(m_db, ("PRAGMA user_version = " + std::to_string(kVersion)).c_str());
    m_building = false;
    std::error_code ignored;
    std::filesystem::remove(m_data->path(damageNote()), ignored);
}

void SearchIndex::noteDamage() const noexcept
{
    m_damaged = true;
    try {
        m_data->write(damageNote(), "damaged\n", false);
    } catch (...) {
        // The next reader meets the damage again and tries again.
    }
}

bool SearchIndex::damageNoted() const
{
    return m_data->exists(damageNote());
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
        if (m_damaged || damageNoted()) {
            rebuild();
        }
        SearchUpdate result;
        try {
            result = updateOnce(business, folders);
        } catch (const SqliteError& error) {
            if (!error.damaged()) {
                throw;
            }
            // Damaged while in use: start again from the files.
            rebuild();
            result = updateOnce(business, nullptr);
        }
        if (result.full && m_building) {
            finishBuilding();
        }
        return result;
    } catch (const SqliteError&) {
        throw SearchIndexError(SearchIndexError::Reason::unavailable);
    }
}

std::vector<SearchHit> SearchIndex::search(std::string_view query, std::size_t limit) const
{
    if (!m_db) {
        throw SearchIndexError(SearchIndexError::Reason::rebuilding);
    }
    try {
        return search::runQuery(m_db, query, limit);
    } catch (const SqliteError& error) {
        if (error.corrupt()) {
            noteDamage();
            throw SearchIndexError(SearchIndexError::Reason::rebuilding);
        }
        throw SearchIndexError(SearchIndexError::Reason::unavailable);
    }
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
