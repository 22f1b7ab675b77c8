// The SQL plugin: the interface's access to the application's database file.
//
//   plugin:sql|load    {db}                  -> db            (opens the file, applies the migrations)
//   plugin:sql|execute {db, query, values?}  -> [rowsAffected, lastInsertId]
//   plugin:sql|select  {db, query, values?}  -> [{column: value, ...}, ...]
//   plugin:sql|close   {db?}                 -> true
//
// Only "sqlite:assets.db" exists: the file `assets.db` in the application data
// directory. The plugin holds one connection to it, behind a mutex, from the
// first successful load until close; statements run under the rules of
// shell/sql/database.h. A failed load keeps nothing, so the next load tries
// again. Each call runs under the time limit of AppOptions (30 s unless the
// application was built with another): an endless query is stopped with an
// error, and the next call finds the connection as before.
#pragma once

#include <string_view>

#include "shell/platform/registry.h"

namespace shell::sql {

inline constexpr std::string_view kAssetsDatabase = "sqlite:assets.db";
inline constexpr std::string_view kAssetsFileName = "assets.db";

//! Registers the four plugin:sql commands (async) on `registry`; they share
//! one plugin state that lives as long as the registry.
void register_sql_commands(platform::CommandRegistry& registry);

}  // namespace shell::sql
