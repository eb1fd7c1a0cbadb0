#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace corvantile {

// The SQLite functions the search index calls, from the system's libsqlite3,
// loaded on first use: the bridge starts once per assistant connection and
// most connections never search, so binding SQLite's symbols at every start
// would be paid for nothing. It stays shared, so the system's fixes apply.
struct SqliteLibrary {
    int (*open_v2)(const char*, sqlite3**, int, const char*);
    int (*close_v2)(sqlite3*);
    int (*busy_timeout)(sqlite3*, int);
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    const char* (*errmsg)(sqlite3*);
    const char* (*errstr)(int);
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    int (*finalize)(sqlite3_stmt*);
    int (*reset)(sqlite3_stmt*);
    int (*clear_bindings)(sqlite3_stmt*);
    int (*step)(sqlite3_stmt*);
    int (*bind_int64)(sqlite3_stmt*, int, sqlite3_int64);
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
    int (*bind_pointer)(sqlite3_stmt*, int, void*, const char*, void (*)(void*));
    int (*column_type)(sqlite3_stmt*, int);
    int (*column_bytes)(sqlite3_stmt*, int);
    sqlite3_int64 (*column_int64)(sqlite3_stmt*, int);
    const unsigned char* (*column_text)(sqlite3_stmt*, int);
    sqlite3_int64 (*last_insert_rowid)(sqlite3*);
};

// Loads the library once per process; raises std::runtime_error when it or
// one of its functions is missing. Thread-safe.
const SqliteLibrary& sqliteLibrary();

} // namespace corvantile
