// A log search of N hits made into the logs table the model and the
// interface read. First the shaping alone: the search answer parsed from its
// JSON text, one row per hit with `_source` spread into columns, the logs
// result, and the result as JSON as the tool hands it on. Then the whole
// elasticsearch.query_logs tool call on loopback: the tool executor with a
// stored entry, a fresh connector, manager and processor, the HTTP client and
// the fake cluster (tests/fakes/fake_vendor.mjs) serving the same answer. Log
// lines are dropped while the calls are timed.
//
//   elasticsearch_query_logs_bench [hits, default 2000] [rounds, default 20]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/elastic/result_shapes.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "stats.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/tool_executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;

//! A search answer of `count` hits shaped as a service's JSON logs are.
std::string answer_text(int count) {
  Json hits = Json::array();
  const char* levels[] = {"info", "warn", "error"};
  for (int index = 0; index < count; ++index) {
    const std::string id = std::to_string(index);
    hits.push_back({{"_index", "logs-checkout-2024.05.01"},
                    {"_id", "hit-" + id},
                    {"_score", nullptr},
                    {"_source",
                     {{"@timestamp", "2024-05-01T11:" + std::to_string(10 + index % 50) + ":02.114Z"},
                      {"level", levels[index % 3]},
                      {"message", "payment gateway answered 504 after 30000 ms for order " + id +
                                      "; retrying with backoff 2 of 5"},
                      {"service", {{"name", "checkout"}, {"version", "5.2.0"}}},
                      {"host", {{"name", "checkout-7d9f" + std::to_string(index % 8)}}},
                      {"trace", {{"id", "4bf92f3577b34da6a3ce929d0e0e" + id}}},
                      {"http", {{"request", {{"method", "POST"}}}, {"response", {{"status_code", 504}}}}}}},
                    {"sort", {int64_t{1714564682114} - index}}});
  }
  return Json{{"took", 41}, {"timed_out", false}, {"hits", {{"total", {{"value", count}, {"relation", "eq"}}},
                                                          {"hits", std::move(hits)}}}}
      .dump();
}

double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int hit_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string text = answer_text(hit_count);

  std::vector<double> parse_us, rows_us, dict_us, total_us;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto answer = morvane::http::parse_json(text);
    const auto parsed = Clock::now();
    if (!answer) return 1;
    morvane::toolkit::TableSpec table;
    table.raw_query = "Execute ```level:error``` on index logs-*";
    table.rows = morvane::toolkit::elastic_search::hit_rows((*answer)["hits"]["hits"]);
    table.total_count = table.rows.size();
    const auto result = morvane::toolkit::logs_result(morvane::toolkit::protos::ELASTIC_SEARCH, table);
    const auto shaped = Clock::now();
    const Json dict = morvane::toolkit::proto_to_dict(&result);
    const auto converted = Clock::now();
    if (dict["logs"]["rows"].size() != static_cast<size_t>(hit_count)) return 1;
    parse_us.push_back(micros(start, parsed));
    rows_us.push_back(micros(parsed, shaped));
    dict_us.push_back(micros(shaped, converted));
    total_us.push_back(micros(start, converted));
  }
  std::printf("Log search answer of %d hits, %.1f KB of JSON, %d rounds:\n", hit_count,
              static_cast<double>(text.size()) / 1024, rounds);
  print_latency("  JSON parse", parse_us);
  print_latency("  rows and the logs result", rows_us);
  print_latency("  result to JSON", dict_us);
  print_latency("  all three", total_us);

  morvane::testing::TempDir dir("morvane-es-bench");
  const auto answer_path = dir.path() / "search.json";
  std::ofstream(answer_path) << text;
  const Json script = {{"idle_timeout_ms", 600000},
                       {"routes", {{"POST /logs-%2A/_search", {{"fixture", answer_path.string()}}}}}};
  morvane::testing::FakeVendor cluster(dir.path(), script, /*record=*/false);
  const Json credentials = {{"elasticsearch",
                             {{"protocol", "http"},
                              {"host", "127.0.0.1"},
                              {"port", std::to_string(cluster.port())},
                              {"api_key_id", "bench"},
                              {"api_key", "bench-key"}}}};
  const Json args = {{"query", "level:error"}, {"index_pattern", "logs-*"}, {"limit", hit_count}};
  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  const int saved_stderr = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 2);
  std::vector<double> call_us;
  for (int round = 0; round <= rounds; ++round) {
    const auto start = Clock::now();
    const Json result = morvane::worker::tools::execute_tool("elasticsearch_query_logs", args, credentials);
    const auto end = Clock::now();
    if (result.value("success", false) != true || result["data"]["logs"]["rows"].size() != static_cast<size_t>(hit_count)) {
      ::dup2(saved_stderr, 2);
      std::printf("the tool call failed: %s\n", result.dump().substr(0, 500).c_str());
      return 1;
    }
    if (round > 0) call_us.push_back(micros(start, end));  // the first call warms up
  }
  ::dup2(saved_stderr, 2);
  print_latency("  elasticsearch_query_logs tool call on loopback", call_us);
  return 0;
}
