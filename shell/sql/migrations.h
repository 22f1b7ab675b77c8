// Schema migrations and their journal.
//
// Each applied migration is recorded in the journal table `_morvane_migrations`
// of the same file: version, description, time installed, success flag,
// SHA-256 of the migration's text (hex) and execution time in nanoseconds.
// A recorded version never runs again; a recorded checksum that differs from
// the registered text refuses the whole run before anything is applied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/sql/database.h"

namespace shell::sql {

inline constexpr std::string_view kJournalTable = "_morvane_migrations";

struct Migration {
  int64_t version;
  std::string description;
  //! One text of several statements, run as one unit.
  std::string sql;
};

//! The migrations of "sqlite:assets.db", ascending by version.
std::span<const Migration> assets_migrations();

//! Lower-case hex SHA-256 of `sql`.
std::string migration_checksum(std::string_view sql);

//! Applies every migration of `migrations` that the journal does not list, in
//! ascending version order, each in its own immediate transaction together with
//! its journal row. Answers the versions applied by this call. Error texts all
//! contain the word "migration".
morvane::Result<std::vector<int64_t>> run_migrations(Database& database, std::span<const Migration> migrations);

}  // namespace shell::sql
