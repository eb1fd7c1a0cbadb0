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

namespace corvantile {

namespace {

constexpr std::size_t kMaxEntries = 3000;
constexpr std::size_t kMaxNotes = 500;
constexpr std::int64_t kMaxTextUnits = 12000;

bool isNoteFileName(const std::string& name)
{
    return name.size() == 37 && name.compare(32, 5, ".json") == 0 && isRecordID(std::string_view(name).substr(0, 32));
}

std::int64_t requiredInteger(const Json& record, const char* key)
{
    auto it = record.find(key);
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
    std::string trimmed = trimText(text);
    if (trimmed.empty() || utf16Length(trimmed) > kMaxTextUnits || !validUTF8(trimmed)) {
        throw NativeError(messages::kNoteText);
    }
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
    if (root.empty() || !std::filesystem::is_directory(root, error)) {
        throw NativeError(messages::kNotAWorkspace);
    }
    auto standard = std::filesystem::weakly_canonical(std::filesystem::absolute(root), error);
    if (error || standard == standard.root_path()) {
        throw NativeError(messages::kNotAWorkspace);
    }
    return LocalStore(root);
}

} // namespace

CustomerWorkspace::CustomerWorkspace(const std::filesystem::path& root) : m_store(openWorkspace(root)) {}

std::vector<CustomerNote> CustomerWorkspace::notes() const
{
    auto folder = m_store.directory(kNotesFolder);
    if (!folder) {
        return {};
    }
    auto entries = folder->entries(false);
    if (entries.size() > kMaxEntries) {
        throw NativeError(messages::kTooManyNotes);
    }
    std::vector<FileEntry> files;
    for (auto& entry : entries) {
        if (isNoteFileName(entry.name)) {
            files.push_back(std::move(entry));
        }
    }
    // Modification times only for the kept names: at most 3000 look-ups.
    for (auto& file : files) {
        auto attributes = folder->attributes(file.name);
        file.modifiedNanos = attributes ? attributes->modifiedNanos : INT64_MIN;
    }
    std::stable_sort(files.begin(), files.end(),
        [](const FileEntry& a, const FileEntry& b) { return a.modifiedNanos > b.modifiedNanos; });
    if (files.size() > kMaxNotes) {
        files.resize(kMaxNotes);
    }
    std::vector<CustomerNote> notes;
    notes.reserve(files.size());
    for (const auto& file : files) {
        Bytes bytes = m_store.read(std::string(kNotesFolder) + "/" + file.name, kNoteReadLimit);
        CustomerNote note = CustomerNote::decode(parseJson(bytes));
        if (note.Schema != 1 || note.Id + ".json" != file.name || note.Revision <= 0) {
            throw NativeError(messages::kNoteFormat);
        }
        notes.push_back(std::move(note));
    }
    std::stable_sort(notes.begin(), notes.end(),
        [](const CustomerNote& a, const CustomerNote& b) { return a.UpdatedAt > b.UpdatedAt; });
    return notes;
}

CustomerNote CustomerWorkspace::save(std::string_view text) const
{
    CustomerNote note;
    note.Text = checkedNoteText(text);
    note.Schema = 1;
    note.Revision = 1;
    note.Id = uuid();
    note.CreatedAt = stamp();
    note.UpdatedAt = note.CreatedAt;
    note.Status = "saved";
    Record record = note.record();
    record["Proposal"] = nullptr;
    record["Receipt"] = nullptr;
    m_store.preserve(std::string(kNotesFolder) + "/" + note.Id + ".json", jsonData(record));
    return note;
}

} // namespace corvantile
