// The worker bridge with the real worker embedded in the shell: how long a
// start takes until the first `ping` is answered, and `ping` round trips
// through the shell's request client, one at a time and many in flight.
//
//   bridge_bench [starts] [sequential calls] [in-flight calls]
//
// The shell's and the worker's notices go to /dev/null; only the figures
// are printed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/app/setup.h"
#include "shell/bridge/bridge_client.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void fail(std::FILE* out, const std::string& what) {
  std::fprintf(out, "bridge_bench: %s\n", what.c_str());
  std::exit(1);
}

void ping(shell::platform::App& app, std::FILE* out) {
  auto reply = shell::bridge::call_python_bridge(app, "ping", shell::bridge::Json::object());
  if (!reply.ok()) fail(out, "ping failed: " + reply.error());
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 20;
  const int sequential = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int in_flight_calls = argc > 3 ? std::atoi(argv[3]) : 20000;
  constexpr int kInFlight = 64;

  // Figures on the original standard output; everything else to /dev/null.
  std::FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  std::signal(SIGPIPE, SIG_IGN);

  // A working directory without a development layout beside it, and a
  // private data directory for the written-out worker.
  std::string pattern = (fs::temp_directory_path() / "morvane-bridge-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "shell");
  fs::current_path(root / "shell");
  {
    shell::platform::AppOptions options;
    options.data_dir = root / "data";
    shell::platform::App app(std::move(options));
    shell::set_up_app(app, "");

    std::vector<double> start_micros;
    for (int start_idx = 0; start_idx < starts; ++start_idx) {
      auto began = Clock::now();
      auto started = shell::bridge::start_python_bridge(app);
      if (!started.ok()) fail(out, "start failed: " + started.error());
      ping(app, out);
      start_micros.push_back(micros_since(began));
      if (!shell::bridge::stop_python_bridge(app).ok()) fail(out, "stop failed");
    }
    std::fprintf(out, "worker start (write-out, spawn) to first ping reply: %d starts, median %.1f ms, p90 %.1f ms\n",
                 starts, percentile(start_micros, 50) / 1000, percentile(start_micros, 90) / 1000);

    if (!shell::bridge::start_python_bridge(app).ok()) fail(out, "start failed");
    for (int warm_idx = 0; warm_idx < 200; ++warm_idx) ping(app, out);
    std::vector<double> round_trips;
    round_trips.reserve(sequential);
    for (int call_idx = 0; call_idx < sequential; ++call_idx) {
      auto began = Clock::now();
      ping(app, out);
      round_trips.push_back(micros_since(began));
    }
    std::fprintf(out, "ping through the request client, one at a time: %zu calls, p50 %.1f us, p99 %.1f us\n",
                 round_trips.size(), percentile(round_trips, 50), percentile(round_trips, 99));

    std::atomic<int> next{0};
    auto began = Clock::now();
    std::vector<std::thread> callers;
    for (int caller_idx = 0; caller_idx < kInFlight; ++caller_idx) {
      callers.emplace_back([&] {
        while (next.fetch_add(1) < in_flight_calls) ping(app, out);
      });
    }
    for (auto& caller : callers) caller.join();
    double seconds = micros_since(began) / 1e6;
    std::fprintf(out, "ping through the request client, %d in flight: %d calls in %.2f s, %.0f requests/s\n", kInFlight,
                 in_flight_calls, seconds, in_flight_calls / seconds);
    (void)shell::bridge::stop_python_bridge(app);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::fclose(out);
  return 0;
}
