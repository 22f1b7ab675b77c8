// The PostgreSQL tool over a large answer on loopback: the tool executor with
// a stored entry, the tool function, libpq in single-row mode, the TABLE
// result and the shaped JSON, against Debian's PostgreSQL 15 started for the
// run. Reports the time per call and the process's peak memory.
//
//   postgres_tool_bench [rows] [calls]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utils/toolkit_log.h"
#include "stats.h"
#include "tests/support/postgres_server.h"
#include "worker/tools/tool_executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::worker::Json;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5;
  morvane::testing::PostgresServer server;
  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  const Json credentials = {{"postgres",
                             {{"host", "127.0.0.1"},
                              {"port", server.port_text()},
                              {"user", morvane::testing::PostgresServer::kUser},
                              {"password", morvane::testing::PostgresServer::kPassword},
                              {"database", "postgres"}}}};
  const std::string query = "SELECT g AS id, md5(g::text) AS digest, now() AS seen FROM generate_series(1, " +
                            std::to_string(rows) + ") g";
  const long before = peak_rss_kib();
  std::vector<double> micros;
  for (int call = 0; call < calls; ++call) {
    const auto start = Clock::now();
    const Json answer = morvane::worker::tools::execute_tool("postgresql_sql_query",
                                                             {{"query", query}, {"timeout_seconds", 120}}, credentials);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.value("success", false) != true ||
        answer["data"]["table"]["total_count"] != std::to_string(rows)) {
      std::fprintf(stdout, "postgresql.sql_query failed: %s\n", answer.dump().substr(0, 400).c_str());
      return 1;
    }
  }
  std::printf("postgresql.sql_query over %ld rows: %d calls, p50 %.1f ms, max %.1f ms\n", rows, calls,
              percentile(micros, 50) / 1000.0, percentile(micros, 100) / 1000.0);
  std::printf("peak memory: %.1f MiB (%.1f MiB before the calls)\n", static_cast<double>(peak_rss_kib()) / 1024.0,
              static_cast<double>(before) / 1024.0);
  return 0;
}
