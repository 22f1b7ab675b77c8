// The PostgreSQL tool on loopback, beside `psql -c` with the same query
// against the same server in the same run: the tool executor with a stored
// entry, the tool function, libpq and the shaped JSON, against Debian's
// PostgreSQL 15 started for the run, with the allocator set up as the worker
// sets it. First two 1-row reads (a catalog table's row, and a table's row
// by its key), each unasked (the server's judging of what it uses included:
// its round trips, its catalog query, and the small look at what the
// objects found have, again once the read is planned) and approved
// (read_only false, not judged), so that the judging's cost shows as their
// difference; the unasked read through the tool again and again as the
// superuser and as a role that may only read, on the connection the tool
// keeps between such reads (the server's own time on a processor beside the
// clock: its process's, from /proc) and on a new connection each call; beside
// each, the judging's statements again and again on one warm session, sent
// unprepared as the tool sent them before it kept connections: on the clock,
// with the catalog query's, the literal screen's and the look's shares, and
// the server's own time; then the large answer. The calls
// alternate (tool, psql, tool, ...) so that all see the same load. Reports
// the median and spread of the time per call, the large answer's size, the
// tool's peak memory (this process) and psql's (its own process).
//
//   postgres_tool_bench [rows] [calls]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/heap.h"
#include "families/sql/postgres_db_processor.h"
#include "families/sql/tools/postgresql_read_rules.h"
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

// Runs `sql` (several statements) and answers whether all of it succeeded,
// and the first value of its last result.
bool run_all(PGconn* connection, const std::string& sql, std::string* value = nullptr) {
  bool ok = PQsendQuery(connection, sql.c_str()) != 0;
  while (PGresult* part = PQgetResult(connection)) {
    const auto status = PQresultStatus(part);
    ok = ok && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    if (value != nullptr && status == PGRES_TUPLES_OK) {
      *value = PQntuples(part) > 0 && PQnfields(part) > 0 ? PQgetvalue(part, 0, 0) : "";
    }
    PQclear(part);
  }
  return ok;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The judging of `read` on one session, again and again, each in a
// transaction of its own rolled back: every statement the tool sends for an
// unasked read from its first look at the role to the look once the cursor
// is declared, as `role`'s connection sends them. The loopback's round
// trips are counted, a fraction of a millisecond in all.
struct WarmJudging {
  std::vector<double> total;
  std::vector<double> walk;
  std::vector<double> screen;
  std::vector<double> look;
  //! The server's own time on the processor for the whole judging.
  std::vector<double> server;
  //! The whole literal screen alone, as it ran before its cheap start.
  std::vector<double> whole_screen;
};

// Microseconds the server process `pid` has spent on a processor so far.
double on_processor_micros(const std::string& pid) {
  std::FILE* file = std::fopen(("/proc/" + pid + "/schedstat").c_str(), "r");
  if (file == nullptr) return 0;
  unsigned long long nanos = 0;
  if (std::fscanf(file, "%llu", &nanos) != 1) nanos = 0;
  std::fclose(file);
  return static_cast<double>(nanos) / 1000.0;
}

// The role the warm judging signs in as: the server's superuser, or a role
// that may only read (no superuser, no right to bound temporary files).
struct Role {
  const char* user;
  const char* password;
  bool superuser;
};
constexpr Role kSuperuser = {morvane::testing::PostgresServer::kUser, morvane::testing::PostgresServer::kPassword, true};
constexpr Role kReader = {"bench_reader", "bench-Reader-5150", false};

WarmJudging warm_judging_micros(const morvane::testing::PostgresServer& server, const std::string& read, int calls,
                                const Role& role) {
  namespace tools = morvane::worker::tools;
  const std::string port = server.port_text();
  const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), role.user, role.password, "postgres", nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 0);
  WarmJudging judging;
  const tools::LiteralNames literals = tools::names_beside_literals(read);
  const std::string names = tools::names_parameter(literals.names);
  const std::string screen_start(tools::literal_types_start_query());
  const std::string screen(tools::literal_types_query());
  std::string backend;
  run_all(connection, "SELECT pg_catalog.pg_backend_pid()", &backend);
  // Whether the statement answered a row; false when it failed.
  auto answers_row = [&](const std::string& statement, bool& row) {
    const char* parameter[] = {names.c_str()};
    PGresult* answer = PQexecParams(connection, statement.c_str(), 1, nullptr, parameter, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(answer) == PGRES_TUPLES_OK;
    row = ok && PQntuples(answer) > 0;
    PQclear(answer);
    return ok;
  };
  const std::string no_event_trigger =
      role.superuser ? "SELECT pg_catalog.int4div(1, (e.evtenabled OPERATOR(pg_catalog.=) "
                       "'D'::pg_catalog.\"char\")::pg_catalog.int4) FROM pg_catalog.pg_event_trigger e "
                       "WHERE e.evtenabled OPERATOR(pg_catalog.<>) 'D'::pg_catalog.\"char\""
                     : "SELECT pg_catalog.int4div(1, (e.oid OPERATOR(pg_catalog.=) "
                       "'0'::pg_catalog.oid)::pg_catalog.int4) FROM pg_catalog.pg_event_trigger e";
  const std::string walk = "SET LOCAL search_path = pg_catalog, pg_temp; SET LOCAL jit = off; "
                           "SET LOCAL work_mem = '64kB'; SET LOCAL join_collapse_limit = 1; "
                           "SET LOCAL from_collapse_limit = 1; SET LOCAL enable_mergejoin = off; "
                           "SET LOCAL enable_hashjoin = off; " +
                           std::string(tools::uses_query()) +
                           "; SET LOCAL search_path TO DEFAULT; SET LOCAL jit TO DEFAULT; SET LOCAL work_mem TO DEFAULT; "
                           "SET LOCAL join_collapse_limit TO DEFAULT; SET LOCAL from_collapse_limit TO DEFAULT; "
                           "SET LOCAL enable_mergejoin TO DEFAULT; SET LOCAL enable_hashjoin TO DEFAULT";
  auto fail = [&] {
    std::fprintf(stdout, "the judging failed on a warm session: %s\n", PQerrorMessage(connection));
    judging = {};
  };
  for (int call = 0; PQstatus(connection) == CONNECTION_OK && call < calls; ++call) {
    if (literals.literals) {
      // The whole screen alone, outside the judging's time.
      bool typed = false;
      const auto whole_start = Clock::now();
      if (!answers_row(screen, typed) || typed) {
        fail();
        break;
      }
      judging.whole_screen.push_back(since(whole_start));
    }
    const double server_start = on_processor_micros(backend);
    const auto start = Clock::now();
    if (!run_all(connection,
                 "SELECT pg_catalog.concat(pg_catalog.pg_is_in_recovery(), ' ', "
                 "pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMPORARY'), ' ', "
                 "(SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) CURRENT_USER))") ||
        !run_all(connection, role.superuser ? "BEGIN READ WRITE ISOLATION LEVEL READ COMMITTED; "
                                              "LOCK TABLE pg_catalog.pg_event_trigger IN SHARE MODE"
                                            : "BEGIN READ WRITE ISOLATION LEVEL READ COMMITTED")) {
      fail();
      break;
    }
    if (literals.literals) {
      // As the tool sends it: the cheap start, then the whole screen only
      // where the start answered a row.
      const auto screen_begins = Clock::now();
      bool started = false;
      bool typed = false;
      if (!answers_row(screen_start, started) || (started && (!answers_row(screen, typed) || typed))) {
        fail();
        break;
      }
      judging.screen.push_back(since(screen_begins));
    }
    PGresult* prepared = PQprepare(connection, "", read.c_str(), 0, nullptr);
    const bool parsed = PQresultStatus(prepared) == PGRES_COMMAND_OK;
    PQclear(prepared);
    PGresult* described = parsed ? PQdescribePrepared(connection, "") : nullptr;
    std::vector<std::uint32_t> types;
    for (int column = 0; described != nullptr && column < PQnfields(described); ++column) {
      types.push_back(PQftype(described, column));
    }
    PQclear(described);
    std::string answer;
    const auto walk_start = Clock::now();
    const bool walked =
        parsed && run_all(connection, no_event_trigger) &&
        run_all(connection, tools::judged_view_statement(read, types)) &&
        (role.superuser || run_all(connection, no_event_trigger)) &&
        run_all(connection, std::string(tools::lock_judged_view_statement())) &&
        run_all(connection, walk, &answer);
    const double walk_micros = since(walk_start);
    const tools::UsesJudgement judged = tools::judge_uses(answer);
    if (!walked || judged.refusal || judged.look.empty()) {
      if (judged.refusal) std::fprintf(stdout, "the read was not judged to run unasked: %s\n", judged.refusal->c_str());
      fail();
      break;
    }
    std::string looked;
    const bool declared =
        run_all(connection, judged.may_bound_temp_files
                                ? "SET TRANSACTION READ ONLY; SET LOCAL temp_file_limit = '256MB'"
                                : "SET TRANSACTION READ ONLY; SET LOCAL statement_timeout = '30s'") &&
        run_all(connection, "DECLARE morvane_rows NO SCROLL CURSOR FOR " + tools::judged_read_statement(""));
    const auto look_start = Clock::now();
    if (!declared || !run_all(connection, judged.look, &looked) || looked != judged.looked) {
      fail();
      break;
    }
    judging.look.push_back(since(look_start));
    judging.total.push_back(since(start));
    judging.server.push_back(on_processor_micros(backend) - server_start);
    judging.walk.push_back(walk_micros);
    if (!run_all(connection, "FETCH FORWARD 1000 FROM morvane_rows; ROLLBACK")) {
      fail();
      break;
    }
  }
  PQfinish(connection);
  return judging;
}

// The trees the server prints while a statement is analysed, kept from its
// LOG messages; the rest of its messages are dropped.
void keep_printed_tree(void* argument, const PGresult* message) {
  const char* primary = PQresultErrorField(message, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(message, PG_DIAG_MESSAGE_DETAIL);
  if (primary != nullptr && detail != nullptr && morvane::worker::tools::kPrintedTreeMessage == primary) {
    static_cast<std::vector<std::string>*>(argument)->emplace_back(detail);
  }
}

// The same read judged on one warm session of the primary the way a standby
// or a role without TEMP has it judged: from the server's printed analysis
// of the prepared statement, nothing defined; the superuser's connection
// turns the server log off for it, as the tool's does. Each round on the
// clock and on the server's processor, from the transaction's start to the
// look once the cursor is declared.
struct PrintedJudging {
  std::vector<double> total;
  std::vector<double> server;
};
PrintedJudging warm_printed_judging_micros(const morvane::testing::PostgresServer& server, const std::string& read,
                                           int calls, const Role& role) {
  namespace tools = morvane::worker::tools;
  const std::string port = server.port_text();
  const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), role.user, role.password, "postgres", nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 0);
  std::vector<std::string> trees;
  PQsetNoticeReceiver(connection, keep_printed_tree, &trees);
  PrintedJudging judging;
  const tools::LiteralNames literals = tools::names_beside_literals(read);
  const std::string names = tools::names_parameter(literals.names);
  const std::string screen_start(tools::literal_types_start_query());
  const std::string screen(tools::literal_types_query());
  const std::string print(tools::print_analysis_statement());
  const std::string stop(tools::stop_printing_analysis_statement());
  std::string backend;
  run_all(connection, "SELECT pg_catalog.pg_backend_pid()", &backend);
  for (int call = 0; PQstatus(connection) == CONNECTION_OK && call < calls; ++call) {
    const double server_start = on_processor_micros(backend);
    const auto start = Clock::now();
    bool ok = run_all(connection,
                      "SELECT pg_catalog.concat(pg_catalog.pg_is_in_recovery(), ' ', "
                      "pg_catalog.has_database_privilege(pg_catalog.current_database(), 'TEMPORARY'), ' ', "
                      "(SELECT rolsuper FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) "
                      "CURRENT_USER))") &&
              run_all(connection, std::string("BEGIN READ ONLY ISOLATION LEVEL READ COMMITTED; ") +
                                      (role.superuser ? "SET LOCAL log_min_messages = fatal; " : "") + print);
    if (ok && literals.literals) {
      const char* parameter[] = {names.c_str()};
      PGresult* started = PQexecParams(connection, screen_start.c_str(), 1, nullptr, parameter, nullptr, nullptr, 0);
      const bool whole = PQresultStatus(started) == PGRES_TUPLES_OK && PQntuples(started) > 0;
      ok = PQresultStatus(started) == PGRES_TUPLES_OK;
      PQclear(started);
      if (ok && whole) {
        PGresult* screened = PQexecParams(connection, screen.c_str(), 1, nullptr, parameter, nullptr, nullptr, 0);
        ok = PQresultStatus(screened) == PGRES_TUPLES_OK && PQntuples(screened) == 0;
        PQclear(screened);
      }
    }
    trees.clear();
    PGresult* prepared = ok ? PQprepare(connection, "morvane_judged", read.c_str(), 0, nullptr) : nullptr;
    ok = ok && PQresultStatus(prepared) == PGRES_COMMAND_OK && trees.size() == 1;
    PQclear(prepared);
    const tools::PrintedTree tree = ok ? tools::read_printed_tree(trees.front()) : tools::PrintedTree{};
    std::string answer;
    ok = ok && !tree.refusal &&
         run_all(connection, stop + "; SET LOCAL search_path = pg_catalog, pg_temp; SET LOCAL jit = off; "
                                    "SET LOCAL work_mem = '64kB'; SET LOCAL join_collapse_limit = 1; "
                                    "SET LOCAL from_collapse_limit = 1; SET LOCAL enable_mergejoin = off; "
                                    "SET LOCAL enable_hashjoin = off");
    if (ok) {
      const std::vector<std::string> parameters = tools::printed_uses_parameters(tree);
      const char* values[] = {parameters[0].c_str(), parameters[1].c_str()};
      PGresult* walked = PQexecParams(connection, std::string(tools::printed_uses_query()).c_str(), 2, nullptr,
                                      values, nullptr, nullptr, 0);
      ok = PQresultStatus(walked) == PGRES_TUPLES_OK && PQntuples(walked) == 1;
      if (ok) answer = PQgetvalue(walked, 0, 0);
      PQclear(walked);
    }
    ok = ok && run_all(connection, "SET LOCAL search_path TO DEFAULT; SET LOCAL jit TO DEFAULT; "
                                   "SET LOCAL work_mem TO DEFAULT; SET LOCAL join_collapse_limit TO DEFAULT; "
                                   "SET LOCAL from_collapse_limit TO DEFAULT; SET LOCAL enable_mergejoin TO DEFAULT; "
                                   "SET LOCAL enable_hashjoin TO DEFAULT");
    const tools::UsesJudgement judged = tools::judge_uses(answer);
    ok = ok && !judged.refusal && !judged.look.empty();
    trees.clear();
    ok = ok &&
         run_all(connection, (judged.may_bound_temp_files ? "SET LOCAL temp_file_limit = '256MB'; "
                                                          : "SET LOCAL statement_timeout = '30s'; ") +
                                 print) &&
         run_all(connection, "DECLARE morvane_rows NO SCROLL CURSOR FOR " + read) && trees.size() == 1 &&
         tools::read_printed_tree(trees.front()).objects == tree.objects;
    std::string looked;
    ok = ok && run_all(connection, stop + "; " + judged.look, &looked) && looked == judged.looked;
    if (!ok) {
      std::fprintf(stdout, "the printed judging failed on a warm session: %s\n", PQerrorMessage(connection));
      judging = {};
      break;
    }
    judging.total.push_back(since(start));
    judging.server.push_back(on_processor_micros(backend) - server_start);
    run_all(connection, "FETCH FORWARD 1000 FROM morvane_rows; ROLLBACK; DEALLOCATE morvane_judged");
  }
  PQfinish(connection);
  return judging;
}

// Unasked reads through the tool as one role, call after call: each on the
// connection the tool kept from the call before (`kept`), its server
// process's own time on a processor beside the clock, or each on a new
// connection (the kept ones closed before every call), on the clock alone.
struct ToolCalls {
  std::vector<double> clock;
  std::vector<double> server;
};
ToolCalls unasked_tool_calls(const morvane::testing::PostgresServer& server, const OrderedJson& credentials,
                             const std::string& read, int calls, bool kept) {
  using morvane::toolkit::PostgresDBProcessor;
  ToolCalls measured;
  PostgresDBProcessor::close_kept_connections();
  const std::string user = credentials["postgres"]["user"].get<std::string>();
  auto call_tool = [&] {
    const OrderedJson answer =
        morvane::worker::tools::execute_tool("postgresql_sql_query", {{"query", read}}, credentials);
    if (answer.value("success", false) != true || answer["data"]["table"]["total_count"] != "1") {
      std::fprintf(stdout, "postgresql.sql_query failed: %s\n", answer.dump().substr(0, 400).c_str());
      return false;
    }
    return true;
  };
  // The first call makes the connection kept for the rest.
  if (kept && !call_tool()) return {};
  for (int call = 0; call < calls; ++call) {
    if (!kept) PostgresDBProcessor::close_kept_connections();
    // The kept connection's server process, by the role's idle session.
    const std::string backend =
        kept ? server.exec("SELECT pid FROM pg_stat_activity WHERE application_name = 'morvane' AND usename = '" +
                           user + "' AND state = 'idle'")
             : std::string();
    const double server_start = kept ? on_processor_micros(backend) : 0;
    const auto start = Clock::now();
    if (!call_tool()) return {};
    measured.clock.push_back(since(start));
    if (kept) measured.server.push_back(on_processor_micros(backend) - server_start);
  }
  PostgresDBProcessor::close_kept_connections();
  return measured;
}

// One 1-row read through the tool, judged and approved, beside psql, and its
// judging on a warm session.
bool bench_one_row_read(const morvane::testing::PostgresServer& server, const OrderedJson& credentials,
                        const OrderedJson& reader_credentials, const char* what, const std::string& read,
                        int calls) {
  std::vector<double> judged_micros;
  std::vector<double> approved_micros;
  std::vector<double> psql_micros;
  for (int call = 0; call < calls; ++call) {
    for (const bool read_only : {true, false}) {
      const auto start = Clock::now();
      const OrderedJson answer = morvane::worker::tools::execute_tool(
          "postgresql_sql_query", {{"query", read}, {"read_only", read_only}}, credentials);
      (read_only ? judged_micros : approved_micros).push_back(since(start));
      if (answer.value("success", false) != true || answer["data"]["table"]["total_count"] != "1") {
        std::fprintf(stdout, "postgresql.sql_query failed: %s\n", answer.dump().substr(0, 400).c_str());
        return false;
      }
    }
    const ChildRun psql = run_psql(server, read);
    if (!WIFEXITED(psql.status) || WEXITSTATUS(psql.status) != 0) {
      std::fprintf(stdout, "psql failed (status %d)\n", psql.status);
      return false;
    }
    psql_micros.push_back(psql.micros);
  }
  const ToolCalls kept = unasked_tool_calls(server, credentials, read, calls, true);
  const ToolCalls kept_reader = unasked_tool_calls(server, reader_credentials, read, calls, true);
  const ToolCalls fresh = unasked_tool_calls(server, credentials, read, calls, false);
  const ToolCalls fresh_reader = unasked_tool_calls(server, reader_credentials, read, calls, false);
  // Where the reading role may not create temporary objects (as on a
  // standby), the tool judges the server's printed analysis instead.
  server.exec("REVOKE TEMPORARY ON DATABASE postgres FROM PUBLIC");
  const ToolCalls kept_printed = unasked_tool_calls(server, reader_credentials, read, calls, true);
  server.exec("GRANT TEMPORARY ON DATABASE postgres TO PUBLIC");
  if (kept.clock.empty() || kept_reader.clock.empty() || fresh.clock.empty() || fresh_reader.clock.empty() ||
      kept_printed.clock.empty()) {
    return false;
  }
  const WarmJudging warm = warm_judging_micros(server, read, calls, kSuperuser);
  if (warm.total.empty()) return false;
  const WarmJudging warm_reader = warm_judging_micros(server, read, calls, kReader);
  if (warm_reader.total.empty()) return false;
  const PrintedJudging printed = warm_printed_judging_micros(server, read, calls, kSuperuser);
  const PrintedJudging printed_reader = warm_printed_judging_micros(server, read, calls, kReader);
  if (printed.total.empty() || printed_reader.total.empty()) return false;
  std::printf("postgresql.sql_query, %s, %d calls each, alternating:\n  %s\n", what, calls, read.c_str());
  print_times("  unasked (judged)", judged_micros);
  print_times("  approved (not judged)", approved_micros);
  print_times("  psql -c", psql_micros);
  std::printf("  the judging, per call (medians): %.1f ms\n",
              (percentile(judged_micros, 50) - percentile(approved_micros, 50)) / 1000.0);
  for (const auto& [label, calls_kept, calls_fresh] :
       {std::tuple{"superuser", &kept, &fresh}, std::tuple{"reading role", &kept_reader, &fresh_reader}}) {
    std::printf("  the tool's unasked read, judged and read, as the %s:\n", label);
    print_times("    kept connection", calls_kept->clock);
    print_times("      the server's time", calls_kept->server);
    print_times("    new connection", calls_fresh->clock);
  }
  std::printf("  the tool's unasked read as the reading role without TEMP, judged from the printed analysis:\n");
  print_times("    kept connection", kept_printed.clock);
  print_times("      the server's time", kept_printed.server);
  for (const auto& [label, judged] : {std::pair{"superuser", &warm}, std::pair{"reading role", &warm_reader}}) {
    std::printf("  the judging alone, warm, its statements sent unprepared (as before they were kept), as the %s:\n",
                label);
    print_times("    on the clock", judged->total);
    print_times("    the server's time", judged->server);
    std::printf("      of it (p50, on the clock): the catalog query and the view's definition %.1f ms, the literal "
                "screen %.1f ms (the whole screen alone %.1f ms), the look once planned %.1f ms\n",
                percentile(judged->walk, 50) / 1000.0, percentile(judged->screen, 50) / 1000.0,
                percentile(judged->whole_screen, 50) / 1000.0, percentile(judged->look, 50) / 1000.0);
  }
  for (const auto& [label, judged] :
       {std::pair{"superuser", &printed}, std::pair{"reading role (its log gets the tree)", &printed_reader}}) {
    std::printf("  judged from the printed analysis instead, nothing defined, warm, as the %s:\n", label);
    print_times("    on the clock", judged->total);
    print_times("    the server's time", judged->server);
  }
  return true;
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

  // The 1-row reads, judged and not, beside psql; their judging warm.
  const int small_calls = std::max(calls * 4, 20);
  server.exec("CREATE TABLE orders (id integer PRIMARY KEY, placed timestamptz NOT NULL DEFAULT now(), "
              "customer text, total numeric(12, 2)); CREATE INDEX orders_placed ON orders (placed); "
              "INSERT INTO orders (id, customer, total) SELECT g, 'c' || g % 100, g / 7.0 "
              "FROM generate_series(1, 1000) g; ANALYZE orders");
  server.exec(std::string("CREATE ROLE ") + kReader.user + " LOGIN PASSWORD '" + kReader.password +
              "'; GRANT SELECT ON orders TO " + kReader.user);
  OrderedJson reader_credentials = credentials;
  reader_credentials["postgres"]["user"] = kReader.user;
  reader_credentials["postgres"]["password"] = kReader.password;
  if (!bench_one_row_read(server, credentials, reader_credentials, "a catalog table's row",
                          "SELECT relname, reltuples FROM pg_class WHERE relname = 'pg_class'", small_calls) ||
      !bench_one_row_read(server, credentials, reader_credentials, "a table's row by its key",
                          "SELECT id, placed, total FROM orders WHERE id = 42", small_calls)) {
    return 1;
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
