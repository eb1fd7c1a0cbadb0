#include "app/model/WorkbenchCache.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/business/BusinessMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kCompletedLimit = 524288;

bool endsWithJson(const std::string& name)
{
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The ticked-off reminders; anything unreadable counts as none, as in the store.
std::vector<std::string> completedActions(const LocalStore& store)
{
    Bytes data;
    try {
        data = store.read(".corvantile/customer-inbox/completed-actions.json", kCompletedLimit);
    } catch (const std::exception&) {
        return {};
    }
    const Json list = parseJsonOrDiscarded(data);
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

bool regularFile(const LocalStore& store, const std::string& relative)
{
    if (relative.empty()) {
        return false;
    }
    try {
        const auto attributes = store.attributes(relative);
        return attributes && attributes->type == FileType::regular;
    } catch (...) {
        return false;
    }
}

} // namespace

WorkbenchCache::WorkbenchCache(std::filesystem::path root)
    : m_root(std::move(root))
{
}

void WorkbenchCache::list(const LocalStore& store)
{
    m_listing = m_files.list(store);
}

std::vector<CustomerNote> WorkbenchCache::notes(const LocalStore& store)
{
    if (!m_listing) {
        return {};
    }
    return m_files.notes(store, *m_listing);
}

const std::vector<Record>& WorkbenchCache::customers(
    const BusinessStore& business, const LocalStore& store, const std::vector<std::string>& wanted)
{
    bool current = m_customers.has_value();
    if (current) {
        std::unordered_map<std::string, const Record*> byId;
        for (const Record& customer : *m_customers) {
            byId.emplace(string(customer, "Id"), &customer);
        }
        for (const std::string& id : wanted) {
            const auto it = byId.find(id);
            // A customer that is gone or lost its log or state card: scan again,
            // which then decides as the store would.
            if (it == byId.end() || !regularFile(store, string(*it->second, "Log"))
                || !regularFile(store, string(*it->second, "State"))) {
                current = false;
                break;
            }
        }
    }
    if (!current) {
        m_customers = business.customers();
        ++m_customerScans;
    }
    return *m_customers;
}

std::vector<Record> WorkbenchCache::actions(const BusinessStore& business, const LocalStore& store)
{
    if (!m_listing) {
        return {};
    }
    std::vector<const NoteFolderCache::File*> names;
    for (const auto& file : *m_listing) {
        if (endsWithJson(file.name)) {
            names.push_back(&file);
        }
    }
    if (names.size() > BusinessStore::kListLimit) {
        throw NativeError(messages::kTooManyRecords);
    }
    std::vector<std::shared_ptr<const DecodedNote>> records;
    records.reserve(names.size());
    for (const auto* file : names) {
        validID(file->name.substr(0, file->name.size() - 5));
        auto record = m_files.decoded(store, *file);
        if (record->recordError) {
            std::rethrow_exception(record->recordError);
        }
        records.push_back(std::move(record));
    }
    std::stable_sort(records.begin(), records.end(),
        [](const auto& a, const auto& b) { return a->updatedAt > b->updatedAt; });

    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (const auto& record : records) {
        if (record->status != "applied" || !record->hasEvents) {
            continue;
        }
        for (const NoteStep& step : record->steps) {
            if (seen.insert(step.customerId).second) {
                wanted.push_back(step.customerId);
            }
        }
    }
    if (wanted.empty()) {
        return {};
    }
    const std::vector<Record>& customerList = customers(business, store, wanted);
    std::unordered_map<std::string, const Record*> byId;
    for (const Record& customer : customerList) {
        byId.emplace(string(customer, "Id"), &customer);
    }
    const std::vector<std::string> completed = completedActions(store);
    const std::unordered_set<std::string> done(completed.begin(), completed.end());
    std::vector<Record> result;
    for (const auto& record : records) {
        if (record->status != "applied" || !record->hasEvents) {
            continue;
        }
        for (const NoteStep& step : record->steps) {
            const auto owner = byId.find(step.customerId);
            if (owner == byId.end()) {
                throw NativeError(messages::kCustomerNotFound);
            }
            Record action = Record::object();
            const std::string id = record->id + ":" + record->proposalId + ":" + std::to_string(step.event);
            action["Id"] = id;
            action["NoteId"] = record->id;
            action["Customer"] = string(*owner->second, "Name");
            action["Project"] = step.project;
            action["Title"] = step.nextAction;
            action["Owner"] = step.owner;
            action["Due"] = step.due;
            action["Done"] = done.count(id) > 0;
            result.push_back(std::move(action));
        }
    }
    return result;
}

} // namespace corvantile
