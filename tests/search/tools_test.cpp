// The search tools through the tool executor, on a data directory of the
// test's own: assets written like the interface writes them, indexed, found.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "worker/tools/tool_executor.h"

namespace tools_test {
namespace {

namespace fs = std::filesystem;
using morvane::worker::OrderedJson;
using morvane::worker::tools::execute_tool;

// Each test gets a new temporary directory named through the data-directory environment variable,
// so every tool the executor runs reads assets.db from it and keeps its index there.
class SearchTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why the writable
    // data() of the string is passed.
    std::string pattern = (fs::temp_directory_path() / "morvane-search-tools-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // The last argument 1 overwrites any value inherited from the environment that runs the tests.
    setenv("MORVANE_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Clearing goes through the tool while the variable still names this directory; only then is
    // the variable unset and the directory removed.
    execute_tool("search.clear_index", OrderedJson::object(), OrderedJson::object());
    unsetenv("MORVANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  // Creates the table only if it is absent and runs the given inserts in the same exec, so rows
  // can be added over several calls; the UNIQUE triple makes a repeated key an error that fails
  // the assertion.
  void write_assets(const std::string& inserts) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "assets.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type "
        "INTEGER NOT NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active INTEGER "
        "DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(connector_type, model_type, "
        "model_uid));" + inserts;
    char* error = nullptr;
    // sqlite3_exec may leave error null, hence the empty-text fallback.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_close(db);
  }

  // Passes an empty object as the executor's third argument; with no args given, the tool gets an
  // empty object.
  static OrderedJson run(const char* tool, OrderedJson args = OrderedJson::object()) { return execute_tool(tool, args, OrderedJson::object()); }

  fs::path dir_;
};

TEST_F(SearchTools, IndexThenFindAPanelByAMisspelledWord) {
  // Six rows: the one with is_active 0 is left out, while NULL metadata and metadata that is not
  // JSON still give a document each.
  write_assets(R"sql(
    INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, is_active, created_at, updated_at) VALUES
      (28, 302, 'api', '{"dashboard": {"uid": "api", "title": "API overview", "panels": [
         {"id": 4, "type": "timeseries", "title": "Request latency",
          "targets": [{"expr": "histogram_quantile(0.99, rate(http_duration_bucket{service=\"checkout\"}[5m]))"}]}]}}', 1, 't1', 't1'),
      (47, 6003, 'prod/web', '{"metadata": {"name": "web", "namespace": "prod"}}', 1, 't2', 't2'),
      (47, 6001, 'prod', '{"metadata": {"name": "prod"}}', 1, 't3', 't3'),
      (47, 6001, 'old', '{"metadata": {"name": "old"}}', 0, 't4', 't4'),
      (6, 202, 'g', NULL, 1, 't5', 't5'),
      (44, 1301, 'c', 'not json', 1, 't6', 't6');
  )sql");

  OrderedJson indexed = run("search.index_connector_assets", {{"clear_existing", true}});
  EXPECT_EQ(indexed["success"], true) << indexed.dump();
  // Five assets are six rows less the inactive one; six documents because the dashboard row gives
  // a dashboard and a panel document.
  EXPECT_EQ(indexed["total_assets"], 5);
  EXPECT_EQ(indexed["total_documents"], 6);
  EXPECT_EQ(indexed["indexed"], 6);
  // Newest update first.
  EXPECT_EQ(indexed["by_platform"], (OrderedJson{{"gcp", 1}, {"aws", 1}, {"kubernetes", 2}, {"grafana", 2}}));

  // The misspelled word still finds the panel titled Request latency, and the doc_types filter
  // limits the search to panels.
  OrderedJson found = run("search.search_resources", {{"query", "latncy"}, {"doc_types", {"panel"}}});
  ASSERT_EQ(found["success"], true) << found.dump();
  ASSERT_EQ(found["total"], 1);
  const OrderedJson& panel = found["results"][0];
  EXPECT_EQ(panel["doc_id"], "panel_grafana_api_4");
  // The histogram_quantile expression is classed as promql.
  EXPECT_EQ(panel["panel"]["queries"][0]["query_language"], "promql");

  // Query, platform list and category all apply at once, and one kubernetes document passes them
  // all.
  found = run("search.search_resources", {{"query", "web"}, {"platforms", {"kubernetes"}}, {"category", "infrastructure"}});
  ASSERT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(found["results"][0]["infra_component"]["metadata"]["component_type"], "kubernetes_deployment");

  // Indexing again without clearing replaces, never duplicates.
  EXPECT_EQ(run("search.index_connector_assets")["indexed"], 6);
  // A limit above the default of 20 returns every document; six after the second run shows the
  // rows replaced their earlier documents.
  EXPECT_EQ(run("search.search_resources", {{"limit", 100}})["total"], 6);

  // Counted from the active rows of assets.db, not from the index: kubernetes has two because the
  // inactive row is left out.
  const OrderedJson counts = run("search.get_sqlite_asset_counts");
  EXPECT_EQ(counts["counts"], (OrderedJson{{"aws", 1}, {"grafana", 1}, {"gcp", 1}, {"kubernetes", 2}}));
  EXPECT_EQ(counts["total"], 5);

  const OrderedJson stats = run("search.get_index_stats")["stats"];
  EXPECT_EQ(stats["exists"], true);
  EXPECT_EQ(stats["total_documents"], 6);
  // The five kinds add up to the six documents indexed.
  EXPECT_EQ(stats["by_doc_type"],
            (OrderedJson{{"asset", 1}, {"log_group", 1}, {"infra_component", 2}, {"dashboard", 1}, {"panel", 1}}));

  EXPECT_EQ(run("search.clear_index"), (OrderedJson{{"success", true}, {"cleared", true}, {"message", "Index cleared"}}));
  // A second clear has nothing to remove and says so.
  EXPECT_EQ(run("search.clear_index")["message"], "Index did not exist");
  found = run("search.search_resources", {{"query", "web"}});
  EXPECT_EQ(found["success"], false);
  // Searching without an index gives a failure result, not an exception.
  EXPECT_EQ(found["error"], "Index not found. Run indexing first.");
}

TEST_F(SearchTools, FailuresAreResultsAndKeepTheIndex) {
  // One row, with is_active left at its column default of 1.
  write_assets("INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, updated_at) "
               "VALUES (12, 110, 'pay', '{\"name\": \"payments\"}', 't', 't');");
  ASSERT_EQ(run("search.index_connector_assets", {{"clear_existing", true}})["indexed"], 1);

  // A table that cannot be read fails the run and leaves the index as it was.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "assets.db").c_str(), &db), SQLITE_OK);
  // Dropping the table makes the next run fail where it reads the rows.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE connector_assets;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const OrderedJson failed = run("search.index_connector_assets", {{"clear_existing", true}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed.contains("error"));
  // The misspelled query still finds the document indexed before the failed run, so clear_existing
  // removed nothing ahead of the failure.
  EXPECT_EQ(run("search.search_resources", {{"query", "paymnts"}})["total"], 1);
  // The counts read the dropped table directly and fail too.
  EXPECT_EQ(run("search.get_sqlite_asset_counts")["success"], false);

  // Odd arguments are read as absent, not thrown on.
  const OrderedJson odd = run("search.search_resources", {{"query", 5}, {"doc_types", "panel"}, {"limit", "x"}});
  EXPECT_EQ(odd["success"], true);
  // The unreadable limit falls back to the default of 20.
  EXPECT_EQ(odd["limit"], 20);
}

}  // namespace
}  // namespace tools_test
