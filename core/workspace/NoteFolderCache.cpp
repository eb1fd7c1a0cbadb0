/*
 * Lists the customer inbox notes folder and caches what each note file decodes to, keyed by file
 * name and a file-system identity. list() stats entries through a folder handle opened without
 * following links and forgets cached files that left. decoded() reuses a cached result while that
 * identity is unchanged, else reads and decodes. notes() builds the note list from a listing, and
 * decoding parses only the members the lists read.
 */
#include "core/workspace/NoteFolderCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/workspace/Messages.h"

namespace corvantile {

namespace {

// notes() refuses a listing above this many entries, counting every entry and not only note files;
// kMaxNotes caps how many newest note files it decodes.
constexpr std::size_t kMaxEntries = 3000;
constexpr std::size_t kMaxNotes = 500;

bool endsWithJson(const std::string& name)
{
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

bool isNoteFileName(const std::string& name)
{
    // Exactly a 32-character record ID plus ".json", 37 characters in all; "x.json" or a name with
    // a longer stem does not qualify.
    return name.size() == 37 && name.compare(32, 5, ".json") == 0 && isRecordID(std::string_view(name).substr(0, 32));
}

// The notes folder opened one component at a time without following a link,
// as the store resolves it; only used to ask for file identities.
class FolderHandle {
public:
    // Opens the root, then each component in turn, closing the previous descriptor; a missing
    // component or a link leaves -1, so list() stats nothing.
    explicit FolderHandle(const std::filesystem::path& root)
    {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (const char* part : { ".corvantile", "customer-inbox", "notes" }) {
            if (fd < 0)
                break;
            const int next = ::openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        m_fd = fd;
    }
    ~FolderHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Parses a note file keeping only what the lists read: the receipt copy is
// skipped, and of the proposal only its `Id` and, of each event, the members
// of a next step. The rest is still checked for being JSON, never built.
Json parseListed(const Bytes& bytes)
{
    // A NUL byte is rejected before parsing, raised as the parser's own parse_error kind with its
    // position counted from 1.
    if (auto nul = bytes.find('\0'); nul != std::string::npos) {
        throw Json::parse_error::create(101, nul + 1, "syntax error while parsing value - unexpected NUL byte", nullptr);
    }
    std::string top;
    std::string inProposal;
    // Returning false on a key event drops that member's value. Depth 1 holds top-level keys, 2
    // the proposal's members and 4 each event's members; top and inProposal remember the enclosing
    // keys, so under Proposal "Summary" at depth 2 is dropped.
    Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event != Json::parse_event_t::key) {
            return true;
        }
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
            top = key;
            inProposal.clear();
            return key != "Receipt";
        }
        if (top != "Proposal") {
            return true;
        }
        if (depth == 2) {
            inProposal = key;
            return key == "Id" || key == "Events";
        }
        if (depth == 4 && inProposal == "Events") {
            return key == "NextAction" || key == "CustomerId" || key == "Project" || key == "Owner"
                || key == "DueDate";
        }
        return true;
    };
    return Json::parse(bytes.begin(), bytes.end(), keep);
}

std::shared_ptr<DecodedNote> failed(std::exception_ptr error)
{
    auto result = std::make_shared<DecodedNote>();
    result->recordError = error;
    result->noteError = error;
    return result;
}

} // namespace

void readListedMembers(const Json& record, DecodedNote& into)
{
    into.id = string(record, "Id");
    into.updatedAt = string(record, "UpdatedAt");
    into.status = string(record, "Status");
    const auto proposal = record.find("Proposal");
    if (proposal == record.end() || !proposal->is_object()) {
        return;
    }
    const auto events = proposal->find("Events");
    if (events == proposal->end() || !events->is_array()
        || !std::all_of(events->begin(), events->end(), [](const Json& event) { return event.is_object(); })) {
        return;
    }
    // Reached only when every element of Events is an object; one non-object leaves hasEvents
    // false and proposalId and steps empty.
    into.hasEvents = true;
    into.proposalId = string(*proposal, "Id");
    // Each step keeps i, its index in the whole Events array: an event with empty NextAction
    // followed by one with a step gives a single step with event 1.
    for (std::size_t i = 0; i < events->size(); ++i) {
        const Json& event = (*events)[i];
        std::string next = string(event, "NextAction");
        if (next.empty()) {
            continue;
        }
        into.steps.push_back(NoteStep { i, std::move(next), string(event, "CustomerId"), string(event, "Project"),
            string(event, "Owner"), string(event, "DueDate") });
    }
}

std::shared_ptr<const DecodedNote> NoteFolderCache::decode(const std::string& name, const Bytes& bytes)
{
    Json record;
    try {
        record = parseListed(bytes);
    } catch (...) {
        return failed(std::current_exception());
    }
    auto result = std::make_shared<DecodedNote>();
    // Valid JSON that is not an object, such as an array, fails both as a record and as a note.
    if (!record.is_object()) {
        result->recordError = std::make_exception_ptr(NativeError(messages::kRecordFormat));
        result->noteError = std::make_exception_ptr(NativeError(messages::kNoteFieldMissing));
        return result;
    }
    try {
        CustomerNote note = CustomerNote::decode(record);
        // The note needs Schema 1, a positive Revision and an Id matching the file name; otherwise
        // only noteError is set.
        if (note.Schema != 1 || note.Id + ".json" != name || note.Revision <= 0) {
            throw NativeError(messages::kNoteFormat);
        }
        result->note = std::move(note);
    } catch (...) {
        result->noteError = std::current_exception();
    }
    // Lenient members are read even after validation failed, so a result may carry noteError
    // together with id, status and steps.
    readListedMembers(record, *result);
    return result;
}

std::optional<std::vector<NoteFolderCache::File>> NoteFolderCache::list(const LocalStore& store)
{
    auto folder = store.directory(kNotesFolder);
    if (!folder) {
        m_known.clear();
        return std::nullopt;
    }
    std::vector<FileEntry> entries = folder->entries(false);
    const FolderHandle handle(store.root());
    std::vector<File> files;
    files.reserve(entries.size());
    std::unordered_set<std::string_view> present;
    present.reserve(entries.size());
    for (auto& entry : entries) {
        File file { std::move(entry.name), std::nullopt, INT64_MIN };
        struct stat status {};
        // Only .json names are stat'ed, relative to the handle and without following a final link;
        // if the handle failed, no file gets a key.
        if ((endsWithJson(file.name)) && handle.fd() >= 0
            && ::fstatat(handle.fd(), file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            // Nanoseconds: 12 seconds and 5 nanoseconds give 12000000005.
            file.modifiedNanos = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000
                + static_cast<std::int64_t>(status.st_mtim.tv_nsec);
            if (S_ISREG(status.st_mode)) {
                file.key = NoteFileKey { static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
                    file.modifiedNanos };
            }
        }
        files.push_back(std::move(file));
    }
    // present holds views into the names stored in files, so it is filled only once files is
    // complete and its strings no longer move.
    for (const auto& file : files) {
        present.insert(file.name);
    }
    for (auto it = m_known.begin(); it != m_known.end();) {
        it = present.count(it->first) ? std::next(it) : m_known.erase(it);
    }
    return files;
}

std::shared_ptr<const DecodedNote> NoteFolderCache::decoded(const LocalStore& store, const File& file)
{
    if (file.key) {
        const auto it = m_known.find(file.name);
        // A hit needs a key now and the same key as when stored; a file without a key always falls
        // through to a read.
        if (it != m_known.end() && it->second.key == *file.key) {
            return it->second.decoded;
        }
    }
    ++m_reads;
    std::shared_ptr<const DecodedNote> result;
    try {
        result = decode(file.name, store.read(std::string(kNotesFolder) + "/" + file.name, kNoteReadLimit));
    } catch (...) {
        // A failed read may be passing (a file being replaced): asked again next time.
        m_known.erase(file.name);
        return failed(std::current_exception());
    }
    if (file.key) {
        m_known[file.name] = Known { *file.key, result };
    } else {
        m_known.erase(file.name);
    }
    return result;
}

std::vector<CustomerNote> NoteFolderCache::notes(const LocalStore& store, const std::vector<File>& files)
{
    if (files.size() > kMaxEntries) {
        throw NativeError(messages::kTooManyNotes);
    }
    std::vector<const File*> kept;
    for (const auto& file : files) {
        if (isNoteFileName(file.name)) {
            kept.push_back(&file);
        }
    }
    // Newest modification time first; unknown times (INT64_MIN) go last, and ties keep listing
    // order.
    std::stable_sort(
        kept.begin(), kept.end(), [](const File* a, const File* b) { return a->modifiedNanos > b->modifiedNanos; });
    if (kept.size() > kMaxNotes) {
        kept.resize(kMaxNotes);
    }
    std::vector<CustomerNote> notes;
    notes.reserve(kept.size());
    // The first note that fails decoding or validation aborts the whole list by rethrowing its
    // error.
    for (const File* file : kept) {
        const auto note = decoded(store, *file);
        if (note->noteError) {
            std::rethrow_exception(note->noteError);
        }
        notes.push_back(note->note);
    }
    // UpdatedAt strings are compared lexicographically, greatest first; equal values keep the
    // modification-time order.
    std::stable_sort(notes.begin(), notes.end(),
        [](const CustomerNote& a, const CustomerNote& b) { return a.UpdatedAt > b.UpdatedAt; });
    return notes;
}

} // namespace corvantile
