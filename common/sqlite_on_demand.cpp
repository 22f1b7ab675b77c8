// The SQLite functions the worker's stores call, each forwarding to the
// library opened on its first use (lazy_library.h): a worker that has only
// started, or answers only methods without a store, neither maps SQLite nor
// relocates it.
//
// A program that links SQLite itself (the shell, for its SQL commands) may
// still use these: the library they open is then the one already loaded.
// Where the library cannot be opened no database opens, the way SQLite
// reports a failed open: sqlite3_open_v2 answers SQLITE_CANTOPEN with no
// handle and sqlite3_errmsg says why; every other call fails as it would on
// no handle.
#include <sqlite3.h>

#include <string>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& sqlite_library() {
  static morvane::LazyLibrary library{"libsqlite3.so.0"};
  return library;
}

const char* sqlite_unavailable() { return sqlite_library().unavailable_text("SQLite library"); }

}  // namespace

// One forwarding definition per function (lazy_library.h).
#define MORVANE_SQLITE_FORWARD(...) MORVANE_LAZY_FORWARD(sqlite_library(), __VA_ARGS__)

extern "C" {

MORVANE_SQLITE_FORWARD(int, sqlite3_open_v2, (const char* filename, sqlite3** db, int flags, const char* vfs),
                       (filename, db, flags, vfs), (*db = nullptr, SQLITE_CANTOPEN))
MORVANE_SQLITE_FORWARD(int, sqlite3_close_v2, (sqlite3 * db), (db), SQLITE_OK)
MORVANE_SQLITE_FORWARD(const char*, sqlite3_errmsg, (sqlite3 * db), (db), sqlite_unavailable())
MORVANE_SQLITE_FORWARD(const char*, sqlite3_errstr, (int code), (code), sqlite_unavailable())
MORVANE_SQLITE_FORWARD(int, sqlite3_busy_timeout, (sqlite3 * db, int milliseconds), (db, milliseconds), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(void, sqlite3_progress_handler, (sqlite3 * db, int steps, int (*handler)(void*), void* user),
                       (db, steps, handler, user), void())
MORVANE_SQLITE_FORWARD(int, sqlite3_exec,
                       (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* user,
                        char** error),
                       (db, sql, callback, user, error),
                       ((error != nullptr ? *error = nullptr : nullptr), SQLITE_MISUSE))
MORVANE_SQLITE_FORWARD(sqlite3_int64, sqlite3_changes64, (sqlite3 * db), (db), 0)
MORVANE_SQLITE_FORWARD(sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db), 0)

MORVANE_SQLITE_FORWARD(int, sqlite3_prepare_v2,
                       (sqlite3 * db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail),
                       (db, sql, bytes, statement, tail), (*statement = nullptr, SQLITE_MISUSE))
MORVANE_SQLITE_FORWARD(int, sqlite3_step, (sqlite3_stmt * statement), (statement), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_finalize, (sqlite3_stmt * statement), (statement), SQLITE_OK)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_parameter_count, (sqlite3_stmt * statement), (statement), 0)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_null, (sqlite3_stmt * statement, int index), (statement, index), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_int64, (sqlite3_stmt * statement, int index, sqlite3_int64 value),
                       (statement, index, value), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_text,
                       (sqlite3_stmt * statement, int index, const char* text, int bytes, void (*destructor)(void*)),
                       (statement, index, text, bytes, destructor), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_text64,
                       (sqlite3_stmt * statement, int index, const char* text, sqlite3_uint64 bytes,
                        void (*destructor)(void*), unsigned char encoding),
                       (statement, index, text, bytes, destructor, encoding), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_column_count, (sqlite3_stmt * statement), (statement), 0)
MORVANE_SQLITE_FORWARD(const char*, sqlite3_column_name, (sqlite3_stmt * statement, int column), (statement, column),
                       nullptr)
MORVANE_SQLITE_FORWARD(int, sqlite3_column_type, (sqlite3_stmt * statement, int column), (statement, column),
                       SQLITE_NULL)
MORVANE_SQLITE_FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * statement, int column),
                       (statement, column), 0)
MORVANE_SQLITE_FORWARD(double, sqlite3_column_double, (sqlite3_stmt * statement, int column), (statement, column), 0)
MORVANE_SQLITE_FORWARD(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * statement, int column),
                       (statement, column), nullptr)
MORVANE_SQLITE_FORWARD(int, sqlite3_column_bytes, (sqlite3_stmt * statement, int column), (statement, column), 0)
MORVANE_SQLITE_FORWARD(int, sqlite3_blob_open,
                       (sqlite3 * db, const char* database, const char* table, const char* column, sqlite3_int64 row,
                        int flags, sqlite3_blob** blob),
                       (db, database, table, column, row, flags, blob), (*blob = nullptr, SQLITE_MISUSE))
MORVANE_SQLITE_FORWARD(int, sqlite3_blob_bytes, (sqlite3_blob * blob), (blob), 0)
MORVANE_SQLITE_FORWARD(int, sqlite3_blob_read, (sqlite3_blob * blob, void* buffer, int bytes, int offset),
                       (blob, buffer, bytes, offset), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_blob_write, (sqlite3_blob * blob, const void* buffer, int bytes, int offset),
                       (blob, buffer, bytes, offset), SQLITE_MISUSE)
MORVANE_SQLITE_FORWARD(int, sqlite3_blob_close, (sqlite3_blob * blob), (blob), SQLITE_OK)
MORVANE_SQLITE_FORWARD(int, sqlite3_bind_zeroblob64, (sqlite3_stmt * statement, int index, sqlite3_uint64 bytes),
                       (statement, index, bytes), SQLITE_MISUSE)

}  // extern "C"
