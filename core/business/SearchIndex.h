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
#include "core/foundation/Records.h"

struct sqlite3;

namespace corvantile {

namespace messages {
inline constexpr const char* kSearchIndexMissing = "搜索索引尚未建立";
} // namespace messages

// The switch "允许助手搜索历史" in the data folder's preferences file; off
// unless the file holds `true` under this key.
inline constexpr const char* kSearchPreferencesFile = "native-preferences.json";
inline constexpr const char* kAssistantSearchKey = "assistantSearch";
bool assistantSearchAllowed(const LocalStore& dataFolder) noexcept;

// Kinds of what a search finds, as the user reads them.
namespace searchkind {
inline constexpr const char* kNote = "动态";       // a note still in the inbox
inline constexpr const char* kArchived = "归档";   // an archived or settled note
inline constexpr const char* kTicket = "工单";     // a decision request
inline constexpr const char* kCustomerFile = "客户档案"; // one block of a customer file
} // namespace searchkind

// One hit. The excerpt is plain text; `ranges` mark the matched words in it as
// (offset, length) in UTF-16 code units.
struct SearchHit {
    std::string kind;
    std::string customer;   // the customer's name, empty when none is known
    std::string customerId;
    std::string date;       // time stamp (ISO 8601, UTC)
    std::string title;
    std::string excerpt;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::string noteId;     // notes
    std::string ticketId;   // decision requests
    std::string path;       // the record's or customer file's relative path, `/`-separated
    std::int64_t line = 0;  // customer files: first line of the block, from 1
    bool settled = false;   // a record that can no longer change (read-only when opened)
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
// table with the trigram tokenizer, and the stamp (size, modification time,
// inode) of every file it read, so an update re-reads only changed files.
//
// Every workspace file is read through the business store (confined paths,
// links refused, size limits). A database that cannot be read, is damaged or
// was written by another version is deleted and built again.
//
// An instance is used by one thread at a time. It takes no store lock.
class SearchIndex {
public:
    static constexpr int kVersion = 2;
    static constexpr std::size_t kDefaultLimit = 20;

    // Opens the workspace's index in `dataFolder` for updates, creating it
    // (empty) when missing and rebuilding it when it cannot be trusted.
    // Raises the platform's errors and std::runtime_error from SQLite.
    SearchIndex(const LocalStore& dataFolder, const std::string& workspace);
    // Opens an existing index read-only; nullopt when there is none (or only
    // one of another version or a damaged one): "搜索索引尚未建立".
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
    // full pass did not index makes it a full pass.
    SearchUpdate update(const BusinessStore& business, const std::vector<std::string>& folders);

    // Hits for `query`, newest first, at most `limit`. Words of three or more
    // characters are matched anywhere in the texts (all of them); a query made
    // only of shorter words matches titles and customer names.
    std::vector<SearchHit> search(std::string_view query, std::size_t limit = kDefaultLimit) const;

    // The hit as the assistant reads it (lower camel case keys).
    static Record view(const SearchHit& hit);

private:
    SearchIndex() = default;
    SearchUpdate updateWith(const BusinessStore& business, const std::vector<std::string>* folders);
    SearchUpdate updateOnce(const BusinessStore& business, const std::vector<std::string>* folders);
    void open(bool readOnly);
    void create();
    void close() noexcept;

    std::string m_file; // absolute path of the database
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
};

} // namespace corvantile
