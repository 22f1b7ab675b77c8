// Owners of SQLite's connection and statement handles, for the shell's SQL
// plugin and the worker's investigation store alike.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace morvane::storage {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
//! An open connection; closed when dropped (after its last statement when
//! statements are still alive).
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
//! A prepared statement; finalized when dropped.
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace morvane::storage
