/*
 * Checks and stores an assistant's proposal for a note. propose, under the inbox lock, refuses a
 * note whose revision or state has moved on, cleans the summary and questions, checks each event
 * against its customer's context version, text limits, dates and project uniqueness, and saves the
 * result on the note with a fresh Id. lines and date are the checks it uses for lists and dates;
 * date combines a ten-character count with ICU's strict parse and a formatting round trip.
 */
#include "core/business/BusinessStore.h"

#include <memory>
#include <set>

#include <unicode/utf8.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/IcuLibrary.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// At most 8 questions and 10 events per proposal, 12 entries per event list, and a per-line limit
// handed to cleanText.
constexpr std::size_t kQuestionLimit = 8;
constexpr std::size_t kEventLimit = 10;
constexpr std::size_t kEventListLimit = 12;
constexpr std::int64_t kLineLimit = 1500;

// One event text member: its key, the limit handed to cleanText and the flag that marks it
// required.
struct TextMember {
    const char* key;
    std::int64_t limit;
    bool required;
};

// Processed in this order; the first failing member decides the error.
constexpr TextMember kEventTexts[] = {
    {"Project", 160, false},
    {"Contact", 160, false},
    {"Summary", 2000, true},
    {"Source", 400, true},
    {"EventDate", 10, false},
    {"DueDate", 10, false},
    {"NextAction", 500, false},
    {"Owner", 160, false},
};

// Each of these members of an event must be a string array, cleaned by lines.
constexpr const char* kEventLists[] = {"Facts", "Judgments", "TeamOpinions", "OpenQuestions"};

// A missing key yields a shared static null, which lines refuses as kListIncomplete, so an absent
// list is an error, not an empty one.
const Json& memberOrNull(const Json& record, const char* key)
{
    static const Json kNull;
    auto it = record.find(key);
    return it == record.end() ? kNull : *it;
}

} // namespace

std::vector<std::string> BusinessStore::lines(const Json& value, std::size_t max)
{
    // Every element is checked before any is cleaned, so one non-string entry refuses the whole
    // list. An empty array gives an empty result.
    if (!value.is_array() || value.size() > max) {
        throw NativeError(messages::kListIncomplete);
    }
    for (const auto& element : value) {
        if (!element.is_string()) {
            throw NativeError(messages::kListIncomplete);
        }
    }
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        result.push_back(cleanText(element.get_ref<const std::string&>(), kLineLimit, true));
    }
    return result;
}

void BusinessStore::date(std::string_view text) const
{
    // An empty text means no date and is accepted.
    if (text.empty()) {
        return;
    }
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t characters = 0;
    // Counts code points, not bytes: exactly ten are needed, so a day written without leading
    // zeros is already too short here.
    for (std::int32_t i = 0; i < length; ++characters) {
        U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), i, length);
    }
    bool valid = validUTF8(text) && characters == 10;
    if (valid) {
        // The formatter's own strict parse and the round trip together refuse
        // impossible days, missing leading zeros and days the zone skips.
        const IcuLibrary& icu = icuLibrary();
        const std::u16string input = icuText(icu, text);
        const std::u16string pattern = u"yyyy-MM-dd";
        // No zone named: the formatter takes the default zone.
        const std::u16string zone = icuText(icu, m_environment.timeZone);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UDateFormat, decltype(icu.udat_close)> format(
            icu.udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX",
                m_environment.timeZone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                static_cast<int32_t>(zone.size()), reinterpret_cast<const UChar*>(pattern.data()),
                static_cast<int32_t>(pattern.size()), &status),
            icu.udat_close);
        // A formatter that cannot be opened reports the same error as a bad date.
        if (U_FAILURE(status) || !format) {
            throw NativeError(messages::kBadDate);
        }
        icu.udat_setLenient(format.get(), false);
        int32_t position = 0;
        UDate parsed = icu.udat_parse(format.get(), reinterpret_cast<const UChar*>(input.data()),
            static_cast<int32_t>(input.size()), &position, &status);
        // A position of 0 means nothing was parsed.
        if (U_FAILURE(status) || position == 0) {
            valid = false;
        } else {
            // A date in this pattern is ten units; the round trip must give the input back.
            UChar back[32];
            int32_t written = icu.udat_format(format.get(), parsed, back, 32, nullptr, &status);
            valid = U_SUCCESS(status)
                && std::u16string_view(reinterpret_cast<const char16_t*>(back), static_cast<std::size_t>(written)) == input;
        }
    }
    if (!valid) {
        throw NativeError(messages::kBadDate);
    }
}

Record BusinessStore::propose(const std::string& id, std::int64_t revision, const Record& proposal) const
{
    return locked(m_inbox, [&] {
        Record record = note(id);
        // Stale when the caller worked on another revision, when the note is applied or rejected,
        // or when its receipt awaits recovery; all give kNoteStale.
        bool stale = revision != integer(record, "Revision");
        const std::string status = string(record, "Status");
        stale = stale || status == "applied" || status == "rejected";
        auto receipt = record.find("Receipt");
        if (receipt != record.end() && receipt->is_object() && string(*receipt, "Status") == "needs_recovery") {
            stale = true;
        }
        if (stale) {
            throw NativeError(messages::kNoteStale);
        }

        // A non-object proposal is treated as empty. Members not rewritten below are stored as
        // given.
        Record stored = proposal.is_object() ? proposal : Record::object();
        std::string summary = cleanText(string(stored, "Summary"), 2000, true);
        std::vector<std::string> questions = lines(memberOrNull(stored, "Questions"), kQuestionLimit);

        const Json& events = memberOrNull(stored, "Events");
        bool eventsValid = events.is_array() && events.size() <= kEventLimit;
        if (eventsValid) {
            for (const auto& event : events) {
                eventsValid = eventsValid && event.is_object();
            }
        }
        // Events must be an array of at most 10 objects, and at least one event or one question is
        // required.
        if (!eventsValid || (events.empty() && questions.empty())) {
            throw NativeError(messages::kNothingToArchive);
        }

        std::vector<Record> customerList;
        if (!events.empty()) {
            // The customer list is loaded only when there are events to match.
            customerList = customers();
        }
        Json processed = Json::array();
        std::set<std::string> projects;
        for (const auto& original : events) {
            Record event = original;
            Record context = contextOf(customerIn(customerList, string(event, "CustomerId")));
            // The event must name the ContextVersion its customer's context has now, so an event
            // built from older material is refused.
            if (string(event, "ContextVersion") != string(context, "ContextVersion")) {
                throw NativeError(messages::kContextVersionChanged);
            }
            for (const auto& member : kEventTexts) {
                event[member.key] = cleanText(string(event, member.key), member.limit, member.required);
            }
            date(string(event, "EventDate"));
            date(string(event, "DueDate"));
            if (!string(event, "DueDate").empty() && string(event, "NextAction").empty()) {
                throw NativeError(messages::kDueNeedsNext);
            }
            // The key is customer plus project, so two events for one customer with the same
            // project, or both without one, throw kMergeProject.
            if (!projects.insert(string(event, "CustomerId") + "/" + string(event, "Project")).second) {
                throw NativeError(messages::kMergeProject);
            }
            for (const char* key : kEventLists) {
                event[key] = lines(memberOrNull(event, key), kEventListLimit);
            }
            processed.push_back(std::move(event));
        }

        stored["Summary"] = summary;
        stored["Events"] = std::move(processed);
        stored["Questions"] = questions;
        // A fresh Id on every call means a reject naming an earlier proposal no longer matches.
        stored["Id"] = newID();
        stored["CreatedAt"] = now();
        stored["NoteRevision"] = revision;

        record["Proposal"] = std::move(stored);
        // Open questions put the note in "clarify"; only a note left "proposed" can be rejected.
        record["Status"] = questions.empty() ? "proposed" : "clarify";
        record["LastError"] = "";
        saveNote(record);
        return record;
    });
}

} // namespace corvantile
