// One SQLite connection as the interface uses it through the SQL plugin.
//
// Every statement the interface sends runs under an authorizer: reads are
// allowed; writes only to `connector_assets`; no ATTACH or DETACH, no schema
// change, no PRAGMA that sets a value or performs an action. Only the
// migration runner lifts these rules, for the duration of a PrivilegedScope.
//
// Each call runs its statements under a time limit: a statement still running
// when it passes is stopped with a clear error, and the connection goes on.
//
// Statements take numbered parameters ($1, $2, ... or ?1, ?2, ...), bound by
// their number: "$2" is the second value wherever it appears in the text.
//
// A Database is not thread-safe; its owner serializes calls (the plugin holds
// it behind a mutex).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/storage/sqlite.h"

namespace shell::sql {

using morvane::Json;

using morvane::storage::ConnectionHandle;
using morvane::storage::StatementHandle;

//! The one table the interface may write.
inline constexpr std::string_view kWritableTable = "connector_assets";

//! How long a statement waits for another connection's lock (the worker's).
inline constexpr int kBusyTimeoutMs = 5000;

//! How long one call may run its statements.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::seconds(30);

class Database {
 public:
  //! Opens `file` (creating it when missing, mode 0600) in WAL mode with the
  //! busy time-out, the authorizer and the time limit of each call of run()
  //! in place. The error is SQLite's text.
  static morvane::Result<Database> open(const std::filesystem::path& file,
                                        std::chrono::milliseconds time_limit = kDefaultTimeLimit);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  //! Runs every statement of `query`; answers [rowsAffected, lastInsertId].
  morvane::Result<Json> execute(std::string_view query, const Json& values);
  //! Runs every statement of `query`; answers the rows of all of them, each an
  //! object of column name -> value (integer, real, text, null, or a blob as an
  //! array of byte values).
  morvane::Result<Json> select(std::string_view query, const Json& values);

  //! Calls `row` for each result row of each statement of `query`. A call
  //! that fails while a transaction it began is open rolls that transaction
  //! back; one that an earlier call began is left to its caller.
  using RowSink = std::function<void(sqlite3_stmt*)>;
  morvane::Result<void> run(std::string_view query, const Json& values, const RowSink& row = {});

  //! While alive, the authorizer allows everything (schema changes included).
  class PrivilegedScope {
   public:
    explicit PrivilegedScope(Database& database);
    ~PrivilegedScope();
    PrivilegedScope(const PrivilegedScope&) = delete;
    PrivilegedScope& operator=(const PrivilegedScope&) = delete;

   private:
    Database& database_;
  };

  sqlite3* handle() const { return connection_.get(); }

  //! What the authorizer decides for the interface (tests and diagnostics).
  struct Policy {
    bool privileged = false;
    //! Why the last refused statement was refused; empty when none was.
    std::string refusal;
    //! The time limit, and when the running call passes it.
    std::chrono::milliseconds time_limit = kDefaultTimeLimit;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };

 private:
  Database() = default;

  morvane::Result<void> run_statements(std::string_view query, const Json& values, const RowSink& row);

  // Declared before the connection: the authorizer refers to it until the
  // connection is closed.
  std::unique_ptr<Policy> policy_;
  ConnectionHandle connection_;
};

//! The value of a column of the current row, as the interface receives it.
Json column_value(sqlite3_stmt* statement, int column);

}  // namespace shell::sql
