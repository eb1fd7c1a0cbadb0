/*
 * Turns SQLite's result codes into SqliteError exceptions and wraps a prepared statement, calling
 * SQLite only through the sqliteLibrary table. Every call's code passes through sqliteCheck; a
 * statement is prepared in its constructor, bound, stepped and reset, and finalised in its
 * destructor.
 */
#include "core/business/SqliteStatement.h"

#include "core/business/SqliteLibrary.h"

namespace corvantile {

bool SqliteError::damaged() const noexcept
{
    // Extended codes keep the primary code in their low byte, e.g. SQLITE_CORRUPT_VTAB masked with
    // 0xff gives SQLITE_CORRUPT.
    const int primary = m_code & 0xff;
    // The wider test: all corrupt codes plus schema and generic errors.
    return corrupt() || primary == SQLITE_SCHEMA || primary == SQLITE_ERROR;
}

bool SqliteError::corrupt() const noexcept
{
    const int primary = m_code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

void sqliteCheck(sqlite3* db, int code)
{
    // ROW and DONE are step's normal results, so step passes its code straight here.
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
        throw SqliteError(code, db ? sqliteLibrary().errmsg(db) : sqliteLibrary().errstr(code));
    }
}

void sqliteExec(sqlite3* db, const char* sql)
{
    sqliteCheck(db, sqliteLibrary().exec(db, sql, nullptr, nullptr, nullptr));
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : m_db(db)
{
    sqliteCheck(db, sqliteLibrary().prepare_v2(db, sql, -1, &m_statement, nullptr));
}

SqliteStatement::~SqliteStatement()
{
    sqliteLibrary().finalize(m_statement);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    sqliteCheck(m_db,
        sqliteLibrary().bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    sqliteCheck(m_db, sqliteLibrary().bind_int64(m_statement, index, value));
    return *this;
}

bool SqliteStatement::step()
{
    const int code = sqliteLibrary().step(m_statement);
    sqliteCheck(m_db, code);
    // False on DONE; every failing code has already raised.
    return code == SQLITE_ROW;
}

void SqliteStatement::run()
{
    // Any row is discarded; the reset readies the statement for its next run.
    step();
    reset();
}

void SqliteStatement::reset()
{
    sqliteLibrary().reset(m_statement);
    sqliteLibrary().clear_bindings(m_statement);
}

std::string SqliteStatement::text(int column) const
{
    // column_text comes before column_bytes so the count matches the returned text; a NULL column
    // gives an empty string.
    const auto* data = reinterpret_cast<const char*>(sqliteLibrary().column_text(m_statement, column));
    return data ? std::string(data, static_cast<std::size_t>(sqliteLibrary().column_bytes(m_statement, column)))
                : std::string();
}

std::int64_t SqliteStatement::integer(int column) const
{
    return sqliteLibrary().column_int64(m_statement, column);
}

bool SqliteStatement::null(int column) const
{
    return sqliteLibrary().column_type(m_statement, column) == SQLITE_NULL;
}

} // namespace corvantile
