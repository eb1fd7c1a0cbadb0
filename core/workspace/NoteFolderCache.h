#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundation/LocalStore.h"
#include "core/workspace/CustomerNote.h"

namespace corvantile {

// A next step of an archived note's proposal, as the reminders list it.
struct NoteStep {
    std::size_t event = 0; // index of the event in the proposal's `Events`
    std::string nextAction;
    std::string customerId;
    std::string project;
    std::string owner;
    std::string due;
};

// What one note file holds for the lists. Only the members the lists show are
// decoded: the receipt copy and the proposal's other members are skipped
// while parsing, never built.
struct DecodedNote {
    // The file could not be read, is not JSON or not a JSON object (the
    // business store's record rule); nothing below is set.
    std::exception_ptr recordError;
    // The file is not a valid note for the listing (CustomerWorkspace::notes()).
    std::exception_ptr noteError;
    CustomerNote note; // valid without noteError
    // Read leniently (missing or mistyped: empty), as the business store does.
    std::string id;
    std::string updatedAt;
    std::string status;
    // `Proposal` is an object whose `Events` is an array of objects.
    bool hasEvents = false;
    std::string proposalId;
    std::vector<NoteStep> steps; // the events with a next step, in order
};

// Fills `id`, `updatedAt`, `status`, `hasEvents`, `proposalId` and `steps` of
// `into` from a note record, read leniently; the record may be whole or parsed
// by NoteFolderCache::decode().
void readListedMembers(const Json& record, DecodedNote& into);

// Identity of a file's content as the file system reports it: a write (new
// size or modification time) or a replacement by rename (new inode) changes it.
struct NoteFileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanos = 0;
    bool operator==(const NoteFileKey&) const = default;
};

// The notes folder as the last listing saw it, with what each file held.
// A listing reads and decodes only files whose key changed since the listing
// before, and each of them once; with nothing changed it costs the folder
// listing. Not thread-safe: one owner (the refresh worker) at a time.
class NoteFolderCache {
public:
    struct File {
        std::string name;
        std::optional<NoteFileKey> key; // nullopt: unknown, always read again
        std::int64_t modifiedNanos = 0; // INT64_MIN when unknown
    };

    // Lists the notes folder of `store` (all entries, in listing order);
    // nullopt when the folder does not exist. Files that left are forgotten.
    std::optional<std::vector<File>> list(const LocalStore& store);

    // What `file` (from the last list()) holds: kept when its key is the same
    // as when it was decoded, else read and decoded now.
    std::shared_ptr<const DecodedNote> decoded(const LocalStore& store, const File& file);

    // CustomerWorkspace::notes() on the last listing: at most the 500 most
    // recently modified note files, newest `UpdatedAt` first; raises as it does.
    std::vector<CustomerNote> notes(const LocalStore& store, const std::vector<File>& files);

    // Files read and decoded since this cache was made.
    std::size_t reads() const { return m_reads; }
    std::size_t size() const { return m_known.size(); }

    // Decodes one note file's bytes (exposed for the workspace's own listing).
    static std::shared_ptr<const DecodedNote> decode(const std::string& name, const Bytes& bytes);

private:
    struct Known {
        NoteFileKey key;
        std::shared_ptr<const DecodedNote> decoded;
    };
    std::unordered_map<std::string, Known> m_known;
    std::size_t m_reads = 0;
};

} // namespace corvantile
