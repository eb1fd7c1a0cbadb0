/*
 * Decodes and encodes customer inbox notes, and opens a workspace folder to list and create them.
 * The constructor validates the folder and keeps a LocalStore over it. notes reads through a
 * NoteFolderCache made fresh for each call. save checks the text, fills in a new note and writes
 * it as JSON under kNotesFolder, named by its id.
 */
#include "core/workspace/CustomerWorkspace.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <unicode/utf8.h>

#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"
#include "core/workspace/Messages.h"
#include "core/workspace/NoteFolderCache.h"

namespace corvantile {

namespace {

constexpr std::int64_t kMaxTextUnits = 12000;

std::int64_t requiredInteger(const Json& record, const char* key)
{
    auto it = record.find(key);
    // A missing key and a value that integralValue rejects raise the same message, followed by the
    // key.
    if (it == record.end()) {
        throw NativeError(std::string(messages::kNoteFieldMissing) + "：" + key);
    }
    auto value = integralValue(*it);
    if (!value) {
        throw NativeError(std::string(messages::kNoteFieldMissing) + "：" + key);
    }
    return *value;
}

std::string requiredString(const Json& record, const char* key)
{
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        throw NativeError(std::string(messages::kNoteFieldMissing) + "：" + key);
    }
    return it->get<std::string>();
}

// The note text rule: trimmed, not empty, at most 12000 UTF-16 units, and no
// scalar below 32 other than tab, line feed and carriage return.
std::string checkedNoteText(std::string_view text)
{
    // Text is trimmed before every check, so all-whitespace input ends up empty and is refused.
    // The limit counts UTF-16 units, so a character outside the Basic Multilingual Plane uses 2 of
    // the 12000.
    std::string trimmed = trimText(text);
    if (trimmed.empty() || utf16Length(trimmed) > kMaxTextUnits || !validUTF8(trimmed)) {
        throw NativeError(messages::kNoteText);
    }
    // Checking single bytes is enough here: in valid UTF-8 every byte of a multi-byte sequence is
    // at least 0x80, so any byte below 32 is an ASCII control character.
    for (unsigned char c : trimmed) {
        if (c < 32 && c != 9 && c != 10 && c != 13) {
            throw NativeError(messages::kNoteText);
        }
    }
    return trimmed;
}

} // namespace

CustomerNote CustomerNote::decode(const Json& record)
{
    if (!record.is_object()) {
        // A record that is not an object raises the message without naming a key.
        throw NativeError(messages::kNoteFieldMissing);
    }
    CustomerNote note;
    note.Schema = requiredInteger(record, "Schema");
    note.Revision = requiredInteger(record, "Revision");
    note.Id = requiredString(record, "Id");
    note.Text = requiredString(record, "Text");
    note.CreatedAt = requiredString(record, "CreatedAt");
    note.UpdatedAt = requiredString(record, "UpdatedAt");
    note.Status = requiredString(record, "Status");
    note.Clarification = requiredString(record, "Clarification");
    note.LastError = requiredString(record, "LastError");
    note.DecisionFeedback = requiredString(record, "DecisionFeedback");
    return note;
}

Record CustomerNote::record() const
{
    return Record {
        {"Schema", Schema},
        {"Revision", Revision},
        {"Id", Id},
        {"Text", Text},
        {"CreatedAt", CreatedAt},
        {"UpdatedAt", UpdatedAt},
        {"Status", Status},
        {"Clarification", Clarification},
        {"LastError", LastError},
        {"DecisionFeedback", DecisionFeedback},
    };
}

namespace {

LocalStore openWorkspace(const std::filesystem::path& root)
{
    std::error_code error;
    // The error_code overload keeps a missing or unreadable path from throwing; such a path is
    // reported as not a workspace.
    if (root.empty() || !std::filesystem::is_directory(root, error)) {
        throw NativeError(messages::kNotAWorkspace);
    }
    auto standard = std::filesystem::weakly_canonical(std::filesystem::absolute(root), error);
    // The root check runs on the resolved path, so "/tmp/.." also counts as "/". The store is
    // still built over root as it was given.
    if (error || standard == standard.root_path()) {
        throw NativeError(messages::kNotAWorkspace);
    }
    return LocalStore(root);
}

} // namespace

CustomerWorkspace::CustomerWorkspace(const std::filesystem::path& root) : m_store(openWorkspace(root)) {}

std::vector<CustomerNote> CustomerWorkspace::notes() const
{
    NoteFolderCache files;
    const auto listing = files.list(m_store);
    // A listing that fails gives an empty list instead of an error.
    if (!listing) {
        return {};
    }
    return files.notes(m_store, *listing);
}

CustomerNote CustomerWorkspace::save(std::string_view text) const
{
    CustomerNote note;
    // The text is checked first, so invalid text throws before any id, timestamp or file is
    // created.
    note.Text = checkedNoteText(text);
    note.Schema = 1;
    note.Revision = 1;
    note.Id = uuid();
    note.CreatedAt = stamp();
    note.UpdatedAt = note.CreatedAt;
    note.Status = "saved";
    Record record = note.record();
    // Proposal and Receipt are stored as null so that the file holds every member the business
    // store reads.
    record["Proposal"] = nullptr;
    record["Receipt"] = nullptr;
    m_store.preserve(std::string(kNotesFolder) + "/" + note.Id + ".json", jsonData(record));
    return note;
}

} // namespace corvantile
