/*
 * Keeps one workspace's note files and customer scan between refreshes so unchanged files are not
 * read again. list() must run first: notes() and actions() both filter the same stored listing and
 * return nothing without it. Each file is decoded through m_files, which notes() and actions()
 * share, so a file read for one is not parsed again for the other. The customer scan is kept until
 * a customer that a reminder names is missing or its log or state file is no longer a plain file.
 * That check goes through FileCheck, which walks folders without following links.
 */
#include "app/model/WorkbenchCache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/workspace/Messages.h"

namespace corvantile {

namespace {

// The workspace's own note listing reads at most this many entries, and lists
// the most recently written of them.
constexpr std::size_t kMaxNoteEntries = 3000;
// Used after sorting newest first, so only the 500 most recently written survive; more than
// kMaxNoteEntries files makes notes() throw instead.
constexpr std::size_t kMaxListedNotes = 500;

bool endsWithJson(const std::string& name)
{
    // ".json" is five characters, so a shorter name can never match.
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// Whether customer files are still plain files, cheap enough to ask for every
// reminder's customer on each refresh: the workspace root is opened once and
// each folder reached in one step that refuses links on the way, as the store
// does. Any doubt answers no, which only costs a new customer scan.
class FileCheck {
public:
    // If the root cannot be opened, m_root stays negative and regular() answers false for every
    // path.
    explicit FileCheck(const LocalStore& store)
        : m_store(store)
        , m_root(::open(store.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~FileCheck()
    {
        closeFolder();
        if (m_root >= 0) {
            ::close(m_root);
        }
    }
    FileCheck(const FileCheck&) = delete;
    FileCheck& operator=(const FileCheck&) = delete;

    // Example: "customers\a\log.json" becomes "customers/a/log.json", then folder "customers/a"
    // and leaf "log.json". A path with no slash uses "." as its folder.
    bool regular(const std::string& relative)
    {
        if (relative.empty() || m_root < 0) {
            return false;
        }
        if (m_fallback) {
            return byStore(relative);
        }
        std::string path = relative;
        std::replace(path.begin(), path.end(), '\\', '/');
        // Looping while start <= size also checks the part after the last slash, so a trailing
        // slash yields an empty part and is refused, as a leading one is.
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view part = std::string_view(path).substr(start, end - start);
            if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
                return false;
            }
            start = end + 1;
        }
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        // The open folder is reused while consecutive paths share it, so customers checked in turn
        // cost one openat2 per folder.
        if (m_folder < 0 || folder != m_folderName) {
            closeFolder();
            struct open_how how {};
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            // Resolution must stay under the root, and any symbolic or magic link in the folder
            // part fails the open.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            const long fd = ::syscall(SYS_openat2, m_root, folder.c_str(), &how, sizeof how);
            if (fd < 0) {
                // A kernel without openat2 answers ENOSYS; from then on this FileCheck asks the
                // store for every path.
                if (errno == ENOSYS) {
                    m_fallback = true;
                    return byStore(relative);
                }
                return false;
            }
            m_folder = static_cast<int>(fd);
            m_folderName = folder;
        }
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a leaf that is itself a link count as not regular.
        return ::fstatat(m_folder, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
    }

private:
    // No attributes, a non-regular type or any exception all answer false.
    bool byStore(const std::string& relative) const
    {
        try {
            const auto attributes = m_store.attributes(relative);
            return attributes && attributes->type == FileType::regular;
        } catch (...) {
            return false;
        }
    }
    void closeFolder()
    {
        if (m_folder >= 0) {
            ::close(m_folder);
            m_folder = -1;
        }
    }

    const LocalStore& m_store;
    int m_root;
    int m_folder = -1;
    std::string m_folderName;
    bool m_fallback = false;
};

} // namespace

WorkbenchCache::WorkbenchCache(std::filesystem::path root)
    : m_root(std::move(root))
{
}

void WorkbenchCache::list(const LocalStore& store)
{
    m_listing = m_files.list(store);
}

std::vector<CustomerNote> WorkbenchCache::notes(const LocalStore& store)
{
    // Cleared first, so a call without a listing, or one that throws, leaves no stale entries
    // behind.
    m_unreadable.clear();
    if (!m_listing) {
        return {};
    }
    const auto& files = *m_listing;
    if (files.size() > kMaxNoteEntries) {
        throw NativeError(messages::kTooManyNotes);
    }
    std::vector<const NoteFolderCache::File*> kept;
    for (const auto& file : files) {
        // 37 is a 32-character record ID plus ".json"; other names in the folder are not notes.
        if (file.name.size() == 37 && endsWithJson(file.name) && isRecordID(std::string_view(file.name).substr(0, 32))) {
            kept.push_back(&file);
        }
    }
    // The most recently written ones, as the workspace's own listing keeps them.
    std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
        return a->modifiedNanos > b->modifiedNanos;
    });
    if (kept.size() > kMaxListedNotes) {
        kept.resize(kMaxListedNotes);
    }
    std::vector<CustomerNote> notes;
    notes.reserve(kept.size());
    for (const auto* file : kept) {
        const auto note = m_files.decoded(store, *file);
        if (note->noteError) {
            m_unreadable.push_back(Unreadable { std::string(kNotesFolder) + "/" + file->name, note->noteError });
            continue;
        }
        notes.push_back(note->note);
    }
    // The final order uses each note's UpdatedAt, while the cap above chose notes by file time.
    std::stable_sort(notes.begin(), notes.end(),
        [](const CustomerNote& a, const CustomerNote& b) { return a.UpdatedAt > b.UpdatedAt; });
    return notes;
}

const std::vector<Record>& WorkbenchCache::customers(
    const BusinessStore& business, const LocalStore& store, const std::vector<std::string>& wanted)
{
    // With no earlier scan this is false and a scan always runs; with one, an empty wanted list
    // reuses it unchanged.
    bool current = m_customers.has_value();
    if (current) {
        std::unordered_map<std::string, const Record*> byId;
        for (const Record& customer : *m_customers) {
            byId.emplace(string(customer, "Id"), &customer);
        }
        FileCheck check(store);
        for (const std::string& id : wanted) {
            const auto it = byId.find(id);
            // A customer that is gone or lost its log or state card: scan again,
            // which then decides as the store would.
            if (it == byId.end() || !check.regular(string(*it->second, "Log"))
                || !check.regular(string(*it->second, "State"))) {
                current = false;
                break;
            }
        }
    }
    if (!current) {
        m_customers = business.customers();
        // Counted so customerScans() shows how often reuse failed.
        ++m_customerScans;
    }
    return *m_customers;
}

std::vector<Record> WorkbenchCache::actions(const BusinessStore& business, const LocalStore& store)
{
    if (!m_listing) {
        return {};
    }
    std::vector<const NoteFolderCache::File*> names;
    for (const auto& file : *m_listing) {
        // Unlike notes(), any .json name counts here, not only 37-character ID names.
        if (endsWithJson(file.name)) {
            names.push_back(&file);
        }
    }
    // The limit applies to the count of names, before any file is decoded.
    if (names.size() > BusinessStore::kListLimit) {
        throw NativeError(messages::kTooManyRecords);
    }
    std::vector<std::shared_ptr<const DecodedNote>> records;
    records.reserve(names.size());
    for (const auto* file : names) {
        validID(file->name.substr(0, file->name.size() - 5));
        auto record = m_files.decoded(store, *file);
        // Files that fail as records are skipped without a word; notes() is what reports them.
        if (record->recordError) {
            continue;
        }
        records.push_back(std::move(record));
    }
    std::stable_sort(records.begin(), records.end(),
        [](const auto& a, const auto& b) { return a->updatedAt > b->updatedAt; });
    // Both calls below share this source, so the customer scan runs only when a call needs a
    // customer, and the check against the kept scan covers the ids that call asks for.
    const BusinessStore::CustomerSource source
        = [&](const std::vector<std::string>& wanted) -> const std::vector<Record>& {
        return customers(business, store, wanted);
    };
    std::vector<Record> result = business.actions(records, source);
    // Settled notes whose reminders were opened again still show them; reading
    // the archive's small reminder index is all this costs while none is open.
    for (auto& action : business.archivedActions(source)) {
        result.push_back(std::move(action));
    }
    return result;
}

std::vector<Record> WorkbenchCache::volumeProposals(const BusinessStore& business)
{
    // Files grow past the threshold over months: a look every few minutes finds them.
    const auto now = std::chrono::steady_clock::now();
    // Example: a full scan at minute 0 finds A and B due. At minute 2 only A and B are asked
    // again, and an A that is no longer due drops out of the result. Because the watched list is
    // not narrowed, A returns once it is due again. After minute 5 every customer is scanned anew.
    if (!m_volumeScan || now - m_volumeScanAt > std::chrono::minutes(5)) {
        m_volumeScan = business.customers();
        m_volumeScanAt = now;
        m_volumeWatched = business.customersDue(*m_volumeScan, &m_volumeFiles);
        return m_volumeWatched;
    }
    return business.customersDue(m_volumeWatched, &m_volumeFiles);
}

std::vector<Record> WorkbenchCache::tickets(const BusinessStore& business)
{
    // m_tickets lives across calls, so each refresh hands the same request cache back to the
    // store.
    return business.tickets(&m_tickets);
}

} // namespace corvantile
