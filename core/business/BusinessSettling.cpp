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
//
// Cost: the records are read once, by a scan without the lock. Under the lock
// a record is read again only when its file is no longer the one the scan
// read (a rename or a write changes its identity), and moves go in batches of
// one year and kind at a time. The folders are synchronised once every few
// thousand moves, with the lock let go: a power loss before that may undo
// some moves (the next run makes them again), never split one. The ticks of
// moved notes leave the completed list only once their moves are on disk.
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "core/business/BusinessMessages.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kRecordLimit = 25165824;
constexpr std::uint64_t kIndexLimit = 268435456;
constexpr const char* kReminderIndex = "reminders.txt";
constexpr auto kSettleAge = std::chrono::hours(24 * 90);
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

bool noteSettled(const Record& note, const std::vector<const Record*>& receipts, const std::set<std::string>& completed,
    const std::string& cutoff)
{
    const std::string status = string(note, "Status");
    bool settled = status == "rejected" || status == "undone";
    if (status == "applied" && string(note, "UpdatedAt") < cutoff) {
        const auto ids = reminderIds(note);
        settled = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return completed.count(id) > 0; });
    }
    return settled
        && std::none_of(receipts.begin(), receipts.end(), [&](const Record* r) { return awaitsRecovery(*r, note); });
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
    if (summary.records == 0 || summary.years.empty()) {
        return messages::kNothingToSettle;
    }
    std::string years = summary.years.front();
    if (summary.years.size() > 1) {
        years += "—" + summary.years.back();
    }
    // Receipts are the store's own bookkeeping: the count is of what the user wrote and decided.
    return "已整理 " + std::to_string(summary.records) + " 条记录到 " + years + " 年归档";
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

namespace {

// A queue lock is held for at most this many records or this long at a
// stretch, and let go at least kGap, so the program's own writes and the
// bridge get in between.
constexpr std::size_t kBatch = 1000;
constexpr auto kHold = std::chrono::milliseconds(40);
constexpr auto kGap = std::chrono::milliseconds(5);
// Moves between two synchronisations of the folders they touched.
constexpr std::size_t kSyncEvery = 5000;

// What a record file was when it was read: a rename puts another inode at its
// name, a write in place changes its times.
struct Identity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const FileAttributes& attributes)
{
    return Identity{attributes.inode, attributes.size, attributes.modifiedNanos, attributes.changedNanos};
}

// A record as the scan read it: what the rule looks at, not the whole file.
struct Scanned {
    std::string id;
    Record summary;
    Identity identity;
};

using Summary = Record (*)(const Record&);

// What the rule reads of a note: its state, its proposal's next steps and its
// archive's receipt.
Record noteSummary(const Record& note)
{
    Record kept = Record::object();
    for (const char* key : {"Id", "Status", "UpdatedAt"}) {
        kept[key] = string(note, key);
    }
    if (auto proposal = note.find("Proposal"); proposal != note.end()) {
        kept["Proposal"] = proposal->is_object() ? Record{{"Id", string(*proposal, "Id")}} : *proposal;
        auto events = proposal->is_object() ? proposal->find("Events") : proposal->end();
        if (proposal->is_object() && events != proposal->end()) {
            Json steps = events->is_array() ? Json::array() : *events;
            if (events->is_array()) {
                for (const auto& event : *events) {
                    steps.push_back(event.is_object() ? Record{{"NextAction", string(event, "NextAction")}} : event);
                }
            }
            kept["Proposal"]["Events"] = std::move(steps);
        }
    }
    if (auto receipt = note.find("Receipt"); receipt != note.end()) {
        kept["Receipt"] = receipt->is_object()
            ? Record{{"Id", string(*receipt, "Id")}, {"Status", string(*receipt, "Status")}}
            : *receipt;
    }
    return kept;
}

Record ticketSummary(const Record& ticket)
{
    return Record{{"Status", string(ticket, "Status")}, {"UpdatedAt", string(ticket, "UpdatedAt")}};
}

bool ticketSettled(const Record& ticket, const std::string& cutoff)
{
    const std::string status = string(ticket, "Status");
    return (status == "completed" || status == "rejected") && string(ticket, "UpdatedAt") < cutoff;
}

// One record to move: a note (its receipts go with it) or a receipt alone.
struct Candidate {
    std::string year;
    bool receipt = false;
    const Scanned* record = nullptr;
    bool operator<(const Candidate& other) const
    {
        return std::tie(year, receipt, record->id) < std::tie(other.year, other.receipt, other.record->id);
    }
};

} // namespace

// One settling run: a scan of the active folders without the lock, then the
// moves in batches under the queue locks (see the top of this file).
class SettlingRun {
public:
    explicit SettlingRun(const BusinessStore& business)
        : m_business(business)
        , m_store(business.store())
        , m_now(business.now())
        , m_cutoff(stamp(business.clock() - kSettleAge))
    {
    }

    void scanActiveFolders();
    void moveInbox();
    void moveLateReceipts();
    void moveTickets();
    void dropTicksOfMovedNotes();
    // Forces the folders moved into or out of since the last time to disk.
    void synchronise();
    BusinessStore::SettleSummary finish();

private:
    std::vector<Scanned> scan(const std::string& relative, Summary summarize);
    void chooseInboxCandidates(std::vector<Scanned> notes, std::vector<Scanned> receipts);
    const std::vector<const Scanned*>& receiptsOf(const std::string& noteId) const;
    const Record* current(
        const StoreDirectory* folder, const Scanned& scanned, Summary summarize, std::optional<Record>& fresh) const;
    template <class Body>
    bool batch(std::string_view prefix, const Body& body);
    std::size_t moveInboxBatch(std::size_t at);
    void settleNote(const Scanned& scanned, const std::set<std::string>& ticked, std::string& reminders,
        std::vector<std::pair<std::string, std::string>>& notes);
    void settleReceipt(const Scanned& scanned);
    bool noteArchived(const std::string& noteId) const;
    const std::set<std::string>& ticks();
    const StoreDirectory* folder(const std::string& relative);
    const StoreDirectory& target(const std::string& year, const std::string& kind);
    void move(const StoreDirectory& from, const std::string& id, const std::string& kind, const std::string& year);

    const BusinessStore& m_business;
    const LocalStore& m_store;
    const std::string m_now;
    const std::string m_cutoff;
    const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration m_held{}; // under a queue lock, so far
    BusinessStore::SettleSummary m_summary;
    std::set<std::string> m_years;
    std::map<std::string, Scanned> m_notes;                         // active notes as scanned
    std::map<std::string, Scanned> m_receipts;                      // active receipts as scanned
    std::map<std::string, std::vector<const Scanned*>> m_receiptsOf; // note -> its receipts
    std::vector<Candidate> m_candidates;
    std::vector<Scanned> m_tickets;                                 // active requests as scanned
    std::map<std::string, std::optional<StoreDirectory>> m_folders; // by relative path
    const StoreDirectory* m_noteFolder = nullptr;                   // the active ones, when they exist
    const StoreDirectory* m_receiptFolder = nullptr;
    std::set<const StoreDirectory*> m_touched;                      // moved into or out of since the last sync
    std::size_t m_unsynced = 0;                                     // moves since then
    std::optional<Identity> m_ticksIdentity;
    std::set<std::string> m_ticks;                                  // the completed list as last read
    std::set<std::string> m_leaving;                                // ticks of the notes moved
};

BusinessStore::SettleSummary BusinessStore::settle() const
{
    SettlingRun run(*this);
    run.scanActiveFolders();
    run.moveInbox();
    run.moveLateReceipts();
    // The ticks of moved notes leave the completed list once the moves are on disk.
    run.synchronise();
    run.dropTicksOfMovedNotes();
    run.moveTickets();
    run.synchronise();
    return run.finish();
}

// ---- Scanning ----------------------------------------------------------------

namespace {

// The records of an active folder, read once each, in identifier order. A
// record that leaves between the listing and its reading is not the folder's
// any more. Touches nothing of the run: safe on another thread.
std::vector<Scanned> scanFolder(const StoreDirectory* records, Summary summarize)
{
    std::vector<Scanned> scanned;
    if (!records) {
        return scanned;
    }
    for (const auto& entry : records->entries()) {
        if (!endsWithJson(entry.name)) {
            continue;
        }
        Scanned record{entry.name.substr(0, entry.name.size() - 5), {}, {}};
        validID(record.id);
        try {
            record.summary = summarize(jsonRecord(records->read(
                entry.name, kRecordLimit, [&](const FileAttributes& attributes) { record.identity = identityOf(attributes); })));
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) {
                continue;
            }
            throw;
        }
        scanned.push_back(std::move(record));
    }
    std::sort(scanned.begin(), scanned.end(), [](const Scanned& a, const Scanned& b) { return a.id < b.id; });
    return scanned;
}

} // namespace

std::vector<Scanned> SettlingRun::scan(const std::string& relative, Summary summarize)
{
    m_store.path(relative, false);
    return scanFolder(folder(relative), summarize);
}

// Receipts and decision requests are read on a second thread while the notes
// are read here: reading every active record is most of a run's work.
void SettlingRun::scanActiveFolders()
{
    const std::string inbox = m_business.inbox();
    const std::string tickets = m_business.decisions() + "tickets";
    for (const std::string& relative : {inbox + "receipts", inbox + "notes", tickets}) {
        m_store.path(relative, false);
    }
    m_receiptFolder = folder(inbox + "receipts");
    m_noteFolder = folder(inbox + "notes");
    const StoreDirectory* ticketFolder = folder(tickets);
    std::vector<Scanned> receipts;
    std::exception_ptr failed;
    std::thread second([&] {
        try {
            receipts = scanFolder(m_receiptFolder, receiptSummary);
            m_tickets = scanFolder(ticketFolder, ticketSummary);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    std::vector<Scanned> notes;
    try {
        notes = scanFolder(m_noteFolder, noteSummary);
    } catch (...) {
        second.join();
        throw;
    }
    second.join();
    if (failed) {
        std::rethrow_exception(failed);
    }
    chooseInboxCandidates(std::move(notes), std::move(receipts));
}

// Notes that settle, and receipts that settle on their own, decided on the
// records as scanned; every one is decided again under the lock.
void SettlingRun::chooseInboxCandidates(std::vector<Scanned> notes, std::vector<Scanned> receipts)
{
    for (auto& receipt : receipts) {
        const std::string id = receipt.id;
        const Scanned& kept = m_receipts.emplace(id, std::move(receipt)).first->second;
        m_receiptsOf[string(kept.summary, "NoteId")].push_back(&kept);
    }
    const auto completedList = m_business.completedActions();
    const std::set<std::string> completed(completedList.begin(), completedList.end());
    for (auto& scanned : notes) {
        const std::string id = scanned.id;
        const Scanned& note = m_notes.emplace(id, std::move(scanned)).first->second;
        std::vector<const Record*> ownReceipts;
        for (const Scanned* receipt : receiptsOf(id)) {
            ownReceipts.push_back(&receipt->summary);
        }
        if (noteSettled(note.summary, ownReceipts, completed, m_cutoff)) {
            m_candidates.push_back({yearOf(string(note.summary, "UpdatedAt"), m_now), false, &note});
            continue;
        }
        for (const Scanned* receipt : receiptsOf(id)) {
            if (string(receipt->summary, "Status") == "rolled_back") {
                m_candidates.push_back({yearOf(string(receipt->summary, "At"), m_now), true, receipt});
            }
        }
    }
    // Receipts whose note is archived already (a run that stopped between them).
    for (const auto& [noteId, own] : m_receiptsOf) {
        if (!m_notes.contains(noteId)) {
            for (const Scanned* receipt : own) {
                m_candidates.push_back({yearOf(string(receipt->summary, "At"), m_now), true, receipt});
            }
        }
    }
    // One year at a time, so a batch fills few folders.
    std::sort(m_candidates.begin(), m_candidates.end());
}

// The receipts of a note as scanned.
const std::vector<const Scanned*>& SettlingRun::receiptsOf(const std::string& noteId) const
{
    static const std::vector<const Scanned*> none;
    const auto own = m_receiptsOf.find(noteId);
    return own != m_receiptsOf.end() ? own->second : none;
}

// The record as it is now: the scan's when its file is still the one the scan
// read, else read again into `fresh`; nullptr when it is gone.
const Record* SettlingRun::current(
    const StoreDirectory* folder, const Scanned& scanned, Summary summarize, std::optional<Record>& fresh) const
{
    const std::string name = scanned.id + ".json";
    auto attributes = folder ? folder->attributes(name) : std::nullopt;
    if (!attributes) {
        return nullptr;
    }
    if (identityOf(*attributes) == scanned.identity) {
        return &scanned.summary;
    }
    try {
        fresh = summarize(jsonRecord(folder->read(name, kRecordLimit)));
        return &*fresh;
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return nullptr;
        }
        throw;
    }
}

// ---- Batches -----------------------------------------------------------------

// Runs `body` under the queue lock of `prefix`; with the lock let go, the
// folders are synchronised when enough moves await it. The queues stay free
// at least as long as they were held over the run (the scan, without a lock,
// counts) and a moment after every batch, so a writer of the program or the
// bridge is not shut out by a long run. False when the queue stayed busy
// (try later).
template <class Body>
bool SettlingRun::batch(std::string_view prefix, const Body& body)
{
    for (int attempt = 1;; ++attempt) {
        try {
            const auto start = std::chrono::steady_clock::now();
            m_business.locked(prefix, body);
            const auto released = std::chrono::steady_clock::now();
            m_held += released - start;
            if (m_unsynced >= kSyncEvery) {
                synchronise();
            }
            std::this_thread::sleep_until(std::max(m_started + 2 * m_held, released + kGap));
            return true;
        } catch (const NativeError& error) {
            if (std::string(error.what()) != messages::kBusy) {
                throw;
            }
        }
        if (attempt == kBusyTries) {
            m_summary.complete = false;
            return false;
        }
        std::this_thread::sleep_for(kBusyPause);
    }
}

void SettlingRun::moveInbox()
{
    for (std::size_t at = 0; at < m_candidates.size();) {
        if (!batch(m_business.inbox(), [&] { at = moveInboxBatch(at); })) {
            break;
        }
    }
}

// Candidates from `at` on, decided again on fresh records under the lock: a
// reminder opened again since the scan keeps its note active. Returns where
// the next batch starts.
std::size_t SettlingRun::moveInboxBatch(std::size_t at)
{
    const std::set<std::string>& ticked = ticks();
    std::string reminders;
    std::vector<std::pair<std::string, std::string>> notes; // id, year
    const auto start = std::chrono::steady_clock::now();
    std::size_t i = at;
    for (; i < std::min(at + kBatch, m_candidates.size()) && std::chrono::steady_clock::now() - start < kHold; ++i) {
        const Candidate& candidate = m_candidates[i];
        if (candidate.receipt) {
            settleReceipt(*candidate.record);
        } else {
            settleNote(*candidate.record, ticked, reminders, notes);
        }
    }
    if (!reminders.empty()) {
        m_store.append(std::string(BusinessStore::kArchive) + kReminderIndex, reminders);
    }
    for (const auto& [id, year] : notes) {
        move(*m_noteFolder, id, "notes", year);
    }
    return i;
}

// A note and its receipts, receipts first; its reminders go to the archive's
// index before it moves, every one ticked off (or it would not settle).
void SettlingRun::settleNote(const Scanned& scanned, const std::set<std::string>& ticked, std::string& reminders,
    std::vector<std::pair<std::string, std::string>>& notes)
{
    std::optional<Record> freshNote;
    const Record* note = current(m_noteFolder, scanned, noteSummary, freshNote);
    if (!note) {
        return;
    }
    const auto& known = receiptsOf(scanned.id);
    std::vector<std::optional<Record>> fresh(known.size());
    std::vector<const Record*> receipts;
    for (std::size_t r = 0; r < known.size(); ++r) {
        if (const Record* receipt = current(m_receiptFolder, *known[r], receiptSummary, fresh[r])) {
            receipts.push_back(receipt);
        }
    }
    if (!noteSettled(*note, receipts, ticked, m_cutoff)) {
        return;
    }
    for (const Record* receipt : receipts) {
        move(*m_receiptFolder, string(*receipt, "Id"), "receipts", yearOf(string(*receipt, "At"), m_now));
    }
    if (const auto ids = reminderIds(*note); !ids.empty()) {
        reminders += scanned.id;
        for (const auto& reminder : ids) {
            reminders += " +" + reminder;
            m_leaving.insert(reminder);
        }
        reminders += "\n";
    }
    notes.emplace_back(scanned.id, yearOf(string(*note, "UpdatedAt"), m_now));
}

// A receipt on its own: rolled back, or finished with its note already archived.
void SettlingRun::settleReceipt(const Scanned& scanned)
{
    std::optional<Record> fresh;
    const Record* receipt = current(m_receiptFolder, scanned, receiptSummary, fresh);
    if (!receipt) {
        return;
    }
    const std::string status = string(*receipt, "Status");
    const std::string noteId = string(*receipt, "NoteId");
    bool settled = status == "rolled_back";
    if (!settled && (status == "applied" || status == "undone") && noteArchived(noteId)) {
        settled = !awaitsRecovery(*receipt, m_business.note(noteId));
    }
    if (settled) {
        move(*m_receiptFolder, scanned.id, "receipts", yearOf(string(*receipt, "At"), m_now));
    }
}

bool SettlingRun::noteArchived(const std::string& noteId) const
{
    return isRecordID(noteId) && !m_store.exists(m_business.inbox() + "notes/" + noteId + ".json")
        && m_business.archivedRecord("notes", noteId);
}

// The completed list under the lock, read again only when its file changed.
const std::set<std::string>& SettlingRun::ticks()
{
    const auto attributes = m_store.attributes(m_business.inbox() + "completed-actions.json");
    const std::optional<Identity> identity = attributes ? std::optional(identityOf(*attributes)) : std::nullopt;
    if (!m_ticksIdentity || identity != m_ticksIdentity || !identity) {
        const auto list = m_business.completedActions();
        m_ticks = std::set<std::string>(list.begin(), list.end());
        m_ticksIdentity = identity;
    }
    return m_ticks;
}

// Receipts written after the scan whose note has moved meanwhile (an undo
// that finished in between): they follow now, so no active receipt points at
// an archived note, which a version without archives could not read.
void SettlingRun::moveLateReceipts()
{
    if (!m_summary.complete) {
        return;
    }
    std::vector<Scanned> late;
    const std::string folderName = m_business.inbox() + "receipts";
    for (auto& receipt : scan(folderName, receiptSummary)) {
        if (!m_receipts.contains(receipt.id)) {
            late.push_back(std::move(receipt));
        }
    }
    if (late.empty()) {
        return;
    }
    batch(m_business.inbox(), [&] {
        const StoreDirectory* receipts = folder(folderName);
        for (const auto& scanned : late) {
            std::optional<Record> fresh;
            const Record* receipt = current(receipts, scanned, receiptSummary, fresh);
            const std::string status = receipt ? string(*receipt, "Status") : std::string();
            const std::string noteId = receipt ? string(*receipt, "NoteId") : std::string();
            if ((status == "applied" || status == "undone" || status == "rolled_back") && noteArchived(noteId)
                && !awaitsRecovery(*receipt, m_business.note(noteId))) {
                move(*receipts, scanned.id, "receipts", yearOf(string(*receipt, "At"), m_now));
            }
        }
    });
}

// The ticks of the notes moved leave the completed list, which has a size
// limit of its own (past it, it would read as empty and every reminder would
// open again); the archive's index holds them now. Done once the moves are on
// disk; a run stopped before merely leaves a few in the list.
void SettlingRun::dropTicksOfMovedNotes()
{
    if (m_leaving.empty()) {
        return;
    }
    batch(m_business.inbox(), [&] {
        const auto list = m_business.completedActions();
        std::vector<std::string> kept;
        for (const auto& id : list) {
            if (!m_leaving.contains(id)) {
                kept.push_back(id);
            }
        }
        if (kept.size() != list.size()) {
            m_store.write(m_business.inbox() + "completed-actions.json", jsonData(Json(kept)));
        }
    });
}

// Decision requests, under their own queue.
void SettlingRun::moveTickets()
{
    const std::string folderName = m_business.decisions() + "tickets";
    std::vector<Candidate> candidates;
    for (const auto& ticket : m_tickets) {
        if (ticketSettled(ticket.summary, m_cutoff)) {
            candidates.push_back({yearOf(string(ticket.summary, "UpdatedAt"), m_now), false, &ticket});
        }
    }
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t at = 0; at < candidates.size();) {
        const bool done = batch(m_business.decisions(), [&] {
            const StoreDirectory* tickets = folder(folderName);
            const auto start = std::chrono::steady_clock::now();
            std::size_t i = at;
            for (; i < std::min(at + kBatch, candidates.size()) && std::chrono::steady_clock::now() - start < kHold;
                 ++i) {
                std::optional<Record> fresh;
                const Record* ticket = current(tickets, *candidates[i].record, ticketSummary, fresh);
                if (ticket && ticketSettled(*ticket, m_cutoff)) {
                    move(*tickets, candidates[i].record->id, "tickets", yearOf(string(*ticket, "UpdatedAt"), m_now));
                }
            }
            at = i;
        });
        if (!done) {
            break;
        }
    }
}

BusinessStore::SettleSummary SettlingRun::finish()
{
    m_summary.years.assign(m_years.begin(), m_years.end());
    return m_summary;
}

// ---- Moving ------------------------------------------------------------------

// An active folder, opened once per run; nullptr when it does not exist.
const StoreDirectory* SettlingRun::folder(const std::string& relative)
{
    auto it = m_folders.find(relative);
    if (it == m_folders.end()) {
        it = m_folders.emplace(relative, m_store.directory(relative)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// An archive folder, created when missing; a new one's entry is synchronised
// in its parents with the moves.
const StoreDirectory& SettlingRun::target(const std::string& year, const std::string& kind)
{
    const std::string archive = std::string(BusinessStore::kArchive);
    const std::string relative = archive + year + "/" + kind;
    if (auto it = m_folders.find(relative); it != m_folders.end() && it->second) {
        return *it->second;
    }
    if (!m_store.exists(relative)) {
        m_store.path(relative, true);
        try {
            m_store.createDirectory(relative);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::file_exists) {
                throw;
            }
        }
        for (const std::string& parent : {archive.substr(0, archive.size() - 1), archive + year}) {
            if (const StoreDirectory* created = folder(parent)) {
                m_touched.insert(created);
            }
        }
    }
    m_folders.erase(relative);
    const StoreDirectory* opened = folder(relative);
    if (!opened) {
        throwErrno(ENOENT, relative);
    }
    return *opened;
}

void SettlingRun::move(const StoreDirectory& from, const std::string& id, const std::string& kind, const std::string& year)
{
    const StoreDirectory& to = target(year, kind);
    from.moveTo(id + ".json", to, id + ".json");
    m_touched.insert(&from);
    m_touched.insert(&to);
    ++m_unsynced;
    m_years.insert(year);
    ++m_summary.moved;
    faultPoint("settle.moved");
    m_summary.records += kind != "receipts";
}

// Every folder moved into or out of since the last time, once each.
void SettlingRun::synchronise()
{
    for (const StoreDirectory* touched : m_touched) {
        touched->synchronise();
    }
    m_touched.clear();
    m_unsynced = 0;
}
} // namespace corvantile
