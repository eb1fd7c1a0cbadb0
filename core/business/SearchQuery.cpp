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

// The excerpt of a matched text, made here rather than by the index's
// snippet(), which reads every matched trigram's positions and tokenizes the
// whole text for each hit: up to kExcerptBefore characters before the first
// match, kExcerptLength in all, every occurrence of a word inside it marked. False
// when no word is found as written (then snippet() makes it).
constexpr std::size_t kExcerptBefore = 10;
constexpr std::size_t kExcerptLength = 40;

bool excerptOf(const std::string& body, const std::vector<std::string>& foldedWords, SearchHit& hit)
{
    const std::string text = folded(body);
    // From the first match of any word to the end of the last word's first match.
    std::size_t first = std::string::npos;
    std::size_t last = 0;
    for (const auto& word : foldedWords) {
        const std::size_t at = text.find(word);
        if (at != std::string::npos) {
            first = std::min(first, at);
            last = std::max(last, at + word.size());
        }
    }
    if (first == std::string::npos) {
        return false;
    }
    std::size_t span = 0;
    for (std::size_t i = first; i < last; i += utf8Length(static_cast<unsigned char>(body[i]))) {
        ++span;
    }
    // Back some characters (fewer when that keeps every word in), then forward to the length.
    const std::size_t before = span < kExcerptLength ? std::min(kExcerptBefore, kExcerptLength - span) : 0;
    std::size_t start = first;
    for (std::size_t n = 0; n < before && start > 0; ++n) {
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xc0) == 0x80);
    }
    std::size_t end = start;
    for (std::size_t n = 0; n < kExcerptLength && end < body.size(); ++n) {
        end += utf8Length(static_cast<unsigned char>(body[end]));
    }
    end = std::min(end, body.size());
    // Marked matches, left to right, none overlapping.
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (const auto& word : foldedWords) {
        for (std::size_t at = text.find(word, start); at != std::string::npos && at + word.size() <= end;
             at = text.find(word, at + 1)) {
            marks.emplace_back(at, at + word.size());
        }
    }
    std::sort(marks.begin(), marks.end());
    std::string marked = start > 0 ? "…" : "";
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
    if (end < body.size()) {
        marked += "…";
    }
    unmark(marked, hit);
    return true;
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

// Words of three characters or more, anywhere in the texts.
std::vector<SearchHit> textHits(sqlite3* db, const std::vector<std::string>& longWords, std::int64_t count)
{
    const std::string match = matchExpression(longWords);
    // Identifiers grow with the date: the full-text table hands over its
    // matches newest first and stops at the limit, so only those few get
    // an excerpt and nothing is sorted.
    const std::string sql = std::string("SELECT ") + kColumns
        + ", texts.body, e.id FROM texts JOIN entries e ON e.id = texts.rowid WHERE texts MATCH ? "
          "ORDER BY texts.rowid DESC LIMIT ?";
    SqliteStatement rows(db, sql.c_str());
    rows.bind(1, match).bind(2, count);
    std::vector<std::string> foldedWords;
    for (const auto& word : longWords) {
        foldedWords.push_back(folded(word));
    }
    std::vector<SearchHit> hits;
    std::optional<SqliteStatement> snippet;
    while (rows.step()) {
        hits.push_back(hitFrom(rows));
        if (excerptOf(rows.text(10), foldedWords, hits.back())) {
            continue;
        }
        if (!snippet) {
            const std::string excerptSql = "SELECT snippet(texts, 0, char(1), char(2), '…', "
                + std::to_string(kSnippetTokens) + ") FROM texts WHERE texts MATCH ? AND rowid = ?";
            snippet.emplace(db, excerptSql.c_str());
        }
        snippet->bind(1, match).bind(2, rows.integer(11));
        if (snippet->step()) {
            unmark(snippet->text(0), hits.back());
        }
        snippet->reset();
    }
    return hits;
}

// Words too short for trigrams: titles and customer names only. A narrow
// table of folded titles and names, read newest first until the limit: far
// less to read than the entries themselves.
std::vector<SearchHit> titleHits(sqlite3* db, const std::vector<std::string>& words, std::int64_t count)
{
    std::string sql = std::string("SELECT ") + kColumns + " FROM names n JOIN entries e ON e.id = n.id WHERE ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        sql += i ? " AND " : "";
        sql += "instr(n.words, ?) > 0";
    }
    sql += " ORDER BY n.id DESC LIMIT ?";
    SqliteStatement rows(db, sql.c_str());
    int index = 1;
    for (const auto& word : words) {
        rows.bind(index++, folded(word));
    }
    rows.bind(index, count);
    std::vector<SearchHit> hits;
    while (rows.step()) {
        SearchHit hit = hitFrom(rows);
        hit.excerpt = hit.title;
        for (const auto& word : words) {
            if (auto range = findFolded(hit.excerpt, word)) {
                hit.ranges.push_back(*range);
            }
        }
        std::sort(hit.ranges.begin(), hit.ranges.end());
        hits.push_back(std::move(hit));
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
    std::vector<std::string> longWords;
    for (const auto& word : all) {
        if (characters(word) >= 3) {
            longWords.push_back(word);
        }
    }
    const auto count = static_cast<std::int64_t>(limit);
    return longWords.empty() ? titleHits(db, all, count) : textHits(db, longWords, count);
}

} // namespace corvantile::search
