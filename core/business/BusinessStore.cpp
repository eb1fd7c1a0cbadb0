#include "core/business/BusinessStore.h"

#include <cerrno>

#include <sys/file.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/Digest.h"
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

std::vector<Record> BusinessStore::records(std::string_view folder, std::size_t limit) const
{
    m_store.path(folder, false);
    auto entries = m_store.list(folder);
    if (!entries) {
        return {};
    }
    std::vector<std::string> names;
    for (auto& entry : *entries) {
        if (endsWithJson(entry.name)) {
            names.push_back(std::move(entry.name));
        }
    }
    if (names.size() > limit) {
        throw NativeError(messages::kTooManyRecords);
    }
    std::vector<Record> result;
    result.reserve(names.size());
    std::string base(folder);
    base += '/';
    for (const auto& name : names) {
        validID(name.substr(0, name.size() - 5));
        result.push_back(read(base + name, kRecordReadLimit));
    }
    return result;
}

} // namespace corvantile
