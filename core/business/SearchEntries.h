#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Records.h"

// The rows the search index is built from: what one note, decision request or
// customer file holds for a search, in plain text.
namespace corvantile::search {

// Markers around matches in excerpts; stripped from every indexed text first,
// so they only ever mark matches.
inline constexpr char kOpenMark = '\x01';
inline constexpr char kCloseMark = '\x02';

// One row of the index.
struct Entry {
    std::string kind; // one of searchkind's
    std::string customer;
    std::string customerId;
    std::string date;
    std::string title;
    std::string body;
    std::string noteId;
    std::string ticketId;
    std::int64_t line = 0; // customer files: the line `body` starts at, from 1
    bool settled = false;
};

using CustomerNames = std::map<std::string, std::string>; // Id -> Name

// The text without the match markers.
std::string withoutMarkers(std::string text);

// A note's row; its customer is the first one its proposal's events name.
// `archived`: read from the yearly archive.
Entry noteEntry(const Record& note, const CustomerNames& names, bool archived);

// A decision request's row.
Entry ticketEntry(const Record& ticket, bool archived);

// The row of a note or decision request (`ticket`) file, markers stripped.
Entry recordEntry(const Record& record, bool ticket, bool archived, const CustomerNames& names);

// The kind (searchkind) of a customer file, from its name.
const char* customerFileKind(std::string_view fileName);

// Milliseconds since the epoch of a stamp (YYYY-MM-DD[THH:MM:SS[.mmm]Z]); 0
// when it is not one.
std::int64_t stampMillis(std::string_view date);

// A customer file split into sections: each dynamic block is one (without its
// marker lines), and outside blocks every heading starts a new one. A
// section's text keeps all its lines. Its date is its block's provenance
// stamp, else the date its heading starts with, else `modified`.
std::vector<Entry> customerFileEntries(const std::string& text, const std::string& fileName, const std::string& modified,
    const std::string& customer, const std::string& customerId);

} // namespace corvantile::search
