// The asset index: a rebuild from a real assets.db of N assets (time, peak
// memory, index size), then searches of 1 to 3 fuzzy terms with and without
// filters, top 20, on the cached searcher and on a freshly opened one.
//
//   search_index_bench [assets] [searches]
//
// The indexer's log goes to /dev/null; only the figures are printed.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

const char* kWords[] = {"checkout", "payments", "latency", "errors", "redis", "postgres", "gateway", "ingress",
                        "orders", "billing", "search", "inventory", "auth", "session", "queue", "worker"};

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string word(std::mt19937& random) { return kWords[random() % std::size(kWords)]; }

// A third each: Grafana dashboards of three PromQL panels, Kubernetes
// deployments and Datadog monitors.
void write_assets(const fs::path& db_path, int count) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, connector_type INTEGER NOT "
               "NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, metadata TEXT, is_active INTEGER "
               "DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, 't', 't')",
                     -1, &insert, nullptr);
  std::mt19937 random(7);
  for (int i = 0; i < count; ++i) {
    const std::string uid = "a" + std::to_string(i);
    const std::string a = word(random), b = word(random);
    int connector = 28, model = 302;
    std::string metadata;
    if (i % 3 == 0) {
      metadata = R"({"dashboard": {"uid": ")" + uid + R"(", "title": ")" + a + " " + b + R"(", "panels": [)";
      for (int p = 0; p < 3; ++p) {
        metadata += (p ? "," : "") + std::string(R"({"id": )") + std::to_string(p) + R"(, "type": "graph", "title": ")" +
                    word(random) + R"( rate", "targets": [{"expr": "rate(http_requests_total{service=\")" + a +
                    R"x(\"}[5m])"}]})x";
      }
      metadata += "]}}";
    } else if (i % 3 == 1) {
      connector = 47;
      model = 6003;
      metadata = R"({"metadata": {"name": ")" + a + "-" + uid + R"(", "namespace": ")" + b + R"("}})";
    } else {
      connector = 12;
      model = 101;
      metadata = R"({"id": ")" + uid + R"(", "name": ")" + a + " high " + b + R"(", "query": "avg:)" + a +
                 R"(.latency{service:)" + b + R"(} > 1"})";
    }
    sqlite3_bind_int(insert, 1, connector);
    sqlite3_bind_int(insert, 2, model);
    sqlite3_bind_text(insert, 3, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::uintmax_t size_of(const fs::path& dir) {
  std::uintmax_t size = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) size += entry.file_size();
  }
  return size;
}

// A misspelt word now and then, as people type.
std::string typo(std::string text, std::mt19937& random) {
  if (random() % 2 == 0 && text.size() > 3) text.erase(random() % text.size(), 1);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 500;
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, 2);

  std::string pattern = (fs::temp_directory_path() / "morvane-search-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  write_assets(dir / "assets.db", assets);
  IndexStore store(dir / "search_index");

  auto start = Clock::now();
  const auto stats = index_connector_assets(store, dir / "assets.db", std::nullopt, true);
  const double rebuild_ms = millis_since(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rebuild of %d assets (%d documents): %.0f ms, peak memory %ld MB, index %.1f MB\n", assets,
              stats["indexed"].get<int>(), rebuild_ms, usage.ru_maxrss / 1024,
              static_cast<double>(size_of(dir / "search_index")) / 1048576.0);

  std::mt19937 random(11);
  for (bool filtered : {false, true}) {
    for (bool cached : {true, false}) {
      std::vector<double> micros;
      for (int i = 0; i < searches; ++i) {
        SearchRequest request;
        std::string query = typo(word(random), random);
        for (unsigned extra = random() % 3; extra > 0; --extra) query += " " + typo(word(random), random);
        request.query = query;
        if (filtered) {
          request.doc_types = {"panel", "dashboard"};
          request.platforms = {"grafana"};
        }
        IndexStore fresh(dir / "search_index");
        IndexStore& target = cached ? store : fresh;
        const auto began = Clock::now();
        const auto result = search_resources(target, request);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        if (result.contains("error")) std::printf("search failed: %s\n", result["error"].dump().c_str());
      }
      const std::string label = std::string("search, top 20, ") + (filtered ? "with filters" : "no filters") + ", " +
                                (cached ? "cached searcher" : "fresh searcher");
      print_latency(label.c_str(), micros);
    }
  }
  fs::remove_all(dir);
}
