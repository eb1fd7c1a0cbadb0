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

// Hits for `query` in `db`, newest first, at most `limit`. Words of three or
// more characters are matched anywhere in the texts (all of them), each as a
// literal string, never in the index's query language; a query made only of
// shorter words matches titles and customer names. Raises SqliteError.
std::vector<SearchHit> runQuery(sqlite3* db, std::string_view query, std::size_t limit);

} // namespace corvantile::search
