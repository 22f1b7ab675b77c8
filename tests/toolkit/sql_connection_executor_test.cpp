// The connection-string store: which URIs it reads and how, the same query on
// PostgreSQL, MariaDB and SQLite through their URIs, one statement only,
// time-outs on the server, and no password in any text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "families/sql/db_connection_string_processor.h"
#include "families/sql/sql_database_connection_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace sql_connection_executor_test {
namespace {

using morvane::testing::MariaDbServer;
using morvane::testing::PostgresServer;

std::string parse_failure(const std::string& uri) {
  try {
    DbUri::parse(uri);
  } catch (const ToolkitError& failure) {
    return failure.what();
  }
  return "(parsed)";
}

TEST(DbUriParsing, PartsAreDecodedAndTheDriverDropped) {
  auto pg = DbUri::parse("postgresql+psycopg2://app:p%40ss%3Aw0rd@db.internal:5433/orders?sslmode=require");
  EXPECT_EQ(pg.client, DbUri::Client::postgresql);
  EXPECT_EQ(pg.user, "app");
  EXPECT_EQ(pg.password, "p@ss:w0rd");
  EXPECT_EQ(pg.host, "db.internal");
  EXPECT_EQ(pg.port, "5433");
  EXPECT_EQ(pg.database, "orders");
  EXPECT_EQ(pg.options, (std::vector<std::pair<std::string, std::string>>{{"sslmode", "require"}}));
  EXPECT_EQ(pg.describe(), "postgresql://db.internal:5433/orders");

  auto my = DbUri::parse("MySQL+pymysql://root@[::1]/shop");
  EXPECT_EQ(my.client, DbUri::Client::mariadb);
  EXPECT_EQ(my.host, "::1");
  EXPECT_EQ(my.password, "");
  EXPECT_EQ(DbUri::parse("mariadb+mariadbconnector://u:p@h:3307/d").client, DbUri::Client::mariadb);

  EXPECT_EQ(DbUri::parse("sqlite:////var/data/app.db").path, "/var/data/app.db");
  EXPECT_EQ(DbUri::parse("sqlite:///app.db").path, "app.db");
  EXPECT_EQ(DbUri::parse("sqlite://").path, "");
}

TEST(DbUriParsing, UnsupportedFormsFailWithoutRepeatingTheUri) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oracle+cx_oracle://scott:tiger-Secret@h/db",
       "Unsupported database dialect: oracle. Supported dialects: postgresql, mysql, mariadb, sqlite"},
      {"mssql+pyodbc://sa:tiger-Secret@h/db",
       "Unsupported database dialect: mssql. Supported dialects: postgresql, mysql, mariadb, sqlite"},
      {"host=db user=u password=tiger-Secret",
       "Invalid connection string: expected dialect://user:password@host:port/database"},
      {"postgresql://u:tiger-Secret@h/db?options=-c%20x", "Unsupported connection option for postgresql: options"},
      {"postgresql://u:tiger-Secret@h:54x2/db", "Invalid connection string: the port is not a number"},
      {"sqlite:///a.db?mode=rwc", "Unsupported connection option for sqlite: mode"},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(parse_failure(uri), expected) << uri;
}

class SqlConnectionExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new PostgresServer();
    postgres_->exec("CREATE DATABASE shop");
    postgres_->exec("CREATE TABLE orders (id integer, note text); INSERT INTO orders VALUES (1, 'a'), (2, NULL)",
                    "shop");
    mariadb_ = new MariaDbServer();
    mariadb_->exec("CREATE DATABASE shop");
    mariadb_->exec("CREATE TABLE shop.orders (id integer, note text)");
    mariadb_->exec("INSERT INTO shop.orders VALUES (1, 'a'), (2, NULL)");
    dir_ = new testing::TempDir("morvane-sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((dir_->path() / "shop.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE orders (id integer, note text); INSERT INTO orders VALUES (1, 'a'), (2, NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  static void TearDownTestSuite() {
    delete postgres_;
    delete mariadb_;
    delete dir_;
  }

  struct Store {
    std::string name;
    std::string uri;
    std::string sleep_query;
  };
  static std::vector<Store> stores(const std::string& password_suffix = "") {
    return {
        {"postgresql", "postgresql+psycopg2://" + std::string(PostgresServer::kUser) + ":" +
                           PostgresServer::kPassword + password_suffix + "@127.0.0.1:" + postgres_->port_text() +
                           "/shop",
         "SELECT pg_sleep(5)"},
        {"mysql", "mysql+pymysql://" + std::string(MariaDbServer::kUser) + ":" + MariaDbServer::kPassword +
                      password_suffix + "@127.0.0.1:" + std::to_string(mariadb_->port()) + "/shop",
         "SELECT SLEEP(5)"},
        {"sqlite", "sqlite:///" + (dir_->path() / "shop.db").string(),
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
    };
  }
  static Connector connector(const std::string& uri) {
    Connector built;
    built.set_type(protos::SQL_DATABASE_CONNECTION);
    auto* key = built.add_keys();
    key->set_key_type(protos::SQL_DATABASE_CONNECTION_STRING_URI);
    key->mutable_key()->set_value(uri);
    return built;
  }
  static sql::SqlDataFetch task(const std::string& query, int64_t timeout = 0) {
    sql::SqlDataFetch built;
    built.set_type(sql::SqlDataFetch::SQL_QUERY);
    built.mutable_sql_query()->mutable_query()->set_value(query);
    if (timeout != 0) built.mutable_sql_query()->mutable_timeout()->set_value(timeout);
    return built;
  }
  static std::string failure_of(const std::string& uri, const sql::SqlDataFetch& query) {
    const Connector store = connector(uri);
    try {
      SqlDatabaseConnectionSourceManager().execute_sql_query({}, query, &store);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "(no failure)";
  }
  static std::string orders_on(const std::string& name) {
    if (name == "postgresql") return postgres_->exec("SELECT count(*) FROM orders", "shop");
    if (name == "mysql") return mariadb_->exec("SELECT count(*) FROM shop.orders");
    const Connector store = connector(stores()[2].uri);
    const auto outcome = SqlDatabaseConnectionSourceManager().execute_sql_query({}, task("SELECT count(*) FROM orders"),
                                                                                &store);
    return proto_to_dict(&outcome.results[0])["table"]["rows"][0]["columns"][0]["value"];
  }

  static inline PostgresServer* postgres_ = nullptr;
  static inline MariaDbServer* mariadb_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(SqlConnectionExecutor, EveryStoreAnswersTheSameTable) {
  testing::ToolkitLogLines log;
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    const Connector connected = connector(store.uri);
    const auto outcome =
        SqlDatabaseConnectionSourceManager().execute_sql_query({}, task("SELECT id, note FROM orders ORDER BY id;"),
                                                               &connected);
    const Json shaped = proto_to_dict(&outcome.results[0]);
    EXPECT_EQ(shaped["source"], "SQL_DATABASE_CONNECTION");
    const Json& table = shaped["table"];
    EXPECT_EQ(table["raw_query"], "Execute SELECT id, note FROM orders ORDER BY id on ");
    ASSERT_EQ(table["rows"].size(), 2u) << shaped.dump();
    EXPECT_EQ(table["rows"][0]["columns"][0], (Json{{"name", "id"}, {"value", "1"}}));
    EXPECT_EQ(table["rows"][1]["columns"][1], (Json{{"name", "note"}, {"value", "NULL"}}));
    EXPECT_TRUE(DBConnectionStringProcessor(store.uri).test_connection());
  }
  EXPECT_TRUE(log.has("Playbook Task Downstream Request: Type -> SQL Database, Account -> , Query -> SELECT id, "
                      "note FROM orders ORDER BY id"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(PostgresServer::kPassword), std::string::npos) << line;
}

TEST_F(SqlConnectionExecutor, OnlyOneStatementRunsOnEveryStore) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    const std::string failure = failure_of(store.uri, task("SELECT 1; DELETE FROM orders"));
    EXPECT_EQ(failure.rfind("Error while executing Sql Database task: ", 0), 0u) << failure;
    EXPECT_EQ(orders_on(store.name), "2");
  }
}

TEST_F(SqlConnectionExecutor, ATimeOutStopsTheQueryOnTheServer) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    EXPECT_EQ(failure_of(store.uri, task(store.sleep_query, 1)),
              "Timeout error while executing Sql Database task: Function 'execute_sql_query' exceeded the timeout of "
              "1 seconds");
  }
  EXPECT_EQ(postgres_->active_queries_with("pg_sleep(5)"),
            "0");
}

TEST_F(SqlConnectionExecutor, FailuresNeverShowThePasswordOrTheUri) {
  for (const auto& store : stores("-wrong")) {
    if (store.name == "sqlite") continue;
    SCOPED_TRACE(store.name);
    const std::string failure = failure_of(store.uri, task("SELECT 1"));
    EXPECT_EQ(failure.rfind("Error while executing Sql Database task: ", 0), 0u) << failure;
    EXPECT_EQ(failure.find("Secret"), std::string::npos) << failure;
  }
  EXPECT_EQ(failure_of("oracle://scott:tiger-Secret@127.0.0.1/db", task("SELECT 1 FROM dual")),
            "Error while executing Sql Database task: Unsupported database dialect: oracle. Supported dialects: "
            "postgresql, mysql, mariadb, sqlite");
  const std::string missing_file = failure_of("sqlite:///" + (dir_->path() / "typo.db").string(), task("SELECT 1"));
  EXPECT_NE(missing_file.find("unable to open database file"), std::string::npos) << missing_file;
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "typo.db"));
}

}  // namespace
}  // namespace sql_connection_executor_test
}  // namespace morvane::toolkit
