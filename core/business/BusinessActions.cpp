/*
 * Builds the reminder list from archived notes. Each next step of an applied note that has events
 * becomes an action whose Id joins the note id, proposal id and event index. Completion and
 * postponement are kept in two JSON files in the inbox folder, and their readers treat an
 * unreadable or malformed file as empty. completeAction and postponeAction run under the inbox
 * lock: they rebuild the listing to confirm the id still exists, then rewrite their file. Customer
 * folders are fetched through a CustomerSource callback that scans at most once per listing, and
 * that one scan is shared by current and archived notes.
 */
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

// Read limit for both state files, 524288 bytes (512 KiB).
constexpr std::uint64_t kCompletedLimit = 524288;
constexpr const char* kPostponedFile = "postponed-actions.json";

// A calendar date written "YYYY-MM-DD" that exists.
bool calendarDate(const std::string& text)
{
    // The shape is checked first, so the stoi calls below only ever see digit pairs and quads.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    const std::chrono::year_month_day day { std::chrono::year(std::stoi(text.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2)))) };
    // ok() rejects dates that parse but do not exist. For example, month 13, or day 30 in
    // February, gives false even though the shape check passed.
    return day.ok();
}

// The customer folder an archive wrote into for `customerId`, from the note's
// receipt (a customer's identifier is derived from its folder's path), and the
// name that folder gave it then; nullopt when the receipt names none.
std::optional<std::pair<std::string, std::string>> archivedFolder(const Record& note, const std::string& customerId)
{
    const auto receipt = note.find("Receipt");
    if (receipt == note.end() || !receipt->is_object()) {
        return std::nullopt;
    }
    const auto writes = receipt->find("Writes");
    if (writes == receipt->end() || !writes->is_array()) {
        return std::nullopt;
    }
    for (const auto& entry : *writes) {
        const std::string relative = entry.is_object() ? string(entry, "Relative") : std::string();
        // Only entries with a backslash carry a folder. The folder is everything before the last
        // backslash, so A\B\log.md gives A\B.
        const std::size_t slash = relative.rfind('\\');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string folder = relative.substr(0, slash);
        // The identifier is recomputed from each write's folder path, and the first write whose
        // folder yields customerId wins.
        if (BusinessStore::customerIdOf(folder) == customerId) {
            return std::make_pair(folder, BusinessStore::partsName(folder));
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> BusinessStore::completedActions() const
{
    Bytes data;
    // Any exception from the read, whatever its cause, yields an empty completed list.
    try {
        data = m_store.read(m_inbox + "completed-actions.json", kCompletedLimit);
    } catch (const std::exception&) {
        return {};
    }
    Json list = parseJsonOrDiscarded(data);
    if (list.is_discarded() || !list.is_array()) {
        return {};
    }
    std::vector<std::string> result;
    for (const auto& item : list) {
        // A single non-string entry discards the whole list, not just that entry.
        if (!item.is_string()) {
            return {};
        }
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::map<std::string, std::string> BusinessStore::postponedActions() const
{
    Bytes data;
    try {
        data = m_store.read(m_inbox + kPostponedFile, kCompletedLimit);
    } catch (const std::exception&) {
        return {};
    }
    Json object = parseJsonOrDiscarded(data);
    std::map<std::string, std::string> result;
    if (object.is_discarded() || !object.is_object()) {
        return result;
    }
    for (const auto& [id, date] : object.items()) {
        // Unlike the completed list, bad entries are dropped one by one and the rest are kept. For
        // example, a value that is not a valid calendar date is simply skipped.
        if (date.is_string() && calendarDate(date.get<std::string>())) {
            result.emplace(id, date.get<std::string>());
        }
    }
    return result;
}

std::vector<Record> BusinessStore::actions() const
{
    // Each note's listed members are decoded once. shared_ptr gives current and archived notes the
    // same vector type for actions().
    std::vector<std::shared_ptr<const DecodedNote>> listed;
    for (const auto& record : notes()) {
        auto note = std::make_shared<DecodedNote>();
        readListedMembers(record, *note);
        listed.push_back(std::move(note));
    }
    std::optional<std::vector<Record>> scanned;
    // The callback ignores the wanted ids and scans every customer the first time it is called;
    // later calls reuse that result. The returned reference stays valid because `scanned` lives
    // until this method returns.
    const CustomerSource source = [&](const std::vector<std::string>&) -> const std::vector<Record>& {
        if (!scanned) {
            scanned = customers();
        }
        return *scanned;
    };
    std::vector<Record> result = actions(listed, source);
    // Settled notes had every reminder ticked off when they moved; only those
    // that are open again (the list was reset or lost) come back.
    for (auto& action : archivedActions(source)) {
        result.push_back(std::move(action));
    }
    return result;
}

std::vector<Record> BusinessStore::archivedActions() const
{
    std::optional<std::vector<Record>> scanned;
    // The same lazy single scan as in actions(), for callers that want archived reminders only.
    return archivedActions([&](const std::vector<std::string>&) -> const std::vector<Record>& {
        if (!scanned) {
            scanned = customers();
        }
        return *scanned;
    });
}

std::vector<Record> BusinessStore::archivedActions(const CustomerSource& customers) const
{
    std::vector<std::shared_ptr<const DecodedNote>> archived;
    for (const auto& record : archivedNotesWithOpenReminders()) {
        auto note = std::make_shared<DecodedNote>();
        readListedMembers(record, *note);
        archived.push_back(std::move(note));
    }
    std::vector<Record> result;
    // With no archived note having open reminders, the call to actions and its state-file reads
    // are skipped entirely.
    if (archived.empty()) {
        return result;
    }
    for (auto& action : actions(archived, customers)) {
        // Only reminders not ticked off are kept. actions() always sets Done as a bool, so
        // get<bool> does not meet another type.
        if (!action["Done"].get<bool>()) {
            result.push_back(std::move(action));
        }
    }
    return result;
}

std::vector<Record> BusinessStore::actions(
    const std::vector<std::shared_ptr<const DecodedNote>>& notes, const CustomerSource& customerList) const
{
    // The customer scan is the expensive part: it is asked for at most once per
    // call, and only when some archived event has a next step.
    std::vector<std::string> wanted;
    // The vector and set together collect each customer id once, in first-seen order. For example,
    // steps for c1, c2 and c1 give wanted = [c1, c2].
    std::unordered_set<std::string> seen;
    for (const auto& note : notes) {
        if (note->status != "applied" || !note->hasEvents) {
            continue;
        }
        for (const NoteStep& step : note->steps) {
            if (seen.insert(step.customerId).second) {
                wanted.push_back(step.customerId);
            }
        }
    }
    // When no applied note has events, the customer source is never called and neither state file
    // is read.
    if (wanted.empty()) {
        return {};
    }
    const std::vector<Record>& customers = customerList(wanted);
    std::unordered_map<std::string, const Record*> byId;
    for (const Record& customer : customers) {
        byId.emplace(string(customer, "Id"), &customer); // the first of a duplicated identifier counts
    }
    // The two state files are read once per call, not once per step.
    const std::vector<std::string> completed = completedActions();
    const std::unordered_set<std::string> done(completed.begin(), completed.end());
    const std::map<std::string, std::string> postponed = postponedActions();
    std::vector<Record> result;
    for (const auto& note : notes) {
        if (note->status != "applied" || !note->hasEvents) {
            continue;
        }
        for (const NoteStep& step : note->steps) {
            const auto owner = byId.find(step.customerId);
            // For example, note n1, proposal p2 and event 0 give "n1:p2:0". This is the key stored
            // in both the completed and postponed files.
            std::string id = note->id + ":" + note->proposalId + ":" + std::to_string(step.event);
            Record action = Record::object();
            // Done is computed from the id before the id is moved into the record.
            action["Done"] = done.count(id) > 0;
            action["Id"] = std::move(id);
            action["NoteId"] = note->id;
            if (owner != byId.end()) {
                action["Customer"] = string(*owner->second, "Name");
            } else {
                // A renamed or removed customer folder: its reminders still
                // count, named as the archive knew the customer.
                missingCustomer(action, note->id, step.customerId);
            }
            action["Project"] = step.project;
            action["Title"] = step.nextAction;
            action["Owner"] = step.owner;
            action["Due"] = step.due;
            // The map holds only entries whose value is a valid calendar date, because
            // postponedActions drops the rest.
            if (const auto moved = postponed.find(string(action, "Id")); moved != postponed.end()) {
                action["PostponedTo"] = moved->second;
            }
            result.push_back(std::move(action));
        }
    }
    return result;
}

void BusinessStore::missingCustomer(Record& action, const std::string& noteId, const std::string& customerId) const
{
    std::optional<std::pair<std::string, std::string>> folder;
    try {
        // note() reads the note again from the store. Any exception from it leaves `folder` empty.
        folder = archivedFolder(note(noteId), customerId);
    } catch (const std::exception&) {
        // Unreadable now: the reminder is still listed, without a name.
    }
    // Without a folder from the receipt, the generic folder-gone message and an empty folder path
    // are used. CustomerMissing is set either way.
    action["Customer"] = folder ? folder->second : std::string(messages::kCustomerFolderGone);
    action["CustomerMissing"] = true;
    action["CustomerFolder"] = folder ? folder->first : std::string();
}

void BusinessStore::completeAction(const std::string& id, bool done) const
{
    // Listing, reading and rewriting all happen inside one lock, so the existence check and the
    // write see the same state.
    locked(m_inbox, [&] {
        std::vector<Record> list = actions();
        // The id must still be in the current listing; otherwise the reminder changed after the
        // caller saw it.
        if (std::none_of(list.begin(), list.end(), [&](const Record& action) { return string(action, "Id") == id; })) {
            throw NativeError(messages::kReminderChanged);
        }
        std::vector<std::string> completed = completedActions();
        // The id is removed first and re-added only when done, so it appears at most once.
        // done=false only removes it.
        completed.erase(std::remove(completed.begin(), completed.end(), id), completed.end());
        if (done) {
            completed.push_back(id);
        }
        m_store.write(m_inbox + "completed-actions.json", jsonData(Json(completed)));
    });
}

void BusinessStore::postponeAction(const std::string& id, const std::string& date) const
{
    // An empty date clears the postponement. Any other date must exist, and it is checked before
    // the lock is taken.
    if (!date.empty() && !calendarDate(date)) {
        throw NativeError(messages::kPostponeDate);
    }
    locked(m_inbox, [&] {
        const std::vector<Record> list = actions();
        std::unordered_set<std::string> listed;
        for (const Record& action : list) {
            listed.insert(string(action, "Id"));
        }
        if (!listed.contains(id)) {
            throw NativeError(messages::kReminderChanged);
        }
        // Reminders that left the listing (settled, undone, re-archived)
        // leave the file too, so it never outgrows its limit.
        Json kept = Json::object();
        for (const auto& [other, day] : postponedActions()) {
            // The entry for id itself is dropped here and put back below only when a date is
            // given.
            if (other != id && listed.contains(other)) {
                kept[other] = day;
            }
        }
        if (!date.empty()) {
            kept[id] = date;
        }
        m_store.write(m_inbox + kPostponedFile, jsonData(kept));
    });
}

} // namespace corvantile
