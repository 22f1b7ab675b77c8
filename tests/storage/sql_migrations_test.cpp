// The migrations of assets.db and their journal, on real files: through
// plugin:sql|load as the interface runs them, and through the runner itself
// for the journal's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app/setup.h"
#include "shell/sql/database.h"
#include "shell/sql/migrations.h"
#include "tests/shell/test_support.h"
#include "tests/storage/sql_test_support.h"
#include "tests/support/temp_dir.h"

namespace shell::sql {
namespace sql_migrations_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;
using platform::Json;
using testing::RawConnection;
using Strings = std::vector<std::string>;

// The argument every load in these tests sends; a successful load returns the same db value, which
// the tests check.
const Json kLoad = {{"db", "sqlite:assets.db"}};

// The worker's own definition of explorer_chats, as it creates it when it
// starts before the interface has loaded the database.
const char* kWorkerExplorerChats = R"sql(
CREATE TABLE IF NOT EXISTS explorer_chats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    investigation_id TEXT NOT NULL,
    user_message TEXT,
    metadata TEXT,
    full_conversation TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    investigation_status TEXT DEFAULT 'created',
    is_latest_investigation INTEGER DEFAULT 1,
    session_type TEXT,
    user_email TEXT,
    account_id INTEGER,
    UNIQUE(id)
))sql";

// Each test gets its own temporary root; the application's data directory sits under it and does
// not exist until a load creates it.
class AssetsLoad : public ::testing::Test {
 protected:
  AssetsLoad() { app_ = make_app(); }

  // Builds an application whose data directory is the fixture's. Calling it again after app_ is
  // reset stands for the next run of the program on the same files.
  std::unique_ptr<platform::App> make_app() {
    platform::AppOptions options;
    options.data_dir = data_dir();
    auto app = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app, "");
    return app;
  }
  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path file() const { return data_dir() / "assets.db"; }
  // Goes through the same plugin command the interface calls, so the migrations run through
  // command dispatch rather than the runner directly.
  platform::CommandOutcome load(platform::App& app) { return shell::testing::call(app, "plugin:sql|load", kLoad); }

  // root_ is declared before app_, so app_ is destroyed first and the application is gone before
  // the temporary directory is removed.
  TempDir root_;
  std::unique_ptr<platform::App> app_;
};

// Flattens each journal row into "version description success", ordered by version, so a journal
// compares as a list of strings. For example, a successful version 1 named create_a gives "1
// create_a 1".
Strings journal_of(RawConnection& raw) {
  Strings versions;
  for (auto& row : raw.rows("SELECT version, description, success FROM _morvane_migrations ORDER BY version")) {
    versions.push_back(row[0] + " " + row[1] + " " + row[2]);
  }
  return versions;
}

// The journal after both assets migrations succeed, and the five index names in the order
// names("index") is expected to list them.
const Strings kBothApplied = {"1 create_connector_assets 1", "2 create_explorer_chats 1"};
const Strings kAllIndexes = {"idx_assets_connector_type", "idx_assets_model_type", "idx_created_at",
                             "idx_investigation_id", "idx_is_latest"};

TEST_F(AssetsLoad, FirstLoadCreatesTheFileWithBothTablesFiveIndexesAndAJournal) {
  // The data directory must be absent at first, so the load has to create both the directory and
  // the file.
  ASSERT_FALSE(fs::exists(data_dir()));
  auto loaded = load(*app_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), "sqlite:assets.db");
  ASSERT_TRUE(fs::exists(file()));

  RawConnection raw(file());
  EXPECT_EQ(raw.names("table"), (Strings{"_morvane_migrations", "connector_assets", "explorer_chats"}));
  EXPECT_EQ(raw.names("index"), kAllIndexes);
  EXPECT_EQ(journal_of(raw), kBothApplied);
  // Each stored checksum must equal migration_checksum of that migration's text, because later
  // loads compare against exactly that value.
  for (const auto& migration : assets_migrations()) {
    EXPECT_EQ(
        raw.scalar("SELECT checksum FROM _morvane_migrations WHERE version = " + std::to_string(migration.version)),
        migration_checksum(migration.sql));
  }
  // The load leaves the file in WAL mode, which SQLite keeps in the file itself.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");

  // The unique key of the asset table and the descending creation index.
  raw.exec("INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (1, 2, 'pod-a', 't', 't')");
  // A second row with the same connector_type, model_type and model_uid must be rejected by a
  // uniqueness constraint. RawConnection reports the failure as std::runtime_error.
  EXPECT_THROW(raw.exec("INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (1, 2, 'pod-a', 't', 't')"),
               std::runtime_error);
  EXPECT_EQ(raw.scalar("SELECT \"desc\" FROM pragma_index_xinfo('idx_created_at') WHERE name = 'created_at'"), "1");
  // Column order in the composite index matters: is_latest_investigation comes first, then
  // investigation_id.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('idx_is_latest') ORDER BY seqno"),
            (std::vector<Strings>{{"is_latest_investigation"}, {"investigation_id"}}));
}

TEST_F(AssetsLoad, ExplorerChatsMadeByTheWorkerFirstIsKeptAsItIs) {
  fs::create_directories(data_dir());
  std::string worker_sql;
  {
    // The inner block closes the worker's connection before the load opens the same file.
    RawConnection worker(file());
    worker.exec(kWorkerExplorerChats);
    worker.exec(
        "INSERT INTO explorer_chats (investigation_id, user_message, created_at, updated_at) "
        "VALUES ('inv-1', 'why is checkout slow?', '2026-01-01T00:00:00.000000', '2026-01-01T00:00:00.000000')");
    // Keeps the worker's exact CREATE text so it can be compared with the text after the load.
    worker_sql = worker.scalar("SELECT sql FROM sqlite_master WHERE name = 'explorer_chats'");
  }

  auto loaded = load(*app_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();

  RawConnection raw(file());
  // Identical sql text shows the migration left the worker's table as it was instead of replacing
  // it. The row also survives, with its investigation_status filled by the worker's default.
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'explorer_chats'"), worker_sql);
  EXPECT_EQ(raw.rows("SELECT investigation_id, user_message, investigation_status FROM explorer_chats"),
            (std::vector<Strings>{{"inv-1", "why is checkout slow?", "created"}}));
  // The indexes are still added on the worker's table, and both versions are journaled as applied.
  EXPECT_EQ(raw.names("index"), kAllIndexes);
  EXPECT_EQ(journal_of(raw), kBothApplied);
}

TEST_F(AssetsLoad, LaterLoadsInThisRunOrTheNextApplyNothing) {
  ASSERT_TRUE(load(*app_).ok());
  RawConnection raw(file());
  // Snapshot of whole journal rows, checksums included, to compare after the later loads.
  auto journal = raw.rows("SELECT * FROM _morvane_migrations ORDER BY version");
  ASSERT_EQ(journal.size(), 2u);

  auto again = load(*app_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), "sqlite:assets.db");

  // The next run of the application: a new shell on the same directory.
  app_.reset();
  auto next_run = make_app();
  auto reloaded = load(*next_run);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  // raw was opened before the reload and still reads the journal, which must be unchanged row for
  // row.
  EXPECT_EQ(raw.rows("SELECT * FROM _morvane_migrations ORDER BY version"), journal);

  // And straight through the runner.
  auto database = Database::open(file());
  ASSERT_TRUE(database.ok()) << database.error();
  auto applied = run_migrations(*database, assets_migrations());
  ASSERT_TRUE(applied.ok()) << applied.error();
  // With every version already journaled, the runner applies nothing and returns an empty list.
  EXPECT_TRUE(applied->empty());
}

TEST_F(AssetsLoad, AJournalThatDisagreesRefusesTheLoadUntilItAgrees) {
  ASSERT_TRUE(load(*app_).ok());
  app_.reset();
  RawConnection raw(file());
  std::string recorded = raw.scalar("SELECT checksum FROM _morvane_migrations WHERE version = 2");
  // Replaces the stored checksum of version 2 with a value that differs from the one the
  // application computes.
  raw.exec("UPDATE _morvane_migrations SET checksum = 'feed' WHERE version = 2");

  auto next_run = make_app();
  auto refused = load(*next_run);
  ASSERT_FALSE(refused.ok());
  // The error names the version and description, then gives the stored checksum first and the
  // application's second.
  EXPECT_EQ(refused.error(),
            "migration 2 (create_explorer_chats) was changed after it was applied: the database records checksum feed, "
            "the application has " +
                recorded);
  // A refused load keeps no connection.
  auto select =
      shell::testing::call(*next_run, "plugin:sql|select", {{"db", "sqlite:assets.db"}, {"query", "SELECT 1"}});
  // The select fails as if nothing was loaded, which shows the refused load kept no connection.
  ASSERT_FALSE(select.ok());
  EXPECT_EQ(select.error(), "Database sqlite:assets.db is not loaded");

  // The next use of the database tries again.
  raw.exec("UPDATE _morvane_migrations SET checksum = '" + recorded + "' WHERE version = 2");
  auto retried = load(*next_run);
  // Once the original checksum is back, a load on the same application succeeds, so a refusal is
  // not remembered.
  ASSERT_TRUE(retried.ok()) << retried.error();
}

// The runner on its own, with migrations made up for the case.
class Runner : public ::testing::Test {
 protected:
  // Opens the runner's Database and a separate RawConnection on the same file, so each test can
  // inspect what the runner wrote through a second connection.
  void SetUp() override {
    auto opened = Database::open(root_.path() / "runner.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    database_.emplace(std::move(*opened));
    raw_.emplace(root_.path() / "runner.db");
  }

  TempDir root_;
  // Held in an optional because Database comes from open as a result that is moved in with
  // emplace.
  std::optional<Database> database_;
  std::optional<RawConnection> raw_;
};

TEST_F(Runner, AppliesInVersionOrderWhateverTheOrderGiven) {
  // Given out of order on purpose: version 2 copies rows from a, and version 3 indexes b, so
  // running them in list order would fail.
  const std::vector<Migration> migrations = {
      {3, "index_b", "CREATE INDEX IF NOT EXISTS idx_b ON b(a_id);"},
      {1, "create_a", "CREATE TABLE a (id INTEGER PRIMARY KEY); INSERT INTO a VALUES (7);"},
      {2, "create_b", "CREATE TABLE b (a_id INTEGER REFERENCES a(id)); INSERT INTO b SELECT id FROM a;"},
  };
  auto applied = run_migrations(*database_, migrations);
  ASSERT_TRUE(applied.ok()) << applied.error();
  // The result lists the versions applied in this call, in ascending order.
  EXPECT_EQ(*applied, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(raw_->scalar("SELECT a_id FROM b"), "7");
  EXPECT_EQ(journal_of(*raw_), (Strings{"1 create_a 1", "2 create_b 1", "3 index_b 1"}));
}

TEST_F(Runner, AFailingMigrationLeavesNoTraceAndStopsTheRun) {
  const std::vector<Migration> migrations = {
      {1, "create_a", "CREATE TABLE a (x);"},
      {2, "half_done", "CREATE TABLE b (x); INSERT INTO b VALUES (1); CREATE TABLE a (x);"},
      {3, "create_c", "CREATE TABLE c (x);"},
  };
  auto applied = run_migrations(*database_, migrations);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "Error while applying migration 2 (half_done): table a already exists");
  // Table b is absent even though its CREATE and INSERT ran before the failure, so version 2 was
  // rolled back as a whole. Version 3 never ran.
  EXPECT_EQ(raw_->names("table"), (Strings{"_morvane_migrations", "a"}));
  EXPECT_EQ(journal_of(*raw_), (Strings{"1 create_a 1"}));
  EXPECT_EQ(raw_->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'b'"), "0");

  // The same connection carries on with the corrected migration.
  const std::vector<Migration> corrected = {
      migrations[0], {2, "half_done", "CREATE TABLE b (x); INSERT INTO b VALUES (1);"}, migrations[2]};
  // Version 1 is skipped because the journal lists it, so only 2 and 3 are applied.
  auto retried = run_migrations(*database_, corrected);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(raw_->scalar("SELECT count(*) FROM b"), "1");
}

TEST_F(Runner, RefusesBeforeApplyingAnythingWhenTheJournalDisagrees) {
  const std::vector<Migration> released = {{1, "create_a", "CREATE TABLE a (x);"},
                                           {2, "create_b", "CREATE TABLE b (x);"}};
  ASSERT_TRUE(run_migrations(*database_, released).ok());
  // The checksum the journal holds for version 1, used in the first expected error.
  const std::string checksum_1 = migration_checksum(released[0].sql);

  struct Case {
    const char* name;
    std::string tamper;                 // run on the journal first ("" for none)
    std::vector<Migration> registered;  // what this version of the application carries
    std::string error;
  };
  // Each case starts from the journal the released migrations left, plus its tamper, and registers
  // a new version 3 that must stay unapplied.
  const std::vector<Case> cases = {
      {"text of a released migration changed",
       "",
       {{1, "create_a", "CREATE TABLE a (x, y);"},
        {2, "create_b", "CREATE TABLE b (x);"},
        {3, "create_c", "CREATE TABLE c (x);"}},
       "migration 1 (create_a) was changed after it was applied: the database records checksum " + checksum_1 +
           ", the application has " + migration_checksum("CREATE TABLE a (x, y);")},
      {"journal lists a version the application does not know",
       "INSERT INTO _morvane_migrations VALUES (9, 'from_a_newer_release', 'x', 1, 'abc', 0)",
       {released[0], released[1], {3, "create_c", "CREATE TABLE c (x);"}},
       "The database lists migration 9 (from_a_newer_release), which this version of the application does not know"},
      {"journal lists a failed version",
       "UPDATE _morvane_migrations SET success = 0 WHERE version = 2",
       {released[0], released[1], {3, "create_c", "CREATE TABLE c (x);"}},
       "The database lists migration 2 (create_b) as failed"},
  };
  for (const auto& test : cases) {
    // SCOPED_TRACE labels any failure with the case name.
    SCOPED_TRACE(test.name);
    if (!test.tamper.empty()) raw_->exec(test.tamper);
    auto applied = run_migrations(*database_, test.registered);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), test.error);
    // The interface adds its reset hint to texts that name a migration.
    EXPECT_NE(applied.error().find("migration"), std::string::npos);
    // Neither table c nor a journal row for version 3 exists, so the check runs before anything is
    // applied.
    EXPECT_EQ(raw_->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'c'"), "0");
    EXPECT_EQ(raw_->scalar("SELECT count(*) FROM _morvane_migrations WHERE version = 3"), "0");
    // Put the journal back as the released migrations left it.
    raw_->exec("DELETE FROM _morvane_migrations WHERE version = 9");
    raw_->exec("UPDATE _morvane_migrations SET success = 1");
  }
}

TEST_F(Runner, EveryReleasedStatementToleratesObjectsThatAlreadyExist) {
  auto first = run_migrations(*database_, assets_migrations());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (std::vector<int64_t>{1, 2}));
  // A file whose tables and indexes exist but whose journal lists nothing.
  raw_->exec("DELETE FROM _morvane_migrations");
  auto again = run_migrations(*database_, assets_migrations());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (std::vector<int64_t>{1, 2}));
  // The rerun succeeds and leaves the same five indexes.
  EXPECT_EQ(raw_->names("index"), kAllIndexes);
}

TEST(MigrationChecksum, IsTheHexSha256OfTheText) {
  // Compares checksums of two fixed texts, the empty one included, against fixed 64-character hex
  // digests.
  EXPECT_EQ(migration_checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(migration_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sql_migrations_test
}  // namespace shell::sql
