// The investigation store on a real SQLite file: saving and loading a
// conversation that holds 5 MB of JSON, and reading a history page of 50
// over 10,000 investigations.
//
//   investigation_store_bench [rounds] [investigations]
//
// The store's log goes to /dev/null; only the figures are printed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conversations.h"
#include "stats.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::worker::InvestigationDB;
using morvane::worker::OrderedJson;

// Microseconds from `start` to now on the steady clock, which a change of the system's time cannot
// move.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Prints the call count and the 50th and 99th percentiles of `micros` to `out`, ranked by
// stats.h's `percentile`.
void print_latency_to(std::FILE* out, const char* label, const std::vector<double>& micros) {
  std::fprintf(out, "%s: %zu calls, p50 %.1f us, p99 %.1f us\n", label, micros.size(), percentile(micros, 50),
               percentile(micros, 99));
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the defaults hold; `std::atoi` turns text that is not a number into 0, which
  // leaves both timing loops with no rounds.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int investigations = argc > 2 ? std::atoi(argv[2]) : 10000;

  // The figures go through their own stream on a copy of stdout, and stderr, where the store logs,
  // is then pointed at /dev/null.
  std::FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);

  // `mkdtemp` replaces the trailing XXXXXX in place, so afterwards `pattern` names the created
  // directory.
  std::string pattern = (fs::temp_directory_path() / "morvane-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  {
    // The inner scope ends `db` before `fs::remove_all` deletes its file.
    InvestigationDB db(dir / "assets.db", morvane::worker::worker_log());

    const OrderedJson conversation = conversation_of(5 * 1024 * 1024);
    // One investigation, created from an empty turn; every round saves over its conversation.
    const std::string id = db.create_investigation({}).first;
    std::vector<double> saves;
    std::vector<double> loads;
    for (int round = 0; round < rounds; ++round) {
      const OrderedJson metadata = {{"pending_tool_calls", OrderedJson::array()}, {"round", round}};
      auto start = Clock::now();
      if (!db.save_investigation_conversation(id, conversation, metadata, "in_progress")) return 1;
      saves.push_back(micros_since(start));
      start = Clock::now();
      const OrderedJson record = db.get_investigation(id);
      loads.push_back(micros_since(start));
      // Compares only the message count, a cheap sign that the load parsed the whole conversation
      // back.
      if (record["full_conversation"].size() != conversation.size()) return 1;
    }
    std::fprintf(out, "conversation of %.1f MB JSON (%zu messages)\n",
                 static_cast<double>(conversation.dump().size()) / (1024.0 * 1024.0), conversation.size());
    print_latency_to(out, "  save_investigation_conversation", saves);
    print_latency_to(out, "  get_investigation (load and parse)", loads);

    // Short turns, each with a little metadata and a two-message conversation.
    const auto fill_start = Clock::now();
    for (int investigation_idx = 0; investigation_idx < investigations; ++investigation_idx) {
      morvane::worker::NewTurn turn;
      turn.user_message = "why is service " + std::to_string(investigation_idx) + " slow?";
      turn.metadata = {{"title", "Investigation " + std::to_string(investigation_idx)}, {"alert_ids", {1, 2, 3}}};
      db.create_investigation(turn);
    }
    std::fprintf(out, "%d investigations created in %.2f s\n", investigations, micros_since(fill_start) / 1e6);
    std::vector<double> first_pages;
    std::vector<double> deep_pages;
    for (int round = 0; round < rounds * 10; ++round) {
      auto start = Clock::now();
      // Asks for 51 rows for a page of 50 (+1). The store holds `investigations` plus the one
      // above, so below 50 the page falls short: 40 gives 41 rows, and the run ends with 1.
      if (db.get_investigation_history(std::nullopt, 51, 0).size() != 51) return 1;
      first_pages.push_back(micros_since(start));
      start = Clock::now();
      (void)db.get_investigation_history(std::nullopt, 51, investigations / 2);
      deep_pages.push_back(micros_since(start));
    }
    print_latency_to(out, "  history page of 50 (+1), offset 0", first_pages);
    print_latency_to(out, "  history page of 50 (+1), offset half-way", deep_pages);
    db.close();
  }
  // Runs only once `db` is closed and destroyed, so no open store is deleted.
  fs::remove_all(dir);
  return 0;
}
