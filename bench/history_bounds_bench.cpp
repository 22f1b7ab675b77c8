// A history page and a reopen, with and without three investigations of
// 20 MB each: both read what was kept when the turns were stored, so their
// time should not grow with what the stored investigations weigh.
//
//   history_bounds_bench [rounds, default 20] [megabytes per large one, default 20]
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
using morvane::worker::ToolResults;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> page;
  std::vector<double> reopen_small;
  std::vector<double> reopen_large;
};

// A page of 50 and a reopen (the latest turn, tool results cut to heads),
// as the interface asks for them.
void measure(InvestigationDB& db, int rounds, const std::string& small, const std::string& large, Figures& figures) {
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    (void)db.get_investigation_history(std::nullopt, 51, 0);
    figures.page.push_back(millis_since(start));
    start = Clock::now();
    (void)db.get_investigation(small, ToolResults::bounded);
    figures.reopen_small.push_back(millis_since(start));
    if (!large.empty()) {
      start = Clock::now();
      (void)db.get_investigation(large, ToolResults::bounded);
      figures.reopen_large.push_back(millis_since(start));
    }
  }
}

void print(std::FILE* out, const char* label, const std::vector<double>& millis) {
  if (millis.empty()) return;
  std::fprintf(out, "  %-40s p50 %8.2f ms  p99 %8.2f ms\n", label, percentile(millis, 50), percentile(millis, 99));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 20.0;

  std::FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);

  std::string pattern = (fs::temp_directory_path() / "morvane-history-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  {
    InvestigationDB db(dir / "assets.db", morvane::worker::worker_log());
    // 60 short investigations, each with a small conversation.
    std::string small;
    for (int index = 0; index < 60; ++index) {
      morvane::worker::NewTurn turn;
      turn.user_message = "why is service " + std::to_string(index) + " slow?";
      turn.metadata = {{"title", "Investigation " + std::to_string(index)}, {"alert_ids", {1, 2, 3}}};
      small = db.create_investigation(turn).first;
      db.save_investigation_conversation(small, conversation_of(8 * 1024), OrderedJson::object(), "completed");
    }
    Figures without;
    measure(db, rounds, small, "", without);

    // Three large ones, the newest, so that the first page shows them: a
    // question whose tool answered `megabytes` (what a reopen shows of it is
    // the answer's head).
    const OrderedJson heavy = OrderedJson::array(
        {{{"role", "user"}, {"content", "why is checkout slow?"}},
         {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", OrderedJson::array()}},
         {{"role", "tool"}, {"tool_call_id", "call_1"},
          {"content", std::string(static_cast<size_t>(megabytes * 1024 * 1024), 'x')}},
         {{"role", "assistant"}, {"content", "The data sources are listed above."}}});
    std::string large;
    const auto fill_start = Clock::now();
    for (int index = 0; index < 3; ++index) {
      morvane::worker::NewTurn turn;
      turn.user_message = "large investigation " + std::to_string(index);
      large = db.create_investigation(turn).first;
      db.save_investigation_conversation(large, heavy, OrderedJson::object(), "completed");
    }
    const double fill_seconds = millis_since(fill_start) / 1000;
    Figures with;
    measure(db, rounds, small, large, with);

    std::fprintf(out, "60 small investigations\n");
    print(out, "history page of 50", without.page);
    print(out, "reopen of a small one", without.reopen_small);
    std::fprintf(out, "the same and 3 investigations of %.1f MB JSON each (stored in %.1f s)\n",
                 static_cast<double>(heavy.dump().size()) / (1024.0 * 1024.0), fill_seconds);
    print(out, "history page of 50", with.page);
    print(out, "reopen of a small one", with.reopen_small);
    print(out, "reopen of a large one", with.reopen_large);
    db.close();
  }
  fs::remove_all(dir);
  return 0;
}
