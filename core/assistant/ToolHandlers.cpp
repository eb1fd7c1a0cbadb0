/*
 * Maps each catalogue tool name to a handler that reads its already-validated arguments and
 * forwards them to the BusinessStore. List results are wrapped together with the store's
 * workspace. runToolHandler looks the name up in a static table that is built on first use and
 * then calls the handler. Customer search is also exported as matchingCustomers: it compares a
 * lower-cased query against each customer's name and folder path and reads the profile file only
 * when neither matches.
 */
#include "core/assistant/ToolHandlers.h"

#include <unordered_map>

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Cap on the note views returned by listPendingNotes when no noteId is given.
constexpr std::size_t kPendingNotesShown = 20;
// Cap on find_customers results, passed to matchingCustomers as its limit.
constexpr std::size_t kCustomersShown = 60;
// Per-profile read limit of 2 MiB (2097152 = 2 × 1024 × 1024), passed to the store's read. Any
// exception from that read makes profileContains report no match.
constexpr std::uint64_t kProfileReadLimit = 2097152;

std::string text(const Json& arguments, const char* key)
{
    return string(arguments, key);
}

// Returns the raw argument, or a null Json when the key is absent. A missing optional object
// therefore reaches the store as null.
Json member(const Json& arguments, const char* key)
{
    auto it = arguments.find(key);
    return it == arguments.end() ? Json() : *it;
}

// Gives list-style answers the shape {"workspace": ..., key: value}, so the caller sees which
// workspace the payload came from.
Record withWorkspace(const BusinessStore& business, const char* key, Json value)
{
    return Record{{"workspace", business.workspace()}, {key, std::move(value)}};
}

Record listPendingNotes(const BusinessStore& business, const Json& arguments)
{
    const std::string id = text(arguments, "noteId");
    // With a noteId, that one note's view is returned directly, without the workspace wrapper.
    if (!id.empty()) {
        return business.noteView(id);
    }
    // The view of every pending note is built, so one broken pending note fails
    // the whole listing instead of silently vanishing; only the first 20 are kept.
    Json views = Json::array();
    std::vector<Record> notes = business.notes();
    for (auto& note : notes) {
        const std::string status = string(note, "Status");
        const std::string id = string(note, "Id");
        // Each raw record is released as soon as its status and id are taken, so the whole note
        // list is not held alongside the views being built.
        note = Json(); // the raw record is not needed any more
        // Only these three statuses count as pending. For example, a proposed or applied note is
        // skipped.
        if (status == "saved" || status == "clarify" || status == "failed") {
            Record view = business.noteView(id);
            // noteView is still called past the twentieth pending note so that its errors surface,
            // but those views are dropped.
            if (views.size() < kPendingNotesShown) {
                views.push_back(std::move(view));
            }
        }
    }
    return withWorkspace(business, "notes", std::move(views));
}

Record findCustomers(const BusinessStore& business, const Json& arguments)
{
    // The full customer list is fetched first. matchingCustomers stops as soon as 60 matches are
    // found.
    std::vector<Record> found = matchingCustomers(business, business.customers(), text(arguments, "query"), kCustomersShown);
    return withWorkspace(business, "customers", Json(std::move(found)));
}

Record readCustomerContext(const BusinessStore& business, const Json& arguments)
{
    return business.context(text(arguments, "customerId"));
}

Record submitNoteProposal(const BusinessStore& business, const Json& arguments)
{
    const std::string id = text(arguments, "noteId");
    // The caller passes the revision it last saw. The view is read again afterwards so the reply
    // shows what the store now holds.
    business.propose(id, integer(arguments, "revision"), member(arguments, "proposal"));
    return business.noteView(id);
}

Record submitDecisionRequest(const BusinessStore& business, const Json& arguments)
{
    // The decision request object goes to the store as given; a missing request arrives as null.
    return withWorkspace(business, "ticket", business.submitDecision(member(arguments, "request")));
}

Record listDecisionRequests(const BusinessStore& business, const Json&)
{
    return withWorkspace(business, "tickets", Json(business.tickets()));
}

Record readDecisionRequest(const BusinessStore& business, const Json& arguments)
{
    return withWorkspace(business, "ticket", business.ticket(text(arguments, "ticketId")));
}

Record claimDecisionRequest(const BusinessStore& business, const Json& arguments)
{
    // claim's record is returned as it is, without the workspace wrapper, unlike the other ticket
    // tools.
    return business.claim(text(arguments, "ticketId"), integer(arguments, "revision"));
}

Record reportDecisionResult(const BusinessStore& business, const Json& arguments)
{
    Record ticket = business.report(text(arguments, "ticketId"), integer(arguments, "revision"), text(arguments, "leaseToken"),
        text(arguments, "result"), strings(arguments, "outputs"));
    return withWorkspace(business, "ticket", std::move(ticket));
}

Record readNoteStatus(const BusinessStore& business, const Json& arguments)
{
    return business.noteView(text(arguments, "noteId"));
}

using Handler = Record (*)(const BusinessStore&, const Json&);

const std::unordered_map<std::string_view, Handler>& handlers()
{
    // A function-local static is initialised once, on the first call, and the language makes that
    // initialisation thread-safe. The string_view keys point at string literals, so they stay
    // valid for the program's lifetime.
    static const std::unordered_map<std::string_view, Handler> table{
        {"list_pending_notes", listPendingNotes},
        {"find_customers", findCustomers},
        {"read_customer_context", readCustomerContext},
        {"submit_note_proposal", submitNoteProposal},
        {"submit_decision_request", submitDecisionRequest},
        {"list_decision_requests", listDecisionRequests},
        {"read_decision_request", readDecisionRequest},
        {"claim_decision_request", claimDecisionRequest},
        {"report_decision_result", reportDecisionResult},
        {"read_note_status", readNoteStatus},
    };
    return table;
}

// The query must already be lower-cased: only the profile content is lower-cased here before the
// substring search.
bool profileContains(const BusinessStore& business, const std::string& profile, const std::string& query)
{
    try {
        const std::string content = BusinessStore::text(business.store().read(profile, kProfileReadLimit));
        return lowercased(content).find(query) != std::string::npos;
    } catch (const std::exception&) {
        // An unreadable or undecodable profile simply does not match.
        return false;
    }
}

} // namespace

std::vector<Record> matchingCustomers(const BusinessStore& business, const std::vector<Record>& customers,
    std::string_view query, std::size_t limit)
{
    // The query is lower-cased once; profileContains relies on receiving it in that form.
    const std::string needle = lowercased(query);
    std::vector<Record> found;
    for (const auto& customer : customers) {
        // The limit is checked before each customer. A limit of zero returns an empty list and
        // reads no profile.
        if (found.size() >= limit) {
            break;
        }
        // An empty query matches every customer, giving the first `limit` in input order. Name and
        // Relative are tried before the profile because they need no file read.
        bool match = needle.empty() || lowercased(string(customer, "Name")).find(needle) != std::string::npos
            || lowercased(string(customer, "Relative")).find(needle) != std::string::npos;
        if (!match) {
            const std::string profile = string(customer, "Profile");
            // A customer without a Profile path can match only by name or folder.
            match = !profile.empty() && profileContains(business, profile, needle);
        }
        if (match) {
            found.push_back(customer);
        }
    }
    return found;
}

Record runToolHandler(const BusinessStore& business, std::string_view name, const Json& arguments)
{
    // Names are matched exactly, with no case folding.
    auto it = handlers().find(name);
    if (it == handlers().end()) {
        throw NativeError(messages::kUnknownTool);
    }
    return it->second(business, arguments);
}

} // namespace corvantile
