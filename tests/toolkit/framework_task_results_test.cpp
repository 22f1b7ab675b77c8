// The pieces every executor shares: results in their JSON form as the tools
// hand them on, the downstream-request line in the toolkit log, and the
// series of time-series offsets.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "tests/support/toolkit_log_lines.h"

namespace framework_task_results_test {
namespace {

namespace protos = core::protos;
using morvane::Json;
using morvane::LogLevel;
using morvane::toolkit::Series;
using morvane::toolkit::TimeRange;
using protos::Source;
namespace tk = morvane::toolkit;

//! Collects the toolkit's log lines for the length of a test.
class ToolkitLines : public ::testing::Test {
 protected:
  // Hands back whatever log_ holds; log_ is a member, so it is built and destroyed with the
  // fixture and each test reads only the lines logged during that test.
  std::vector<std::string> lines() const { return log_.lines(); }

 private:
  morvane::testing::ToolkitLogLines log_;
};

// Every builder is checked through proto_to_dict, so the expected values are the JSON that tools
// pass on; 64-bit integer fields such as the timestamp and total_count come out as strings, as the
// protobuf JSON mapping writes them.
TEST(TaskResults, BuildersGiveTheShapesTheToolsHandOn) {
  auto timeseries = tk::timeseries_result(Source::GRAFANA, "cpu", "rate(cpu[5m])",
                                          {Series{{{"pod", "a"}}, "s", {{1700000000000, 0.5}}}});
  EXPECT_EQ(tk::proto_to_dict(&timeseries),
            (Json::parse(R"J({"type": "TIMESERIES", "source": "GRAFANA", "timeseries": {"metric_name": "cpu",
              "metric_expression": "rate(cpu[5m])", "labeled_metric_timeseries": [{"metric_label_values":
              [{"name": "pod", "value": "a"}], "unit": "s",
              "datapoints": [{"timestamp": "1700000000000", "value": 0.5}]}]}})J")));

  // The spec is positional: raw query, total count, two optional fields left empty, rows of (name,
  // value, type) columns, then the searchable flag; the two empty optionals add no key to the
  // output.
  auto logs = tk::logs_result(Source::GRAFANA_LOKI,
                              {"{app=\"x\"}", 1, std::nullopt, std::nullopt, {{{"line", "boom", "string"}}}, true});
  EXPECT_EQ(tk::proto_to_dict(&logs),
            (Json::parse(R"({"type": "LOGS", "source": "GRAFANA_LOKI", "logs": {"raw_query": "{app=\"x\"}",
              "total_count": "1", "rows": [{"columns": [{"name": "line", "type": "string", "value": "boom"}]}],
              "searchable": true}})")));

  // A body that is not an object still reaches the result, under "data".
  tk::ApiResponseSpec response{"GET", "https://h/api", 200, nullptr, Json::array({1, 2}), nullptr, nullptr};
  auto api = tk::api_response_result(Source::API, response);
  EXPECT_EQ(tk::proto_to_dict(&api)["api_response"]["response_body"], (Json{{"data", {1, 2}}}));

  auto text = tk::text_result(Source::GRAFANA, "No data returned");
  tk::set_metadata(text, Json{{"link", "https://h/d/1"}});
  // The second call passes a non-object, and the expected dict still holds only the link, so a
  // non-object metadata leaves the earlier metadata in place.
  tk::set_metadata(text, Json("not an object"));
  EXPECT_EQ(tk::proto_to_dict(&text),
            (Json{{"type", "TEXT"}, {"source", "GRAFANA"}, {"text", {{"output", "No data returned"}}},
                  {"metadata", {{"link", "https://h/d/1"}}}}));

  auto bash = tk::bash_command_output_result(Source::BASH, {{"ls", "a\nb"}});
  EXPECT_EQ(tk::proto_to_dict(&bash)["bash_command_output"],
            (Json{{"command_outputs", {{{"command", "ls"}, {"output", "a\nb"}}}}}));
  // The connector's name is set into fixed failure text, double colon included.
  EXPECT_EQ(tk::missing_connector_text("Mimir"), "Task execution Failed:: No Mimir source found");
}

// Capturing stdout shows that the request line goes only to the toolkit log and is never printed.
TEST_F(ToolkitLines, DownstreamRequestLineGoesToTheToolkitLog) {
  testing::internal::CaptureStdout();
  // Placeholders are filled left to right and each argument goes in literally, so the "{}" given
  // as the account stays as text instead of being filled again by "up".
  tk::log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                             {"Mimir", "{}", "up"});
  // With fewer arguments than placeholders, the unfilled "{}" stays as written and nothing throws.
  tk::log_downstream_request("Extra -> {}, {}", {"one"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Playbook Task Downstream Request: Type -> Mimir, Account -> {}, Query -> up",
                         "Extra -> one, {}"}));
}

TEST_F(ToolkitLines, OffsetsQueryShiftedWindowsAndLabelEverySeries) {
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  // Records every window it is asked for and answers with one series whose single point is the
  // window start in milliseconds; the day-old window gets no series.
  auto query = [&](const TimeRange& range) {
    asked.emplace_back(range.time_geq(), range.time_lt());
    if (range.time_geq() == 100000 - 86400) return std::vector<Series>{};
    return std::vector<Series>{Series{{{"job", "api"}}, std::nullopt, {{range.time_geq() * 1000, 1.0}}}};
  };
  TimeRange range;
  range.set_time_geq(100000);
  range.set_time_lt(103600);
  // The offsets plus an implicit zero give three calls, each window moved back by its offset: 3600
  // gives 96400 to 100000, and 86400 gives 13600 to 17200.
  auto series = tk::query_with_offsets(range, {3600, 86400}, query, "No data returned from Mimir for offset ");

  // The unshifted window is asked first, then the offsets in the order they were given.
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {100000, 103600}, {100000 - 3600, 100000}, {100000 - 86400, 103600 - 86400}}));
  // Two series, not three: the empty answer for the day-old window adds nothing.
  ASSERT_EQ(series.size(), 2u);
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // The offset_seconds label goes after the series' own labels, and the unshifted series is
  // labelled "0".
  EXPECT_EQ(series[0].labels, (Labels{{"job", "api"}, {"offset_seconds", "0"}}));
  EXPECT_EQ(series[1].labels, (Labels{{"job", "api"}, {"offset_seconds", "3600"}}));
  // The point keeps the shifted window's time (96400 s, in ms) and is not moved back onto the
  // asked window.
  EXPECT_EQ(series[1].datapoints.at(0).first, int64_t{96400} * 1000);
  // An empty offset is reported as the given prefix, the offset and " seconds", and nothing else
  // is logged.
  EXPECT_EQ(lines(), std::vector<std::string>{"No data returned from Mimir for offset 86400 seconds"});
}

}  // namespace
}  // namespace framework_task_results_test
