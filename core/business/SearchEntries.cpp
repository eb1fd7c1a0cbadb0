#include "core/business/SearchEntries.h"

#include <algorithm>
#include <string_view>

#include "core/business/SearchIndex.h"
#include "core/business/TextFolding.h"
#include "core/foundation/Text.h"

namespace corvantile::search {

namespace {

constexpr std::size_t kTitleLength = 60;

// The first `length` characters of the first non-empty line.
std::string headline(std::string_view text, std::size_t length = kTitleLength)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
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

bool headingLine(std::string_view line)
{
    std::size_t hashes = 0;
    while (hashes < line.size() && hashes < 6 && line[hashes] == '#') {
        ++hashes;
    }
    return hashes > 0 && (hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t');
}

// The provenance stamp of a dynamic block ("录入：<stamp>；…"), else empty.
std::string blockStamp(std::string_view body)
{
    constexpr std::string_view marker = "录入：";
    const std::size_t at = body.find(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t start = at + marker.size();
    std::size_t end = body.find("；", start);
    if (end == std::string_view::npos) {
        end = body.find('\n', start);
    }
    std::string value = trimText(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    return value.size() >= 10 && value.size() <= 40 ? value : std::string();
}

// The sections of a customer file, line by line: each dynamic block is one,
// and outside blocks every heading starts a new one.
class CustomerFileSections {
public:
    CustomerFileSections(const std::string& fileName, const std::string& modified, const std::string& customer,
        const std::string& customerId)
        : m_fileName(fileName), m_modified(modified), m_customer(customer), m_customerId(customerId)
    {
        begin(1);
    }

    // Line `number` (from 1), without its line end.
    void add(std::string_view line, std::int64_t number)
    {
        if (startsWith(line, "<!-- corvantile-dynamic:")) {
            finish();
            begin(number);
            m_inBlock = true;
        } else if (startsWith(line, "<!-- /corvantile-dynamic:")) {
            finish();
            begin(number + 1);
            m_inBlock = false;
        } else {
            if (!m_inBlock && headingLine(line)) {
                finish();
                begin(number);
            }
            if (m_current.title.empty() && headingLine(line)) {
                m_current.title = trimText(line.substr(line.find_first_not_of('#')));
                if (!m_current.title.empty()) {
                    m_current.title = m_fileName + " · " + m_current.title;
                }
            }
            appendLine(m_current.body, line);
        }
    }

    std::vector<Entry> entries() &&
    {
        finish();
        return std::move(m_entries);
    }

private:
    void begin(std::int64_t line)
    {
        m_current = Entry{};
        m_current.kind = searchkind::kCustomerFile;
        m_current.customer = m_customer;
        m_current.customerId = m_customerId;
        m_current.line = line;
    }

    void finish()
    {
        if (trimText(m_current.body).empty()) {
            return;
        }
        if (m_current.title.empty()) {
            m_current.title = m_fileName;
        }
        m_current.date = blockStamp(m_current.body);
        if (m_current.date.empty()) {
            m_current.date = m_modified;
        }
        m_entries.push_back(std::move(m_current));
    }

    const std::string& m_fileName;
    const std::string& m_modified;
    const std::string& m_customer;
    const std::string& m_customerId;
    std::vector<Entry> m_entries;
    Entry m_current;
    bool m_inBlock = false;
};

} // namespace

std::string withoutMarkers(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == kOpenMark || c == kCloseMark; }), text.end());
    return text;
}

Entry noteEntry(const Record& note, const CustomerNames& names, bool archived)
{
    Entry entry;
    entry.noteId = string(note, "Id");
    const std::string status = string(note, "Status");
    entry.settled = archived || status == "applied" || status == "rejected" || status == "undone";
    entry.kind = archived || status == "applied" ? searchkind::kArchived : searchkind::kNote;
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
