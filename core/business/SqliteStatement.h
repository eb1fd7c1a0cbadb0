#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace corvantile {

// SQLite's failures as exceptions, raised in this one place (sqliteCheck). The
// code tells a damaged or foreign file apart from a passing failure; the text
// is SQLite's own and never meant for the user.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    int code() const noexcept { return m_code; }
    // The file is no database of ours as it stands: damaged, foreign, or of
    // another schema. Said of a failure while opening or changing it.
    bool damaged() const noexcept;
    // The file's pages or format are damaged: said of any failure, a query's
    // included (a query's own mistakes are plain errors, not damage).
    bool corrupt() const noexcept;

private:
    int m_code;
};

// Raises SqliteError unless `code` is a success (OK, ROW or DONE); `db` gives
// the connection's own text, else SQLite's text for the code.
void sqliteCheck(sqlite3* db, int code);

// Runs SQL without results (several statements allowed).
void sqliteExec(sqlite3* db, const char* sql);

// One prepared statement of a connection, finalised on destruction. Used by
// the connection's thread only.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    // True while there is a row.
    bool step();
    // One step and a reset: for statements without results.
    void run();
    // Ready to run again, bindings cleared.
    void reset();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool null(int column) const;
    // The statement itself, for the few calls this wrapper does not offer.
    sqlite3_stmt* handle() const noexcept { return m_statement; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};

} // namespace corvantile
