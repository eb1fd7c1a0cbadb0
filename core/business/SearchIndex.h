#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/business/BusinessStore.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"

struct sqlite3;

namespace corvantile {

namespace messages {
inline constexpr const char* kSearchIndexMissing = "搜索索引尚未建立";
inline constexpr const char* kSearchIndexRebuilding = "搜索索引正在重建，请稍后重试";
inline constexpr const char* kSearchIndexUnavailable = "搜索索引暂时无法使用，请稍后重试";
} // namespace messages

// A search or an update of the index that failed, with the reason beside the
// sentence: `missing` (no index yet), `rebuilding` (it cannot be trusted and
// is, or will be at the next update, built again from the files) or
// `unavailable` (SQLite failed otherwise: busy, out of space). SQLite's own
// texts never reach the user.
class SearchIndexError : public NativeError {
public:
    enum class Reason { missing, rebuilding, unavailable };
    explicit SearchIndexError(Reason reason);
    Reason reason() const noexcept { return m_reason; }

private:
    Reason m_reason;
};

// The switch "允许助手搜索历史" in the data folder's preferences file; off
// unless the file holds `true` under this key.
inline constexpr const char* kSearchPreferencesFile = "native-preferences.json";
inline constexpr const char* kAssistantSearchKey = "assistantSearch";
bool assistantSearchAllowed(const LocalStore& dataFolder) noexcept;

// Kinds of what a search finds, as the user reads them: the file it is in.
namespace searchkind {
inline constexpr const char* kNote = "动态";         // a note, in the inbox or archived
inline constexpr const char* kTicket = "工单";       // a decision request
inline constexpr const char* kLog = "开发日志";      // a customer's development log (and its volumes)
inline constexpr const char* kStateCard = "状态卡";  // a customer's state card (and its volumes)
inline constexpr const char* kOverview = "客户总览"; // an overview (and its volumes)
inline constexpr const char* kCustomerFile = "客户档案"; // any other customer file: the profile, notes of the user's own
} // namespace searchkind

// One hit. The excerpt is plain text; `ranges` mark the matched words in it as
// (offset, length) in UTF-16 code units.
struct SearchHit {
    std::string kind;
    std::string customer;   // the customer's name, empty when none is known
    std::string customerId;
    // Time stamp (ISO 8601, UTC): a record's creation, an archive block's entry,
    // a section headed by a date that date, else the file's modification.
    std::string date;
    std::string title;
    std::string excerpt;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::string noteId;     // notes
    std::string ticketId;   // decision requests
    std::string path;       // the record's or customer file's relative path, `/`-separated
    std::int64_t line = 0;  // customer files: the line of the first match, from 1
    bool settled = false;   // a record that can no longer change (read-only when opened)

    // A hit in a customer file (opened as a file), not in a record.
    bool inCustomerFile() const { return noteId.empty() && ticketId.empty(); }
};

// What one update() did.
struct SearchUpdate {
    std::size_t read = 0;      // files read again
    std::size_t removed = 0;   // files gone from the index
    std::size_t unchanged = 0; // files whose stamp still matched
    bool full = false;         // every folder was listed
    // Folders (relative, `/`-separated, "" for the root) to watch for changes:
    // after a full pass every folder whose files are indexed and the archive's
    // folders, else the folders that were listed.
    std::vector<std::string> folders;
};

// The full-text index of one workspace: a cache in the data folder, never the
// truth. One SQLite database per workspace (named after the workspace's
// canonical path) holds the texts of notes, proposals, decision requests and
// customer Markdown files (split at dynamic blocks and headings) in an FTS5
// table with the index's own tokenizer (trigrams, and beside them the tokens
// words of one or two characters are found by: search::registerTokenizer),
// and the stamp (size, modification time,
// inode) of every file it read, so an update re-reads only changed files. A
// note or request that moves between its active folder and the yearly archive
// is followed to its new place.
//
// Every workspace file is read through the business store (confined paths,
// links refused, size limits). Only a regular file is opened as the database.
// A database that cannot be read, is damaged, was written by another version
// or is anything but a regular file is deleted and built again; until a full
// pass has filled it, readers are told it is being rebuilt. Damage that only a
// query meets (any reader's, in any process) is noted beside the database, so
// the next update builds it again.
//
// Failures of SQLite are raised as SearchIndexError; the workspace's own
// failures (a scan that fails) keep their types. An instance is used by one
// thread at a time. It takes no store lock.
class SearchIndex {
public:
    static constexpr int kVersion = 3;
    static constexpr std::size_t kDefaultLimit = 20;

    // Opens the workspace's index in `dataFolder` for updates, creating it
    // (empty) when missing and rebuilding it when it cannot be trusted.
    SearchIndex(const LocalStore& dataFolder, const std::string& workspace);
    // Opens an existing index read-only; nullopt when there is none ("搜索索引
    // 尚未建立"). Raises SearchIndexError `rebuilding` while it cannot be
    // trusted or is being built.
    static std::optional<SearchIndex> openReadOnly(const LocalStore& dataFolder, const std::string& workspace);

    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;
    ~SearchIndex();

    // Relative name of the workspace's index inside the data folder.
    static std::string databaseName(const std::string& workspace);
    const std::string& file() const noexcept { return m_file; }

    // Brings the index up to the workspace's files. Only files whose stamp
    // changed are read; files that cannot be read or parsed are left out until
    // they change again. A scan failure of the workspace itself is raised.
    SearchUpdate update(const BusinessStore& business);
    // The same for the files of `folders` alone (relative, `/`-separated, as
    // update() named them): what the watcher saw change. A folder the last
    // full pass did not index makes it a full pass. A record that left one of
    // them is looked for in its other place; a folder learnt that way is
    // among the update's folders.
    SearchUpdate update(const BusinessStore& business, const std::vector<std::string>& folders);

    // Hits for `query`, newest first, at most `limit`: entries whose text or
    // customer name holds every word of it (search::runQuery). Damage met
    // here raises `rebuilding` and is noted for the next update.
    std::vector<SearchHit> search(std::string_view query, std::size_t limit = kDefaultLimit) const;

    // The hit as the assistant reads it (lower camel case keys).
    static Record view(const SearchHit& hit);

private:
    SearchIndex() = default;
    SearchUpdate updateWith(const BusinessStore& business, const std::vector<std::string>* folders);
    SearchUpdate updateOnce(const BusinessStore& business, const std::vector<std::string>* folders);
    void openForUpdates();
    void open(bool readOnly);
    void createSchema();
    void create();
    void rebuild();
    void finishBuilding();
    void noteDamage() const noexcept;
    bool damageNoted() const;
    std::string damageNote() const { return m_name + ".damaged"; }
    void close() noexcept;

    std::optional<LocalStore> m_data;
    std::string m_name; // relative to the data folder
    std::string m_file; // absolute path of the database
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    bool m_building = false;        // filled by no full pass yet
    mutable bool m_damaged = false; // a query met damage
};

} // namespace corvantile
