/*
 * Stores decision tickets as JSON records under the decisions folder and moves them through their
 * states, each change made under that folder's lock. submitDecision creates a ticket, or replaces
 * one, as pending. decide turns pending into approved, rejected or revision_requested. claim turns
 * approved into processing and hands out a time-limited lease token. Given that token, report
 * records output files with their digests and moves to result_review; finish completes the ticket
 * after re-checking those digests, or sends it back for revision.
 */
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/business/BusinessMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Byte cap for reading one ticket file.
constexpr std::uint64_t kTicketLimit = 524288;
// Byte cap for each output file read in report and finish.
constexpr std::uint64_t kOutputLimit = 33554432;
// ticket() refuses a stored History longer than this.
constexpr std::size_t kHistoryReadLimit = 500;
// history() refuses to append to a list already longer than this. A saved list therefore holds at
// most 490 entries, within the read cap.
constexpr std::size_t kHistoryWriteLimit = 489;
// report accepts at most eight output paths.
constexpr std::size_t kOutputCountLimit = 8;
// Lease length granted by claim: 20 minutes.
constexpr std::chrono::seconds kLease(1200);

std::int64_t revisionOf(const Record& record)
{
    return integer(record, "Revision");
}

using Milliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

// The moment a stored lease end names. Only a real moment in the stamp's fixed
// shape is read; anything else (month 13, 24:00, February 30) cannot be read and
// counts as long past.
std::optional<Milliseconds> leaseEnd(const std::string& value)
{
    // The value must have exactly this shape: each 'd' a digit and every other character literal,
    // so a missing 'Z' or milliseconds also makes it unreadable.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (value.size() != kShape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        char c = value[i];
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) {
            return std::nullopt;
        }
    }
    // Reads a fixed-width run of decimal digits at a given offset; for example, number(5, 2) reads
    // the month.
    auto number = [&](std::size_t at, std::size_t digits) {
        int result = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            result = result * 10 + (value[i] - '0');
        }
        return result;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
        std::chrono::month(static_cast<unsigned>(number(5, 2))), std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int hours = number(11, 2);
    const int minutes = number(14, 2);
    const int seconds = number(17, 2);
    // year_month_day::ok checks the month range and the day against that month's length, including
    // leap years.
    if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    // The three digits after the dot are taken as milliseconds.
    return std::chrono::sys_days(day) + std::chrono::hours(hours) + std::chrono::minutes(minutes)
        + std::chrono::seconds(seconds) + std::chrono::milliseconds(number(20, 3));
}

} // namespace

// check is passed on to readSingleName. Only the missing-or-folder errors become kOutputMissing
// with the relative path; every other error is rethrown unchanged.
Bytes BusinessStore::readOutput(const std::string& output, const std::function<void(const FileAttributes&)>& check) const
{
    try {
        return m_store.readSingleName(output, kOutputLimit, check);
    } catch (const std::system_error& error) {
        // Missing, or a folder: said without the platform's absolute path.
        const auto code = error.code();
        if (code == std::errc::no_such_file_or_directory || code == std::errc::is_a_directory
            || code == std::errc::not_a_directory) {
            throw NativeError(std::string(messages::kOutputMissing) + "：" + output);
        }
        throw;
    }
}

Record BusinessStore::ticket(const std::string& id) const
{
    // The id becomes part of a file name, so it is validated before any path is built.
    validID(id);
    Record record;
    try {
        // Wherever it is at the moment: settling may be moving it right now.
        record = located("tickets", m_decisions + "tickets/" + id + ".json", id, kTicketLimit);
    } catch (const std::system_error& error) {
        // Only a missing ticket becomes kTicketMissing; other read errors pass through.
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
        throw NativeError(messages::kTicketMissing);
    }
    auto schema = record.contains("Schema") ? integralValue(record["Schema"]) : std::nullopt;
    auto revision = record.contains("Revision") ? integralValue(record["Revision"]) : std::nullopt;
    auto history = record.find("History");
    // Schema must be the integer 1 and Revision a positive integer. Id must equal the requested
    // id, and History must be an array of at most 500 objects. Anything else throws
    // kTicketNeedsCheck.
    bool valid = schema && *schema == 1 && revision && *revision > 0 && record.contains("Id")
        && record["Id"].is_string() && record["Id"].get_ref<const std::string&>() == id && history != record.end()
        && history->is_array() && history->size() <= kHistoryReadLimit;
    if (valid) {
        for (const auto& entry : *history) {
            valid = valid && entry.is_object();
        }
    }
    if (!valid) {
        throw NativeError(messages::kTicketNeedsCheck);
    }
    return record;
}

std::vector<Record> BusinessStore::tickets(RecordCache* cache) const
{
    std::vector<Record> list = records(m_decisions + "tickets", kListLimit, cache);
    // Newest UpdatedAt first, comparing strings; ties keep the order records() returned.
    std::stable_sort(list.begin(), list.end(),
        [](const Record& a, const Record& b) { return string(a, "UpdatedAt") > string(b, "UpdatedAt"); });
    return list;
}

void BusinessStore::saveTicket(const Record& ticket) const
{
    // Works on a copy, so the caller's record is not stamped. UpdatedAt is rewritten on every
    // save.
    Record stamped = ticket;
    stamped["UpdatedAt"] = now();
    std::string id = string(stamped, "Id");
    validID(id);
    write(m_decisions + "tickets/" + id + ".json", stamped);
}

void BusinessStore::current(const Record& ticket) const
{
    // Rebuilds the customer's context with a full scan and reread. The ticket is refused when the
    // context version now differs from the one it was made for.
    Record context = this->context(string(ticket, "CustomerId"));
    if (string(context, "ContextVersion") != string(ticket, "ContextVersion")) {
        throw NativeError(messages::kTicketContextChanged);
    }
}

void BusinessStore::history(Record& ticket, std::string_view actor, std::string_view action, std::string_view comment) const
{
    Json list = Json::array();
    auto existing = ticket.find("History");
    // A stored History that is not an array of objects is replaced by a fresh list, not extended.
    if (existing != ticket.end() && existing->is_array()
        && std::all_of(existing->begin(), existing->end(), [](const Json& entry) { return entry.is_object(); })) {
        list = *existing;
    }
    if (list.size() > kHistoryWriteLimit) {
        throw NativeError(messages::kHistoryTooLong);
    }
    list.push_back(Json{{"At", now()}, {"Actor", actor}, {"Action", action}, {"Comment", comment}});
    ticket["History"] = std::move(list);
}

Record BusinessStore::submitDecision(const Record& submission) const
{
    return locked(m_decisions, [&] {
        // The submitter must name the current context version, so a ticket is always tied to files
        // the assistant actually saw.
        Record owner = customerIn(customers(), string(submission, "CustomerId"));
        Record context = contextOf(owner);
        if (string(submission, "ContextVersion") != string(context, "ContextVersion")) {
            throw NativeError(messages::kSubmitContextChanged);
        }
        std::string id = string(submission, "RequestId");
        validID(id);
        std::string kind = string(submission, "Kind");
        if (kind != "review" && kind != "prepare" && kind != "followup" && kind != "archive") {
            throw NativeError(messages::kKindRefused);
        }
        std::vector<std::string> sources = strings(submission, "Sources");
        // Customer file paths are stored with `\`; an assistant on a system
        // whose separator is `/` writes them so, and means the same file.
        for (auto& source : sources) {
            std::replace(source.begin(), source.end(), '/', '\\');
        }
        const std::vector<std::string> files = paths(owner);
        // One to eight sources are accepted, each exactly equal to one of the owner's file paths
        // after the separator conversion.
        bool sourcesValid = !sources.empty() && sources.size() <= 8;
        for (const auto& source : sources) {
            sourcesValid = sourcesValid && std::find(files.begin(), files.end(), source) != files.end();
        }
        if (!sourcesValid) {
            throw NativeError(messages::kSourcesRefused);
        }
        std::string title = cleanText(string(submission, "Title"), 180, true);
        std::string question = cleanText(string(submission, "Question"), 3000, true);
        std::string recommendation = cleanText(string(submission, "Recommendation"), 2000, true);
        const std::string version = string(context, "ContextVersion");

        Record record;
        const std::string file = m_decisions + "tickets/" + id + ".json";
        // A settled request keeps its identifier: it is refused, not replaced.
        if (m_store.exists(file) || archivedRecord("tickets", id)) {
            record = ticket(id);
            if (string(record, "CustomerId") != string(owner, "Id")) {
                throw NativeError(messages::kCustomerFixed);
            }
            auto storedSources = record.find("Sources");
            // An identical resubmission of a pending ticket returns the stored record unchanged,
            // with no new revision or history entry, so a retried request is harmless.
            bool same = string(record, "Status") == "pending" && string(record, "Title") == title
                && string(record, "Question") == question && string(record, "Recommendation") == recommendation
                && string(record, "Kind") == kind && string(record, "ContextVersion") == version
                && storedSources != record.end() && *storedSources == Json(sources);
            if (same) {
                return record;
            }
            // Otherwise, only a ticket sent back for revision can be replaced, and only by a
            // caller naming its current Revision; the new version gets Revision + 1.
            if (string(record, "Status") != "revision_requested" || revisionOf(record) != integer(submission, "Revision")) {
                throw NativeError(messages::kCannotOverwrite);
            }
            record["Revision"] = revisionOf(record) + 1;
        } else {
            // A new ticket may state Revision only as 0 or leave it out; it is stored as 1.
            auto revision = submission.contains("Revision") ? integralValue(submission["Revision"]) : std::nullopt;
            if (revision && *revision != 0) {
                throw NativeError(messages::kNewRevisionZero);
            }
            record = Record::object();
            record["Schema"] = 1;
            record["Revision"] = 1;
            record["Id"] = id;
            record["CustomerId"] = string(owner, "Id");
            record["Customer"] = string(owner, "Name");
            record["CreatedAt"] = now();
            record["History"] = Json::array();
            record["Feedback"] = "";
        }
        // Both paths reset the outcome and lease fields. A replaced ticket keeps its CreatedAt,
        // History and Feedback.
        record["Status"] = "pending";
        record["Result"] = "";
        record["Outputs"] = Json::array();
        record["OutputHashes"] = Json::object();
        record["LeaseHash"] = "";
        record["LeaseUntil"] = "";
        record["Title"] = title;
        record["Question"] = question;
        record["Recommendation"] = recommendation;
        record["Kind"] = kind;
        record["Sources"] = sources;
        record["ContextVersion"] = version;
        history(record, "assistant", "submitted", "提交人工审核，不表示已经执行。");
        saveTicket(record);
        return record;
    });
}

void BusinessStore::decide(const std::string& id, std::int64_t revision, std::string_view action, std::string_view comment) const
{
    locked(m_decisions, [&] {
        Record record = ticket(id);
        // Only a pending ticket at the caller's Revision can be decided, so two reviewers acting
        // on one version cannot both succeed.
        if (revisionOf(record) != revision || string(record, "Status") != "pending") {
            throw NativeError(messages::kTicketChanged);
        }
        std::string status;
        if (action == "approve") {
            status = "approved";
        } else if (action == "reject") {
            status = "rejected";
        } else if (action == "revise") {
            status = "revision_requested";
        } else {
            throw NativeError(messages::kBadDecision);
        }
        // The last argument is true for reject and revise and false only for approve.
        std::string cleaned = cleanText(comment, 3000, action != "approve");
        // Only approval re-checks that the customer's files still match the ticket's context
        // version.
        if (action == "approve") {
            current(record);
        }
        record["Feedback"] = cleaned;
        record["Status"] = status;
        record["Revision"] = revision + 1;
        history(record, "human", action, cleaned);
        saveTicket(record);
    });
}

Record BusinessStore::claim(const std::string& id, std::int64_t revision) const
{
    return locked(m_decisions, [&] {
        Record record = ticket(id);
        // Only an approved ticket at the caller's Revision can be claimed, and its context must
        // still be current.
        if (string(record, "Status") != "approved" || revisionOf(record) != revision) {
            throw NativeError(messages::kClaimRefused);
        }
        current(record);
        // The token is a bearer secret: always drawn from the system's random
        // source, handed out once, and only its digest is kept.
        std::string token = uuid() + uuid();
        record["LeaseHash"] = sha256(token);
        // Stored as a stamp that leaseEnd must be able to read back in report; one it cannot read
        // counts as expired.
        record["LeaseUntil"] = stamp(clock() + kLease);
        record["Status"] = "processing";
        record["Revision"] = revision + 1;
        history(record, "assistant", "claimed", "仅接手本工单准备工作。");
        saveTicket(record);
        Record result = Record::object();
        result["workspace"] = m_workspace;
        result["ticket"] = record;
        result["leaseToken"] = token;
        result["instruction"] = messages::kClaimInstruction;
        return result;
    });
}

Record BusinessStore::report(const std::string& id, std::int64_t revision, std::string_view token, std::string_view result,
    const std::vector<std::string>& outputs) const
{
    return locked(m_decisions, [&] {
        Record record = ticket(id);
        // Compared in milliseconds, where every four-digit year fits.
        const std::optional<Milliseconds> until = leaseEnd(string(record, "LeaseUntil"));
        // Requires the processing state, the caller's Revision, a token whose digest matches the
        // stored LeaseHash, and a lease end still in the future.
        bool valid = string(record, "Status") == "processing" && revisionOf(record) == revision && !token.empty()
            && sha256(token) == string(record, "LeaseHash") && until
            && *until > std::chrono::floor<std::chrono::milliseconds>(clock());
        if (!valid) {
            throw NativeError(messages::kLeaseInvalid);
        }
        if (outputs.size() > kOutputCountLimit) {
            throw NativeError(messages::kOutputCount);
        }
        Record owner = customerIn(customers(), string(record, "CustomerId"));
        // The trailing "/" keeps a sibling folder from passing the check: for customer folder "A",
        // a path under "AB" does not start with "A/".
        const std::string prefix = m_store.path(string(owner, "Relative")).string() + "/";
        Json hashes = Json::object();
        for (const auto& output : outputs) {
            std::string location = m_store.path(output).string();
            if (location.compare(0, prefix.size(), prefix) != 0) {
                throw NativeError(messages::kOutputOutside);
            }
            // A second name of a file may live anywhere, outside the workspace
            // too: like a symbolic link, it is no result file of this folder.
            // The read refuses one, also when it is swapped in while reading.
            hashes[output] = sha256(readOutput(output, [](const FileAttributes& seen) {
                // A non-regular file is reported as is_a_directory, which readOutput turns into
                // kOutputMissing.
                if (seen.type != FileType::regular) {
                    throw std::system_error(std::make_error_code(std::errc::is_a_directory));
                }
                faultPoint("report.checked");
            }));
        }
        std::string cleaned = cleanText(result, 4000, true);
        record["Result"] = cleaned;
        record["Outputs"] = outputs;
        record["OutputHashes"] = std::move(hashes);
        record["Status"] = "result_review";
        // Clearing the lease fields makes the token useless once the result is reported.
        record["LeaseHash"] = "";
        record["LeaseUntil"] = "";
        record["Revision"] = revision + 1;
        history(record, "assistant", "reported", "助手报告结果，尚待人工确认完成。");
        saveTicket(record);
        return record;
    });
}

void BusinessStore::finish(const std::string& id, std::int64_t revision, bool complete, std::string_view comment) const
{
    locked(m_decisions, [&] {
        Record record = ticket(id);
        const std::string status = string(record, "Status");
        // Accepts any of four states at the caller's Revision, but only result_review can be
        // completed.
        if (revisionOf(record) != revision
            || (status != "result_review" && status != "processing" && status != "approved"
                && status != "revision_requested")) {
            throw NativeError(messages::kTicketStateChanged);
        }
        if (complete) {
            if (status != "result_review") {
                throw NativeError(messages::kNoResultYet);
            }
            auto hashes = record.find("OutputHashes");
            if (hashes == record.end() || !hashes->is_object()
                || !std::all_of(hashes->begin(), hashes->end(), [](const Json& value) { return value.is_string(); })) {
                throw NativeError(messages::kOutputHashesIncomplete);
            }
            // Every recorded output is read again; completion needs each digest to equal the one
            // report stored, and a file that is gone or unreadable also throws kOutputChanged.
            for (const auto& [path, digest] : hashes->items()) {
                std::string now;
                try {
                    now = sha256(m_store.read(path, kOutputLimit));
                } catch (const std::system_error&) {
                    throw NativeError(messages::kOutputChanged); // gone, or no longer a file
                }
                if (now != digest.get_ref<const std::string&>()) {
                    throw NativeError(messages::kOutputChanged);
                }
            }
        }
        std::string cleaned = cleanText(comment, 3000, !complete);
        record["Feedback"] = cleaned;
        // Without completion the ticket returns to revision_requested from any of the four states,
        // and any lease it held is dropped.
        record["Status"] = complete ? "completed" : "revision_requested";
        record["LeaseHash"] = "";
        record["LeaseUntil"] = "";
        record["Revision"] = revision + 1;
        history(record, "human", complete ? "completed" : "revise", cleaned);
        saveTicket(record);
    });
}

} // namespace corvantile
