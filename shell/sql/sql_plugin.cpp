#include "shell/sql/sql_plugin.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/platform/app.h"
#include "shell/platform/app_dirs.h"
#include "shell/sql/database.h"
#include "shell/sql/migrations.h"

namespace shell::sql {

namespace {

using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;

struct LoadArgs {
  std::string db;
  static LoadArgs read(const ArgReader& r) { return {r.str("db")}; }
};

struct QueryArgs {
  std::string db;
  std::string query;
  Json values;
  static QueryArgs read(const ArgReader& r) {
    return {r.str("db"), r.str("query"), r.opt_array("values").value_or(Json::array())};
  }
};

struct CloseArgs {
  std::optional<std::string> db;
  static CloseArgs read(const ArgReader& r) { return {r.opt_str("db")}; }
};

morvane::Result<void> check_address(const std::string& db) {
  if (db == kAssetsDatabase) return {};
  return morvane::Failure{
      fmt::format("Database \"{}\" is not available: only \"{}\" can be loaded", db, kAssetsDatabase)};
}

class SqlPlugin {
 public:
  CommandOutcome load(platform::App& app, const std::string& db) {
    if (auto address = check_address(db); !address) return morvane::Failure{address.error()};
    std::lock_guard lock(mutex_);
    if (assets_) return Json(db);
    auto dir = get_app_data_dir(app);
    if (!dir) return morvane::Failure{dir.error()};
    auto database = Database::open(*dir / kAssetsFileName, app.options().sql_statement_time_limit);
    if (!database) return morvane::Failure{fmt::format("Failed to open database {}: {}", db, database.error())};
    auto migrated = run_migrations(*database, assets_migrations());
    if (!migrated) return morvane::Failure{migrated.error()};
    assets_.emplace(std::move(*database));
    return Json(db);
  }

  CommandOutcome execute(const QueryArgs& args) {
    return with_database(args.db, [&args](Database& database) { return database.execute(args.query, args.values); });
  }

  CommandOutcome select(const QueryArgs& args) {
    return with_database(args.db, [&args](Database& database) { return database.select(args.query, args.values); });
  }

  CommandOutcome close(const std::optional<std::string>& db) {
    if (db) {
      if (auto address = check_address(*db); !address) return morvane::Failure{address.error()};
    }
    std::lock_guard lock(mutex_);
    assets_.reset();
    return Json(true);
  }

 private:
  template <class Fn>
  CommandOutcome with_database(const std::string& db, Fn&& fn) {
    if (auto address = check_address(db); !address) return morvane::Failure{address.error()};
    std::lock_guard lock(mutex_);
    if (!assets_) return morvane::Failure{fmt::format("Database {} is not loaded", db)};
    return fn(*assets_);
  }

  std::mutex mutex_;
  std::optional<Database> assets_;
};

}  // namespace

void register_sql_commands(platform::CommandRegistry& registry) {
  auto plugin = std::make_shared<SqlPlugin>();
  registry.add_async<LoadArgs>("plugin:sql|load", [plugin](const LoadArgs& args, CommandContext& context) {
    return plugin->load(context.app, args.db);
  });
  registry.add_async<QueryArgs>("plugin:sql|execute",
                                [plugin](const QueryArgs& args, CommandContext&) { return plugin->execute(args); });
  registry.add_async<QueryArgs>("plugin:sql|select",
                                [plugin](const QueryArgs& args, CommandContext&) { return plugin->select(args); });
  registry.add_async<CloseArgs>("plugin:sql|close",
                                [plugin](const CloseArgs& args, CommandContext&) { return plugin->close(args.db); });
}

}  // namespace shell::sql
