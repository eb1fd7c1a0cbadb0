// Reading a customer's story back out of its files and the store's records.
//
// The archive writes each event as a marked block (see BusinessArchive.cpp);
// this reads those blocks back field by field. Escaping makes most of the
// block unambiguous, but a field may hold a line feed or a separator such as
// "；联系人：", and the user may edit the block by hand. So a block is read
// with fixed rules and then rendered again with the archive's own code: only
// when that gives the very text in the file is the entry taken. Anything
// else is reported as damaged, never guessed.

#include "core/business/CustomerTimeline.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/business/BusinessStore.h"
#include "core/foundation/NativeError.h"
#include "core/workspace/NoteFolderCache.h"

namespace corvantile {

namespace {

// The byte limit passed to the store's read for every customer file and log volume; 2097152 is 2 ×
// 1024 × 1024.
constexpr std::uint64_t kCustomerFileLimit = 2097152;

// A block's first line is kStart, the entry name and kMarkerClose, and its last line is kEndStart,
// the same name and kMarkerClose; readArchiveBlocks checks both against each other.
constexpr std::string_view kStart = "<!-- corvantile-dynamic:";
constexpr std::string_view kEndStart = "<!-- /corvantile-dynamic:";
constexpr std::string_view kMarkerClose = " -->\n";
// The text the inner part of every log block must begin with, followed by the recorded time and
// the note and proposal identifiers.
constexpr std::string_view kLogHeading = "## 客户动态\n\n录入：";
// The details text ends with this sentence, and in a log block it is directly followed by
// kOriginal; readLogBlock uses that pair to find where the details end.
constexpr std::string_view kClosingSentence = "本次补充不自动改变原销售阶段；后续工作请结合原始记录核对。\n";
constexpr std::string_view kOriginal = "\n原始输入（用户记录）：\n";

// Pairs a Record field name (key) with the heading that introduces its list in the details text.
struct ListLabel {
    const char* key;
    std::string_view label;
};

// The four list sections the details text may hold; readLists and contactEnd both try every label,
// so a label added here is read and also ends the contact field.
constexpr ListLabel kLists[] = {
    {"Facts", "事实 / 用户转述"},
    {"Judgments", "个人判断（不等于已证实事实）"},
    {"TeamOpinions", "团队意见"},
    {"OpenQuestions", "待核问题"},
};

// Thrown inside one block's reading; the block is then reported.
struct Unreadable {};

// Reverses the three entity escapes in one left-to-right pass; any other '&' is kept as it is, and
// because each match is skipped past, "&amp;lt;" becomes "&lt;" rather than "<".
std::string unescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each branch adds the entity length minus one to i, since the loop's ++i steps over the last
    // character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (text.substr(i, 5) == "&amp;") {
                out += '&';
                i += 4;
                continue;
            }
            if (text.substr(i, 4) == "&lt;") {
                out += '<';
                i += 3;
                continue;
            }
            if (text.substr(i, 4) == "&gt;") {
                out += '>';
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A cursor over one block's text that fails the block on any surprise.
class Cursor {
public:
    // Only a view is kept, so the text must outlive the cursor; reading starts at offset 0.
    explicit Cursor(std::string_view text) : m_text(text) {}

    // Advances past `literal` only when it sits exactly at the current offset; otherwise the whole
    // block is abandoned through Unreadable.
    void expect(std::string_view literal)
    {
        if (m_text.substr(m_at, literal.size()) != literal) {
            throw Unreadable{};
        }
        m_at += literal.size();
    }
    // Tests without moving, so callers can choose between alternatives before committing with
    // expect.
    bool startsWith(std::string_view literal) const { return m_text.substr(m_at, literal.size()) == literal; }
    // The text up to the first `separator`, which is consumed.
    std::string_view until(std::string_view separator)
    {
        // The search starts at the current offset, so an earlier occurrence of the separator is
        // never matched; a missing separator fails the block.
        const std::size_t found = m_text.find(separator, m_at);
        if (found == std::string_view::npos) {
            throw Unreadable{};
        }
        std::string_view part = m_text.substr(m_at, found - m_at);
        m_at = found + separator.size();
        return part;
    }
    std::string_view rest() const { return m_text.substr(m_at); }
    std::size_t at() const { return m_at; }
    // Lets the free functions jump to an offset they found by searching text() directly.
    void moveTo(std::size_t at) { m_at = at; }
    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// "- a\n  b\n- c\n" -> {"a\nb", "c"} (escaped as list items).
std::vector<std::string> listItems(std::string_view lines)
{
    // Every line, the last included, must end with '\n', so the caller passes a span that ends
    // just after a line feed; an empty span gives no items.
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string_view::npos) {
            throw Unreadable{};
        }
        std::string_view line = lines.substr(at, end - at);
        // A "- " line opens a new item and a two-space line continues the one before, joined with
        // '\n'; a continuation before any item, or any other line, fails the block.
        if (line.starts_with("- ")) {
            items.emplace_back(line.substr(2));
        } else if (line.starts_with("  ") && !items.empty()) {
            items.back() += "\n";
            items.back() += line.substr(2);
        } else {
            throw Unreadable{};
        }
        at = end + 1;
    }
    // Unescaping runs after the joining, so an escaped character in a continuation is restored
    // like any other.
    for (auto& item : items) {
        item = unescaped(item);
    }
    return items;
}

// Where the contact field ends: the first empty line that opens a list
// section or the next-step line.
std::size_t contactEnd(const Cursor& cursor)
{
    // Taking the smallest offset lets a contact hold line feeds as long as none of them forms one
    // of these openers; npos is the largest size_t, so std::min simply ignores an opener that is
    // absent.
    std::size_t best = cursor.text().find("\n\n下一步：", cursor.at());
    for (const auto& list : kLists) {
        const std::string opener = "\n\n" + std::string(list.label) + "：\n";
        best = std::min(best, cursor.text().find(opener, cursor.at()));
    }
    // Without any opener and without the next-step line, the field cannot be bounded.
    if (best == std::string_view::npos) {
        throw Unreadable{};
    }
    return best;
}

// Starts with the cursor on the second '\n' of the blank line that ended the contact, and returns
// with it on the '\n' of "\n下一步：".
void readLists(Cursor& cursor, Record& event)
{
    // Every list is first set to an empty array, so a section that is absent reads as no items.
    for (const auto& list : kLists) {
        event[list.key] = Json::array();
    }
    while (!cursor.startsWith("\n下一步：")) {
        // Consumes the blank line's second line feed, leaving the cursor on the section's heading.
        cursor.expect("\n");
        const ListLabel* found = nullptr;
        // The labels do not overlap, so at most one of them matches; with no match the block is
        // damaged.
        for (const auto& list : kLists) {
            if (cursor.startsWith(std::string(list.label) + "：\n")) {
                found = &list;
            }
        }
        if (!found) {
            throw Unreadable{};
        }
        cursor.expect(std::string(found->label) + "：\n");
        // Items never hold an empty line (continuations are indented), so the
        // section ends at the first one.
        const std::size_t end = cursor.text().find("\n\n", cursor.at());
        if (end == std::string_view::npos) {
            throw Unreadable{};
        }
        // The span runs to end + 1 so its last item line keeps its line feed, which listItems
        // requires.
        event[found->key] = listItems(cursor.text().substr(cursor.at(), end + 1 - cursor.at()));
        // The cursor stays on the second '\n', so the next pass expects it as the blank line
        // before another section, or the loop stops at "\n下一步：".
        cursor.moveTo(end + 1);
    }
}

// Accepts the fixed "not specified" marker or any ten characters drawn from digits and '-'; the
// positions of the hyphens are not checked.
bool isDay(std::string_view text)
{
    return text == "未明确"
        || (text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }));
}

// The source ends at the "；事件日期：" that a day and the project line follow,
// so a source holding that separator itself still reads.
std::string_view sourceAndDay(Cursor& cursor, std::string_view& day)
{
    // Occurrences are tried from first to last. For example, with source "A；事件日期：B", the first
    // occurrence yields the day text "B；事件日期：…", which is too long for isDay, so the second
    // occurrence is the one taken.
    const std::string_view separator = "；事件日期：";
    for (std::size_t found = cursor.text().find(separator, cursor.at()); found != std::string_view::npos;
         found = cursor.text().find(separator, found + 1)) {
        const std::size_t dayStart = found + separator.size();
        const std::size_t lineEnd = cursor.text().find('\n', dayStart);
        if (lineEnd == std::string_view::npos) {
            // With no line feed after this occurrence, none of the later ones can have one either,
            // so the search stops.
            break;
        }
        // `day` is written on each try, but the caller only uses it after a successful return.
        day = cursor.text().substr(dayStart, lineEnd - dayStart);
        if (isDay(day) && cursor.text().substr(lineEnd + 1).starts_with("项目：")) {
            std::string_view source = cursor.text().substr(cursor.at(), found - cursor.at());
            cursor.moveTo(lineEnd + 1);
            return source;
        }
    }
    throw Unreadable{};
}

// The event fields of one details text read with the summary ending at
// `summaryEnd`, as BusinessStore::details wrote them.
Record readDetails(std::string_view details, std::size_t summaryEnd)
{
    // `summaryEnd` is one of the candidates readDetails(details) tries; the summary is the text
    // between the leading "**" and that offset.
    Cursor cursor(details);
    Record event = Record::object();
    cursor.expect("**");
    event["Summary"] = unescaped(details.substr(2, summaryEnd - 2));
    cursor.moveTo(summaryEnd);
    cursor.expect("**\n来源：");
    std::string_view day;
    event["Source"] = unescaped(sourceAndDay(cursor, day));
    // The "not specified" marker is stored as an empty EventDate, which ArchivedEntry::day treats
    // as falling back to the recorded time.
    event["EventDate"] = day == "未明确" ? std::string() : std::string(day);
    cursor.expect("项目：");
    // The first "；联系人：" ends the project; a project that itself holds that separator reads wrongly
    // here, and the caller's round-trip comparison then rejects the reading.
    event["Project"] = unescaped(cursor.until("；联系人："));
    const std::size_t contact = contactEnd(cursor);
    event["Contact"] = unescaped(cursor.text().substr(cursor.at(), contact - cursor.at()));
    // Skips one line feed, leaving the cursor on the second '\n' of the blank line, as readLists
    // expects.
    cursor.moveTo(contact + 1);
    readLists(cursor, event);
    cursor.expect("\n下一步：");
    std::string_view last = cursor.rest();
    if (!last.ends_with(std::string("\n") + std::string(kClosingSentence))) {
        throw Unreadable{};
    }
    // Drops the line feed and the closing sentence, leaving "next action；负责人：owner；复核日：due".
    last.remove_suffix(kClosingSentence.size() + 1);
    // The due day comes last and holds no separator: the last "；复核日："
    // is the real one, and the owner's separator the last before it.
    const std::size_t due = last.rfind("；复核日：");
    // With no due separator, owner is set to npos as well, so the single check below covers both
    // missing separators.
    const std::size_t owner = due == std::string_view::npos ? due : last.rfind("；负责人：", due);
    if (owner == std::string_view::npos) {
        throw Unreadable{};
    }
    event["NextAction"] = unescaped(last.substr(0, owner));
    event["Owner"] = unescaped(last.substr(owner + std::string_view("；负责人：").size(),
        due - owner - std::string_view("；负责人：").size()));
    // The due day is taken without unescaping; any character that would need escaping makes the
    // round trip fail.
    event["DueDate"] = std::string(last.substr(due + std::string_view("；复核日：").size()));
    return event;
}

// The event of a details text: each place the summary may end is tried, and
// the reading that renders back to the very text is taken.
Record readDetails(std::string_view details)
{
    // A summary may itself contain "**\n来源：", so every occurrence after the leading "**" is tried
    // as its end, from first to last.
    for (std::size_t end = details.find("**\n来源：", 2); end != std::string_view::npos;
         end = details.find("**\n来源：", end + 1)) {
        try {
            // Only Unreadable is swallowed for a candidate; any other exception, whether from
            // reading or from rendering, leaves this function.
            Record event = readDetails(details, end);
            // The first reading that BusinessStore::details renders back into exactly the same
            // text is accepted; a reading that parses but renders differently is skipped.
            if (BusinessStore::details(event) == details) {
                return event;
            }
        } catch (const Unreadable&) {
        }
    }
    throw Unreadable{};
}

// Copies the event fields into an entry; the block-level fields (entry, file, recordedAt, ids) are
// filled in by the callers.
ArchivedEntry entryOf(const Record& event)
{
    ArchivedEntry entry;
    entry.summary = string(event, "Summary");
    entry.source = string(event, "Source");
    entry.eventDate = string(event, "EventDate");
    entry.project = string(event, "Project");
    entry.contact = string(event, "Contact");
    entry.facts = strings(event, "Facts");
    entry.judgments = strings(event, "Judgments");
    entry.teamOpinions = strings(event, "TeamOpinions");
    entry.openQuestions = strings(event, "OpenQuestions");
    entry.nextAction = string(event, "NextAction");
    entry.owner = string(event, "Owner");
    entry.dueDate = string(event, "DueDate");
    return entry;
}

// One log block's inner text (between the start marker's line and the end
// marker) read as an entry named `name`.
ArchivedEntry readLogBlock(std::string_view inner, const std::string& name)
{
    // The heading line is split at its two separators, and the proposal id runs up to the blank
    // line that opens the details.
    Cursor cursor(inner);
    cursor.expect(kLogHeading);
    const std::string recordedAt(cursor.until("；动态ID："));
    const std::string noteId(cursor.until("；归档方案："));
    const std::string proposalId(cursor.until("\n\n"));
    const std::string prefix = noteId + "-" + proposalId + "-";
    // The block's name must be noteId-proposalId- followed by one or more digits. For example,
    // with note "n7" and proposal "p2", "n7-p2-3" passes, while "n7-p2-" and "n7-p2-x" fail.
    if (!name.starts_with(prefix) || name.size() == prefix.size()
        || !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
            [](char c) { return c >= '0' && c <= '9'; })) {
        throw Unreadable{};
    }
    const std::string closing = std::string(kClosingSentence) + std::string(kOriginal);
    // The details end at the first closing sentence directly followed by the original-input
    // heading; the user's original text after that heading is not read.
    const std::size_t detailsEnd = inner.find(closing, cursor.at());
    if (detailsEnd == std::string_view::npos) {
        throw Unreadable{};
    }
    // The span keeps the closing sentence, because readDetails checks for it and the rendering
    // reproduces it.
    const std::string_view details = inner.substr(cursor.at(), detailsEnd + kClosingSentence.size() - cursor.at());
    const Record event = readDetails(details);
    ArchivedEntry entry = entryOf(event);
    entry.entry = name;
    entry.recordedAt = recordedAt;
    entry.noteId = noteId;
    entry.proposalId = proposalId;
    return entry;
}

// 1-based: an offset on the first line gives 1, and each '\n' before `at` adds one.
std::size_t lineOf(std::string_view text, std::size_t at)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// Sorts newest first by day, and by recorded time within one day; the comparison is on strings, so
// it orders correctly only while both use the same fixed-width year-month-day form.
bool newerDay(const ArchivedEntry& a, const ArchivedEntry& b)
{
    const std::string left = a.day();
    const std::string right = b.day();
    return left != right ? left > right : a.recordedAt > b.recordedAt;
}

// Errors from reading or decoding are not caught here; every caller wraps this call and turns
// failures into problems or propagates them.
std::string decodedFile(const BusinessStore& store, const std::string& file)
{
    return BusinessStore::text(store.store().read(file, kCustomerFileLimit));
}

// Recovers a readable message from any caught exception; an exception that is not a std::exception
// gets the fixed "unknown error" text.
std::string errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// Stored relative paths use '\\'; a path without one lies at the root, which gives an empty
// folder.
std::string folderOf(const std::string& relative)
{
    const std::size_t slash = relative.rfind('\\');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// `01-开发日志-2024.md` files beside the log, newest year first.
std::vector<VolumeYear> logVolumes(const BusinessStore& store, const std::string& log)
{
    const std::string folder = folderOf(log);
    std::string stem = BusinessStore::partsName(log);
    // The extension is removed, so the stem plus "-" is what each volume's name must begin with.
    if (stem.ends_with(".md")) {
        stem.resize(stem.size() - 3);
    }
    std::vector<VolumeYear> years;
    const auto listed = store.store().list(folder);
    // A folder that cannot be listed yields no volumes rather than an error.
    if (!listed) {
        return years;
    }
    const std::string prefix = stem + "-";
    for (const auto& item : *listed) {
        const std::string& name = item.name;
        // The size test demands exactly four characters between the prefix and ".md". For example,
        // with stem "01-开发日志", "01-开发日志-2024.md" passes this test, while a two-digit year fails
        // it.
        if (item.type != FileType::regular || name.size() != prefix.size() + 7 || !name.starts_with(prefix)
            || !name.ends_with(".md")) {
            continue;
        }
        const std::string year = name.substr(prefix.size(), 4);
        if (std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // The stored path is rebuilt with '\\' so it matches the form that the other stored
            // paths use.
            years.push_back({year, (folder.empty() ? std::string() : folder + "\\") + name});
        }
    }
    std::sort(years.begin(), years.end(), [](const VolumeYear& a, const VolumeYear& b) { return a.year > b.year; });
    return years;
}

// The customers a note's proposal names.
std::vector<std::string> namedCustomers(const Record& note)
{
    // The result is empty unless the note has a Proposal object with an Events array; events that
    // are not objects are skipped, and an id appears once for each event that names it.
    std::vector<std::string> ids;
    auto proposal = note.find("Proposal");
    if (proposal == note.end() || !proposal->is_object()) {
        return ids;
    }
    auto events = proposal->find("Events");
    if (events == proposal->end() || !events->is_array()) {
        return ids;
    }
    for (const auto& event : *events) {
        if (event.is_object()) {
            ids.push_back(string(event, "CustomerId"));
        }
    }
    return ids;
}

// Notes with either of these two statuses are left out of a customer's active notes and of the
// newest-note day.
bool archivedOrDropped(const Record& note)
{
    const std::string status = string(note, "Status");
    return status == "applied" || status == "rejected";
}

std::shared_ptr<const DecodedNote> decode(const Record& record)
{
    // Held as a shared pointer to const, the form that BusinessStore::actions takes its notes in.
    auto note = std::make_shared<DecodedNote>();
    readListedMembers(record, *note);
    return note;
}

// Every reminder of the workspace (active notes and archived notes still
// holding open ones), with the customer each belongs to by identifier:
// reminder records name their customer only by name, which need not be unique.
struct Reminders {
    std::vector<Record> list;
    // The key is noteId:proposalId:event index, e.g. "n7:p2:0"; customerSummaries looks reminders
    // up here by their "Id" field.
    std::unordered_map<std::string, std::string> customerOf; // reminder Id -> customer Id
};

Reminders remindersOf(const BusinessStore& store, const std::vector<Record>& notes, const std::vector<Record>& customers)
{
    std::vector<std::shared_ptr<const DecodedNote>> decoded;
    for (const auto& record : notes) {
        decoded.push_back(decode(record));
    }
    for (const auto& record : store.archivedNotesWithOpenReminders()) {
        decoded.push_back(decode(record));
    }
    Reminders reminders;
    for (const auto& note : decoded) {
        for (const auto& step : note->steps) {
            // A later note that yields the same key overwrites the earlier customer.
            reminders.customerOf[note->id + ":" + note->proposalId + ":" + std::to_string(step.event)] = step.customerId;
        }
    }
    // The callback ignores the requested names and always supplies the full customer list.
    reminders.list = store.actions(decoded, [&](const std::vector<std::string>&) -> const std::vector<Record>& {
        return customers;
    });
    return reminders;
}

} // namespace

std::string ArchivedEntry::day() const
{
    // With no event date, the first ten characters of the recorded time stand in; a shorter
    // recorded time is returned whole.
    return eventDate.empty() ? recordedAt.substr(0, 10) : eventDate;
}

std::string DamagedBlock::message() const
{
    // Names the file and the 1-based line of the block's start marker.
    return std::string(messages::kBlockDamaged) + "：" + file + " 第" + std::to_string(line) + "行";
}

std::string FileProblem::message() const
{
    // Stored paths always use `\`; a person reads the system's own separator.
    std::string shown = file;
    std::replace(shown.begin(), shown.end(), '\\', static_cast<char>(std::filesystem::path::preferred_separator));
    return shown + "：" + reason;
}

// Scans every start marker in the text. A good block becomes an entry; any other block becomes a
// DamagedBlock, and the scan moves on past it.
ArchiveBlocks readArchiveBlocks(std::string_view text, const std::string& file)
{
    ArchiveBlocks blocks;
    std::size_t at = text.find(kStart);
    while (at != std::string_view::npos) {
        // A marker that is not at the start of a line is treated as text, not as a block.
        if (at != 0 && text[at - 1] != '\n') {
            at = text.find(kStart, at + 1);
            continue;
        }
        const std::size_t close = text.find(kMarkerClose, at);
        const std::size_t lineEnd = text.find('\n', at);
        DamagedBlock damaged{file, lineOf(text, at), {}};
        // The start marker must close at the end of its own line: " -->" must be followed by that
        // line's first '\n'.
        if (close == std::string_view::npos || close + kMarkerClose.size() - 1 != lineEnd) {
            blocks.damaged.push_back(damaged);
            at = text.find(kStart, at + 1);
            continue;
        }
        const std::string name(text.substr(at + kStart.size(), close - at - kStart.size()));
        damaged.entry = name;
        const std::size_t innerStart = close + kMarkerClose.size();
        const std::string endMarker = std::string(kEndStart) + name + std::string(kMarkerClose);
        // An empty name can never be matched by an end marker, so such a block is reported as
        // damaged.
        const std::size_t end = name.empty() ? std::string_view::npos : text.find(endMarker, innerStart);
        const std::size_t nested = text.find(kStart, innerStart);
        // The end marker must carry the same name and must come before any other start marker.
        // Otherwise the scan resumes at that next start, so it is read as a block of its own, or
        // it stops when there is none.
        if (end == std::string_view::npos || (nested != std::string_view::npos && nested < end)) {
            blocks.damaged.push_back(damaged);
            at = nested;
            continue;
        }
        try {
            // Only Unreadable turns a block into a DamagedBlock (with the entry name known); other
            // exceptions leave the function.
            ArchivedEntry entry = readLogBlock(text.substr(innerStart, end - innerStart), name);
            entry.file = file;
            blocks.entries.push_back(std::move(entry));
        } catch (const Unreadable&) {
            blocks.damaged.push_back(damaged);
        }
        // A parsed or unreadable block is skipped as a whole, so a start marker written inside it
        // is never scanned.
        at = text.find(kStart, end + endMarker.size());
    }
    return blocks;
}

// Returns the first line of the state text that says something, with an archive block, a blank
// line, a heading or an HTML comment skipped. For example, "# 状态\n\n- 等待报价 \r\n" gives "等待报价";
// with no such line, an empty string is returned.
std::string stateLine(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        // The marker test runs before trimming, so an indented marker is not taken as a block.
        if (line.starts_with(kStart)) {
            // Skip the archive's block up to its end marker.
            const std::size_t close = text.find(kEndStart, end);
            at = close == std::string_view::npos ? text.size() : text.find('\n', close);
            at = at == std::string_view::npos ? text.size() : at + 1;
            continue;
        }
        at = end + 1;
        // Trailing '\r' and spaces are removed, so a file with CRLF line endings reads the same.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        if (line.empty() || line.starts_with("#") || line.starts_with("<!--")) {
            continue;
        }
        if (line.starts_with("- ") || line.starts_with("* ")) {
            line.remove_prefix(2);
        }
        return std::string(line);
    }
    return {};
}

// Reads one log volume, newest first; unlike customerStory, read failures propagate to the caller.
ArchiveBlocks readVolume(const BusinessStore& store, const std::string& file)
{
    ArchiveBlocks blocks = readArchiveBlocks(decodedFile(store, file), file);
    std::stable_sort(blocks.entries.begin(), blocks.entries.end(), newerDay);
    return blocks;
}

CustomerStory customerStory(const BusinessStore& store, const std::string& id)
{
    CustomerStory story;
    story.customer = store.customer(id);
    // Only these files are read below; the volume paths are appended to story.files afterwards, so
    // they are listed but not read here.
    const std::vector<std::string> files = BusinessStore::paths(story.customer);
    story.files = files;
    story.volumes = logVolumes(store, string(story.customer, "Log"));
    for (const auto& volume : story.volumes) {
        story.files.push_back(volume.file);
    }
    // Every file is read, so that one that cannot be is named on the page.
    for (const auto& file : files) {
        try {
            const std::string text = decodedFile(store, file);
            // Entries and damaged blocks come only from the current log; the other files are read
            // only so that a failure is reported.
            if (file == string(story.customer, "Log")) {
                ArchiveBlocks blocks = readArchiveBlocks(text, file);
                story.entries = std::move(blocks.entries);
                story.damaged = std::move(blocks.damaged);
            }
        } catch (...) {
            story.problems.push_back({file, errorText(std::current_exception())});
        }
    }
    std::stable_sort(story.entries.begin(), story.entries.end(), newerDay);

    const std::vector<Record> notes = store.notes();
    const std::string name = string(story.customer, "Name");
    for (const auto& note : notes) {
        const auto named = namedCustomers(note);
        const bool names = std::find(named.begin(), named.end(), id) != named.end();
        // A note not yet proposed names nobody; its text may name the customer.
        const bool mentions = named.empty() && !name.empty() && string(note, "Text").find(name) != std::string::npos;
        // Applied and rejected notes are left out whether they name the customer or only mention
        // it.
        if (!archivedOrDropped(note) && (names || mentions)) {
            story.notes.push_back(note);
        }
    }
    for (const auto& ticket : store.tickets()) {
        if (string(ticket, "CustomerId") == id) {
            story.requests.push_back(ticket);
        }
    }
    const std::vector<Record> customers{story.customer};
    std::vector<Record> own;
    // Reminders come from every note whose proposal names this customer, whatever its status, plus
    // the archived notes with open reminders.
    for (const auto& note : notes) {
        const auto named = namedCustomers(note);
        if (std::find(named.begin(), named.end(), id) != named.end()) {
            own.push_back(note);
        }
    }
    // Only this customer's steps: the others' customers are not in the list.
    std::vector<std::shared_ptr<const DecodedNote>> decoded;
    auto keepOwn = [&](const Record& record) {
        auto note = std::make_shared<DecodedNote>();
        readListedMembers(record, *note);
        std::erase_if(note->steps, [&](const NoteStep& step) { return step.customerId != id; });
        decoded.push_back(std::move(note));
    };
    std::for_each(own.begin(), own.end(), keepOwn);
    for (const auto& record : store.archivedNotesWithOpenReminders()) {
        keepOwn(record);
    }
    for (auto& action : store.actions(decoded, [&](const std::vector<std::string>&) -> const std::vector<Record>& {
             return customers;
         })) {
        // Completed reminders are dropped; only the open ones reach the page.
        if (!action["Done"].get<bool>()) {
            story.reminders.push_back(std::move(action));
        }
    }
    return story;
}

// `today` is compared as a string with each reminder's due day, so both must be in the same
// fixed-width form.
std::vector<CustomerSummary> customerSummaries(const BusinessStore& store, const std::string& today)
{
    const std::vector<Record> customers = store.customers();
    const std::vector<Record> notes = store.notes();
    const Reminders reminders = remindersOf(store, notes, customers);

    std::unordered_map<std::string, std::string> noteDay; // customer Id -> newest note day
    for (const auto& note : notes) {
        if (archivedOrDropped(note)) {
            continue;
        }
        // A note's day is the first ten characters of UpdatedAt; missing customers start with an
        // empty string, which any day exceeds in std::max.
        const std::string day = string(note, "UpdatedAt").substr(0, 10);
        for (const auto& id : namedCustomers(note)) {
            std::string& newest = noteDay[id];
            newest = std::max(newest, day);
        }
    }
    struct Counts {
        int open = 0;
        int overdue = 0;
    };
    std::unordered_map<std::string, Counts> counts;
    for (const auto& reminder : reminders.list) {
        if (reminder["Done"].get<bool>()) {
            continue;
        }
        // Reminders whose Id was not built by remindersOf have no known customer and are not
        // counted.
        auto owner = reminders.customerOf.find(string(reminder, "Id"));
        if (owner == reminders.customerOf.end()) {
            continue;
        }
        Counts& count = counts[owner->second];
        ++count.open;
        const std::string due = string(reminder, "Due");
        // A due day equal to today counts as open but not overdue, and a reminder without a due
        // day is never overdue.
        if (!due.empty() && due < today) {
            ++count.overdue;
        }
    }

    std::vector<CustomerSummary> rows;
    rows.reserve(customers.size());
    for (const auto& customer : customers) {
        CustomerSummary row;
        row.id = string(customer, "Id");
        row.name = string(customer, "Name");
        row.folder = string(customer, "Relative");
        const std::string log = string(customer, "Log");
        try {
            // Only the current log is read for the last activity; the yearly volumes are not
            // consulted.
            for (const auto& entry : readArchiveBlocks(decodedFile(store, log), log).entries) {
                row.lastActivity = std::max(row.lastActivity, entry.day());
            }
        } catch (...) {
            row.problem = FileProblem{log, errorText(std::current_exception())}.message();
        }
        const std::string state = string(customer, "State");
        try {
            row.stateLine = stateLine(decodedFile(store, state));
        } catch (...) {
            // The log's failure is kept when both files fail, so a row shows at most one problem.
            if (row.problem.empty()) {
                row.problem = FileProblem{state, errorText(std::current_exception())}.message();
            }
        }
        if (auto day = noteDay.find(row.id); day != noteDay.end()) {
            row.lastActivity = std::max(row.lastActivity, day->second);
        }
        // A customer with no open reminders keeps the row's default counts.
        if (auto count = counts.find(row.id); count != counts.end()) {
            row.openReminders = count->second.open;
            row.overdueReminders = count->second.overdue;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace corvantile
