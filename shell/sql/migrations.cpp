#include "shell/sql/migrations.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/storage/explorer_chats.h"

namespace shell::sql {

namespace {

// The text of a released migration never changes: the journal keeps its
// checksum and a changed text is refused at load. Every statement is guarded
// by IF NOT EXISTS, so a table that the worker created first (from the same
// definition of explorer_chats) is left as it is.
const Migration kAssetsMigrations[] = {
    {1, "create_connector_assets", R"sql(
CREATE TABLE IF NOT EXISTS connector_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connector_type INTEGER NOT NULL,
    model_type INTEGER NOT NULL,
    model_uid TEXT NOT NULL,
    metadata TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(connector_type, model_type, model_uid)
);
CREATE INDEX IF NOT EXISTS idx_assets_connector_type ON connector_assets(connector_type);
CREATE INDEX IF NOT EXISTS idx_assets_model_type ON connector_assets(model_type);
)sql"},
    {2, "create_explorer_chats", morvane::storage::kExplorerChatsSchema},
};

const std::string kCreateJournal = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS {} (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TEXT NOT NULL,
    success INTEGER NOT NULL,
    checksum TEXT NOT NULL,
    execution_time INTEGER NOT NULL
))sql",
                                               kJournalTable);

struct JournalEntry {
  std::string description;
  bool success;
  std::string checksum;
};

morvane::Result<std::map<int64_t, JournalEntry>> read_journal(Database& database) {
  std::map<int64_t, JournalEntry> entries;
  auto ran =
      database.run(fmt::format("SELECT version, description, success, checksum FROM {}", kJournalTable), Json::array(),
                   [&entries](sqlite3_stmt* statement) {
                     auto text = [statement](int column) {
                       const auto* value = sqlite3_column_text(statement, column);
                       return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
                     };
                     entries[sqlite3_column_int64(statement, 0)] =
                         JournalEntry{text(1), sqlite3_column_int64(statement, 2) != 0, text(3)};
                   });
  if (!ran) return morvane::Failure{ran.error()};
  return entries;
}

// The journal must agree with the registered migrations before anything runs.
morvane::Result<void> check_journal(const std::map<int64_t, JournalEntry>& journal,
                                    std::span<const Migration> migrations) {
  for (const auto& [version, entry] : journal) {
    auto registered = std::find_if(migrations.begin(), migrations.end(),
                                   [version = version](const Migration& m) { return m.version == version; });
    if (registered == migrations.end()) {
      return morvane::Failure{
          fmt::format("The database lists migration {} ({}), which this version of the application does not know",
                      version, entry.description)};
    }
    if (!entry.success) {
      return morvane::Failure{
          fmt::format("The database lists migration {} ({}) as failed", version, entry.description)};
    }
    std::string expected = migration_checksum(registered->sql);
    if (entry.checksum != expected) {
      return morvane::Failure{
          fmt::format("migration {} ({}) was changed after it was applied: the database records checksum {}, the "
                      "application has {}",
                      version, registered->description, entry.checksum, expected)};
    }
  }
  return {};
}

// Answers whether this call applied it (false: another connection just did).
morvane::Result<bool> apply_one(Database& database, const Migration& migration) {
  auto begun = database.run("BEGIN IMMEDIATE", Json::array());
  if (!begun) return morvane::Failure{begun.error()};
  bool ours = false;
  auto applied = [&]() -> morvane::Result<void> {
    // Another connection may have applied it since the journal was read.
    std::optional<std::string> recorded;
    auto looked = database.run(fmt::format("SELECT checksum FROM {} WHERE version = $1", kJournalTable),
                               Json::array({migration.version}), [&recorded](sqlite3_stmt* statement) {
                                 const auto* text = sqlite3_column_text(statement, 0);
                                 recorded = text == nullptr ? "" : reinterpret_cast<const char*>(text);
                               });
    if (!looked) return looked;
    std::string checksum = migration_checksum(migration.sql);
    if (recorded) {
      if (*recorded == checksum) return {};
      return morvane::Failure{"it was recorded meanwhile with another checksum"};
    }
    auto started = std::chrono::steady_clock::now();
    ours = true;
    auto ran = database.run(migration.sql, Json::array());
    if (!ran) return ran;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    return database.run(
        fmt::format("INSERT INTO {} (version, description, installed_on, success, checksum, execution_time) "
                    "VALUES ($1, $2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 1, $3, $4)",
                    kJournalTable),
        Json::array({migration.version, migration.description, checksum, int64_t(elapsed.count())}));
  }();
  if (applied) applied = database.run("COMMIT", Json::array());
  if (!applied) {
    if (sqlite3_get_autocommit(database.handle()) == 0) (void)database.run("ROLLBACK", Json::array());
    return morvane::Failure{applied.error()};
  }
  return ours;
}

}  // namespace

std::span<const Migration> assets_migrations() { return kAssetsMigrations; }

std::string migration_checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(sql.data(), sql.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int index = 0; index < length; ++index) hex += fmt::format("{:02x}", digest[index]);
  return hex;
}

morvane::Result<std::vector<int64_t>> run_migrations(Database& database, std::span<const Migration> migrations) {
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });

  Database::PrivilegedScope privileged(database);
  auto created = database.run(kCreateJournal, Json::array());
  if (!created) return morvane::Failure{"Cannot create the migration journal: " + created.error()};
  auto journal = read_journal(database);
  if (!journal) return morvane::Failure{"Cannot read the migration journal: " + journal.error()};
  auto checked = check_journal(*journal, ordered);
  if (!checked) return morvane::Failure{checked.error()};

  std::vector<int64_t> applied;
  for (const auto& migration : ordered) {
    if (journal->count(migration.version) != 0) continue;
    auto done = apply_one(database, migration);
    if (!done) {
      return morvane::Failure{fmt::format("Error while applying migration {} ({}): {}", migration.version,
                                          migration.description, done.error())};
    }
    if (*done) applied.push_back(migration.version);
  }
  return applied;
}

}  // namespace shell::sql
