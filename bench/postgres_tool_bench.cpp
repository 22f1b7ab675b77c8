// The PostgreSQL tool on loopback, beside `psql -c` with the same query
// against the same server in the same run: the tool executor with a stored
// entry, the tool function, libpq and the shaped JSON, against Debian's
// PostgreSQL 15 started for the run, with the allocator set up as the worker
// sets it. First a 1-row read, unasked (the server's judging of what it uses
// included: its round trips, its catalog query, and the small look at what
// the objects found have, again once the read is planned) and approved (read_only
// false, not judged), so that the judging's cost shows as their difference;
// then the judging's catalog query alone, again and again on one warm
// session; then the large answer. The calls alternate (tool, psql, tool, ...) so that
// all see the same load. Reports the median and spread of the time per call,
// the large answer's size, the tool's peak memory (this process) and psql's
// (its own process).
//
//   postgres_tool_bench [rows] [calls]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/heap.h"
#include "families/sql/tools/postgresql_uses.h"
#include "core/utils/toolkit_log.h"
#include "process_cost.h"
#include "stats.h"
#include "tests/support/postgres_server.h"
#include "worker/json_encoding.h"
#include "worker/tools/tool_executor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using morvane::worker::OrderedJson;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct ChildRun {
  double micros = 0;
  long peak_rss_kib = 0;
  int status = -1;
};

// `psql -X -q -c QUERY` with its rows written to /dev/null, as a user would
// run it; the password travels in the child's environment only.
ChildRun run_psql(const morvane::testing::PostgresServer& server, const std::string& query) {
  const std::string port = server.port_text();
  std::vector<std::string> arguments = {"psql", "-X", "-q", "-h", "127.0.0.1", "-p", port, "-U",
                                        morvane::testing::PostgresServer::kUser, "-d", "postgres", "-c", query};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {std::string("PGPASSWORD=") + morvane::testing::PostgresServer::kPassword,
                                        "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "PGCLIENTENCODING=UTF8"};
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, "/usr/bin/psql", &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's rusage would report this process's peak: a spawned child
  // starts on its parent's memory, and the kernel keeps that high-water mark
  // across exec. psql's own mark is read from /proc while it runs instead;
  // it holds the whole result until it has printed it, so the last reading
  // is its peak within a few milliseconds.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (file != nullptr) {
      char line[256];
      while (std::fgets(line, sizeof line, file) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) run.peak_rss_kib = std::max(run.peak_rss_kib, kib);
      }
      std::fclose(file);
    }
    usleep(2000);
  }
  run.micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  run.status = status;
  return run;
}

void print_times(const char* label, const std::vector<double>& micros) {
  std::printf("%-22s p50 %8.1f ms  (min %.1f, max %.1f)\n", label, percentile(micros, 50) / 1000.0,
              percentile(micros, 0) / 1000.0, percentile(micros, 100) / 1000.0);
}

// Runs `sql` (several statements) and answers whether all of it succeeded.
bool run_all(PGconn* connection, const std::string& sql) {
  bool ok = PQsendQuery(connection, sql.c_str()) != 0;
  while (PGresult* part = PQgetResult(connection)) {
    const auto status = PQresultStatus(part);
    ok = ok && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    PQclear(part);
  }
  return ok;
}

// The times of the judging's catalog query on one session, `read` judged
// into its view once: the server's time and the loopback's.
std::vector<double> warm_walk_micros(const morvane::testing::PostgresServer& server, const std::string& read,
                                     int calls) {
  const std::string port = server.port_text();
  const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), morvane::testing::PostgresServer::kUser,
                          morvane::testing::PostgresServer::kPassword, "postgres", nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 0);
  std::vector<double> micros;
  if (PQstatus(connection) == CONNECTION_OK &&
      run_all(connection, "BEGIN; " + morvane::worker::tools::judged_view_statement(read, {19, 700}) + "; " +
                              std::string(morvane::worker::tools::lock_judged_view_statement()) +
                              "; SET LOCAL search_path = pg_catalog, pg_temp; SET LOCAL jit = off; "
                              "SET LOCAL work_mem = '64kB'; SET LOCAL join_collapse_limit = 1; "
                              "SET LOCAL from_collapse_limit = 1; SET LOCAL enable_mergejoin = off; "
                              "SET LOCAL enable_hashjoin = off")) {
    const std::string uses(morvane::worker::tools::uses_query());
    for (int call = 0; call < calls; ++call) {
      const auto start = Clock::now();
      if (!run_all(connection, uses)) {
        micros.clear();
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  PQfinish(connection);
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5;
  // The allocator as the worker sets it up at its start (MORVANE_DEFAULT_HEAP
  // set: as the allocator comes).
  if (std::getenv("MORVANE_DEFAULT_HEAP") == nullptr) morvane::return_freed_memory_to_the_system();
  morvane::testing::PostgresServer server;
  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  const OrderedJson credentials = {{"postgres",
                             {{"host", "127.0.0.1"},
                              {"port", server.port_text()},
                              {"user", morvane::testing::PostgresServer::kUser},
                              {"password", morvane::testing::PostgresServer::kPassword},
                              {"database", "postgres"}}}};
  const std::string query = "SELECT g AS id, md5(g::text) AS digest, now() AS seen FROM generate_series(1, " +
                            std::to_string(rows) + ") g";

  // The 1-row read, judged and not, beside psql.
  const std::string one_row = "SELECT relname, reltuples FROM pg_class WHERE relname = 'pg_class'";
  const int small_calls = std::max(calls * 4, 20);
  std::vector<double> judged_micros;
  std::vector<double> approved_micros;
  std::vector<double> small_psql_micros;
  for (int call = 0; call < small_calls; ++call) {
    for (const bool read_only : {true, false}) {
      const auto start = Clock::now();
      const OrderedJson answer = morvane::worker::tools::execute_tool(
          "postgresql_sql_query", {{"query", one_row}, {"read_only", read_only}}, credentials);
      (read_only ? judged_micros : approved_micros)
          .push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (answer.value("success", false) != true || answer["data"]["table"]["total_count"] != "1") {
        std::fprintf(stdout, "postgresql.sql_query failed: %s\n", answer.dump().substr(0, 400).c_str());
        return 1;
      }
    }
    const ChildRun psql = run_psql(server, one_row);
    if (!WIFEXITED(psql.status) || WEXITSTATUS(psql.status) != 0) {
      std::fprintf(stdout, "psql failed (status %d)\n", psql.status);
      return 1;
    }
    small_psql_micros.push_back(psql.micros);
  }
  std::printf("postgresql.sql_query, a 1-row read, %d calls each, alternating:\n", small_calls);
  print_times("  unasked (judged)", judged_micros);
  print_times("  approved (not judged)", approved_micros);
  print_times("  psql -c", small_psql_micros);
  std::printf("  the judging (medians): %.1f ms\n",
              (percentile(judged_micros, 50) - percentile(approved_micros, 50)) / 1000.0);
  {
    // The judging's catalog query alone, on one warm session: the read's
    // view defined once, the query run again and again as a new
    // connection's judging runs it once.
    const std::vector<double> walk_micros = warm_walk_micros(server, one_row, small_calls);
    if (walk_micros.empty()) {
      std::fprintf(stdout, "the catalog query failed on a warm session\n");
      return 1;
    }
    print_times("  its catalog query, warm", walk_micros);
  }

  // The base the calls' peak is measured from: what the process holds now
  // (its high-water mark here would be the set-up's own peak, and flatter
  // the calls).
  const long before = static_cast<long>(resident_mb(getpid()) * 1024.0);
  std::vector<double> tool_micros;
  std::vector<double> psql_micros;
  long psql_peak_kib = 0;
  long tool_peak_kib = 0;
  size_t answer_bytes = 0;
  size_t line_bytes = 0;
  for (int call = 0; call < calls; ++call) {
    const auto start = Clock::now();
    const OrderedJson answer = morvane::worker::tools::execute_tool("postgresql_sql_query",
                                                             {{"query", query}, {"timeout_seconds", 120}}, credentials);
    tool_micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer.value("success", false) != true ||
        answer["data"]["table"]["total_count"] != std::to_string(rows)) {
      std::fprintf(stdout, "postgresql.sql_query failed: %s\n", answer.dump().substr(0, 400).c_str());
      return 1;
    }
    // The answer's text is measured after the peak is read, so that the
    // text itself does not count: as compact JSON text (the rows travel as
    // text in the line form the model reads, so that text is read back
    // first), and as the model reads it.
    tool_peak_kib = peak_rss_kib();
    if (call + 1 == calls) {
      const std::string line = morvane::worker::encode_line(answer);
      line_bytes = line.size();
      answer_bytes = OrderedJson::parse(line).dump().size();
    }

    const ChildRun psql = run_psql(server, query);
    if (!WIFEXITED(psql.status) || WEXITSTATUS(psql.status) != 0) {
      std::fprintf(stdout, "psql failed (status %d)\n", psql.status);
      return 1;
    }
    psql_micros.push_back(psql.micros);
    psql_peak_kib = std::max(psql_peak_kib, psql.peak_rss_kib);
  }
  std::printf("postgresql.sql_query over %ld rows, %d calls each, alternating:\n", rows, calls);
  print_times("  the tool", tool_micros);
  print_times("  psql -c", psql_micros);
  std::printf("  tool / psql (medians): %.2f\n", percentile(tool_micros, 50) / percentile(psql_micros, 50));
  const double answer_mib = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  const double peak_mib = static_cast<double>(tool_peak_kib) / 1024.0;
  const double before_mib = static_cast<double>(before) / 1024.0;
  std::printf("  answer: %.1f MiB of JSON text (%.1f MiB as the model reads it)\n", answer_mib,
              static_cast<double>(line_bytes) / (1024.0 * 1024.0));
  std::printf("  peak memory: the tool's process %.1f MiB (%.1f MiB resident before the first call; %.1f MiB more, %.1f x the "
              "answer), psql %.1f MiB\n",
              peak_mib, before_mib, peak_mib - before_mib, (peak_mib - before_mib) / answer_mib,
              static_cast<double>(psql_peak_kib) / 1024.0);
  return 0;
}
