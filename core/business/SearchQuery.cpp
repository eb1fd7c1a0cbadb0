#include "core/business/SearchQuery.h"

#include <algorithm>
#include <optional>

#include "core/business/SearchEntries.h"
#include "core/business/SqliteStatement.h"
#include "core/business/TextFolding.h"

namespace corvantile::search {

namespace {

constexpr int kSnippetTokens = 32;

// The snippet without its markers, with the marked ranges in UTF-16 units;
// adjacent ranges are joined.
void unmark(const std::string& marked, SearchHit& hit)
{
    std::int64_t position = 0;
    std::int64_t openedAt = -1;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        const auto c = static_cast<unsigned char>(marked[i]);
        if (c == static_cast<unsigned char>(kOpenMark)) {
            openedAt = position;
            continue;
        }
        if (c == static_cast<unsigned char>(kCloseMark)) {
            if (openedAt >= 0 && position > openedAt) {
                if (!hit.ranges.empty() && hit.ranges.back().first + hit.ranges.back().second >= openedAt) {
                    auto& last = hit.ranges.back();
                    last.second = std::max(last.second, position - last.first);
                } else {
                    hit.ranges.emplace_back(openedAt, position - openedAt);
                }
            }
            openedAt = -1;
            continue;
        }
        hit.excerpt.push_back(static_cast<char>(c));
        if ((c & 0xc0) != 0x80) {
            position += utf16Units(c);
        }
    }
}

// A word as it is looked for in a text: folded, and a short word of letters
// or digits only at the start of a word, as the index finds it.
struct Needle {
    std::string text;
    bool atWordStart = false;
};

Needle needleOf(const std::string& word)
{
    const std::string text = folded(word);
    const bool shortWord = characters(text) < 3;
    return Needle{text, shortWord && classOf(codePoint(text, 0)) == CharClass::alnum};
}

// The character class of the character that ends just before byte `at`.
CharClass classBefore(std::string_view text, std::size_t at)
{
    if (at == 0) {
        return CharClass::other;
    }
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
        --start;
    }
    return classOf(codePoint(text, start));
}

CharClass classAt(std::string_view text, std::size_t at)
{
    return at < text.size() ? classOf(codePoint(text, at)) : CharClass::other;
}

std::size_t find(const std::string& text, const Needle& needle, std::size_t from)
{
    for (std::size_t at = text.find(needle.text, from); at != std::string::npos; at = text.find(needle.text, at + 1)) {
        if (!needle.atWordStart || classBefore(text, at) != CharClass::alnum) {
            return at;
        }
    }
    return std::string::npos;
}

std::size_t backCharacters(std::string_view text, std::size_t at, std::size_t count)
{
    for (std::size_t n = 0; n < count && at > 0; ++n) {
        do {
            --at;
        } while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80);
    }
    return at;
}

std::size_t forwardCharacters(std::string_view text, std::size_t at, std::size_t count)
{
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        at += utf8Length(static_cast<unsigned char>(text[at]));
    }
    return std::min(at, text.size());
}

bool inWord(std::string_view text, std::size_t at)
{
    return classBefore(text, at) == CharClass::alnum && classAt(text, at) == CharClass::alnum;
}

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The excerpt of a matched text, made here rather than by the index's
// snippet(), which reads every matched trigram's positions and tokenizes the
// whole text for each hit: up to kExcerptBefore characters before the first
// match (not across a line break), kExcerptLength in all, moved to the edges
// of the words it would cut, every occurrence of a word inside it marked.
// Returns the byte offset of the first match, npos when no word is found as
// written (then snippet() makes it).
constexpr std::size_t kExcerptBefore = 10;
constexpr std::size_t kExcerptLength = 40;
// How far an edge moves to take a cut word in whole; a longer word is left out.
constexpr std::size_t kWordSlack = 16;

// Where the excerpt starts: `start`, moved off a word it would cut and past
// spaces, never beyond the first match.
std::size_t startEdge(std::string_view body, std::size_t start, std::size_t first)
{
    if (const std::size_t line = body.rfind('\n', first); line != std::string_view::npos && line >= start) {
        start = line + 1;
    }
    if (inWord(body, start)) {
        std::size_t wordStart = start;
        for (std::size_t n = 0; n < kWordSlack && inWord(body, wordStart); ++n) {
            wordStart = backCharacters(body, wordStart, 1);
        }
        if (!inWord(body, wordStart)) {
            start = wordStart;
        } else {
            while (start < first && inWord(body, start)) {
                start = forwardCharacters(body, start, 1);
            }
        }
    }
    while (start < first && space(body[start])) {
        ++start;
    }
    return start;
}

// Where it ends: `end`, moved off a word it would cut (to its end when near,
// else to its start, keeping the first match), and before spaces.
std::size_t endEdge(std::string_view body, std::size_t end, std::size_t firstEnd)
{
    if (inWord(body, end)) {
        std::size_t wordEnd = end;
        for (std::size_t n = 0; n < kWordSlack && inWord(body, wordEnd); ++n) {
            wordEnd = forwardCharacters(body, wordEnd, 1);
        }
        if (!inWord(body, wordEnd)) {
            end = wordEnd;
        } else {
            while (end > firstEnd && inWord(body, end)) {
                end = backCharacters(body, end, 1);
            }
        }
    }
    while (end > firstEnd && space(body[end - 1])) {
        --end;
    }
    return end;
}

std::size_t excerptOf(const std::string& body, const std::vector<Needle>& needles, SearchHit& hit)
{
    const std::string text = folded(body);
    // From the first match of any word to the end of the last word's first match.
    std::size_t first = std::string::npos;
    std::size_t firstEnd = 0;
    std::size_t last = 0;
    for (const auto& needle : needles) {
        const std::size_t at = find(text, needle, 0);
        if (at != std::string::npos) {
            if (at < first) {
                first = at;
                firstEnd = at + needle.text.size();
            }
            last = std::max(last, at + needle.text.size());
        }
    }
    if (first == std::string::npos) {
        return first;
    }
    const auto span = static_cast<std::size_t>(characters(std::string_view(body).substr(first, last - first)));
    // Back some characters (fewer when that keeps every word in), then forward to the length.
    const std::size_t before = span < kExcerptLength ? std::min(kExcerptBefore, kExcerptLength - span) : 0;
    const std::size_t start = startEdge(body, backCharacters(body, first, before), first);
    const std::size_t end = endEdge(body, forwardCharacters(body, start, kExcerptLength), firstEnd);
    // Marked matches, left to right, none overlapping.
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (const auto& needle : needles) {
        for (std::size_t at = find(text, needle, start); at != std::string::npos && at + needle.text.size() <= end;
             at = find(text, needle, at + 1)) {
            marks.emplace_back(at, at + needle.text.size());
        }
    }
    std::sort(marks.begin(), marks.end());
    // An excerpt that starts a line needs no mark of what comes before.
    std::string marked = start > 0 && body[start - 1] != '\n' ? "…" : "";
    std::size_t at = start;
    for (const auto& [from, to] : marks) {
        if (from < at) {
            continue;
        }
        marked.append(body, at, from - at);
        marked.push_back(kOpenMark);
        marked.append(body, from, to - from);
        marked.push_back(kCloseMark);
        at = to;
    }
    marked.append(body, at, end - at);
    if (body.find_first_not_of(" \t\r\n", end) != std::string::npos) {
        marked += "…";
    }
    unmark(marked, hit);
    return first;
}

constexpr const char* kColumns =
    "e.kind, e.customer, e.customerId, e.date, e.title, e.noteId, e.ticketId, e.path, e.line, e.settled";

SearchHit hitFrom(const SqliteStatement& row)
{
    SearchHit hit;
    hit.kind = row.text(0);
    hit.customer = row.text(1);
    hit.customerId = row.text(2);
    hit.date = row.text(3);
    hit.title = row.text(4);
    hit.noteId = row.text(5);
    hit.ticketId = row.text(6);
    hit.path = row.text(7);
    hit.line = row.integer(8);
    hit.settled = row.integer(9) != 0;
    return hit;
}

// The words as literal strings of the full-text query language, all required.
std::string matchExpression(const std::vector<std::string>& words)
{
    std::string match;
    for (const auto& word : words) {
        if (!match.empty()) {
            match += " AND ";
        }
        match += '"';
        for (char c : word) {
            match += c;
            if (c == '"') {
                match += '"';
            }
        }
        match += '"';
    }
    return match;
}

// A hit found by the customer's name alone: its title, the words marked where
// they are in it.
void titleExcerpt(const std::vector<std::string>& words, SearchHit& hit)
{
    hit.excerpt = hit.title;
    for (const auto& word : words) {
        if (auto range = findFolded(hit.excerpt, word)) {
            hit.ranges.push_back(*range);
        }
    }
    std::sort(hit.ranges.begin(), hit.ranges.end());
}

bool holdsAll(const std::string& body, const std::string& customer, const std::vector<Needle>& checked)
{
    const std::string text = folded(body) + '\n' + folded(customer);
    return std::all_of(checked.begin(), checked.end(),
        [&](const Needle& needle) { return text.find(needle.text) != std::string::npos; });
}

// Rows read at most for words the index cannot look up (punctuation), checked
// one by one: enough for any real query, and a bound on the time.
constexpr std::int64_t kCheckedRows = 20000;

// Entries holding every word, newest first. `looked` are looked up in the
// index; `checked` (short words of punctuation, which it holds no token for)
// are looked for in the texts it hands over.
std::vector<SearchHit> textHits(sqlite3* db, const std::vector<std::string>& looked,
    const std::vector<std::string>& checked, std::int64_t count)
{
    const std::string match = matchExpression(looked);
    // Identifiers grow with the date: the full-text table hands over its
    // matches newest first and stops at the limit, so only those few get
    // an excerpt and nothing is sorted.
    const std::string sql = std::string("SELECT ") + kColumns
        + ", texts.body, texts.customer, e.id FROM texts JOIN entries e ON e.id = texts.rowid WHERE texts MATCH ? "
          "ORDER BY texts.rowid DESC LIMIT ?";
    SqliteStatement rows(db, sql.c_str());
    rows.bind(1, match).bind(2, checked.empty() ? count : kCheckedRows);
    std::vector<Needle> needles;
    std::vector<std::string> all = looked;
    all.insert(all.end(), checked.begin(), checked.end());
    for (const auto& word : all) {
        needles.push_back(needleOf(word));
    }
    std::vector<Needle> checkedNeedles(needles.begin() + static_cast<std::ptrdiff_t>(looked.size()), needles.end());
    std::vector<SearchHit> hits;
    std::optional<SqliteStatement> snippet;
    while (static_cast<std::int64_t>(hits.size()) < count && rows.step()) {
        const std::string body = rows.text(10);
        if (!checkedNeedles.empty() && !holdsAll(body, rows.text(11), checkedNeedles)) {
            continue;
        }
        SearchHit& hit = hits.emplace_back(hitFrom(rows));
        const std::size_t first = excerptOf(body, needles, hit);
        if (first != std::string::npos) {
            // The line of the first match, counted from the section's first line.
            if (hit.line > 0) {
                hit.line += std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(first), '\n');
            }
            continue;
        }
        if (folded(hit.customer).find(needles.front().text) != std::string::npos) {
            titleExcerpt(all, hit);
            continue;
        }
        if (!snippet) {
            const std::string excerptSql = "SELECT snippet(texts, 0, char(1), char(2), '…', "
                + std::to_string(kSnippetTokens) + ") FROM texts WHERE texts MATCH ? AND rowid = ?";
            snippet.emplace(db, excerptSql.c_str());
        }
        snippet->bind(1, match).bind(2, rows.integer(12));
        if (snippet->step()) {
            unmark(snippet->text(0), hit);
        }
        snippet->reset();
    }
    return hits;
}

} // namespace

std::vector<std::string> words(std::string_view query)
{
    std::vector<std::string> result;
    std::string word;
    for (char c : query) {
        // Spaces, and control characters (a NUL among them would end the
        // index's own reading of the word early).
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte < 0x20 || byte == 0x7f) {
            if (!word.empty()) {
                result.push_back(std::move(word));
                word.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) {
        result.push_back(std::move(word));
    }
    // The ideographic space separates words as well.
    std::vector<std::string> split;
    for (auto& w : result) {
        std::size_t start = 0;
        for (std::size_t at; (at = w.find("　", start)) != std::string::npos; start = at + 3) {
            if (at > start) {
                split.push_back(w.substr(start, at - start));
            }
        }
        if (start < w.size()) {
            split.push_back(w.substr(start));
        }
    }
    return split;
}

std::vector<SearchHit> runQuery(sqlite3* db, std::string_view query, std::size_t limit)
{
    const std::vector<std::string> all = words(query);
    if (all.empty() || limit == 0) {
        return {};
    }
    // Every word counts: those the index has tokens for are looked up, the
    // rest (one or two characters of punctuation) checked in what it finds.
    std::vector<std::string> looked;
    std::vector<std::string> checked;
    for (const auto& word : all) {
        (characters(word) >= 3 || indexable(word) ? looked : checked).push_back(word);
    }
    if (looked.empty()) {
        return {};
    }
    return textHits(db, looked, checked, static_cast<std::int64_t>(limit));
}

} // namespace corvantile::search
