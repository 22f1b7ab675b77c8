// Owners of SQLite's connection and statement handles, for the shell's SQL
// plugin and the worker's investigation store alike.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "common/result.h"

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

//! Makes the database file `file` private before SQLite opens it: creates it
//! empty with mode 0600 when missing, and brings an existing one, and its
//! "-wal" and "-shm" files, back to 0600 when they are ours and others may
//! read them. SQLite gives the "-wal" and "-shm" files it creates the mode
//! of the database file. The error is the file system's text.
Result<void> prepare_private_database(const std::filesystem::path& file);

}  // namespace morvane::storage
