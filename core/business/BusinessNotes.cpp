/*
 * Reads, checks and changes the store's notes, each a JSON record in the inbox's notes folder
 * named by its identifier. note() loads a record and refuses one that does not pass its checks,
 * and saveNote stamps UpdatedAt and writes it to the active path. add, clarify and reject each run
 * inside locked(m_inbox, ...), read or build the record, change it and save it before the lock is
 * let go. noteView turns a stored note into the lowercase-keyed view, with the receipt cut down to
 * its identifier, status and written paths.
 */
#include "core/business/BusinessStore.h"

#include <algorithm>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Byte ceiling handed to located() for one note file; the two text limits go to cleanText for a
// note's text and a rejection reason.
constexpr std::uint64_t kNoteLimit = 25165824;
constexpr std::int64_t kNoteTextLimit = 12000;
constexpr std::int64_t kReasonLimit = 3000;

// *out is written only on success, so a missing key or a value integralValue refuses leaves the
// caller's default in place.
bool holdsInteger(const Record& record, const char* key, std::int64_t* out)
{
    auto it = record.find(key);
    if (it == record.end()) {
        return false;
    }
    auto value = integralValue(*it);
    if (!value) {
        return false;
    }
    *out = *value;
    return true;
}

} // namespace

// A record counts only with Schema 1, a string Id equal to the requested id, a Revision above zero
// and a string Text. For example, Revision 0 or the Id of another note makes it throw
// kNoteNeedsCheck rather than return.
Record BusinessStore::note(const std::string& id) const
{
    validID(id);
    Record record = located("notes", m_inbox + "notes/" + id + ".json", id, kNoteLimit);
    std::int64_t schema = 0;
    std::int64_t revision = 0;
    auto idMember = record.find("Id");
    auto textMember = record.find("Text");
    const bool valid = holdsInteger(record, "Schema", &schema) && schema == 1 && idMember != record.end()
        && idMember->is_string() && idMember->get_ref<const std::string&>() == id
        && holdsInteger(record, "Revision", &revision) && revision > 0 && textMember != record.end()
        && textMember->is_string();
    if (!valid) {
        throw NativeError(messages::kNoteNeedsCheck);
    }
    return record;
}

// Copies, then stamps and writes the copy through the rvalue overload, so the caller's record
// keeps its old UpdatedAt.
void BusinessStore::saveNote(const Record& note) const
{
    saveNote(Record(note));
}

void BusinessStore::saveNote(Record&& note) const
{
    // Notes carry their receipt with whole files in it: no copy of that.
    Record& stamped = note;
    stamped["UpdatedAt"] = now();
    std::string id = string(stamped, "Id");
    validID(id);
    const std::string active = m_inbox + "notes/" + id + ".json";
    // A settled note that changes again (a new proposal after an undo) comes
    // back to the active folder first, so it never lives in two places.
    if (!m_store.exists(active)) {
        if (auto archived = archivedRecord("notes", id)) {
            m_store.rename(*archived, active, false);
        }
    }
    write(active, stamped);
}

std::vector<Record> BusinessStore::notes() const
{
    // Sorted newest first by UpdatedAt, compared as text. Index pairs are sorted so records are
    // moved once rather than swapped, and stable_sort keeps the listing order among equal stamps.
    std::vector<Record> list = records(m_inbox + "notes", kListLimit);
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        order.emplace_back(string(list[i], "UpdatedAt"), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Record> sorted;
    sorted.reserve(list.size());
    for (const auto& [stampText, index] : order) {
        sorted.push_back(std::move(list[index]));
    }
    return sorted;
}

// CreatedAt and UpdatedAt share one stamp, and Revision starts at 1, the value propose must be
// given for this note's first proposal.
Record BusinessStore::add(std::string_view text) const
{
    return locked(m_inbox, [&] {
        std::string cleaned = cleanText(text, kNoteTextLimit, true);
        std::string created = now();
        Record record = Record::object();
        record["Schema"] = 1;
        record["Revision"] = 1;
        record["Id"] = newID();
        record["Text"] = cleaned;
        record["CreatedAt"] = created;
        record["UpdatedAt"] = created;
        record["Status"] = "saved";
        record["Clarification"] = "";
        record["LastError"] = "";
        record["DecisionFeedback"] = "";
        record["Proposal"] = nullptr;
        record["Receipt"] = nullptr;
        saveNote(record);
        return record;
    });
}

// Raising Revision and clearing Proposal and Receipt makes any proposal built on the old revision
// stale: propose compares its revision argument with the stored one, so a submission for revision
// 3 fails once this makes it 4.
void BusinessStore::clarify(const std::string& id, std::string_view text) const
{
    locked(m_inbox, [&] {
        recoverUnlocked();
        Record record = note(id);
        if (string(record, "Status") == "applied") {
            throw NativeError(messages::kUndoFirst);
        }
        std::string cleaned = cleanText(text, kNoteTextLimit, true);
        record["Clarification"] = cleaned;
        record["Revision"] = integer(record, "Revision") + 1;
        record["Status"] = "saved";
        record["Proposal"] = nullptr;
        record["Receipt"] = nullptr;
        record["LastError"] = "";
        saveNote(record);
    });
}

// Refused unless the note is still "proposed" with this very proposal. A newer proposal (propose
// gives each a new Id) or a note waiting in "clarify" throws kProposalChanged. The proposal itself
// stays on the note.
void BusinessStore::reject(const std::string& id, const std::string& proposalID, std::string_view reason) const
{
    locked(m_inbox, [&] {
        Record record = note(id);
        std::string storedProposal;
        auto proposal = record.find("Proposal");
        if (proposal != record.end() && proposal->is_object()) {
            storedProposal = string(*proposal, "Id");
        }
        if (string(record, "Status") != "proposed" || storedProposal != proposalID) {
            throw NativeError(messages::kProposalChanged);
        }
        std::string cleaned = cleanText(reason, kReasonLimit, true);
        record["DecisionFeedback"] = cleaned;
        record["Status"] = "rejected";
        saveNote(record);
    });
}

// Reads without the inbox lock.
Record BusinessStore::noteView(const std::string& id) const
{
    Record record = note(id);
    Record view = Record::object();
    view["workspace"] = m_workspace;
    view["noteId"] = id;
    view["revision"] = integer(record, "Revision");
    view["originalText"] = string(record, "Text");
    view["clarification"] = string(record, "Clarification");
    view["createdAt"] = string(record, "CreatedAt");
    view["status"] = string(record, "Status");
    view["statusText"] = statusLabel(string(record, "Status"));
    auto proposal = record.find("Proposal");
    // A missing Proposal shows as null.
    view["proposal"] = proposal == record.end() ? Json() : *proposal;
    view["error"] = string(record, "LastError");
    view["decisionFeedback"] = string(record, "DecisionFeedback");
    auto receipt = record.find("Receipt");
    // With no receipt object the view has no receipt key. Each Writes entry gives one path, an
    // empty one for an entry that is not an object, so positions match the Writes list.
    if (receipt != record.end() && receipt->is_object()) {
        Json paths = Json::array();
        auto writes = receipt->find("Writes");
        if (writes != receipt->end() && writes->is_array()) {
            for (const auto& entry : *writes) {
                paths.push_back(entry.is_object() ? string(entry, "Relative") : std::string());
            }
        }
        view["receipt"] = Json{{"receiptId", string(*receipt, "Id")}, {"status", string(*receipt, "Status")},
            {"paths", std::move(paths)}};
    }
    return view;
}

} // namespace corvantile
