#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/business/SearchIndex.h"

// A query against an open search index database.
namespace corvantile::search {

// The words of a query: split at spaces (the ideographic space included) and
// at control characters, which no indexed word holds.
std::vector<std::string> words(std::string_view query);

// Hits for `query` in `db`, newest first, at most `limit`: the entries whose
// text or customer name holds every word. A word of three or more characters
// is found anywhere (by its trigrams), a shorter one of ideographs anywhere, a
// shorter one of letters or digits at the start of a word, and one or two
// characters of punctuation anywhere in what the other words found (alone,
// they find nothing). Words are literal strings, never the index's query
// language. Customer-file hits carry the line of their first match. Raises
// SqliteError.
std::vector<SearchHit> runQuery(sqlite3* db, std::string_view query, std::size_t limit);

} // namespace corvantile::search
