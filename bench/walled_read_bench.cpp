// What the walls add to an unasked read: the same `cat` of a small file,
// start to exit, through the gate and the bubblewrap sandbox (with its
// resource limits and system-call filter), beside the bare program started
// without walls through the same process runner; and what the gate's own
// judgment of a recursive read costs beside that read, on a tree of many
// small files.
//
//   walled_read_bench [runs per form, default 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <algorithm>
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

  const std::string cat = system_program("cat").value_or("/usr/bin/cat");
  std::vector<double> bare, walled, judged;
  for (int run = 0; run < count; ++run) {
    bare.push_back(timed([&] {
      morvane::command::RunRequest request;
      request.pipeline = {{cat, file.string()}};
      auto outcome = morvane::command::run_command(request);
      return outcome && outcome->exit_code == 0;
    }));
    walled.push_back(timed([&] {
      const auto result = run_walled({cat, file.string()}, std::chrono::seconds(60), "", command);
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

  // A source tree of 19,800 small files: the gate's judgment of a recursive
  // grep over it, beside the grep itself.
  const fs::path tree = fs::temp_directory_path() / "morvane-walled-read-bench-tree";
  fs::remove_all(tree);
  for (int folder = 0; folder < 99; ++folder) {
    const fs::path dir = tree / ("pkg" + std::to_string(folder));
    fs::create_directories(dir);
    for (int index = 0; index < 200; ++index) {
      std::ofstream(dir / ("file" + std::to_string(index) + ".txt")) << "line " << index << " of a source file\n";
    }
  }
  const std::string grep = system_program("grep").value_or("/usr/bin/grep");
  const std::string recursive = "grep -r needle " + tree.string();
  std::vector<double> judging, searching;
  const int tree_runs = std::max(1, count / 10);
  for (int run = 0; run < tree_runs; ++run) {
    judging.push_back(timed([&] { return judge_shell_command(recursive).kind == ShellVerdict::Kind::run_walled; }));
    searching.push_back(timed([&] {
      morvane::command::RunRequest request;
      request.pipeline = {{grep, "-r", "needle", tree.string()}};
      auto outcome = morvane::command::run_command(request);
      return outcome && outcome->exit_code == 1;
    }));
  }
  fs::remove_all(tree);
  print_latency("gate's judgment of grep -r over 19,800 files", judging);
  print_latency("unwalled grep -r over the same files", searching);
  return 0;
}
