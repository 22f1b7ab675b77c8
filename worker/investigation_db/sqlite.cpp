/*
 * Wraps libsqlite3 calls so that every status other than success is thrown as SqliteError,
 * carrying the primary result code and the connection's own message. A Connection opens the file
 * and prepares Statements, each of which keeps the raw connection pointer only to read error
 * texts. Large values go through the incremental BLOB calls: a zero-filled BLOB of the right size
 * is bound first, then overwritten a megabyte at a time. ImmediateTransaction takes the write lock
 * when it is built and rolls back in its destructor unless commit succeeded.
 */
#include "worker/investigation_db/sqlite.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace morvane::worker::sqlite {

namespace {

// Masking with 0xff turns an extended code into its primary one; for example SQLITE_BUSY_SNAPSHOT
// (517) becomes SQLITE_BUSY (5). The connection's message is used when there is a connection,
// otherwise only the generic text for the code.
[[noreturn]] void fail(sqlite3* db, int status) {
  throw SqliteError(status & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status));
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  sqlite3* raw = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is owned before the status is checked, so a handle returned with a failure is still
  // closed.
  storage::ConnectionHandle db(raw);
  if (status != SQLITE_OK) {
    const std::string text = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(status);
    throw SqliteError(status & 0xff, text + ": " + path.string());
  }
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  db_ = std::move(db);
}

void Connection::exec(const std::string& sql) {
  const int status = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) fail(db_.get(), status);
}

void Connection::write_in_pieces(const char* table, const char* column, int64_t row, std::string_view text) {
  // A piece is a few pages: what the page cache holds dirty spills to the
  // log as it fills.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The SQLite BLOB calls take int lengths and offsets, so a larger text cannot be written.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  }
  sqlite3_blob* raw = nullptr;
  // The flag 1 opens the BLOB for writing.
  int status = sqlite3_blob_open(db_.get(), "main", table, column, row, 1, &raw);
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
  if (status != SQLITE_OK) fail(db_.get(), status);
  // Incremental writes cannot resize a value, so the row must already hold exactly this many
  // bytes.
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob.get())) != text.size()) {
    throw SqliteError(SQLITE_MISMATCH, "the value to write in pieces is not of the text's size");
  }
  // A 2.5 MiB text is written at offsets 0, 1 MiB and 2 MiB, and the last piece is 0.5 MiB.
  for (std::size_t offset = 0; offset < text.size(); offset += kPiece) {
    const std::size_t piece = std::min(kPiece, text.size() - offset);
    status = sqlite3_blob_write(blob.get(), text.data() + offset, static_cast<int>(piece), static_cast<int>(offset));
    if (status != SQLITE_OK) fail(db_.get(), status);
  }
  // The handle is released before closing so the unique_ptr does not close it a second time, and
  // the close status is checked because it can report a failed write.
  status = sqlite3_blob_close(blob.release());
  if (status != SQLITE_OK) fail(db_.get(), status);
}

std::optional<std::string> Connection::read_whole(const char* table, const char* column, int64_t row) {
  sqlite3_blob* raw = nullptr;
  const int status = sqlite3_blob_open(db_.get(), "main", table, column, row, 0, &raw);
  std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
  // Any failure to open, such as a missing row or a value that is not text, yields no value
  // instead of throwing.
  if (status != SQLITE_OK) return std::nullopt;
  const int bytes = sqlite3_blob_bytes(blob.get());
  std::string text(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  if (bytes > 0 && sqlite3_blob_read(blob.get(), text.data(), bytes, 0) != SQLITE_OK) return std::nullopt;
  return text;
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The explicit length means the SQL need not end in a NUL character.
  const int status = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  storage::StatementHandle stmt(raw);
  if (status != SQLITE_OK) fail(db_.get(), status);
  return Statement(db_.get(), std::move(stmt));
}

void Statement::check_bind(int status) {
  if (status != SQLITE_OK) fail(db_, status);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may change afterwards.
  check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_in_place(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_zeroblob(int index, uint64_t bytes) {
  check_bind(sqlite3_bind_zeroblob64(stmt_.get(), index, bytes));
  return *this;
}

Statement& Statement::bind(int index, int64_t number) {
  check_bind(sqlite3_bind_int64(stmt_.get(), index, number));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

Statement& Statement::bind_or_null(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_or_null(int index, const std::optional<int64_t>& number) {
  return number ? bind(index, *number) : bind_null(index);
}

bool Statement::step() {
  const int status = sqlite3_step(stmt_.get());
  if (status == SQLITE_ROW) return true;
  if (status == SQLITE_DONE) return false;
  // fail never returns, so no value is needed after it.
  fail(db_, status);
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  // column_text is called before column_bytes so the byte count is that of the text form.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::string_view Statement::text_view(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

ImmediateTransaction::ImmediateTransaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN IMMEDIATE");
}

ImmediateTransaction::~ImmediateTransaction() {
  // After a successful commit nothing is left to undo.
  if (!open_) return;
  // A failed rollback leaves nothing to do: SQLite ends the transaction itself
  // after the errors that make a rollback impossible.
  sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void ImmediateTransaction::commit() {
  connection_.exec("COMMIT");
  // open_ is cleared only after COMMIT succeeds, so a failed commit still rolls back in the
  // destructor.
  open_ = false;
}

}  // namespace morvane::worker::sqlite
