#include "core/business/BusinessStore.h"

#include <cerrno>
#include <unordered_set>

#include <sys/file.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"
#include "core/workspace/CustomerWorkspace.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kRecordReadLimit = 25165824;

bool endsWithJson(const std::string& name)
{
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// A record file; nullopt when it is not there (any more).
std::optional<Record> readIfThere(const BusinessStore& business, const std::string& relative, std::uint64_t limit)
{
    try {
        return business.read(relative, limit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

// Rounds of looking in both places before a record counts as missing: each
// move is one rename, so a record is always in one of them, and only one that
// keeps moving back and forth could be missed every time.
constexpr int kLookups = 3;

} // namespace

BusinessStore::BusinessStore(const std::filesystem::path& root, BusinessEnvironment environment)
    : m_store(CustomerWorkspace(root).store())
    , m_workspace(m_store.root().string())
    , m_environment(std::move(environment))
{
}

BusinessStore::QueueLock::~QueueLock()
{
    if (m_fd.valid()) {
        ::flock(m_fd.get(), LOCK_UN);
    }
}

BusinessStore::QueueLock BusinessStore::acquire(std::string_view prefix) const
{
    const std::string name = std::string(prefix) + "queue.lock";
    // Resolving first creates the queue folder and raises the store's own path
    // refusals unchanged; only the open itself maps to the lock sentence.
    m_store.path(name, true);
    UniqueFd fd;
    try {
        fd = m_store.openLockFile(name);
    } catch (const std::system_error&) {
        throw NativeError(messages::kCannotLock);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            throw NativeError(messages::kBusy);
        }
        throw NativeError(messages::kCannotLock);
    }
    return QueueLock(std::move(fd));
}

std::chrono::system_clock::time_point BusinessStore::clock() const
{
    return m_environment.now ? m_environment.now() : std::chrono::system_clock::now();
}

std::string BusinessStore::now() const
{
    return stamp(clock());
}

std::string BusinessStore::newID() const
{
    return m_environment.newID ? m_environment.newID() : uuid();
}

Record BusinessStore::read(std::string_view relative, std::uint64_t limit) const
{
    return jsonRecord(m_store.read(relative, limit));
}

void BusinessStore::write(std::string_view relative, const Record& record) const
{
    m_store.write(relative, jsonData(record));
}

std::vector<Record> BusinessStore::records(std::string_view folder, std::size_t limit, RecordCache* cache) const
{
    m_store.path(folder, false);
    auto entries = m_store.list(folder, cache != nullptr);
    if (!entries) {
        if (cache) {
            cache->m_known.clear();
        }
        return {};
    }
    std::vector<const FileEntry*> files;
    for (const auto& entry : *entries) {
        if (endsWithJson(entry.name)) {
            files.push_back(&entry);
        }
    }
    if (files.size() > limit) {
        throw NativeError(messages::kTooManyRecords);
    }
    faultPoint("records.listed");
    std::vector<Record> result;
    result.reserve(files.size());
    const std::string base = std::string(folder) + "/";
    for (const FileEntry* file : files) {
        validID(file->name.substr(0, file->name.size() - 5));
        // A record settled (moved into the archive) since the listing is no
        // longer one of this folder's.
        std::optional<Record> record
            = cache ? cachedRecord(base, *file, *cache) : readIfThere(*this, base + file->name, kRecordReadLimit);
        if (record) {
            result.push_back(std::move(*record));
        }
    }
    if (cache) {
        // Files that left are forgotten (one that left after the listing is
        // read again next time, and then missed or skipped).
        std::unordered_set<std::string_view> present;
        for (const FileEntry* file : files) {
            present.insert(file->name);
        }
        for (auto it = cache->m_known.begin(); it != cache->m_known.end();) {
            it = present.count(it->first) ? std::next(it) : cache->m_known.erase(it);
        }
    }
    return result;
}

std::optional<Record> BusinessStore::cachedRecord(const std::string& base, const FileEntry& file, RecordCache& cache) const
{
    // Only a plain file is trusted by identity; anything else is read, and
    // refused, as without the cache.
    const bool plain = file.type == FileType::regular;
    auto known = cache.m_known.find(file.name);
    if (plain && known != cache.m_known.end() && known->second.inode == file.inode && known->second.size == file.size
        && known->second.modifiedNanos == file.modifiedNanos && known->second.changedNanos == file.changedNanos) {
        return known->second.record;
    }
    if (known != cache.m_known.end()) {
        cache.m_known.erase(known);
    }
    ++cache.m_reads;
    std::optional<Record> record = readIfThere(*this, base + file.name, kRecordReadLimit);
    if (record && plain) {
        cache.m_known[file.name] = RecordCache::Known{file.inode, file.size, file.modifiedNanos, file.changedNanos, *record};
    }
    return record;
}

Record BusinessStore::located(
    std::string_view kind, const std::string& active, const std::string& id, std::uint64_t limit) const
{
    for (int round = 0; round < kLookups; ++round) {
        if (auto record = readIfThere(*this, active, limit)) {
            return std::move(*record);
        }
        faultPoint("record.elsewhere");
        if (auto archived = archivedRecord(kind, id)) {
            if (auto record = readIfThere(*this, *archived, limit)) {
                return std::move(*record);
            }
        }
    }
    // Nowhere: the file system's error for the active file, as it always was.
    return read(active, limit);
}

} // namespace corvantile
