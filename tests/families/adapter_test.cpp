// The tool adapter's shared steps: the guard and its echo fields, the
// credentials entry as a Connector, results shaped as plain JSON with
// Grafana's error rule, and the four time-window parsers on a fixed clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/framework/task_results.h"
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"

#include "tests/support/failure_text.h"

namespace adapter_test {
namespace {

namespace protos = core::protos;
using morvane::Json;
using morvane::OrderedJson;
using morvane::toolkit::TaskOutcome;
using morvane::toolkit::text_result;
using morvane::toolkit::ToolkitError;
namespace tools = morvane::worker::tools;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// run_guarded catches whatever its body throws and returns a failure carrying the exception's text
// plus the echo fields. It also writes the prefixed text to the log, which is captured from stderr
// here.
TEST(ToolAdapter, GuardTurnsAnyFailureIntoAFailureWithEchoFieldsAndLogsIt) {
  const Json echo = {{"query", "up"}, {"datasource_uid", "prom"}};
  testing::internal::CaptureStderr();
  Json failed = tools::run_guarded("Error executing Grafana PromQL query: ", echo,
                                   []() -> Json { throw std::runtime_error("connection refused"); });
  // A thrown value that is not a standard exception has no text, so the error reads "Unknown
  // error"; an empty echo object adds no fields.
  Json unknown = tools::run_guarded("Error: ", Json::object(), []() -> Json { throw 42; });
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(failed, (Json{{"success", false}, {"error", "connection refused"}, {"query", "up"},
                          {"datasource_uid", "prom"}}));
  EXPECT_EQ(unknown, (Json{{"success", false}, {"error", "Unknown error"}}));
  EXPECT_NE(log.find("ERROR: Error executing Grafana PromQL query: connection refused"), std::string::npos) << log;

  // A body's own answer passes unchanged; echo fields never overwrite it.
  EXPECT_EQ(Json(tools::run_guarded("x", echo, [&] { return tools::tool_success(Json::array(), echo); })),
            (Json{{"success", true}, {"data", Json::array()}, {"query", "up"}, {"datasource_uid", "prom"}}));
  // An "error" among the echo fields does not replace the failure's own error text.
  EXPECT_EQ(tools::tool_failure("bad", Json{{"error", "echoed"}})["error"], "bad");

  // A tool hands its answer on as the worker's JSON: its rows are moved
  // there, the same bytes, never copied (a result of many megabytes would be
  // held twice).
  const std::string rows = R"([{"columns": [{"name": "log", "value": "timeout"}]}])";
  // Records the address of the binary buffer as built inside the body, to compare with the address
  // found in the handed answer.
  const std::uint8_t* made = nullptr;
  const OrderedJson handed = tools::run_guarded("x", echo, [&] {
    Json answer = tools::tool_success(Json{{"rows", morvane::json_text_value<Json>({rows.begin(), rows.end()})}}, echo);
    made = answer["data"]["rows"].get_binary().data();
    return answer;
  });
  ASSERT_EQ(morvane::json_text_in(handed["data"]["rows"]), std::optional<std::string_view>(rows));
  EXPECT_EQ(handed["data"]["rows"].get_binary().data(), made);
  // The ordered answer must also serialize to the same text as the same answer taken as plain
  // Json.
  EXPECT_EQ(handed.dump(), Json(tools::run_guarded("x", echo, [&] {
                             return tools::tool_success(Json{{"rows", morvane::json_text_value<Json>({rows.begin(), rows.end()})}}, echo);
                           })).dump());
}

TEST(ToolAdapter, ShapesOutcomesAndFindsGrafanaErrorTexts) {
  // An empty list shapes to an empty JSON array, which tool_success then wraps as data.
  EXPECT_EQ(tools::shape_outcome(TaskOutcome::list({})), Json::array());
  EXPECT_EQ(tools::tool_success(tools::shape_outcome(TaskOutcome::list({}))),
            (Json{{"success", true}, {"data", Json::array()}}));

  const auto grafana = protos::Source::GRAFANA;
  Json one = tools::shape_outcome(TaskOutcome::one(text_result(grafana, "ok")));
  EXPECT_EQ(one, (Json{{"type", "TEXT"}, {"source", "GRAFANA"}, {"text", {{"output", "ok"}}}}));

  struct Case {
    std::string output;
    bool failure;
  };
  const Case cases[] = {{"No data returned from Grafana", false},
                        {"Error while executing Grafana task: 401", true},
                        {"upstream ERROR", true},
                        // Kept on purpose: the rule cannot tell a metric name from a failure.
                        {"error rate over 5m", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Each case puts a harmless first result before its own text, so error_text_in must look past
    // the first entry. The cases show that matching ignores case and that the found output is
    // returned whole.
    Json listed = tools::shape_outcome(TaskOutcome::list({text_result(grafana, "first"), text_result(grafana, c.output)}));
    EXPECT_EQ(tools::error_text_in(listed), c.failure ? std::optional(c.output) : std::nullopt);
  }
  // An output that is not text, or a value that is not an object, yields no error text rather than
  // a failure.
  EXPECT_EQ(tools::error_text_in(Json{{"text", {{"output", 5}}}}), std::nullopt);
  EXPECT_EQ(tools::error_text_in(Json("error")), std::nullopt);
}

TEST(ToolAdapter, ProcessorArgumentsAndModelArguments) {
  const OrderedJson entry = {{"host", "https://g.example"}, {"apiKey", "secret-key"}};
  auto connection = morvane::toolkit::to_connector("grafana", entry, morvane::toolkit::EntryUse::tool);
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_EQ(connection->connector.type(), protos::Source::GRAFANA);
  EXPECT_EQ(connection->connector.name().value(), "grafana");
  // The entry's host and apiKey become grafana_host and grafana_api_key, and ssl_verify is added
  // as the text "true" although the entry has no such key.
  EXPECT_EQ(tools::processor_arguments_of(connection->connector),
            (Json{{"grafana_host", "https://g.example"}, {"grafana_api_key", "secret-key"}, {"ssl_verify", "true"}}));
  morvane::toolkit::Connector unknown;
  unknown.mutable_name()->set_value("nameless");
  // A connector with only a name set has no type to map, and the error names that connector.
  try {
    (void)tools::processor_arguments_of(unknown);
    FAIL() << "no failure";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(std::string(error.what()), "No processor arguments for the nameless connector");
  }

  // arg gives null for a missing key or a non-object. text_arg gives text for strings and numbers
  // ("50" from 50), and nothing for an empty string, null, an array or a missing key.
  const Json args = {{"query", "up"}, {"empty", ""}, {"none", nullptr}, {"limit", 50}, {"list", {1}}};
  EXPECT_EQ(tools::arg(args, "limit"), 50);
  EXPECT_TRUE(tools::arg(args, "missing").is_null());
  EXPECT_TRUE(tools::arg(Json("not an object"), "query").is_null());
  EXPECT_EQ(tools::text_arg(args, "query"), "up");
  EXPECT_EQ(tools::text_arg(args, "limit"), "50");
  for (const char* key : {"empty", "none", "list", "missing"}) EXPECT_EQ(tools::text_arg(args, key), std::nullopt) << key;
}

//! Fixes the clock and the local time zone for each case.
class TimeWindows : public ::testing::Test {
 protected:
  // The clock is pinned to kNow so each window below can be checked by subtraction; TZ is saved,
  // or noted as absent, for TearDown.
  void SetUp() override {
    tools::set_clock_for_testing([] { return kNow; });
    const char* zone = std::getenv("TZ");
    saved_zone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
  }
  // An empty function gives the clock back. TZ is then restored or removed, and tzset makes the C
  // library read it again, so later tests see the original zone.
  void TearDown() override {
    tools::set_clock_for_testing({});
    if (saved_zone_) {
      setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_zone_;
};

// Runs the body and returns the text of the ToolkitError it throws, which the tests compare with
// the expected message.
std::string failure_of(const std::function<void()>& body) {
  return morvane::testing::failure_text<ToolkitError>(body);
}

// The window ends at kNow and starts the duration's seconds before it: "5m" is 300, so the start
// is kNow - 300. An upper-case unit such as "30S" is accepted.
TEST_F(TimeWindows, DurationToWindow) {
  const std::pair<const char*, int64_t> valid[] = {{"5m", 300}, {"2d", 172800}, {"30S", 30}, {"1h", 3600},
                                                   {"3650d", 3650 * 86400}};
  for (const auto& [text, seconds] : valid) {
    auto range = tools::duration_to_window(text);
    EXPECT_EQ(range.time_lt(), uint64_t{kNow}) << text;
    EXPECT_EQ(range.time_geq(), uint64_t(kNow - seconds)) << text;
  }
  // Rejected inputs: a missing number or unit, any surrounding space, a sign, a fraction, an
  // overflowing number, and 3660d. Since 3650d above is accepted, the bound lies between the two.
  for (const char* text : {"5x", "", "m", "5", " 5m", "5m ", "-5m", "1.5h", "99999999999999999999999d", "3660d"}) {
    EXPECT_EQ(failure_of([&] { (void)tools::duration_to_window(text); }),
              std::string("Invalid duration format: ") + text);
  }
}

TEST_F(TimeWindows, DatadogWindow) {
  // Both ends given: integers, digit texts or ISO texts (no zone = UTC).
  use_zone("JST-9");
  // The zone is JST-9, yet a zoneless text is still read as UTC here. "2023-11-14T10:00:00" gives
  // 1699956000, the same as with Z, which is 44000 s (12h13m20s) before kNow.
  auto both = tools::datadog_window("2023-11-14T10:00:00", Json("2023-11-14T11:00:00Z"), "1h");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->time_geq(), 1699956000u);
  EXPECT_EQ(both->time_lt(), 1699959600u);
  auto numbers = tools::datadog_window(1699956000, "1699959600", nullptr);
  EXPECT_EQ(numbers->time_geq(), 1699956000u);
  EXPECT_EQ(numbers->time_lt(), 1699959600u);
  // 12:00 at +02:00 is 10:00 UTC, the same second as above; the end's offset spelled without a
  // colon is read too.
  auto offset = tools::datadog_window("2023-11-14T12:00:00+02:00", "2023-11-14T12:30:00+0200", nullptr);
  EXPECT_EQ(offset->time_geq(), 1699956000u);

  // Only a start: ignored, the duration decides.
  auto from_duration = tools::datadog_window("2023-11-14T10:00:00Z", nullptr, " 15m ");
  // The duration text is trimmed here, unlike in duration_to_window, so " 15m " gives kNow - 900.
  EXPECT_EQ(from_duration->time_geq(), uint64_t{kNow - 900});
  // A bare number, or a text of digits, counts as seconds.
  EXPECT_EQ(tools::datadog_window(nullptr, nullptr, 120)->time_geq(), uint64_t{kNow - 120});
  EXPECT_EQ(tools::datadog_window(nullptr, nullptr, "600")->time_geq(), uint64_t{kNow - 600});
  // With neither end nor a duration the answer is no window at all, not a default one.
  EXPECT_EQ(tools::datadog_window(nullptr, "", ""), std::nullopt);

  testing::internal::CaptureStderr();
  // A bad time throws with the text as given, and the parse failure is also logged to stderr.
  EXPECT_EQ(failure_of([] { (void)tools::datadog_window("yesterday", "2023-11-14T10:00:00Z", nullptr); }),
            "Invalid time format: yesterday");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error parsing time string 'yesterday': "), std::string::npos) << log;
  EXPECT_EQ(failure_of([] { (void)tools::datadog_window("2023-02-30T10:00:00Z", "1", nullptr); }),
            "Invalid time format: 2023-02-30T10:00:00Z");
  // The message quotes a text duration as written and any other value as its JSON dump, so -5 and
  // 1.5 appear as numbers.
  for (const Json& bad : {Json("5x"), Json(-5), Json(1.5), Json("99999999999d")}) {
    EXPECT_EQ(failure_of([&] { (void)tools::datadog_window(nullptr, nullptr, bad); }),
              "Invalid duration format: " + (bad.is_string() ? bad.get<std::string>() : bad.dump()));
  }
}

TEST_F(TimeWindows, GrafanaTimeRange) {
  struct Case {
    Json start, end, duration;
    int64_t geq, lt;
  };
  // A missing or unreadable duration falls back to an hour, and "90" or 90 count as seconds. A
  // fractional end is cut to 1699990000, and "1d" counts 86400 back from it. An unreadable start
  // with a good end counts the duration back from the end: 1699959600 - 600.
  const Case cases[] = {
      {nullptr, nullptr, "90", kNow - 90, kNow},
      {nullptr, nullptr, 90, kNow - 90, kNow},
      {nullptr, nullptr, "abc", kNow - 3600, kNow},
      {nullptr, nullptr, "", kNow - 3600, kNow},
      {nullptr, nullptr, nullptr, kNow - 3600, kNow},
      {nullptr, nullptr, "-5m", kNow - 3600, kNow},
      {nullptr, nullptr, "2h", kNow - 7200, kNow},
      {nullptr, nullptr, "99999999d", kNow - 3600, kNow},
      {nullptr, 1699990000.9, "1d", 1699990000 - 86400, 1699990000},
      {1699900000, 1699990000, "1d", 1699900000, 1699990000},
      {"2023-11-14T10:00:00Z", "2023-11-14T11:00:00Z", nullptr, 1699956000, 1699959600},
      {"not a time", "2023-11-14T11:00:00Z", "10m", 1699959600 - 600, 1699959600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + " " + c.end.dump() + " " + c.duration.dump());
    auto range = tools::grafana_time_range(c.start, c.end, c.duration);
    EXPECT_EQ(range.time_geq(), uint64_t(c.geq));
    EXPECT_EQ(range.time_lt(), uint64_t(c.lt));
  }
  // A time without zone is local time.
  use_zone("EST5EDT,M3.2.0,M11.1.0");
  // Unlike the Datadog window, a zoneless time is local here. In November this zone is UTC-5, so
  // 05:00 local is 10:00 UTC, or 1699956000.
  auto local = tools::grafana_time_range("2023-11-14T05:00:00", "2023-11-14T06:00:00", nullptr);
  EXPECT_EQ(local.time_geq(), 1699956000u);
  EXPECT_EQ(local.time_lt(), 1699959600u);
}

TEST_F(TimeWindows, GithubTimeRange) {
  struct Case {
    Json start, end, duration;
    int64_t geq, lt;
  };
  // Weeks and days are read, including an upper-case D. "30s" is not a unit here, and like an
  // overflowing count it falls back to an hour. A start alone ends at kNow, an unreadable end
  // becomes kNow, and an unreadable start drops both ends for the default hour.
  const Case cases[] = {
      {nullptr, nullptr, "2w", kNow - 14 * 86400, kNow},
      {nullptr, nullptr, "3D", kNow - 3 * 86400, kNow},
      {nullptr, nullptr, "45m", kNow - 2700, kNow},
      {nullptr, nullptr, "30s", kNow - 3600, kNow},
      {nullptr, nullptr, "9999999w", kNow - 3600, kNow},
      {"2023-11-14T10:00:00Z", nullptr, nullptr, 1699956000, kNow},
      {"2023-11-14T10:00:00Z", "2023-11-14T11:00:00Z", "bad", 1699956000, 1699959600},
      {"2023-11-14T10:00:00Z", "garbage", nullptr, 1699956000, kNow},
      {"garbage", "2023-11-14T11:00:00Z", nullptr, kNow - 3600, kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + " " + c.end.dump() + " " + c.duration.dump());
    auto range = tools::github_time_range(c.start, c.end, c.duration);
    EXPECT_EQ(range.time_geq(), uint64_t(c.geq));
    EXPECT_EQ(range.time_lt(), uint64_t(c.lt));
  }
}

}  // namespace
}  // namespace adapter_test
