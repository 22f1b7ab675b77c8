// The database extractors against real servers started for the test
// (ClickHouse, PostgreSQL, MariaDB, a SQLite file), MongoDB against its wire
// fake and OpenSearch against the loopback vendor fake: the stored models of
// a small schema, a table whose name holds quotes, a backslash and a
// backtick read as its own (the name cannot change a statement), the walks'
// cuts, and failures that never show a password.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/framework/extractor_helpers.h"
#include "families/elastic/open_search_metadata_extractor.h"
#include "families/mongodb/mongodb_metadata_extractor.h"
#include "families/sql/clickhouse_metadata_extractor.h"
#include "families/sql/sql_database_connection_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/clickhouse_server.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

#ifndef MORVANE_FAKE_MONGODB
#error "MORVANE_FAKE_MONGODB must name tests/fakes/fake_mongodb.mjs"
#endif

namespace morvane::toolkit {
namespace database_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::ClickhouseServer;
using morvane::testing::FakeNodeServer;
using morvane::testing::FakeVendor;
using morvane::testing::keys_of;
using morvane::testing::MariaDbServer;
using morvane::testing::PostgresServer;
using morvane::testing::steps_of;
using morvane::testing::TempDir;
using morvane::testing::ToolkitLogLines;

// A name that ends a quote-doubled literal under MySQL's backslash escapes,
// and a backtick-quoted identifier when its backtick is not doubled.
const std::string kHostile = "o\\'brien`";

//! Expects no line of `log` and no stored model of `extractor` to hold `secret`.
void expect_secret_nowhere(const ToolkitLogLines& log, const SourceMetadataExtractor& extractor,
                           const std::string& secret) {
  // Each captured log line is scanned in full and streamed with the check, so a failure prints the
  // very line that holds the secret.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // Every stored model type is serialized with dump(), so a secret nested anywhere inside the JSON
  // is found; the model type is printed when the check fails.
  for (const auto& [type, models] : extractor.get_collected_assets()) {
    EXPECT_EQ(models.dump().find(secret), std::string::npos) << type;
  }
  // Failure texts are checked too, because the refusal cases below put a wrong password into the
  // connection and expect it to show up nowhere.
  for (const auto& failure : extractor.failures()) EXPECT_EQ(failure.error.find(secret), std::string::npos);
}

// Collects the `name` of each entry of `columns` in stored order, so comparisons pin the column
// order as well as the names.
std::vector<std::string> column_names(const OrderedJson& table) {
  std::vector<std::string> names;
  for (const auto& column : table["columns"]) names.push_back(column["name"]);
  return names;
}

// One extractor walks a live ClickHouse server: first its databases, then each table with its
// columns. A second extractor with a wrong password must stop at the first step.
TEST(ClickhouseExtractor, TablesOfEveryDatabaseKeepTheirColumnsAndAHostileNameStaysAName) {
  constexpr const char* kPassword = "ch-extract-7f1e";
  ClickhouseServer server(kPassword);
  server.execute("CREATE DATABASE shop");
  server.execute("CREATE TABLE shop.kept (id UInt32, note Nullable(String)) ENGINE = Memory");
  // clickhouse_identifier quotes kHostile so the CREATE makes a table named exactly kHostile; the
  // extractor must hand the same raw name back.
  server.execute("CREATE TABLE shop." + clickhouse_identifier(kHostile) +
                 " (code String DEFAULT 'x', amount Float64) ENGINE = Memory");
  ToolkitLogLines log;
  ClickhouseSourceMetadataExtractor extractor("refresh-index-00000000", "clickhouse", "http", "127.0.0.1",
                                              std::to_string(server.http_port()), ClickhouseServer::kUser, kPassword);

  const auto tables = extractor.extract_tables();
  // gtest only evaluates the streamed message when the check fails, so `.front()` runs only when
  // failures is non-empty.
  EXPECT_TRUE(extractor.failures().empty()) << extractor.failures().front().error;
  // Table keys are "database.table". The expected order lists kept before the hostile table.
  ASSERT_EQ(keys_of(tables), (std::vector<std::string>{"shop.kept", "shop." + kHostile}));
  const auto& kept = tables["shop.kept"];
  EXPECT_EQ(kept["database_name"], "shop");
  EXPECT_EQ(kept["engine"], "Memory");
  // Only the type of `size` is pinned, not its value.
  EXPECT_TRUE(kept["size"].is_string());
  ASSERT_EQ(kept["columns"].size(), 2u);
  EXPECT_EQ(kept["columns"][0]["name"], "id");
  // Nullability follows the type: UInt32 is not nullable, while the Nullable(String) column
  // reports true.
  EXPECT_EQ(kept["columns"][0]["is_nullable"], false);
  EXPECT_EQ(kept["columns"][1]["data_type"], "Nullable(String)");
  EXPECT_EQ(kept["columns"][1]["is_nullable"], true);
  // A column without a comment gets an empty description rather than a missing key.
  EXPECT_EQ(kept["columns"][1]["description"], "");

  const auto& hostile = tables["shop." + kHostile];
  EXPECT_EQ(hostile["table_name"], kHostile);
  EXPECT_EQ(hostile["engine"], "Memory");
  EXPECT_EQ(column_names(hostile), (std::vector<std::string>{"code", "amount"}));
  // The default is kept as SQL text with its quotes, so DEFAULT 'x' is stored as "'x'".
  EXPECT_EQ(hostile["columns"][0]["default_value"], "'x'");

  // The walk stored the databases first, then the tables.
  EXPECT_EQ(extractor.collection_order(),
            (std::vector<SourceModelType>{core::protos::CLICKHOUSE_DATABASE, core::protos::CLICKHOUSE_TABLE}));
  const auto databases = extractor.get_collected_assets(core::protos::CLICKHOUSE_DATABASE);
  EXPECT_EQ(keys_of(databases), std::vector<std::string>{"shop"});
  // The stored database model is keyed by the raw hostile name as well, and that entry must hold
  // two items.
  EXPECT_EQ(databases["shop"][kHostile].size(), 2u);
  expect_secret_nowhere(log, extractor, kPassword);

  ClickhouseSourceMetadataExtractor refused("refresh-index-00000000", "clickhouse", "http", "127.0.0.1",
                                            std::to_string(server.http_port()), ClickhouseServer::kUser,
                                            "wrong-ch-password");
  // With a wrong password the walk ends at its first step: no tables and a single step,
  // "extract_database". rfind(prefix, 0) == 0 is a starts-with test on the error.
  EXPECT_TRUE(refused.extract_tables().empty());
  EXPECT_EQ(steps_of(refused), std::vector<std::string>{"extract_database"});
  EXPECT_EQ(refused.failures().front().error.rfind(
                "Exception occurred while fetching clickhouse databases with error: ", 0), 0u);
  expect_secret_nowhere(log, refused, "wrong-ch-password");
}

// The three stores are built once per suite in the static SetUpTestSuite and freed in
// TearDownTestSuite, so both tests below share them.
class SqlConnectionExtractor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new PostgresServer();
    postgres_->exec("CREATE DATABASE shop");
    // In C++ "\"o\\'brien`\"" becomes the SQL identifier "o\'brien`". Inside PostgreSQL double
    // quotes the backslash is literal, so the table's name equals kHostile.
    postgres_->exec(
        "CREATE TABLE orders (id integer PRIMARY KEY, note varchar(40));"
        "COMMENT ON TABLE orders IS 'All orders';"
        "CREATE TABLE \"o\\'brien`\" (code text NOT NULL DEFAULT 'x', line integer, PRIMARY KEY (line, code));",
        "shop");
    mariadb_ = new MariaDbServer();
    mariadb_->exec("CREATE DATABASE shop");
    mariadb_->exec("CREATE TABLE shop.orders (id integer PRIMARY KEY, note varchar(40)) COMMENT 'All orders'");
    // In SQL this reads `o\'brien```. Inside backticks a doubled backtick is one backtick and the
    // backslash is literal, which again gives kHostile.
    mariadb_->exec("CREATE TABLE shop.`o\\'brien``` (code varchar(8) NOT NULL DEFAULT 'x', line integer, "
                   "PRIMARY KEY (line, code))");
    dir_ = new TempDir("morvane-sql-extractor");
    sqlite3* db = nullptr;
    sqlite3_open((dir_->path() / "shop.db").c_str(), &db);
    // AUTOINCREMENT makes SQLite create sqlite_sequence, and the INSERT gives it a row. The
    // dialect test expects that table not to be listed.
    sqlite3_exec(db,
                 "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, note varchar(40));"
                 "CREATE TABLE \"o\\'brien`\" (code text NOT NULL DEFAULT 'x', line integer, "
                 "PRIMARY KEY (line, code));"
                 "INSERT INTO orders (note) VALUES ('a');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  static void TearDownTestSuite() {
    delete postgres_;
    delete mariadb_;
    delete dir_;
  }
  // The default is the server's own password. The refusal test passes a wrong one, which ends up
  // inside the URI it builds.
  static std::string postgres_uri(const std::string& password = PostgresServer::kPassword) {
    return "postgresql+psycopg2://" + std::string(PostgresServer::kUser) + ":" + password + "@127.0.0.1:" +
           postgres_->port_text() + "/shop";
  }
  static std::string mariadb_uri(const std::string& password = MariaDbServer::kPassword) {
    return "mysql+pymysql://" + std::string(MariaDbServer::kUser) + ":" + password + "@127.0.0.1:" +
           std::to_string(mariadb_->port()) + "/shop";
  }
  // The file defaults to shop.db; the refusal test names missing.db, a file that was never
  // created.
  static std::string sqlite_uri(const std::string& file = "shop.db") {
    return "sqlite:///" + (dir_->path() / file).string();
  }

  // These are static inline raw pointers so the static setup can assign them; they are deleted in
  // TearDownTestSuite.
  static inline PostgresServer* postgres_ = nullptr;
  static inline MariaDbServer* mariadb_ = nullptr;
  static inline TempDir* dir_ = nullptr;
};

TEST_F(SqlConnectionExtractor, EachDialectReadsItsTablesColumnsAndKeysWithTheHostileNameAsItsOwnTable) {
  struct Store {
    const char* dialect;
    std::string uri;
    // The uid prefix differs by dialect. PostgreSQL adds database and schema ("shop.public."),
    // MySQL only the database, and SQLite the file name ("shop.db.").
    std::string prefix;  // of the uids
    std::string schema;
  };
  const std::vector<Store> stores = {
      {"postgresql", postgres_uri(), "shop.public.", "public"},
      {"mysql", mariadb_uri(), "shop.", ""},
      {"sqlite", sqlite_uri(), "shop.db.", "main"},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.dialect);
    ToolkitLogLines log;
    SqlDatabaseConnectionMetadataExtractor extractor("refresh-index-00000000", "sql", store.uri);
    const auto tables = extractor.extract_tables();
    EXPECT_TRUE(extractor.failures().empty()) << extractor.failures().front().error;
    // sqlite_sequence, which AUTOINCREMENT made, is not read. (The order is
    // the server's collation's.)
    auto keys = keys_of(tables);
    // Sorting removes the collation's order. "o\\'..." sorts before "orders" because '\\' (0x5C)
    // is lower than 'r' (0x72).
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys, (std::vector<std::string>{store.prefix + kHostile, store.prefix + "orders"}));
    const auto& hostile = tables[store.prefix + kHostile];
    EXPECT_EQ(hostile["table_name"], kHostile);
    EXPECT_EQ(hostile["schema_name"], store.schema);
    EXPECT_EQ(column_names(hostile), (std::vector<std::string>{"code", "line"}));
    // Primary keys follow the declared key order (line, code), not the column order (code, line).
    EXPECT_EQ(hostile["primary_keys"], OrderedJson({"line", "code"}));
    EXPECT_EQ(hostile["columns"][0]["is_nullable"], false);
    EXPECT_EQ(hostile["columns"][0]["is_primary_key"], true);
    // The dialects spell the default differently, so the check only requires that the text
    // contains x.
    EXPECT_EQ(hostile["columns"][0]["default_value"].get<std::string>().find('x') != std::string::npos, true);

    const auto& orders = tables[store.prefix + "orders"];
    EXPECT_EQ(column_names(orders), (std::vector<std::string>{"id", "note"}));
    EXPECT_EQ(orders["primary_keys"], OrderedJson({"id"}));
    EXPECT_EQ(orders["columns"][1]["is_nullable"], true);
    EXPECT_EQ(orders["columns"][1]["is_primary_key"], false);
    // SQLite (schema "main") stores no table comment, so no description key is expected. The other
    // two must report the comment, max_length 40 from varchar(40), and a non-empty size.
    if (store.schema != "main") {
      EXPECT_EQ(orders["description"], "All orders");
      EXPECT_EQ(orders["columns"][1]["max_length"], 40);
      EXPECT_FALSE(orders["size"].get<std::string>().empty());
    } else {
      EXPECT_FALSE(orders.contains("description"));
    }
    EXPECT_EQ(extractor.get_collected_assets(core::protos::SQL_DATABASE_TABLE), tables);
    EXPECT_TRUE(log.has("Extracted 2 tables from SQL database"));
    // Both server passwords are checked in every dialect's run, not only that dialect's own.
    expect_secret_nowhere(log, extractor, PostgresServer::kPassword);
    expect_secret_nowhere(log, extractor, MariaDbServer::kPassword);
  }
}

TEST_F(SqlConnectionExtractor, AStoreThatCannotBeReadIsRecordedWithoutItsPassword) {
  const std::string wrong = "Wrong-Secret-913";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {postgres_uri(wrong), "Error extracting PostgreSQL tables: "},
      {mariadb_uri(wrong), "Error extracting MySQL tables: "},
      {sqlite_uri("missing.db"), "Error extracting SQLite tables: "},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(expected);
    ToolkitLogLines log;
    SqlDatabaseConnectionMetadataExtractor extractor("refresh-index-00000000", "sql", uri);
    EXPECT_TRUE(extractor.extract_tables().empty());
    // A store that cannot be read ends the walk at "extract_tables", stores nothing and records a
    // dialect-specific error prefix.
    ASSERT_EQ(steps_of(extractor), std::vector<std::string>{"extract_tables"});
    EXPECT_EQ(extractor.failures().front().error.rfind(expected, 0), 0u) << extractor.failures().front().error;
    EXPECT_TRUE(extractor.get_collected_assets().empty());
    expect_secret_nowhere(log, extractor, wrong);
  }
  // The failing SQLite case must not leave behind the missing.db file it tried to read.
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "missing.db"));
}

class MongoExtractor : public ::testing::Test {
 protected:
  // The fake is scripted with a map of "database.collection" keys to their documents and writes
  // the commands it receives to commands.jsonl.
  void start(const Json& collections) {
    server_ = std::make_unique<FakeNodeServer>(MORVANE_FAKE_MONGODB, dir_.path() / "script.json",
                                               Json{{"collections", collections}}.dump(),
                                               (dir_.path() / "commands.jsonl").string());
  }
  std::string open_uri() const {
    return "mongodb://127.0.0.1:" + std::to_string(server_->port()) + "/?directConnection=true";
  }
  //! The fake takes no sign-in: a connection with a password is refused.
  std::string signed_in_uri() const {
    return "mongodb://reader:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(server_->port()) +
           "/?authMechanism=PLAIN&directConnection=true";
  }
  static constexpr const char* kPassword = "mongo-extract-5a2b";
  TempDir dir_{"morvane-mongodb-extractor"};
  std::unique_ptr<FakeNodeServer> server_;
};

TEST_F(MongoExtractor, TheServersOwnDatabasesNeverAppearAndEachDatabaseIsStoredAsItIsRead) {
  start({{"shop.orders", Json::array()},
         {"shop.users", Json::array()},
         {"admin.system.users", Json::array()},
         {"local.startup_log", Json::array()},
         {"config.settings", Json::array()},
         {"crm.leads", Json::array()}});
  MongoDBSourceMetadataExtractor extractor("refresh-index-00000000", "mongodb", open_uri());
  // Called with no argument, the extraction returns databases but stores nothing. With true it
  // stores the same result under MONGODB_DATABASE.
  const auto quiet = extractor.extract_mongodb_data();
  EXPECT_TRUE(extractor.get_collected_assets().empty());
  const auto databases = extractor.extract_mongodb_data(true);
  EXPECT_EQ(quiet, databases);
  // admin, local and config are dropped; crm and shop remain in name order.
  ASSERT_EQ(keys_of(databases), (std::vector<std::string>{"crm", "shop"}));
  // Each database model lists the collection names found under its "database." prefix.
  EXPECT_EQ(databases["shop"], OrderedJson({{"name", "shop"}, {"collections", {"orders", "users"}}}));
  EXPECT_EQ(extractor.get_collected_assets(core::protos::MONGODB_DATABASE), databases);
  EXPECT_TRUE(extractor.failures().empty());
}

TEST_F(MongoExtractor, ARefusedConnectionGivesNothingAndShowsNoPassword) {
  start({{"shop.orders", Json::array()}});
  ToolkitLogLines log;
  MongoDBSourceMetadataExtractor extractor("refresh-index-00000000", "mongodb", signed_in_uri());
  EXPECT_TRUE(extractor.extract_mongodb_data(true).empty());
  ASSERT_EQ(steps_of(extractor), std::vector<std::string>{"extract_mongodb_data"});
  // The failure is one fixed message that carries no URI or server detail.
  EXPECT_EQ(extractor.failures().front().error, "MongoDB connection test failed.");
  EXPECT_TRUE(extractor.get_collected_assets().empty());
  expect_secret_nowhere(log, extractor, kPassword);
}

// Each case serves one GET /_alias answer from a fresh fake and checks the count kept, whether
// anything was stored, and the recorded failure.
TEST(OpenSearchExtractor, IndicesAreListedStoredOnRequestAndCutAtTheBound) {
  TempDir dir("morvane-opensearch-extractor");
  Json many = Json::object();
  // The `<=` builds kMaxExtractedItems + 1 names, one past the bound. Starting at 100000 gives
  // every name the same digit count, so text order matches number order.
  for (size_t i = 0; i <= extractors::kMaxExtractedItems; ++i) many["logs-" + std::to_string(100000 + i)] = Json::object();
  struct Case {
    const char* name;
    Json route;
    size_t kept;
    bool stored;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"two", answer({{"logs-a", {{"aliases", Json::object()}}}, {"traces", Json::object()}}), 2, true, ""},
      {"none", answer(Json::object()), 0, false, ""},
      {"refused", answer({{"error", "security_exception"}}, 403), 0, false, "Error while fetching OpenSearch indices: "},
      {"past the bound", answer(many), extractors::kMaxExtractedItems, true,
       "stopped at 5000 indices; 1 more were not listed"},
      // A list is no index map: a failure, never "no indices".
      {"another shape", answer(Json::array({"logs-a"})), 0, false, "not a list of indices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case keeps one case's route from answering another.
    FakeVendor fake(dir.path(), {{"routes", {{"GET /_alias", c.route}}}});
    ToolkitLogLines log;
    OpenSearchSourceMetadataExtractor extractor("refresh-index-00000000", "opensearch", "http", "127.0.0.1",
                                                "reader", "os-secret-0b7c", false, std::to_string(fake.port()));
    const auto indices = extractor.extract_index(true);
    EXPECT_EQ(indices.size(), c.kept);
    // Storage happens only when indices were kept: the "two" and "past the bound" cases.
    EXPECT_EQ(extractor.get_collected_assets().empty(), !c.stored);
    if (c.kept == 2) {
      EXPECT_EQ(keys_of(indices), (std::vector<std::string>{"logs-a", "traces"}));
    }
    if (c.failure.empty()) {
      EXPECT_TRUE(extractor.failures().empty());
    } else {
      ASSERT_EQ(extractor.failures().size(), 1u);
      // The expected text is searched for rather than prefix-matched, because the bound message
      // can sit inside a longer error.
      EXPECT_NE(extractor.failures().front().error.find(c.failure), std::string::npos)
          << extractor.failures().front().error;
    }
    // The same literal password given to the constructor must show up in no log line, model or
    // failure.
    expect_secret_nowhere(log, extractor, "os-secret-0b7c");
  }
}

}  // namespace
}  // namespace database_extractors_test
}  // namespace morvane::toolkit
