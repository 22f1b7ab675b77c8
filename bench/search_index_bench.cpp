// The asset index: rebuilds from a real assets.db of N assets shaped like
// those the extractors store (Grafana dashboards with panels and variables,
// Datadog monitors and services, Kubernetes deployments, CloudWatch log
// groups, PostgreSQL tables), each rebuild in a process of its own for its
// time and peak memory; then searches of 1 to 3 fuzzy words, some with a
// typo, with and without filters, top 20. Prints medians and spreads (the
// lowest and highest run), the rebuilds' processor time beside their wall
// time, and the machine's load before and after.
//
//   search_index_bench [assets] [searches] [rebuilds]
//
// The indexer's log goes to /dev/null; only the figures are printed.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stats.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace morvane::worker::search;
using morvane::worker::OrderedJson;

// Queries and generated assets draw on the same service and topic words, so searches are bound to
// match something in the index.
const char* kServices[] = {"checkout", "payments", "cart", "frontend", "inventory", "orders", "billing", "auth",
                           "search", "shipping", "recommendations", "ledger", "notifications", "gateway",
                           "catalog", "pricing", "fraud", "sessions", "profile", "reviews"};
const char* kTopics[] = {"latency", "errors", "saturation", "throughput", "memory", "cpu", "disk", "queue depth",
                         "connections", "cache hit ratio", "gc pauses", "replication lag", "timeouts", "retries"};
const char* kRegions[] = {"us-east-1", "eu-west-1", "ap-south-1", "eu-central-1"};

// The array length N is deduced from the array itself, so words can be added to a list without
// updating any count.
template <std::size_t N>
const char* pick(std::mt19937& random, const char* (&words)[N]) {
  return words[random() % N];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each dashboard gets 2 + random() % 5, that is 2 to 6, panel slots. One time in three the first
// slot is a row with id 100 and no query, and the other slots become timeseries panels whose
// titles pair the service with a topic.
OrderedJson grafana_dashboard(std::mt19937& random, const std::string& uid) {
  const std::string service = pick(random, kServices);
  OrderedJson panels = OrderedJson::array();
  const int count = 2 + static_cast<int>(random() % 5);
  for (int p = 0; p < count; ++p) {
    if (p == 0 && random() % 3 == 0) {
      panels.push_back({{"id", 100}, {"type", "row"}, {"title", "Overview"}});
      continue;
    }
    const std::string topic = pick(random, kTopics);
    panels.push_back(
        {{"id", p + 1},
         {"type", "timeseries"},
         {"title", service + " " + topic},
         {"datasource", {{"type", "prometheus"}, {"uid", "prom"}}},
         {"targets",
          {{{"expr", "histogram_quantile(0.99, sum by (le, pod) (rate(http_server_duration_bucket{service=\"" +
                         service + "\", namespace=\"$namespace\", region=\"" + pick(random, kRegions) + "\"}[5m])))"},
            {"refId", "A"}}}}});
  }
  // The dashboard sits beside a "meta" object holding its folder and URL, so the indexer is given
  // both the dashboard body and its metadata.
  return {{"dashboard",
           {{"uid", uid},
            {"title", service + " " + pick(random, kTopics) + " " + uid},
            {"description", "Service level view of " + service + " for the on-call rotation"},
            {"tags", {service, "production"}},
            {"templating",
             {{"list", {{{"name", "namespace"}, {"label", "Namespace"}, {"current", {{"value", "prod"}}}}}}}},
            {"panels", panels}}},
          {"meta", {{"folderTitle", "Services"}, {"url", "/d/" + uid}}}};
}

// The name carries a priority prefix from P1 to P3 and a {{host.name}} placeholder, and topic and
// service also appear in the message and tags.
OrderedJson datadog_monitor(std::mt19937& random, int id) {
  const std::string service = pick(random, kServices);
  const std::string topic = pick(random, kTopics);
  return {{"id", id},
          {"name", "[P" + std::to_string(1 + random() % 3) + "] " + service + " " + topic + " is high on {{host.name}}"},
          {"type", "metric alert"},
          {"query", "avg(last_5m):avg:trace.http.request.duration{service:" + service + ",env:prod} by {host} > 2"},
          {"message", "The " + topic + " of " + service + " crossed its threshold. Runbook: https://wiki/" + service +
                          " @pagerduty-" + service},
          {"tags", {"service:" + service, "env:prod", "team:platform", "tier:1"}},
          {"options", {{"thresholds", {{"critical", 2}, {"warning", 1.5}}}, {"notify_no_data", false}}}};
}

// Replicas and readyReplicas are drawn independently, each from 1 to 6, so they need not agree.
OrderedJson deployment(std::mt19937& random, const std::string& name, const std::string& ns) {
  return {{"metadata",
           {{"name", name},
            {"namespace", ns},
            {"labels", {{"app", name}, {"team", "platform"}, {"version", "v" + std::to_string(random() % 40)}}}}},
          {"spec", {{"replicas", 1 + random() % 6}}},
          {"status", {{"readyReplicas", 1 + random() % 6}}}};
}

// One asset in ten of each kind, in the proportions of a typical estate.
void write_assets(const fs::path& db_path, int count) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  // The table is created and a transaction opened in one call, so every insert in the loop is
  // committed once at the end.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "connector_type INTEGER NOT NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata "
               "TEXT, is_active INTEGER DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, 't', 't')",
                     -1, &insert, nullptr);
  // A fixed seed makes the database identical across runs with the same asset count.
  std::mt19937 random(7);
  for (int i = 0; i < count; ++i) {
    const std::string uid = "a" + std::to_string(i);
    const std::string service = pick(random, kServices);
    int connector = 28, model = 302;
    OrderedJson metadata;
    // i % 10 chooses the kind: 0 to 2 give dashboards (3 in 10), 3 and 4 monitors, 5 and 6
    // deployments, 7 log groups, 8 tables and 9 services. For example, i = 23 gives 3, a monitor
    // with connector 12 and model 101.
    switch (i % 10) {
      case 0: case 1: case 2: metadata = grafana_dashboard(random, uid); break;
      case 3: case 4: connector = 12; model = 101; metadata = datadog_monitor(random, i); break;
      case 5: case 6: connector = 47; model = 6003; metadata = deployment(random, service + "-" + uid, "prod"); break;
      case 7:
        connector = 6; model = 202;
        metadata = {{"logGroupName", "/aws/ecs/" + service + "-" + uid}, {"storedBytes", random() % 100000},
                    {"retentionInDays", 30}};
        break;
      case 8:
        connector = 31; model = 702;
        metadata = {{"name", "public." + service + "_" + uid}, {"description", "Rows of the " + service + " service"},
                    {"columns", {{{"name", "id"}, {"type", "bigint"}}, {{"name", "created_at"}, {"type", "timestamptz"}}}}};
        break;
      default:
        connector = 12; model = 110;
        metadata = {{"prod", {{"calls", {service + "-db", "auth"}}}},
                    {"metrics", {{{"id", "trace." + service + ".hits"}, {"type", "count"}, {"family", "trace"},
                                  {"tags", {"service:" + service}}}}}};
        break;
    }
    const std::string text = metadata.dump();
    sqlite3_bind_int(insert, 1, connector);
    sqlite3_bind_int(insert, 2, model);
    // SQLITE_TRANSIENT makes SQLite copy the text, because uid and text are destroyed at the end
    // of each iteration.
    sqlite3_bind_text(insert, 3, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // Resetting lets the same prepared statement be stepped again; the next iteration's binds
    // replace these values.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Adds the sizes of the regular files under dir, recursing into subdirectories.
std::uintmax_t size_of(const fs::path& dir) {
  std::uintmax_t size = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) size += entry.file_size();
  }
  return size;
}

// Returns the 1-, 5- and 15-minute load averages, the first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The child sends this struct through a pipe as raw bytes, so it has to stay a plain type with no
// pointers or strings.
struct Rebuild {
  double millis = 0;
  long peak_mb = 0;
  int documents = 0;
  //! Processor time of all its threads: what a loaded machine does not change.
  double cpu_millis = 0;
};

// One rebuild in a child process: its wall time, its peak memory and the
// documents it wrote.
Rebuild rebuild_in_child(const fs::path& dir) {
  // Each rebuild runs in a forked child, so the peak memory that wait4 reports belongs to that
  // rebuild alone and not to earlier runs or to this process.
  int channel[2];
  if (::pipe(channel) != 0) std::exit(1);
  const pid_t child = ::fork();
  // The child builds the index, times it and writes the result. Calling _exit skips the exit
  // handlers and static destructors inherited from the parent.
  if (child == 0) {
    ::close(channel[0]);
    IndexStore store(dir / "search_index");
    const auto start = Clock::now();
    const auto stats = index_connector_assets(store, dir / "assets.db", std::nullopt, true);
    // peak_mb is left at 0 here because the parent fills it in from the child's resource usage.
    Rebuild done{millis_since(start), 0, stats.value("indexed", 0)};
    if (::write(channel[1], &done, sizeof done) != sizeof done) ::_exit(1);
    ::_exit(0);
  }
  ::close(channel[1]);
  Rebuild done;
  // The read blocks until the child writes. If the child dies first, the read comes up short and
  // the bench exits.
  if (::read(channel[0], &done, sizeof done) != sizeof done) std::exit(1);
  ::close(channel[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  // On Linux ru_maxrss is in kilobytes, and integer division turns it into whole MB: 1,536,000 kB
  // becomes 1500.
  done.peak_mb = usage.ru_maxrss / 1024;
  // Seconds and microseconds are summed separately and converted to milliseconds. For example, a
  // utime of 1 s 200000 µs and a stime of 0 s 300000 µs give 1000 + 500 = 1500 ms.
  done.cpu_millis = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return done;
}

// The values are taken by copy and sorted, so front and back are the lowest and highest runs.
void print_spread(const char* label, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%s: median %.0f %s, lowest %.0f, highest %.0f (%zu runs)\n", label, percentile(values, 50), unit,
              values.front(), values.back(), values.size());
}

// A misspelt word now and then, as people type.
std::string typo(std::string text, std::mt19937& random) {
  // One call in three, and only for words longer than 4 characters, a character at positions 1 to
  // size-2 is removed, so the first and last letters stay. For "payments" (8 characters) that is
  // position 1 to 6. The second random() call happens only when the first check passes.
  if (random() % 3 == 0 && text.size() > 4) text.erase(1 + random() % (text.size() - 2), 1);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns an unreadable argument into 0.
  const int assets = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rebuilds = argc > 3 ? std::atoi(argv[3]) : 5;
  // Redirecting stderr to /dev/null silences the indexer's log, and the forked children inherit
  // the redirect. stdout still carries the figures.
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, 2);

  // mkdtemp rewrites the XXXXXX in place, so it needs the string's mutable buffer.
  std::string pattern = (fs::temp_directory_path() / "morvane-search-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  write_assets(dir / "assets.db", assets);
  std::printf("load average before: %s\n", load_average().c_str());

  std::vector<double> times, peaks, cpu;
  int documents = 0;
  // Every rebuild writes to the same search_index directory, and the document count kept is that
  // of the last run.
  for (int run = 0; run < rebuilds; ++run) {
    const Rebuild done = rebuild_in_child(dir);
    times.push_back(done.millis);
    peaks.push_back(static_cast<double>(done.peak_mb));
    cpu.push_back(done.cpu_millis);
    documents = done.documents;
  }
  std::printf("rebuild of %d assets (%d documents), index %.1f MB\n", assets, documents,
              static_cast<double>(size_of(dir / "search_index")) / 1048576.0);
  print_spread("  time", times, "ms");
  print_spread("  processor time, all threads", cpu, "ms");
  print_spread("  peak memory of the process", peaks, "MB");

  // The index is opened in this process only after every child has finished and exited.
  IndexStore store(dir / "search_index");
  // A fixed seed, separate from the data's seed, gives the same queries on every run.
  std::mt19937 random(11);
  // The random stream carries on from the unfiltered pass into the filtered one, so the two passes
  // use different queries.
  for (bool filtered : {false, true}) {
    std::vector<double> micros;
    for (int i = 0; i < searches; ++i) {
      SearchRequest request;
      std::string query = typo(pick(random, kServices), random);
      // Zero to two topic words are added to the service word. Some topics such as "queue depth"
      // contain a space, so a query can have more than three words.
      for (unsigned extra = random() % 3; extra > 0; --extra) query += " " + typo(pick(random, kTopics), random);
      request.query = query;
      if (filtered) {
        request.doc_types = {"panel", "dashboard"};
        request.platforms = {"grafana"};
      }
      const auto began = Clock::now();
      // Only the search call is timed, not building the request.
      const auto result = search_resources(store, request);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      // A failed search is reported, but its time still counts in the latencies.
      if (result.contains("error")) std::printf("search failed: %s\n", result["error"].dump().c_str());
    }
    print_latency(filtered ? "search, top 20, with filters" : "search, top 20, no filters", micros);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  // Deletes the temporary directory, including the database and the index.
  fs::remove_all(dir);
}
