// What the kubectl runner adds to each command: a fake kubectl (a /bin/sh
// script printing one line) started bare, then through the runner in native
// mode, with a filter stage, and in token mode (a private kubeconfig written
// and removed per run). Then the memory of the real kubectl listing pods
// against the fake vendor answering ITEMS pods (gzip-encoded): started bare,
// as kubectl ran before it had a bound, and through the runner, where it has
// the helpers' memory bound; each with its peak resident memory and outcome.
//
//   kubectl_runner_bench [commands per form, default 300] [ITEMS, default 1000000]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stats.h"
#include "common/command/system_programs.h"
#include "common/process.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using morvane::toolkit::KubectlApiProcessor;

namespace {

// The real kubectl listing `items` pods from the fake vendor, bare and
// through the runner.
int memory_of_a_large_listing(long items) {
  ::unsetenv("MORVANE_TEST_PROGRAM_FOLDERS");  // the system's kubectl from here on
  const auto kubectl = morvane::command::system_program("kubectl");
  if (!kubectl) {
    std::printf("large listing: no kubectl in the system's folders; skipped\n");
    return 0;
  }
  morvane::testing::TempDir dir("morvane-kubectl-memory-bench");
  const morvane::Json script = {
      {"routes",
       {{"/version", {{"json", {{"major", "1"}, {"minor", "28"}, {"gitVersion", "v1.28.4"}}}}},
        {"/api", {{"json", {{"kind", "APIVersions"}, {"versions", morvane::Json::array({"v1"})}}}}},
        {"/apis", {{"json", {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", morvane::Json::array()}}}}},
        {"GET /api/v1/namespaces/default/pods",
         {{"gzip_bomb",
           {{"head", R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)"},
            {"unit", R"({"metadata":{"name":"pod-0000000","namespace":"default","creationTimestamp":"2024-01-01T00:00:00Z"},"status":{"phase":"Running"}},)"},
            {"times", items - 1},
            {"tail", R"({"metadata":{"name":"last","namespace":"default"},"status":{"phase":"Running"}}]})"}}}}}}}};
  morvane::testing::FakeVendor api(dir.path(), script, /*record=*/false);
  const fs::path config = dir.path() / "kubeconfig";
  std::ofstream(config) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " << api.url()
                        << "\nusers:\n- name: fake\n  user:\n    token: bench-token\ncontexts:\n- name: fake\n"
                        << "  context:\n    cluster: fake\n    user: fake\ncurrent-context: fake\n";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("KUBECONFIG", config.c_str(), 1);

  // Through the runner first: the children's peak is then this run's.
  KubectlApiProcessor native({}, true);
  native.set_timeout(std::chrono::seconds(300));
  const auto started = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    outcome = std::to_string(native.execute_arguments({"get", "pods", "-o", "name"}).size()) + " bytes listed";
  } catch (const morvane::toolkit::ToolkitError& error) {
    outcome = error.what();
  }
  const double bounded_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);

  morvane::SpawnOptions bare;
  bare.argv = {*kubectl, "get", "pods", "-o", "name"};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bare.stdout_fd = null_fd;
  bare.stderr_fd = null_fd;
  const auto bare_started = std::chrono::steady_clock::now();
  auto pid = morvane::spawn_process(bare);
  int status = 0;
  rusage usage{};
  if (pid) ::wait4(*pid, &status, 0, &usage);
  ::close(null_fd);
  const double bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_started).count();

  std::printf("kubectl listing %ld pods, started bare (no bound): peak %.0f MiB resident, exit %d, %.1f s\n", items,
              usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), bare_seconds);
  std::printf("kubectl listing %ld pods, through the runner (bound %zu MiB of address space): peak %.0f MiB resident, "
              "%.1f s: %s\n",
              items, morvane::command::helper_memory_bytes() / (1024 * 1024), children.ru_maxrss / 1024.0,
              bounded_seconds, outcome.substr(0, 200).c_str());
  return 0;
}

}  // namespace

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
  ::setenv("MORVANE_TEST_PROGRAM_FOLDERS", "PATH", 1);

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
  return memory_of_a_large_listing(argc > 2 ? std::atol(argv[2]) : 1'000'000);
}
