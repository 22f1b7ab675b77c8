// What the walls add to an unasked read: the same `cat` of a small file,
// start to exit, through the gate and the bubblewrap sandbox (with its
// resource limits), beside the bare program started without walls.
//
//   walled_read_bench [runs per form, default 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stats.h"
#include "common/command/process_runner.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/shell_sandbox.h"

namespace fs = std::filesystem;
using namespace morvane::worker::tools;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  if (!sandbox_available()) {
    std::fprintf(stderr, "the sandbox cannot start here (bubblewrap, user namespaces)\n");
    return 1;
  }
  const fs::path file = fs::temp_directory_path() / "morvane-walled-read-bench.log";
  std::ofstream(file) << "one line of a log\n";
  const std::string command = "cat " + file.string();

  std::vector<double> bare, walled, judged;
  for (int run = 0; run < count; ++run) {
    bare.push_back(timed([&] {
      morvane::command::RunRequest request;
      request.pipeline = {{"cat", file.string()}};
      auto outcome = morvane::command::run_command(request);
      return outcome && outcome->exit_code == 0;
    }));
    walled.push_back(timed([&] {
      const auto result = run_walled({"cat", file.string()}, std::chrono::seconds(60), "", command);
      return result.value("success", false);
    }));
    judged.push_back(timed([&] {
      const auto verdict = judge_shell_command(command);
      if (verdict.kind != ShellVerdict::Kind::run_walled) return false;
      return run_walled(verdict.argv, std::chrono::seconds(60), "", command).value("success", false);
    }));
  }
  fs::remove(file);
  print_latency("unwalled read (start to exit)", bare);
  print_latency("walled read (start to exit)", walled);
  print_latency("gate + walled read", judged);
  return 0;
}
