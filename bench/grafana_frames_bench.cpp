// Time of reading a dashboard run's /api/ds/query answer: 36 reference ids
// (the most one run sends), each with several series of 70 points, parsed
// from its JSON text and read into panel results.
//
//   grafana_frames_bench [series per query, default 4] [rounds, default 200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/grafana/frames.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;
using namespace morvane::toolkit::grafana;

// Maps 0–25 to 'A'–'Z' and 26–35 to '0'–'9', so the 36 queries get distinct one-character ids; for
// example, 27 gives "1".
std::string reference_id(int index) {
  return std::string(1, static_cast<char>(index < 26 ? 'A' + index : '0' + (index - 26)));
}

//! An answer shaped as Grafana sends it for Prometheus queries: one frame
//! per series, labels on the value field.
std::string answer_text(int series_per_query) {
  Json results = Json::object();
  for (int query = 0; query < 36; ++query) {
    Json frames = Json::array();
    for (int series = 0; series < series_per_query; ++series) {
      Json times = Json::array(), values = Json::array();
      for (int point = 0; point < 70; ++point) {
        // The times start at a fixed millisecond value and step 60000 ms, so the 70 points span 69
        // minutes.
        times.push_back(int64_t{1765670400000} + point * 60000);
        // Points 0, 17, 34, 51 and 68 are null, five per series, so the reader meets gaps. The
        // others are 0.25 * point + series; for example, point 4 of series 1 gives 2.0.
        values.push_back(point % 17 == 0 ? Json() : Json(0.25 * point + series));
      }
      // Each frame pairs a time field with a number field that carries pod and namespace labels,
      // and its data holds the two columns as parallel arrays.
      frames.push_back(
          {{"schema",
            {{"name", "http_requests_total"},
             {"refId", reference_id(query)},
             {"fields",
              {{{"name", "Time"}, {"type", "time"}, {"typeInfo", {{"frame", "time.Time"}}}},
               {{"name", "Value"},
                {"type", "number"},
                {"typeInfo", {{"frame", "float64"}}},
                {"labels", {{"pod", "web-" + std::to_string(series)}, {"namespace", "shop"}}}}}}}},
           {"data", {{"values", {times, values}}}}});
    }
    // Each reference id keys a status of 200 and its frames, as an answer where every query
    // succeeded.
    results[reference_id(query)] = {{"status", 200}, {"frames", frames}};
  }
  return Json{{"results", results}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int series_per_query = argc > 1 ? std::atoi(argv[1]) : 4;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  // Arguments that atoi reads as zero or less, including non-numbers, fall back to 1.
  if (series_per_query < 1) series_per_query = 1;
  if (rounds < 1) rounds = 1;
  // The text is built once, before any timing, so the rounds measure only parsing and reading.
  const std::string text = answer_text(series_per_query);
  PanelRefs refs;
  // Every ninth panel (queries 8, 17, 26 and 35) is a table and the rest are time series, so both
  // panel kinds are read.
  for (int query = 0; query < 36; ++query) {
    refs.emplace_back(reference_id(query), PanelRef{std::to_string(query), "Panel " + std::to_string(query),
                                                    query % 9 == 8 ? "table" : "timeseries", "rate(x[5m])"});
  }

  std::vector<double> parse_micros, frames_micros, total_micros;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto answer = morvane::http::parse_json(text);
    const auto parsed = Clock::now();
    // A failed parse ends the run with status 1 before this round's samples are kept.
    if (!answer) return 1;
    const auto results = parse_frames(*answer, refs);
    const auto read = Clock::now();
    // Anything but one result per reference id also ends with status 1.
    if (results.size() != 36) return 1;
    parse_micros.push_back(std::chrono::duration<double, std::micro>(parsed - start).count());
    frames_micros.push_back(std::chrono::duration<double, std::micro>(read - parsed).count());
    total_micros.push_back(std::chrono::duration<double, std::micro>(read - start).count());
  }
  std::printf("answer of 36 queries x %d series x 70 points, %.1f KB of JSON, %d rounds:\n", series_per_query,
              static_cast<double>(text.size()) / 1024, rounds);
  print_latency("  JSON parse", parse_micros);
  print_latency("  frames read", frames_micros);
  print_latency("  both", total_micros);
  return 0;
}
