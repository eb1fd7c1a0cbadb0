/*
 * Resolves the SQLite functions the search index calls from the system's libsqlite3 at first use
 * and keeps them in one process-wide table. loadLibrary opens the library and fills each function
 * pointer by its exported name; sqliteLibrary caches the result in a function-local static.
 */
#include "core/business/SqliteLibrary.h"

#include "core/foundation/SharedLibrary.h"

namespace corvantile {

namespace {

// The soname of SQLite 3, whose interface the header describes.
static_assert(SQLITE_VERSION_NUMBER >= 3000000 && SQLITE_VERSION_NUMBER < 4000000);
// Paired with the static_assert: headers of major version 3 match this soname.
constexpr const char* kLibrary = "libsqlite3.so.0";

SqliteLibrary loadLibrary()
{
    const SharedLibrary shared(kLibrary);
    SqliteLibrary library {};
    // One generic lambda serves every pointer type; a missing name raises, so no partial table is
    // returned.
    auto load = [&shared](auto& function, const char* name) { shared.load(function, name); };
    load(library.open_v2, "sqlite3_open_v2");
    load(library.close_v2, "sqlite3_close_v2");
    load(library.busy_timeout, "sqlite3_busy_timeout");
    load(library.exec, "sqlite3_exec");
    load(library.errmsg, "sqlite3_errmsg");
    load(library.errstr, "sqlite3_errstr");
    load(library.prepare_v2, "sqlite3_prepare_v2");
    load(library.finalize, "sqlite3_finalize");
    load(library.reset, "sqlite3_reset");
    load(library.clear_bindings, "sqlite3_clear_bindings");
    load(library.step, "sqlite3_step");
    load(library.bind_int64, "sqlite3_bind_int64");
    load(library.bind_text, "sqlite3_bind_text");
    load(library.bind_pointer, "sqlite3_bind_pointer");
    load(library.column_type, "sqlite3_column_type");
    load(library.column_bytes, "sqlite3_column_bytes");
    load(library.column_int64, "sqlite3_column_int64");
    load(library.column_text, "sqlite3_column_text");
    load(library.last_insert_rowid, "sqlite3_last_insert_rowid");
    return library;
}

} // namespace

const SqliteLibrary& sqliteLibrary()
{
    // Initialised once, thread-safely; if loading throws, the next call tries again.
    static const SqliteLibrary library = loadLibrary();
    return library;
}

} // namespace corvantile
