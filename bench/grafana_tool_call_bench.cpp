// Latency of a Grafana tool call end to end on loopback: the tool executor
// with a stored Grafana entry, the tool function, a fresh connector, manager
// and processor, the HTTP client, the fake Grafana (tests/fakes/fake_vendor.mjs
// with the payloads of tests/fakes/grafana/), frame parsing and the shaped
// answer. The worker's and the toolkit's log lines are dropped while the calls
// are timed.
//
//   grafana_tool_call_bench [calls per tool]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utils/toolkit_log.h"
#include "stats.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/tool_executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::worker::OrderedJson;

std::vector<double> time_calls(int calls, const char* tool, const OrderedJson& args, const OrderedJson& credentials) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  for (int index = 0; index < calls; ++index) {
    const auto start = Clock::now();
    const OrderedJson answer = morvane::worker::tools::execute_tool(tool, args, credentials);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.value("success", false) != true) {
      std::fprintf(stdout, "%s failed: %s\n", tool, answer.dump().c_str());
      std::exit(1);
    }
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  morvane::testing::TempDir dir("morvane-grafana-bench");
  const morvane::Json script = {
      {"idle_timeout_ms", 600000},
      {"routes",
       {{"GET /api/datasources", {{"fixture", "grafana/datasources.json"}}},
        {"POST /api/ds/query", {{"fixture", "grafana/ds_query_prometheus.json"}}}}}};
  morvane::testing::FakeVendor grafana(dir.path(), script, /*record=*/false);
  const OrderedJson credentials = {{"grafana", {{"grafana_host", grafana.url()}, {"grafana_api_key", "bench-key"}}}};
  const OrderedJson promql = {{"query", "sum by (pod) (rate(http_requests_total[5m]))"},
                       {"datasource_uid", "prom-main"},
                       {"duration", "1h"}};

  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  const int saved_stderr = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 2);
  // One call of each first: connections and the schemas' descriptors warm up.
  time_calls(1, "grafana_fetch_datasources", OrderedJson::object(), credentials);
  time_calls(1, "grafana_promql_query", promql, credentials);
  const auto datasources = time_calls(calls, "grafana_fetch_datasources", OrderedJson::object(), credentials);
  const auto series = time_calls(calls, "grafana_promql_query", promql, credentials);
  ::dup2(saved_stderr, 2);

  print_latency("grafana_fetch_datasources (2 data sources)", datasources);
  print_latency("grafana_promql_query (2 series, 6 points)", series);
  return 0;
}
