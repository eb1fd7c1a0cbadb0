// Settling: records nothing can act on any more move out of the active folders
// into `.corvantile/archive/<year>/<kind>/`, so the listings (and their limits)
// cover only what is still alive, while lookups by identifier still find them.
//
// The rule, per kind:
// - A note is settled when it is `rejected` or `undone`, or when it is `applied`,
//   unchanged for more than 90 days and every reminder its archive gave has been
//   ticked off. An open reminder keeps a note active, whether or not its archive
//   could still be undone: what the user still has to do stays on the workbench.
//   `failed` notes and notes still in the assistant's or the user's hands never
//   settle. Nor does a note that the recovery would still change (see
//   `awaitsRecovery`).
// - A receipt is settled when it is `rolled_back` (the recovery never looks at
//   it again), or `applied` or `undone` and its note is settled or already
//   archived. `prepared` and `needs_recovery` receipts never move.
// - A decision request is settled when it is `completed` or `rejected` and
//   unchanged for more than 90 days.
//
// Crash safety: each record moves by one rename that never replaces (a record
// is in exactly one place at every instant). A note's receipts move before the
// note, so an active receipt never points at a note the active folder lacks
// unless that note was settled, and `note(_:)` finds it in the archive either
// way. Reminders of applied notes are written to the archive's reminder index
// before the notes move; an entry whose note is still active is ignored. A run
// that dies anywhere leaves a state the next run (or `recover()`) handles.
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kRecordLimit = 25165824;
constexpr std::uint64_t kIndexLimit = 268435456;
constexpr const char* kReminderIndex = "reminders.txt";
constexpr auto kSettleAge = std::chrono::hours(24 * 90);
// A queue lock is held for at most this many records or this long at a
// stretch, so the program's own writes and the bridge get in between.
constexpr std::size_t kBatch = 64;
constexpr auto kHold = std::chrono::milliseconds(40);
// A busy queue is asked again a few times before the run gives up for now.
constexpr int kBusyTries = 20;
constexpr auto kBusyPause = std::chrono::milliseconds(10);

bool endsWithJson(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::string objectId(const Record& record, const char* key)
{
    auto member = record.find(key);
    return member != record.end() && member->is_object() ? string(*member, "Id") : std::string();
}

// The year of a record's last change; the current year when the stamp is unreadable.
std::string yearOf(const std::string& stampText, const std::string& now)
{
    if (stampText.size() >= 4 && std::all_of(stampText.begin(), stampText.begin() + 4, [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return stampText.substr(0, 4);
    }
    return now.substr(0, 4);
}

// True when the recovery would still act on this receipt for this note; such a
// pair stays where the recovery reads it.
bool awaitsRecovery(const Record& receipt, const Record& note)
{
    const std::string status = string(receipt, "Status");
    if (status == "prepared" || status == "needs_recovery") {
        return true;
    }
    if (status == "applied") {
        return objectId(note, "Proposal") == string(receipt, "ProposalId")
            && objectId(note, "Receipt") != string(receipt, "Id");
    }
    if (status == "undone") {
        auto archive = note.find("Receipt");
        const std::string parent = string(receipt, "ParentReceiptId");
        return archive != note.end() && archive->is_object() && !parent.empty() && string(*archive, "Id") == parent
            && string(*archive, "Status") == "applied";
    }
    return false;
}

// Identifiers of the reminders an applied note gives (events with a next step).
std::vector<std::string> reminderIds(const Record& note)
{
    std::vector<std::string> ids;
    auto proposal = note.find("Proposal");
    if (string(note, "Status") != "applied" || proposal == note.end() || !proposal->is_object()) {
        return ids;
    }
    auto events = proposal->find("Events");
    if (events == proposal->end() || !events->is_array()
        || !std::all_of(events->begin(), events->end(), [](const Json& event) { return event.is_object(); })) {
        return ids;
    }
    for (std::size_t i = 0; i < events->size(); ++i) {
        if (!string((*events)[i], "NextAction").empty()) {
            ids.push_back(string(note, "Id") + ":" + string(*proposal, "Id") + ":" + std::to_string(i));
        }
    }
    return ids;
}

bool noteSettled(const Record& note, const std::vector<Record>& receipts, const std::set<std::string>& completed,
    const std::string& cutoff)
{
    const std::string status = string(note, "Status");
    bool settled = status == "rejected" || status == "undone";
    if (status == "applied" && string(note, "UpdatedAt") < cutoff) {
        const auto ids = reminderIds(note);
        settled = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return completed.count(id) > 0; });
    }
    return settled
        && std::none_of(receipts.begin(), receipts.end(), [&](const Record& r) { return awaitsRecovery(r, note); });
}

// What the scan keeps of a receipt: enough to decide, not the file backups.
Record receiptSummary(const Record& receipt)
{
    Record kept = Record::object();
    for (const char* key : {"Id", "NoteId", "ProposalId", "ParentReceiptId", "Status", "At"}) {
        kept[key] = string(receipt, key);
    }
    return kept;
}

} // namespace

std::optional<std::string> BusinessStore::archivedRecord(std::string_view kind, const std::string& id) const
{
    validID(id);
    auto years = m_store.list(std::string_view(kArchive).substr(0, std::string_view(kArchive).size() - 1));
    if (!years) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& entry : *years) {
        if (entry.name.size() == 4 && std::all_of(entry.name.begin(), entry.name.end(), [](char c) {
                return c >= '0' && c <= '9';
            })) {
            names.push_back(entry.name);
        }
    }
    // Newest first: recent records are the ones looked up most.
    std::sort(names.rbegin(), names.rend());
    for (const auto& year : names) {
        std::string relative = std::string(kArchive) + year + "/" + std::string(kind) + "/" + id + ".json";
        if (m_store.exists(relative)) {
            return relative;
        }
    }
    return std::nullopt;
}

bool BusinessStore::crowded() const
{
    for (const std::string& folder : {m_inbox + "notes", m_inbox + "receipts", m_decisions + "tickets"}) {
        auto entries = m_store.list(folder);
        if (entries
            && static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(),
                   [](const FileEntry& entry) { return endsWithJson(entry.name); }))
                > kCrowded) {
            return true;
        }
    }
    return false;
}

std::string BusinessStore::summaryText(const SettleSummary& summary)
{
    if (summary.moved == 0 || summary.years.empty()) {
        return messages::kNothingToSettle;
    }
    std::string years = summary.years.front();
    if (summary.years.size() > 1) {
        years += "—" + summary.years.back();
    }
    return "已整理 " + std::to_string(summary.moved) + " 条记录到 " + years + " 年归档";
}

std::vector<Record> BusinessStore::archivedNotesWithOpenReminders() const
{
    Bytes index;
    try {
        index = m_store.read(std::string(kArchive) + kReminderIndex, kIndexLimit);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
    const auto completedList = completedActions();
    const std::set<std::string> completed(completedList.begin(), completedList.end());
    std::set<std::string> open;
    // One line per archived note: its identifier, then its reminders' identifiers.
    std::size_t from = 0;
    while (from < index.size()) {
        std::size_t end = index.find('\n', from);
        if (end == std::string::npos) {
            break; // a line cut short by an interrupted append
        }
        std::string_view line(index.data() + from, end - from);
        from = end + 1;
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        std::string_view rest = line.substr(space + 1);
        while (!rest.empty()) {
            std::size_t next = rest.find(' ');
            const std::string_view id = rest.substr(0, next);
            // "+<id>": ticked off when the note moved (see settle()); a bare
            // identifier, as lines were written before, asks the list.
            if (id.substr(0, 1) != "+" && completed.count(std::string(id)) == 0) {
                open.insert(std::string(line.substr(0, space)));
                break;
            }
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        }
    }
    std::vector<Record> result;
    for (const auto& id : open) {
        if (!isRecordID(id) || m_store.exists(m_inbox + "notes/" + id + ".json")) {
            continue; // still active: listed with the active notes
        }
        auto archived = archivedRecord("notes", id);
        if (archived) {
            Record record = read(*archived, kRecordLimit);
            if (string(record, "Status") == "applied") {
                result.push_back(std::move(record));
            }
        }
    }
    std::stable_sort(result.begin(), result.end(),
        [](const Record& a, const Record& b) { return string(a, "UpdatedAt") > string(b, "UpdatedAt"); });
    return result;
}

BusinessStore::SettleSummary BusinessStore::settle() const
{
    SettleSummary summary;
    std::set<std::string> years;
    const std::string nowText = now();
    const std::string cutoff = stamp(clock() - kSettleAge);
    const auto names = [&](const std::string& folder) {
        std::vector<std::string> ids;
        m_store.path(folder, false);
        if (auto entries = m_store.list(folder)) {
            for (const auto& entry : *entries) {
                if (endsWithJson(entry.name)) {
                    ids.push_back(entry.name.substr(0, entry.name.size() - 5));
                    validID(ids.back());
                }
            }
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Moves one record; false when it is gone already (moved or changed by someone else).
    const auto move = [&](const std::string& from, const std::string& kind, const std::string& id,
                          const std::string& year) {
        const std::string to = std::string(kArchive) + year + "/" + kind + "/" + id + ".json";
        m_store.rename(from, to, false);
        years.insert(year);
        ++summary.moved;
    };
    // Runs `body` under the queue lock; false when the queue is busy (try later).
    const auto batch = [&](const std::string& prefix, const auto& body) {
        for (int attempt = 1;; ++attempt) {
            try {
                const auto start = std::chrono::steady_clock::now();
                locked(prefix, body);
                // The queue stays free at least as long as it was held, so a
                // writer of the program or the bridge is not shut out by a long run.
                std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
                    kHold, std::chrono::steady_clock::now() - start));
                return true;
            } catch (const NativeError& error) {
                if (std::string(error.what()) != messages::kBusy) {
                    throw;
                }
            }
            if (attempt == kBusyTries) {
                summary.complete = false;
                return false;
            }
            std::this_thread::sleep_for(kBusyPause);
        }
    };

    // Inbox: the scan reads without the lock; every move is decided again on
    // fresh records under it.
    std::map<std::string, std::vector<Record>> receiptsByNote;
    for (const auto& id : names(m_inbox + "receipts")) {
        Record receipt = receiptSummary(read(m_inbox + "receipts/" + id + ".json", kRecordLimit));
        receiptsByNote[string(receipt, "NoteId")].push_back(std::move(receipt));
    }
    const auto completedList = completedActions();
    const std::set<std::string> completed(completedList.begin(), completedList.end());
    std::vector<std::string> candidates; // notes, then lone receipts as "r:<id>"
    std::set<std::string> activeNotes;
    for (const auto& id : names(m_inbox + "notes")) {
        activeNotes.insert(id);
        Record note = read(m_inbox + "notes/" + id + ".json", kRecordLimit);
        auto own = receiptsByNote.find(id);
        const std::vector<Record> none;
        if (noteSettled(note, own == receiptsByNote.end() ? none : own->second, completed, cutoff)) {
            candidates.push_back(id);
        } else if (own != receiptsByNote.end()) {
            for (const auto& receipt : own->second) {
                if (string(receipt, "Status") == "rolled_back") {
                    candidates.push_back("r:" + string(receipt, "Id"));
                }
            }
        }
    }
    // Receipts whose note is archived already (a run that stopped between them).
    for (const auto& [noteId, receipts] : receiptsByNote) {
        if (activeNotes.count(noteId) == 0) {
            for (const auto& receipt : receipts) {
                candidates.push_back("r:" + string(receipt, "Id"));
            }
        }
    }

    for (std::size_t at = 0; at < candidates.size();) {
        const bool done = batch(m_inbox, [&] {
            std::string reminders;
            std::vector<std::pair<std::string, std::string>> notesToMove; // id, year
            // Decided again on the list as it is now, under the lock: a
            // reminder opened again since the scan keeps its note active.
            const auto freshList = completedActions();
            const std::set<std::string> ticked(freshList.begin(), freshList.end());
            std::set<std::string> leaving; // ticks of the notes moved now
            const auto start = std::chrono::steady_clock::now();
            std::size_t i = at;
            for (; i < std::min(at + kBatch, candidates.size()) && std::chrono::steady_clock::now() - start < kHold;
                 ++i) {
                const std::string& candidate = candidates[i];
                if (candidate.rfind("r:", 0) == 0) {
                    const std::string id = candidate.substr(2);
                    const std::string file = m_inbox + "receipts/" + id + ".json";
                    if (!m_store.exists(file)) {
                        continue;
                    }
                    Record receipt = read(file, kRecordLimit);
                    const std::string status = string(receipt, "Status");
                    const std::string noteId = string(receipt, "NoteId");
                    const bool noteArchived = isRecordID(noteId)
                        && !m_store.exists(m_inbox + "notes/" + noteId + ".json") && archivedRecord("notes", noteId);
                    bool settled = status == "rolled_back";
                    if (!settled && noteArchived && (status == "applied" || status == "undone")) {
                        settled = !awaitsRecovery(receipt, note(noteId));
                    }
                    if (settled) {
                        move(file, "receipts", id, yearOf(string(receipt, "At"), nowText));
                    }
                    continue;
                }
                const std::string file = m_inbox + "notes/" + candidate + ".json";
                if (!m_store.exists(file)) {
                    continue;
                }
                Record fresh = read(file, kRecordLimit);
                std::vector<Record> receipts;
                std::vector<std::string> receiptFiles;
                auto own = receiptsByNote.find(candidate);
                if (own != receiptsByNote.end()) {
                    for (const auto& known : own->second) {
                        const std::string receiptFile = m_inbox + "receipts/" + string(known, "Id") + ".json";
                        if (m_store.exists(receiptFile)) {
                            receipts.push_back(read(receiptFile, kRecordLimit));
                            receiptFiles.push_back(receiptFile);
                        }
                    }
                }
                if (!noteSettled(fresh, receipts, ticked, cutoff)) {
                    continue;
                }
                for (std::size_t r = 0; r < receipts.size(); ++r) {
                    move(receiptFiles[r], "receipts", string(receipts[r], "Id"),
                        yearOf(string(receipts[r], "At"), nowText));
                }
                const auto ids = reminderIds(fresh);
                if (!ids.empty()) {
                    reminders += candidate;
                    for (const auto& id : ids) {
                        // Every one is ticked off, or the note would not settle.
                        reminders += " +" + id;
                        leaving.insert(id);
                    }
                    reminders += "\n";
                }
                notesToMove.emplace_back(candidate, yearOf(string(fresh, "UpdatedAt"), nowText));
            }
            if (!reminders.empty()) {
                m_store.append(std::string(kArchive) + kReminderIndex, reminders);
            }
            for (const auto& [id, year] : notesToMove) {
                move(m_inbox + "notes/" + id + ".json", "notes", id, year);
            }
            // The index now holds these ticks, so the completed list keeps
            // only those of active notes; it has a size limit of its own, past
            // which it would read as empty and every reminder would open again.
            // Interrupted before this write, the list merely keeps a few.
            if (!leaving.empty()) {
                std::vector<std::string> kept;
                for (auto& id : freshList) {
                    if (leaving.count(id) == 0) {
                        kept.push_back(id);
                    }
                }
                if (kept.size() != freshList.size()) {
                    m_store.write(m_inbox + "completed-actions.json", jsonData(Json(kept)));
                }
            }
            at = i;
        });
        if (!done) {
            break;
        }
    }

    // Receipts written after the scan whose note has moved meanwhile (an undo
    // that finished in between): they follow now, so no active receipt points
    // at an archived note, which a version without archives could not read.
    if (summary.complete) {
        std::set<std::string> seen;
        for (const auto& [noteId, receipts] : receiptsByNote) {
            for (const auto& receipt : receipts) {
                seen.insert(string(receipt, "Id"));
            }
        }
        std::vector<std::string> late;
        for (const auto& id : names(m_inbox + "receipts")) {
            if (seen.count(id) == 0) {
                late.push_back(id);
            }
        }
        if (!late.empty()) {
            batch(m_inbox, [&] {
                for (const auto& id : late) {
                    const std::string file = m_inbox + "receipts/" + id + ".json";
                    if (!m_store.exists(file)) {
                        continue;
                    }
                    Record receipt = read(file, kRecordLimit);
                    const std::string noteId = string(receipt, "NoteId");
                    const std::string status = string(receipt, "Status");
                    if ((status == "applied" || status == "undone" || status == "rolled_back") && isRecordID(noteId)
                        && !m_store.exists(m_inbox + "notes/" + noteId + ".json") && archivedRecord("notes", noteId)
                        && !awaitsRecovery(receipt, note(noteId))) {
                        move(file, "receipts", id, yearOf(string(receipt, "At"), nowText));
                    }
                }
            });
        }
    }

    // Decision requests, under their own queue.
    std::vector<std::pair<std::string, std::string>> tickets; // id, year
    for (const auto& id : names(m_decisions + "tickets")) {
        Record ticket = read(m_decisions + "tickets/" + id + ".json", kRecordLimit);
        const std::string status = string(ticket, "Status");
        if ((status == "completed" || status == "rejected") && string(ticket, "UpdatedAt") < cutoff) {
            tickets.emplace_back(id, yearOf(string(ticket, "UpdatedAt"), nowText));
        }
    }
    for (std::size_t at = 0; at < tickets.size();) {
        const bool done = batch(m_decisions, [&] {
            const auto start = std::chrono::steady_clock::now();
            std::size_t i = at;
            for (; i < std::min(at + kBatch, tickets.size()) && std::chrono::steady_clock::now() - start < kHold;
                 ++i) {
                const std::string file = m_decisions + "tickets/" + tickets[i].first + ".json";
                if (!m_store.exists(file)) {
                    continue;
                }
                Record fresh = read(file, kRecordLimit);
                const std::string status = string(fresh, "Status");
                if ((status == "completed" || status == "rejected") && string(fresh, "UpdatedAt") < cutoff) {
                    move(file, "tickets", tickets[i].first, yearOf(string(fresh, "UpdatedAt"), nowText));
                }
            }
            at = i;
        });
        if (!done) {
            break;
        }
    }
    summary.years.assign(years.begin(), years.end());
    return summary;
}

} // namespace corvantile
