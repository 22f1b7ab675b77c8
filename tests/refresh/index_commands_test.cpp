// The shell's index commands: what they send to the worker, that the
// individual refresh goes on after a failed reload, and that their printed
// lines carry counts, never the assets, against the real worker and a
// loopback Grafana whose dashboard holds a secret-looking value.
#include "shell/index/index_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/shell/bridge_test_support.h"
#include "tests/support/fake_vendor.h"

namespace shell {
namespace index_commands_test {
namespace {

using testing::Json;
using Stream = morvane::ConsoleStream;

// A marker placed in vendor data. The IndexCommands teardown checks that no line the shell prints
// to standard output contains it.
constexpr std::string_view kVendorSecret = "sk-live-vendor-secret-in-a-panel";

// refresh_summary keeps success, total_count and assets_summary and drops the assets and the
// errors list. A result that holds only an error is answered unchanged.
TEST(IndexCommandLines, TheRefreshSummaryNeverCarriesTheAssets) {
  const Json result{{"success", true},
                    {"source", "grafana"},
                    {"request_id", "refresh-index-0a1b2c3d"},
                    {"total_count", 1},
                    {"assets_summary", {{"302", 1}}},
                    {"assets_by_model_type", {{"302", {{{"uid", "x"}, {"metadata", {{"token", kVendorSecret}}}}}}}},
                    {"errors", {{{"step", "extract_alert_rules"}, {"error", "401"}}}}};
  EXPECT_EQ(index::refresh_summary(result),
            (Json{{"success", true}, {"total_count", 1}, {"assets_summary", {{"302", 1}}}}));
  EXPECT_EQ(index::refresh_summary(Json{{"error", "Credentials not loaded"}}), (Json{{"error", "Credentials not loaded"}}));
}

// The worker call is a stub that answers at once: reload_credentials fails and the refresh
// succeeds. refresh_individual must send both requests in order, print the reload failure as a
// warning, and still answer the refresh result.
TEST(IndividualRefresh, AFailedReloadStillRefreshes) {
  testing::ConsoleRecord console;
  std::vector<std::pair<std::string, Json>> sent;
  const index::WorkerCall call = [&](const std::string& method, const Json& params, bridge::ReplyHandler done) {
    sent.emplace_back(method, params);
    if (method == "reload_credentials") {
      done(morvane::Failure{"Worker bridge request timed out"});
    } else {
      done(Json{{"success", true}, {"total_count", 0}, {"assets_summary", Json::object()}});
    }
  };
  // This stays empty unless the done callback runs. Because the stub answers synchronously, it is
  // expected to be set by the time refresh_individual returns.
  std::optional<platform::CommandOutcome> outcome;
  index::refresh_individual("Grafana", call, [&](platform::CommandOutcome answer) { outcome = std::move(answer); });

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, Json>{"reload_credentials", Json::object()}));
  EXPECT_EQ(sent[1], (std::pair<std::string, Json>{"refresh_individual_connector_index", {{"connector_type", "Grafana"}}}));
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value()["success"], true);
  EXPECT_TRUE(console.has(Stream::Out, "⚠️  Warning: Failed to reload credentials: Worker bridge request timed out"));
  EXPECT_EQ(console.starting_with(Stream::Out, "✅ Individual refresh result: ").size(), 1u);
}

// Runs against the real worker. After the base teardown, every line on standard output is scanned
// for kVendorSecret.
class IndexCommands : public testing::ShellWithWorker {
 protected:
  // The shell's own lines. The worker's log, which the shell passes on to
  // its standard error, is the place where extractor payloads may appear.
  void TearDown() override {
    ShellWithWorker::TearDown();
    // An empty prefix matches every line, so the loop checks all of standard output.
    for (const auto& line : console_.starting_with(Stream::Out, "")) {
      EXPECT_EQ(line.find(kVendorSecret), std::string::npos) << line;
    }
  }
};

// Each case checks both the shell's printed decision and the worker's log of the value it
// received. An absent key and the snake_case key both mean true.
TEST_F(IndexCommands, ClearExistingIsTrueUnlessTheCallerSaysFalse) {
  auto events = testing::EventRecorder::attach(*app_, {"bridge-log"});
  struct Case {
    Json args;
    std::string printed;
    std::string worker_saw;
  };
  const Case cases[] = {
      {Json::object(), "clearExisting absent, sending clear_existing true", "clear_existing=True"},
      {{{"clearExisting", false}}, "clearExisting false, sending clear_existing false", "clear_existing=False"},
      {{{"clearExisting", true}}, "clearExisting true, sending clear_existing true", "clear_existing=True"},
      // The interface's own key is not this command's.
      {{{"clear_existing", false}}, "clearExisting absent, sending clear_existing true", "clear_existing=True"},
  };
  // Counts the worker's indexing log lines already matched, so each wait is for the line of the
  // new request and not an earlier one.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json result = ok("index_connector_assets", c.args);
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_TRUE(console_.has(Stream::Out, "📚 Indexing connector assets: " + c.printed));
    // The worker's log line of this request, the one after those already seen.
    ASSERT_TRUE(events->wait_until("bridge-log", [&](const std::vector<Json>& logs) {
      // The log arrives as bridge-log events, which may come after ok returns. The wait therefore
      // lasts until the count of indexing lines passes seen.
      size_t count = 0;
      for (const auto& log : logs) count += log["message"].get<std::string>().find("📚 Indexing connector assets (") != std::string::npos;
      return count > seen;
    }));
    std::vector<std::string> indexing;
    for (const auto& log : events->payloads("bridge-log")) {
      const std::string message = log["message"];
      if (message.find("📚 Indexing connector assets (") != std::string::npos) indexing.push_back(message);
    }
    // Exactly one new line is expected per request, so a request sent twice would fail here.
    ASSERT_EQ(indexing.size(), ++seen);
    EXPECT_NE(indexing.back().find(c.worker_saw), std::string::npos) << indexing.back();
  }
  // get_index_stats prints a start line and exactly one line with the stats.
  const Json stats = ok("get_index_stats");
  EXPECT_EQ(stats["success"], true);
  EXPECT_TRUE(console_.has(Stream::Out, "📊 Getting index stats..."));
  EXPECT_EQ(console_.starting_with(Stream::Out, "📊 Index stats: {").size(), 1u);
}

// A fake Grafana serves one dashboard whose description is the marker. The command's answer must
// carry the marker whole, while the printed lines, checked at teardown, must not.
TEST_F(IndexCommands, ARefreshAnswersTheWholeResultAndPrintsOnlyItsCounts) {
  testing::TempDir fakes;
  morvane::testing::FakeVendor grafana(
      fakes.path(),
      Json{{"routes",
            {{"GET /api/search", {{"json", Json::array({{{"uid", "api"}, {"title", "API"}, {"type", "dash-db"}}})}}},
             {"GET /api/dashboards/uid/api",
              {{"json", {{"dashboard", {{"uid", "api"}, {"title", "API"}, {"description", kVendorSecret}}}}}}},
             {"GET /api/datasources", {{"json", Json::array()}}}}}});
  // The saved credentials point the worker at the fake. The individual refresh reloads them before
  // indexing.
  ok("save_connector_credentials",
     {{"connectorType", "grafana"}, {"credentials", {{"host", grafana.url()}, {"apiKey", "glsa_form_key"}}}});

  // The individual refresh reloads the saved file first.
  const Json individual = ok("refresh_individual_connector_index", {{"connectorType", "grafana"}});
  EXPECT_EQ(individual["success"], true) << individual;
  EXPECT_EQ(individual["assets_by_model_type"]["302"][0]["metadata"]["dashboard"]["description"], kVendorSecret);
  EXPECT_TRUE(console_.has(Stream::Out, "🔄 Refreshing individual connector: grafana"));
  EXPECT_EQ(console_.starting_with(Stream::Out, "🔄 Credentials reload result: ").size(), 1u);

  const Json full = ok("refresh_connector_index", {{"source", "grafana"}});
  EXPECT_EQ(full["total_count"], 1);
  EXPECT_TRUE(console_.has(Stream::Out, "🔄 Refreshing connector index for source: grafana"));
  const auto printed = console_.starting_with(Stream::Out, "✅ Refresh index result: ");
  ASSERT_EQ(printed.size(), 1u);
  // The full refresh prints its summary as indented JSON, hence the key followed by a space after
  // the colon.
  EXPECT_NE(printed[0].find("\"total_count\": 1"), std::string::npos) << printed[0];

  // A worker-side failure is the command's value, printed as its error.
  const Json missing = ok("refresh_connector_index", {{"source", "datadog"}});
  EXPECT_EQ(missing, (Json{{"error", "Source 'datadog' not configured in credentials"}}));
  // The printed error starts its JSON object on a new line with a two-space indent, and only one
  // such line appears.
  EXPECT_EQ(console_.starting_with(Stream::Out, "✅ Refresh index result: {\n  \"error\"").size(), 1u);
}

}  // namespace
}  // namespace index_commands_test
}  // namespace shell
