// A thin RAII layer over libsqlite3 for the investigation store: one owner
// per connection and per prepared statement, values always bound, never
// spliced into SQL. Failures throw SqliteError with SQLite's own text
// ("database is locked", "CHECK constraint failed: ...").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/storage/sqlite.h"

namespace morvane::worker::sqlite {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  //! The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return code_; }

 private:
  int code_;
};

class Statement;

//! One open connection. Move-only; closes on destruction. A connection may be
//! used from any thread (SQLite's serialized mode), one statement at a time.
class Connection {
 public:
  //! Opens (creating when missing) `path` read-write with the given busy
  //! time-out. Throws SqliteError.
  Connection(const std::filesystem::path& path, int busy_timeout_ms);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  //! Runs statements without parameters (schema, pragmas, BEGIN/COMMIT).
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);
  //! Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const { return sqlite3_changes64(db_.get()); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  //! Writes `text` over the value of `column` in the row `row` of `table`, a
  //! BLOB of its size made by Statement::bind_zeroblob, a piece at a time
  //! straight into the database's pages: SQLite never holds a record of the
  //! whole text. Run it in the transaction that made the row, so that a
  //! write cut short leaves the previous value. Throws SqliteError.
  void write_in_pieces(const char* table, const char* column, int64_t row, std::string_view text);
  //! The text or BLOB of `column` in the row `row` of `table`, read straight
  //! from the database's pages into a string of its size; none when the row
  //! is not there or its value is no text (NULL, a number).
  std::optional<std::string> read_whole(const char* table, const char* column, int64_t row);
  sqlite3* handle() const { return db_.get(); }

 private:
  storage::ConnectionHandle db_;
};

//! A prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, storage::StatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}
  Statement(Statement&&) noexcept = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  Statement& bind(int index, std::string_view text);
  //! Binds `text` without a copy: it must stay unchanged until the
  //! statement has run (a large text written once).
  Statement& bind_in_place(int index, std::string_view text);
  //! Binds a BLOB of `bytes` zero bytes, none of them held in memory: its
  //! row is written then filled by Connection::write_in_pieces.
  Statement& bind_zeroblob(int index, uint64_t bytes);
  Statement& bind(int index, int64_t number);
  Statement& bind_null(int index);
  Statement& bind_or_null(int index, const std::optional<std::string>& text);
  Statement& bind_or_null(int index, const std::optional<int64_t>& number);

  //! Advances to the next row: true when there is one, false when done.
  bool step();
  //! Runs a statement that returns no rows.
  void run();

  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  const char* column_name(int column) const { return sqlite3_column_name(stmt_.get(), column); }
  int column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }
  bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  double real(int column) const { return sqlite3_column_double(stmt_.get(), column); }
  //! The column as text; an empty text for NULL.
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  //! The column's text without a copy, valid until the statement steps or
  //! resets; an empty text for NULL.
  std::string_view text_view(int column) const;

 private:
  void check_bind(int status);

  sqlite3* db_;  // the connection's, for its error texts
  storage::StatementHandle stmt_;
};

//! An immediate transaction: takes the write lock at its start (waiting up to
//! the busy time-out), rolls back on destruction unless committed.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& connection);
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace morvane::worker::sqlite
