// What the kubectl runner adds to each command: a fake kubectl (a /bin/sh
// script printing one line) started bare, then through the runner in native
// mode, with a filter stage, and in token mode (a private kubeconfig written
// and removed per run).
//
//   kubectl_runner_bench [commands per form, default 300]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stats.h"
#include "common/process.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/utils/toolkit_log.h"

namespace fs = std::filesystem;
using morvane::toolkit::KubectlApiProcessor;

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 300;
  if (count < 1) count = 1;

  std::string pattern = (fs::temp_directory_path() / "morvane-kubectl-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path program = dir / "kubectl";
  std::ofstream(program) << "#!/bin/sh\necho 'NAME READY STATUS'\n";
  fs::permissions(program, fs::perms::owner_all);
  const char* path = ::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

  morvane::toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  morvane::SpawnOptions bare;
  bare.argv = {"kubectl", "get", "pods"};
  bare.stdout_fd = null_fd;
  KubectlApiProcessor native({}, true);
  KubectlApiProcessor token_mode({"https://127.0.0.1:6443", "bench-token", "", ""}, false);
  // The four forms take turns, so a change in the machine's load falls on
  // all of them alike.
  const std::vector<std::function<bool()>> forms = {
      [&] {
        auto pid = morvane::spawn_process(bare);
        if (!pid) return false;
        auto status = morvane::wait_process(*pid);
        return status && *status == 0;
      },
      [&] { return !native.execute_command("kubectl get pods").empty(); },
      [&] { return !native.execute_command("kubectl get pods | grep READY").empty(); },
      [&] { return !token_mode.execute_command("kubectl get pods").empty(); },
  };
  std::vector<std::vector<double>> micros(forms.size());
  for (int index = 0; index < count; ++index) {
    for (size_t form = 0; form < forms.size(); ++form) {
      const double took = timed(forms[form]);
      if (took < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
      }
      micros[form].push_back(took);
    }
  }
  ::close(null_fd);
  fs::remove_all(dir);
  const auto& direct = micros[0];
  const auto& through_runner = micros[1];
  const auto& with_filter = micros[2];
  const auto& in_token_mode = micros[3];

  print_latency("kubectl script started bare", direct);
  print_latency("through the runner, native mode", through_runner);
  print_latency("through the runner, | grep", with_filter);
  print_latency("through the runner, token mode", in_token_mode);
  std::printf("runner overhead per command at p50: native %.1f us, token mode %.1f us\n",
              percentile(through_runner, 50) - percentile(direct, 50),
              percentile(in_token_mode, 50) - percentile(direct, 50));
  return 0;
}
