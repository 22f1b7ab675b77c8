// Time of shaping a Datadog timeseries answer into the task result: an answer
// of N series x M points (v2 /api/v2/query/timeseries shape, every 17th value
// null) parsed from its JSON text, shaped as a dashboard widget's series, and
// converted to the result's JSON as the tools hand it on.
//
//   datadog_shaping_bench [series, default 100] [points, default 1000] [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/datadog/widgets.h"
#include "core/utils/proto_utils.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;

// Builds one synthetic Datadog timeseries answer as JSON text, then times three stages of handling
// it in each round. The stages are parsing the text, shaping it with a fixed timeseries widget
// description, and converting the result to JSON. Four clock readings per round split the time
// between stages. The same text is reused every round, so rounds differ only in timing noise. A
// failed parse, or a result without one labeled series per generated series, ends the program with
// status 1 before anything is printed.
std::string answer_text(int series_count, int points) {
  Json series = Json::array(), values = Json::array(), times = Json::array();
  // Times step by 60000 ms from a fixed epoch-millisecond start, so 1000 points span 999 minutes.
  for (int point = 0; point < points; ++point) times.push_back(int64_t{1765670400000} + int64_t{point} * 60000);
  for (int one = 0; one < series_count; ++one) {
    // The unit is a two-element array: a unit object, then null.
    series.push_back({{"group_tags", {"service:web-" + std::to_string(one)}}, {"query_index", 0},
                      {"unit", {{{"name", "second"}, {"short_name", "s"}}, nullptr}}});
    Json row = Json::array();
    // Points 0, 17, 34 and so on are null; other values are 0.25 × point + series index, e.g.
    // point 4 of series 2 gives 3.0.
    for (int point = 0; point < points; ++point) row.push_back(point % 17 == 0 ? Json() : Json(0.25 * point + one));
    values.push_back(std::move(row));
  }
  return Json{{"data", {{"type", "timeseries_response"},
                        {"attributes", {{"series", series}, {"times", times}, {"values", values}}}}}}
      .dump();
}

double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Non-numeric or zero arguments give 0 from atoi, which max lifts to 1.
  const int series = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int points = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const std::string text = answer_text(series, points);
  morvane::toolkit::datadog::WidgetRun run;
  run.dashboard_name = "Checkout overview";
  run.widget_id = "1111";
  run.widget_title = "Requests";
  run.widget_type = "timeseries";
  run.response_kind = "timeseries";
  run.queries = Json::array({{{"data_source", "metrics"}, {"name", "query1"}, {"query", "avg:latency{*} by {service}"}}});

  std::vector<double> parse_us, shape_us, dict_us, total_us;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto answer = morvane::http::parse_json(text);
    const auto parsed = Clock::now();
    if (!answer) return 1;
    const auto result = morvane::toolkit::datadog::shape_widget_answer(run, *answer);
    const auto shaped = Clock::now();
    const Json dict = morvane::toolkit::proto_to_dict(&result);
    const auto converted = Clock::now();
    // The check runs after the last timestamp, so its cost stays out of every figure.
    if (dict["timeseries"]["labeled_metric_timeseries"].size() != static_cast<size_t>(series)) return 1;
    parse_us.push_back(micros(start, parsed));
    shape_us.push_back(micros(parsed, shaped));
    dict_us.push_back(micros(shaped, converted));
    // The total spans start to converted, covering the three stages together.
    total_us.push_back(micros(start, converted));
  }
  std::printf("Datadog answer of %d series x %d points, %.1f KB of JSON, %d rounds:\n", series, points,
              static_cast<double>(text.size()) / 1024, rounds);
  print_latency("  JSON parse", parse_us);
  print_latency("  shaped into the task result", shape_us);
  print_latency("  result to JSON", dict_us);
  print_latency("  all three", total_us);
  return 0;
}
