// The served shell's memory around one page of investigation history: the
// store is filled with investigations whose conversations are large, the
// shell serves the interface and starts the worker, and one page is asked
// for over the WebSocket as the sidebar asks for it. The shell's resident
// memory is taken idle, right after the page, and 10 s later.
//
//   history_memory_bench <morvane> [investigations] [conversation KB] [page size]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "conversations.h"
#include "loopback_client.h"
#include "process_cost.h"
#include "served_shell.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: history_memory_bench <morvane> [investigations] [conversation KB] [page size]\n";
    return 2;
  }
  const std::string shell = argv[1];
  const int investigations = argc > 2 ? std::atoi(argv[2]) : 50;
  const size_t conversation_bytes = (argc > 3 ? std::atoi(argv[3]) : 100) * size_t{1024};
  const int page = argc > 4 ? std::atoi(argv[4]) : 50;

  std::string pattern = (fs::temp_directory_path() / "morvane-history-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  {
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);
    morvane::worker::InvestigationDB db(data / "assets.db", morvane::worker::worker_log());
    const auto conversation = conversation_of(conversation_bytes);
    for (int investigation_idx = 0; investigation_idx < investigations; ++investigation_idx) {
      morvane::worker::NewTurn turn;
      turn.user_message = "why is service " + std::to_string(investigation_idx) + " slow?";
      const std::string id = db.create_investigation(turn).first;
      db.save_investigation_conversation(id, conversation, morvane::worker::OrderedJson::object(), "completed");
    }
    db.close();
    ::dup2(saved_stderr, STDERR_FILENO);
  }

  int status = 0;
  try {
    ServedShell shell_process(shell, dir);
    const pid_t pid = shell_process.pid();
    LoopbackClient client(shell_process.port(), shell_process.token());
    client.ensure_worker();
    client.invoke("call_python_bridge", {{"method", "ping"}, {"params", nlohmann::json::object()}});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = resident_mb(pid);

    auto history =
        client.invoke("get_investigation_history", {{"accountId", nullptr}, {"limit", page}, {"offset", 0}});
    const size_t entries = history.is_object() ? history["investigations"].size() : history.size();
    history = nullptr;
    const double after = resident_mb(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double later = resident_mb(pid);
    std::printf(
        "shell RSS around a history page of %zu investigations (%zu KB conversations): idle %.1f MB, right after "
        "%.1f MB, 10 s later %.1f MB (%+.1f MB over idle)\n",
        entries, conversation_bytes / 1024, idle, after, later, later - idle);
    client.invoke("stop_python_bridge", nlohmann::json::object());
  } catch (const std::exception& error) {
    std::cerr << "history_memory_bench: " << error.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
