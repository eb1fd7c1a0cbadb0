#pragma once

#include <sqlite3.h>

// The full-text tokenizer of the search index, "corvantile": SQLite's trigram
// tokens, which find any piece of three characters or more, and beside them
// (at the same positions, so phrases of trigrams still line up) the short
// tokens a word of one or two characters is looked up by:
//   - every ideograph, and every ideograph with the character after it
//     (Chinese words of two characters are the most common);
//   - the first one and two characters of every word of letters or digits
//     ("27" finds "27" and "270", "HRC" and "27" of "HRC 27");
//   - a letter or digit with the ideograph after it ("3号").
// A query string of one or two characters becomes that one short token, a
// longer one its trigrams. Case folds as search::folded() does.
namespace corvantile::search {

inline constexpr const char* kTokenizer = "corvantile";

// Makes the tokenizer known to `db`; every connection that reads or writes
// the index needs it before touching the full-text table. Raises SqliteError.
void registerTokenizer(sqlite3* db);

} // namespace corvantile::search
