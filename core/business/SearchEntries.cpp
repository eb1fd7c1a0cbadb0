/*
 * Turns store records and customer markdown files into search `Entry` values. A note or ticket
 * becomes one entry whose body joins its text fields line by line and whose settled flag comes
 * from the archived argument or the record's status; `recordEntry` then strips the open and close
 * mark characters from title and body. A customer file goes through `customerFileEntries`, which
 * feeds each line with its 1-based number to `CustomerFileSections`. That class cuts sections at
 * dynamic-block markers and, outside blocks, at headings, and dates each section by the block's
 * provenance stamp, then a dated heading, then the file's modified time. `stampMillis` gives the
 * millisecond key those dates are compared by.
 */
#include "core/business/SearchEntries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/business/SearchIndex.h"
#include "core/business/TextFolding.h"
#include "core/foundation/Text.h"

namespace corvantile::search {

namespace {

constexpr std::size_t kTitleLength = 60;

// Days since 1970-01-01 for a Gregorian date, counting each year from March so a leap day falls at
// its end; e.g. 1970-01-01 becomes year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra
// 135080, and 4*146097 + 135080 - 719468 = 0.
std::int64_t civilDays(std::int64_t year, std::int64_t month, std::int64_t day)
{
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The first `length` characters of the first non-empty line.
std::string headline(std::string_view text, std::size_t length = kTitleLength)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // Characters are counted by the length `utf8Length` gives each lead byte, so the cut never
        // splits a character; the ellipsis is added only when text remains after the cut.
        std::string line = trimText(text.substr(start, end - start));
        if (!line.empty()) {
            std::size_t at = 0;
            std::size_t characters = 0;
            while (at < line.size() && characters < length) {
                at += utf8Length(static_cast<unsigned char>(line[at]));
                ++characters;
            }
            return at < line.size() ? line.substr(0, at) + "…" : line;
        }
        start = end + 1;
    }
    return {};
}

void appendLine(std::string& body, std::string_view text)
{
    // Empty texts are skipped so the body never gains blank lines.
    if (text.empty()) {
        return;
    }
    if (!body.empty()) {
        body.push_back('\n');
    }
    body.append(text);
}

void appendList(std::string& body, const Json& record, const char* key)
{
    for (const auto& item : strings(record, key)) {
        appendLine(body, item);
    }
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Up to six `#` followed by the line's end, a space or a tab; "#tag" is not a heading, nor is
// "####### x", because the seventh character is another `#`.
bool headingLine(std::string_view line)
{
    std::size_t hashes = 0;
    while (hashes < line.size() && hashes < 6 && line[hashes] == '#') {
        ++hashes;
    }
    return hashes > 0 && (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
}

// The provenance stamp of a dynamic block ("录入：<stamp>；…"), else empty.
std::string blockStamp(std::string_view line)
{
    constexpr std::string_view marker = "录入：";
    if (!startsWith(line, marker)) {
        return {};
    }
    std::string_view value = line.substr(marker.size());
    value = value.substr(0, value.find("；"));
    std::string stamp = trimText(value);
    // Only a stamp of 10 to 40 bytes that reads as a positive time is kept; anything else yields
    // empty, so the section falls back to a heading date or the modified time.
    return stamp.size() >= 10 && stamp.size() <= 40 && stampMillis(stamp) > 0 ? stamp : std::string();
}

// The date a heading starts with ("## 2026-11-20 样品寄出"), as a stamp at noon
// UTC, which is that same day wherever the user reads it; else empty.
std::string headingDate(std::string_view heading)
{
    // E.g. "## 2026-11-20 样品寄出" starts at index 3 and yields "2026-11-20"; a digit right after the
    // ten characters rejects longer numbers such as "2026-11-201".
    const std::size_t start = heading.find_first_not_of("# \t");
    if (start == std::string_view::npos || heading.size() < start + 10) {
        return {};
    }
    const std::string day(heading.substr(start, 10));
    if (day[4] != '-' || day[7] != '-' || stampMillis(day) == 0
        || (heading.size() > start + 10 && std::isdigit(static_cast<unsigned char>(heading[start + 10])))) {
        return {};
    }
    return day + "T12:00:00.000Z";
}

// A customer file's name without ".md" is one of `names` (without theirs), or
// a yearly volume of one ("01-开发日志-2019").
template <std::size_t N>
bool namedOrVolume(std::string_view stem, const std::array<std::string_view, N>& names)
{
    // `remove_suffix(3)` drops ".md" from each listed name; a volume stem is that name, a `-`, and
    // exactly four digits.
    for (std::string_view name : names) {
        name.remove_suffix(3);
        if (stem == name) {
            return true;
        }
        if (stem.size() == name.size() + 5 && startsWith(stem, name) && stem[name.size()] == '-'
            && std::all_of(stem.end() - 4, stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// The sections of a customer file, line by line: each dynamic block is one,
// and outside blocks every heading starts a new one. A section's text keeps
// every line, so a position in it tells its line in the file.
class CustomerFileSections {
public:
    CustomerFileSections(const std::string& fileName, const std::string& modified, const std::string& customer,
        const std::string& customerId)
        : m_fileName(fileName)
        , m_kind(customerFileKind(fileName))
        , m_modified(modified)
        , m_customer(customer)
        , m_customerId(customerId)
    {
        begin(1);
    }

    // Line `number` (from 1), without its line end.
    void add(std::string_view line, std::int64_t number)
    {
        // Marker lines belong to no section; the next section starts on the following line, so its
        // `line` stays accurate.
        if (startsWith(line, "<!-- corvantile-dynamic:")) {
            finish();
            begin(number + 1);
            m_inBlock = true;
            return;
        }
        if (startsWith(line, "<!-- /corvantile-dynamic:")) {
            finish();
            begin(number + 1);
            m_inBlock = false;
            return;
        }
        const bool heading = headingLine(line);
        // Inside a block headings do not split, so each block stays one section.
        if (!m_inBlock && heading) {
            finish();
            begin(number);
        }
        if (m_current.title.empty() && heading) {
            m_current.title = trimText(line.substr(line.find_first_not_of('#')));
            if (!m_current.title.empty()) {
                m_current.title = m_fileName + " · " + m_current.title;
            }
            if (!m_inBlock) {
                m_current.date = headingDate(line);
            }
        }
        // An archive block carries its entry's date on its provenance line.
        if (m_inBlock && m_blockDate.empty()) {
            m_blockDate = blockStamp(line);
        }
        // Lines are joined with '\n' starting from the section's first line, so line k of the
        // section is line `m_current.line + k - 1` of the file.
        if (m_lines++ > 0) {
            m_current.body.push_back('\n');
        }
        m_current.body.append(line);
    }

    // Qualified for rvalues because it moves the entries out; the caller uses it once, on
    // `std::move(sections)`.
    std::vector<Entry> entries() &&
    {
        finish();
        return std::move(m_entries);
    }

private:
    void begin(std::int64_t line)
    {
        m_current = Entry{};
        m_current.kind = m_kind;
        m_current.customer = m_customer;
        m_current.customerId = m_customerId;
        m_current.line = line;
        m_blockDate.clear();
        m_lines = 0;
    }

    void finish()
    {
        // Sections of only whitespace are dropped, e.g. blank lines between an end marker and the
        // next heading.
        if (trimText(m_current.body).empty()) {
            return;
        }
        if (m_current.title.empty()) {
            m_current.title = m_fileName;
        }
        if (!m_blockDate.empty()) {
            m_current.date = m_blockDate;
        } else if (m_current.date.empty()) {
            m_current.date = m_modified;
        }
        m_entries.push_back(std::move(m_current));
    }

    const std::string& m_fileName;
    const char* m_kind;
    const std::string& m_modified;
    const std::string& m_customer;
    const std::string& m_customerId;
    std::vector<Entry> m_entries;
    Entry m_current;
    std::string m_blockDate;
    std::int64_t m_lines = 0;
    bool m_inBlock = false;
};

} // namespace

// Reads "yyyy-MM-dd" at fixed positions, then "HH:mm:ss" at 11 and ".mmm" at 20 when present; the
// separators are not checked. An unreadable date or a month or day out of range gives 0.
std::int64_t stampMillis(std::string_view date)
{
    auto number = [&](std::size_t at, std::size_t length, std::int64_t& value) {
        if (at + length > date.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (date[i] < '0' || date[i] > '9') {
                return false;
            }
            value = value * 10 + (date[i] - '0');
        }
        return true;
    };
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || month < 1 || month > 12 || day < 1
        || day > 31) {
        return 0;
    }
    if (date.size() >= 19 && number(11, 2, hour) && number(14, 2, minute) && number(17, 2, second)) {
        if (date.size() >= 23 && date[19] == '.') {
            number(20, 3, millis);
        }
    }
    // E.g. "1970-01-02" gives 1 * 24 * 60 * 60 * 1000 = 86400000; any time before 1970 clamps to
    // 0, the same value as an unreadable date.
    const std::int64_t value = ((civilDays(year, month, day) * 24 + hour) * 60 + minute) * 60 * 1000 + second * 1000 + millis;
    // Keeps the key inside 63 bits for any four-digit year.
    return std::clamp<std::int64_t>(value, 0, std::int64_t{1} << 48);
}

// A name not ending in ".md" is a generic customer file; the others are tried as log, then state
// card, then overview, each with its yearly volumes.
const char* customerFileKind(std::string_view fileName)
{
    // The names the store takes a customer's files by.
    constexpr std::array<std::string_view, 2> logs = {"01-开发日志.md", "01_开发日志.md"};
    constexpr std::array<std::string_view, 2> states = {"05-状态卡.md", "05_状态卡.md"};
    constexpr std::array<std::string_view, 2> overviews = {"00-客户总览.md", "开发状态总览.md"};
    if (fileName.size() < 3 || fileName.substr(fileName.size() - 3) != ".md") {
        return searchkind::kCustomerFile;
    }
    const std::string_view stem = fileName.substr(0, fileName.size() - 3);
    if (namedOrVolume(stem, logs)) {
        return searchkind::kLog;
    }
    if (namedOrVolume(stem, states)) {
        return searchkind::kStateCard;
    }
    return namedOrVolume(stem, overviews) ? searchkind::kOverview : searchkind::kCustomerFile;
}

std::string withoutMarkers(std::string text)
{
    // Every byte equal to either mark is removed, wherever it appears.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == kOpenMark || c == kCloseMark; }), text.end());
    return text;
}

// Settled when archived or the status is applied, rejected or undone. The date is `CreatedAt`,
// else `UpdatedAt`; the customer comes from the first event with a non-empty `CustomerId`, and its
// name is set only when `names` holds that id.
Entry noteEntry(const Record& note, const CustomerNames& names, bool archived)
{
    Entry entry;
    entry.noteId = string(note, "Id");
    const std::string status = string(note, "Status");
    entry.settled = archived || status == "applied" || status == "rejected" || status == "undone";
    entry.kind = searchkind::kNote;
    entry.date = string(note, "CreatedAt");
    if (entry.date.empty()) {
        entry.date = string(note, "UpdatedAt");
    }
    entry.title = headline(string(note, "Text"));
    appendLine(entry.body, string(note, "Text"));
    appendLine(entry.body, string(note, "Clarification"));
    auto proposal = note.find("Proposal");
    if (proposal != note.end() && proposal->is_object()) {
        appendLine(entry.body, string(*proposal, "Summary"));
        auto events = proposal->find("Events");
        if (events != proposal->end() && events->is_array()) {
            for (const auto& event : *events) {
                if (!event.is_object()) {
                    continue;
                }
                const std::string id = string(event, "CustomerId");
                if (entry.customerId.empty() && !id.empty()) {
                    entry.customerId = id;
                    if (auto name = names.find(id); name != names.end()) {
                        entry.customer = name->second;
                    }
                }
                appendLine(entry.body, string(event, "Summary"));
                appendList(entry.body, event, "Facts");
                appendList(entry.body, event, "Judgments");
                appendLine(entry.body, string(event, "NextAction"));
            }
        }
    }
    return entry;
}

// Settled when archived or the status is completed or rejected; the title also opens the body, so
// it is searched with the other fields.
Entry ticketEntry(const Record& ticket, bool archived)
{
    Entry entry;
    entry.kind = searchkind::kTicket;
    entry.ticketId = string(ticket, "Id");
    entry.customer = string(ticket, "Customer");
    entry.customerId = string(ticket, "CustomerId");
    const std::string status = string(ticket, "Status");
    entry.settled = archived || status == "completed" || status == "rejected";
    entry.date = string(ticket, "CreatedAt");
    if (entry.date.empty()) {
        entry.date = string(ticket, "UpdatedAt");
    }
    entry.title = string(ticket, "Title");
    appendLine(entry.body, entry.title);
    appendLine(entry.body, string(ticket, "Question"));
    appendLine(entry.body, string(ticket, "Recommendation"));
    appendLine(entry.body, string(ticket, "Result"));
    return entry;
}

// Marks are stripped only after the entry is built, so they never reach the title or the body.
Entry recordEntry(const Record& record, bool ticket, bool archived, const CustomerNames& names)
{
    Entry entry = ticket ? ticketEntry(record, archived) : noteEntry(record, names, archived);
    entry.title = withoutMarkers(std::move(entry.title));
    entry.body = withoutMarkers(std::move(entry.body));
    return entry;
}

std::vector<Entry> customerFileEntries(const std::string& text, const std::string& fileName, const std::string& modified,
    const std::string& customer, const std::string& customerId)
{
    CustomerFileSections sections(fileName, modified, customer, customerId);
    std::int64_t number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        sections.add(line, ++number);
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return std::move(sections).entries();
}

} // namespace corvantile::search
