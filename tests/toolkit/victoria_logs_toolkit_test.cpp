// VictoriaLogs against the loopback vendor fake: the LogsQL form it posts
// (window and limit only where the query has none of its own), the JSON
// Lines answer made rows, the user's headers or Basic credential sent and
// never logged, and the failures.
#include <gtest/gtest.h>

#include "common/http/url.h"
#include "core/errors.h"
#include "core/framework/source_facade.h"
#include "core/utils/proto_utils.h"
#include "families/victoria_logs/victoria_logs_api_processor.h"
#include "families/victoria_logs/victoria_logs_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace victoria_logs_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// The credential is placed in headers. TearDown checks that no captured log line contains it, and
// the failure tests check that no error text contains it.
constexpr const char* kSecret = "vl-token-5be1c0ffee";

// Each call appends a new key entry; a repeated type is added again, not replaced.
void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// The connector points at the loopback fake over plain http. The headers key is added only for
// non-empty text, so passing "" builds a connector with no headers at all.
Connector vl_connector(const FakeVendor& fake, const std::string& headers) {
  Connector connector;
  connector.set_type(core::protos::VICTORIA_LOGS);
  connector.mutable_name()->set_value("logs");
  add_key(connector, core::protos::VICTORIA_LOGS_PROTOCOL, "http");
  add_key(connector, core::protos::VICTORIA_LOGS_HOST, "127.0.0.1");
  add_key(connector, core::protos::VICTORIA_LOGS_PORT, std::to_string(fake.port()));
  if (!headers.empty()) add_key(connector, core::protos::VICTORIA_LOGS_HEADERS, headers);
  return connector;
}

// The limit is set only when one is given. Without it the toolkit sends its own default.
VictoriaLogsTask query_task(const std::string& query, std::optional<int64_t> limit = std::nullopt) {
  VictoriaLogsTask task;
  task.set_type(VictoriaLogsTask::QUERY_LOGS);
  task.mutable_query_logs()->mutable_query()->set_value(query);
  if (limit) task.mutable_query_logs()->mutable_limit()->set_value(*limit);
  return task;
}

//! The posted form as name -> value.
std::map<std::string, std::string> form_of(const Json& request) {
  // The body "query=error&limit=25" yields {query: error, limit: 25}. A name that appears twice
  // keeps its last value, and an empty body yields an empty map.
  std::map<std::string, std::string> form;
  const std::string body = request["body"].get<std::string>();
  size_t start = 0;
  while (start < body.size()) {
    // find returns npos for the last pair, which has no trailing '&'. Capping it at the body's
    // size makes that pair end at the end of the body and stops the loop after it.
    const size_t amp = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, amp - start);
    const size_t eq = pair.find('=');
    form[http::percent_decode(pair.substr(0, eq), true)] = http::percent_decode(pair.substr(eq + 1), true);
    start = amp + 1;
  }
  return form;
}

class VictoriaLogsTest : public ::testing::Test {
 protected:
  // This runs after every test, so each one also proves that the secret never reached the
  // toolkit's log.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
  // Starting a fake destroys any earlier one. count_ gives each fake a distinct name, "v0" then
  // "v1" and so on.
  FakeVendor& start(const Json& routes) {
    fake_ = std::make_unique<FakeVendor>(dir_.path(), Json{{"routes", routes}}, true, "v" + std::to_string(count_++));
    return *fake_;
  }

  // dir_ is declared before fake_. Members are destroyed in reverse order, so the fake is gone
  // before its directory is removed.
  TempDir dir_{"morvane-victoria-logs"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

// Each case posts to one route that answers a single JSON line whose fields are "_msg" then
// "level". Every row therefore has "_msg" as its first column name and "error" as its second
// column's value, whatever the query.
TEST_F(VictoriaLogsTest, QuerySendsWindowAndLimitOnlyWhereTheQueryHasNone) {
  auto& fake = start({{"POST /select/logsql/query", {{"lines", Json::array({{{"_msg", "boom"}, {"level", "error"}}})}}}});
  // The headers key is JSON object text. Each of its members is sent as a header, and the fake
  // records header names in lower case, so it is checked as "x-scope".
  const Connector connector = vl_connector(fake, std::string("{\"X-Scope\": \"") + kSecret + "\"}");
  // The window spans 1714557600 to 1714561200, which is 3600 seconds. It shows up as start and end
  // in both the posted form and raw_query.
  TimeRange range;
  range.set_time_geq(1714557600);  // 2024-05-01T10:00:00Z
  range.set_time_lt(1714561200);
  struct Case {
    std::string query;
    bool window;
    bool limit;
    std::string raw_query;
  };
  // A query with its own "_time:" filter gets no start or end. A query with its own "| limit" gets
  // no limit, and that check ignores case, as "LIMIT 3" shows. raw_query lists only the parameters
  // the toolkit added, down to "()" when it added none.
  const std::vector<Case> cases = {
      {"error", true, true,
       "Execute ```error``` (start=2024-05-01T10:00:00Z, end=2024-05-01T11:00:00Z, limit=25)"},
      {"_time:5m error", false, true, "Execute ```_time:5m error``` (limit=25)"},
      {"error | limit 3", true, false,
       "Execute ```error | limit 3``` (start=2024-05-01T10:00:00Z, end=2024-05-01T11:00:00Z)"},
      {"_time:1h | LIMIT 3", false, false, "Execute ```_time:1h | LIMIT 3``` ()"},
  };
  VictoriaLogsSourceManager manager;
  for (size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    // One manager serves every case and each call posts exactly one request. That is why
    // fake.requests().at(index) belongs to case index.
    const auto outcome = manager.execute_query_logs(range, query_task(c.query, 25), &connector);
    const Json logs = proto_to_dict(&outcome.results.at(0))["logs"];
    EXPECT_EQ(logs["raw_query"], c.raw_query);
    EXPECT_EQ(logs["rows"][0]["columns"][0]["name"], "_msg");
    EXPECT_EQ(logs["rows"][0]["columns"][1]["value"], "error");

    const Json sent = fake.requests().at(index);
    EXPECT_EQ(sent["headers"]["x-scope"], kSecret);
    const auto form = form_of(sent);
    EXPECT_EQ(form.at("query"), c.query);
    EXPECT_EQ(form.count("start"), c.window ? 1u : 0u) << c.query;
    EXPECT_EQ(form.count("end"), c.window ? 1u : 0u) << c.query;
    // The count check comes first so that at() never throws when the form has no limit.
    EXPECT_EQ(form.count("limit") ? form.at("limit") : "", c.limit ? "25" : "") << c.query;
    if (c.window) {
      EXPECT_EQ(form.at("start"), "2024-05-01T10:00:00Z");
    }
  }
}

// The body holds five lines, one of them blank, and the blank one is dropped, which leaves 4 rows.
// An object gives one column per field, with the number 3 turned into the text "3". A scalar or an
// array gives a "value" column holding its JSON text. A line that is not JSON gives a "text"
// column.
TEST_F(VictoriaLogsTest, JsonLinesOfEveryShapeBecomeRows) {
  auto& fake = start({{"POST /select/logsql/query",
                       {{"body", "{\"_msg\":\"a\",\"n\":3}\n\n42\nnot json at all\n[1,2]\n"}}}});
  VictoriaLogsSourceManager manager;
  const Connector connector = vl_connector(fake, "");
  // An empty TimeRange is passed here, and the query task carries no limit, so the form checked
  // below gets the default limit of "100".
  const auto outcome = manager.execute_query_logs({}, query_task("*"), &connector);
  const Json logs = proto_to_dict(&outcome.results.at(0))["logs"];
  ASSERT_EQ(logs["rows"].size(), 4u);
  EXPECT_EQ(logs["total_count"], "4");
  EXPECT_EQ(logs["rows"][0]["columns"][1], (Json{{"name", "n"}, {"value", "3"}}));
  EXPECT_EQ(logs["rows"][1]["columns"][0], (Json{{"name", "value"}, {"value", "42"}}));
  EXPECT_EQ(logs["rows"][2]["columns"][0], (Json{{"name", "text"}, {"value", "not json at all"}}));
  EXPECT_EQ(logs["rows"][3]["columns"][0], (Json{{"name", "value"}, {"value", "[1,2]"}}));
  // The default limit.
  EXPECT_EQ(form_of(fake.requests().at(0)).at("limit"), "100");
}

TEST_F(VictoriaLogsTest, PlainTextHeadersAreBasicAndFailuresNameNoSecret) {
  // The route lists two answers. The test expects the query to meet the 401 and the later
  // connection test to meet the empty JSON Lines answer.
  auto& fake = start({{"POST /select/logsql/query",
                       {{{"status", 401}, {"body", "unauthorized"}}, {{"lines", Json::array()}}}}});
  VictoriaLogsSourceManager manager;
  // Headers that are plain text rather than a JSON object are sent as a Basic authorization value,
  // unchanged.
  const Connector connector = vl_connector(fake, kSecret);
  const std::string failure =
      failure_text<ToolkitError>([&] { manager.execute_query_logs({}, query_task("*"), &connector); });
  // rfind with position 0 acts as a starts-with check on the failure text.
  EXPECT_EQ(failure.rfind("Error while executing VictoriaLogs task: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("401"), std::string::npos) << failure;
  EXPECT_NE(failure.find("unauthorized"), std::string::npos) << failure;
  EXPECT_EQ(failure.find(kSecret), std::string::npos);
  EXPECT_EQ(fake.requests().at(0)["headers"]["authorization"], std::string("Basic ") + kSecret);

  // The connection test is the same query, limited to one line.
  EXPECT_TRUE(manager.test_connector_processor(connector));
  const auto form = form_of(fake.requests().at(1));
  EXPECT_EQ(form.at("query"), "* | limit 1");
  EXPECT_EQ(form.at("limit"), "1");

  // A null connector fails before any request is posted, with this exact text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_query_logs({}, query_task("*"), nullptr); }),
            "Task execution Failed:: No VictoriaLogs source found");
  // Building the processor from an empty JSON object fails on the missing host.
  EXPECT_EQ(failure_text<ToolkitError>([] { VictoriaLogsApiProcessor processor(Json::object()); }),
            "VictoriaLogsApiProcessor requires host (VICTORIA_LOGS_HOST).");
}

// The connection test and the query task meet every answer that is not the
// server's JSON Lines: each fails naming the status and the server's words
// (a sign-in page is never a LOGS row), in one fake switching scripts.
TEST_F(VictoriaLogsTest, EveryAnswerButJsonLinesFailsTheTestAndTheQuery) {
  // Each failure case's server words become the answer as a JSON string.
  const auto cases = morvane::testing::vendor_answer_failure_cases([](const std::string& words) { return Json(words); });
  const morvane::testing::ClosedPort closed;
  VictoriaLogsSourceManager manager;
  // Each call starts or replaces the single fake with a route that gives the given answer. A
  // "closed_port" answer points the connector at a port that nothing listens on.
  const auto call = [&](const Json& answer, bool test) {
    auto& fake = morvane::testing::start_or_replace(
        fake_, dir_.path(), Json{{"routes", {{"POST /select/logsql/query", answer}}}}, true, "table");
    Connector connector = vl_connector(fake, "");
    if (answer.value("closed_port", false)) {
      for (auto& key : *connector.mutable_keys()) {
        if (key.key_type() == core::protos::VICTORIA_LOGS_PORT) key.mutable_key()->set_value(std::to_string(closed.port()));
      }
    }
    std::string text;
    if (test) {
      const auto outcome = source_facade().test_source_connection(connector);
      // A failed outcome that carries no message becomes an empty string, which still counts as a
      // failure.
      text = outcome.ok ? "(no failure)" : outcome.message.value_or("");
    } else {
      text = failure_text<ToolkitError>([&] { manager.execute_query_logs({}, query_task("error"), &connector); });
    }
    // The "(no failure)" marker becomes success. Any other text is reported as the error that the
    // table's row is checked against.
    return text == "(no failure)" ? Json{{"success", true}} : Json{{"success", false}, {"error", text}};
  };
  // This trace stays in scope, so failures in the query-task pass below carry both traces.
  SCOPED_TRACE("connection test");
  morvane::testing::expect_vendor_failures_told(cases, [&](const Json& answer) { return call(answer, true); },
                                                Json{{"lines", Json::array()}});
  SCOPED_TRACE("query task");
  morvane::testing::expect_vendor_failures_told(cases, [&](const Json& answer) { return call(answer, false); },
                                                Json{{"lines", Json::array({{{"_msg", "boom"}}})}});
}

// A null value takes the given default of true. Texts are read without regard to case, "1" and "0"
// count as true and false, and JSON booleans pass through as they are.
TEST(VictoriaLogsFlags, SslVerifyReadsTextsAndDefaultsToOn) {
  for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{
           {nullptr, true}, {"TRUE", true}, {"1", true}, {"Yes", true}, {"false", false}, {"0", false},
           {"no", false}, {false, false}, {true, true}}) {
    EXPECT_EQ(victoria_logs_flag(value, true), expected) << value.dump();
  }
}

}  // namespace
}  // namespace victoria_logs_toolkit_test
