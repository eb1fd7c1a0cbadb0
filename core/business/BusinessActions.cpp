#include "core/business/BusinessStore.h"

#include <algorithm>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kCompletedLimit = 524288;

} // namespace

std::vector<std::string> BusinessStore::completedActions() const
{
    Bytes data;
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
        if (!item.is_string()) {
            return {};
        }
        result.push_back(item.get<std::string>());
    }
    return result;
}

void BusinessStore::actionsOf(const Record& record, const std::vector<std::string>& completed,
    std::optional<std::vector<Record>>& customerList, bool openOnly, std::vector<Record>& out) const
{
    auto proposal = record.find("Proposal");
    if (string(record, "Status") != "applied" || proposal == record.end() || !proposal->is_object()) {
        return;
    }
    auto events = proposal->find("Events");
    if (events == proposal->end() || !events->is_array()
        || !std::all_of(events->begin(), events->end(), [](const Json& event) { return event.is_object(); })) {
        return;
    }
    for (std::size_t i = 0; i < events->size(); ++i) {
        const Json& event = (*events)[i];
        std::string next = string(event, "NextAction");
        if (next.empty()) {
            continue;
        }
        const std::string id = string(record, "Id") + ":" + string(*proposal, "Id") + ":" + std::to_string(i);
        const bool done = std::find(completed.begin(), completed.end(), id) != completed.end();
        if (done && openOnly) {
            continue;
        }
        if (!customerList) {
            customerList = customers();
        }
        Record owner = customerIn(*customerList, string(event, "CustomerId"));
        Record action = Record::object();
        action["Id"] = id;
        action["NoteId"] = string(record, "Id");
        action["Customer"] = string(owner, "Name");
        action["Project"] = string(event, "Project");
        action["Title"] = next;
        action["Owner"] = string(event, "Owner");
        action["Due"] = string(event, "DueDate");
        action["Done"] = done;
        out.push_back(std::move(action));
    }
}

std::vector<Record> BusinessStore::actions() const
{
    const std::vector<std::string> completed = completedActions();
    std::vector<Record> result;
    // The customer scan is the expensive part; it runs at most once per call and
    // only when some archived event has a next step.
    std::optional<std::vector<Record>> customerList;
    for (const auto& record : notes()) {
        actionsOf(record, completed, customerList, false, result);
    }
    // Settled notes had every reminder ticked off when they moved; only those
    // that are open again (the list was reset or lost) come back.
    for (const auto& record : archivedNotesWithOpenReminders()) {
        actionsOf(record, completed, customerList, true, result);
    }
    return result;
}

std::vector<Record> BusinessStore::archivedActions() const
{
    std::vector<Record> result;
    const auto notes = archivedNotesWithOpenReminders();
    if (notes.empty()) {
        return result;
    }
    const std::vector<std::string> completed = completedActions();
    std::optional<std::vector<Record>> customerList;
    for (const auto& record : notes) {
        actionsOf(record, completed, customerList, true, result);
    }
    return result;
}

void BusinessStore::completeAction(const std::string& id, bool done) const
{
    locked(m_inbox, [&] {
        std::vector<Record> list = actions();
        if (std::none_of(list.begin(), list.end(), [&](const Record& action) { return string(action, "Id") == id; })) {
            throw NativeError(messages::kReminderChanged);
        }
        std::vector<std::string> completed = completedActions();
        completed.erase(std::remove(completed.begin(), completed.end(), id), completed.end());
        if (done) {
            completed.push_back(id);
        }
        m_store.write(m_inbox + "completed-actions.json", jsonData(Json(completed)));
    });
}

} // namespace corvantile
