// The worker bridge with the real worker embedded in the shell: how long a
// start takes until the first `ping` is answered, and `ping` round trips
// through the shell's request client, one at a time and many in flight.
// Before that, the ceiling: the worker alone over its pipes, driven by this
// process with 64 pings in flight, and the worker's processor time and
// context switches per ping.
//
//   bridge_bench [starts] [sequential calls] [in-flight calls] [runs alone] [worker alone]
//
// The worker driven alone is the one built beside the bench unless another
// executable is named (an earlier build, to compare).
// The shell's and the worker's notices go to /dev/null; only the figures
// are printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/process.h"
#include "shell/app/setup.h"
#include "shell/bridge/bridge_client.h"
#include "process_cost.h"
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

// ---- The worker alone over its pipes ------------------------------------

//! One run of the worker alone: `calls` pings, `in_flight` at a time.
struct AloneFigures {
  double requests_per_second = 0;
  double p50_micros = 0;
  double p99_micros = 0;
  double cpu_micros_per_ping = 0;
  double switches_per_ping = 0;
};

//! Starts `morvane_bridge` on two pipes (its log to /dev/null) and plays the
//! shell: a ping is written as soon as a reply frees a slot.
AloneFigures run_worker_alone(const std::string& program, const fs::path& home, int calls, int in_flight,
                              std::FILE* out) {
  int in[2], replies[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) fail(out, "pipe2 failed");
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  morvane::SpawnOptions options;
  options.argv = {program};
  options.stdin_fd = in[0];
  options.stdout_fd = replies[1];
  options.stderr_fd = null_fd;
  options.working_dir = home;
  options.env = {{"XDG_DATA_HOME", (home / "xdg").string()},
                 {"MORVANE_CREDENTIALS", (home / "credentials.yaml").string()}};
  auto pid = morvane::spawn_process(options);
  ::close(in[0]);
  ::close(replies[1]);
  ::close(null_fd);
  if (!pid) fail(out, "the worker could not be started: " + pid.error());

  std::vector<Clock::time_point> sent(static_cast<size_t>(calls) + std::max(in_flight, 1000) + 2);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  int next_id = 0;
  auto send_next = [&] {
    const int id = ++next_id;
    sent[static_cast<size_t>(id)] = Clock::now();
    const std::string line = R"({"id":")" + std::to_string(id) + R"(","method":"ping","params":{}})" "\n";
    if (morvane::write_all(in[1], line) != 0) fail(out, "the worker's input is closed");
  };
  //! Reads reply lines until `wanted` replies arrived, sending the next ping
  //! after each while any are left to send.
  std::string pending;
  char buffer[65536];
  auto read_replies = [&](int wanted, int last_id) {
    for (int received = 0; received < wanted;) {
      const ssize_t count = ::read(replies[0], buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) fail(out, "the worker's output closed");
      const auto now = Clock::now();
      pending.append(buffer, static_cast<size_t>(count));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line = std::string_view(pending).substr(start, end - start);
        constexpr std::string_view kId = R"({"id": ")";
        if (!line.starts_with(kId)) fail(out, "unexpected line: " + std::string(line));
        const int id = std::atoi(line.data() + kId.size());
        if (id <= 0 || id > next_id) fail(out, "unexpected id: " + std::string(line));
        micros.push_back(std::chrono::duration<double, std::micro>(now - sent[static_cast<size_t>(id)]).count());
        ++received;
        if (next_id < last_id) send_next();
      }
      pending.erase(0, start);
    }
  };

  // The first ping waits for the start; then a warm-up at full depth.
  send_next();
  read_replies(1, 1);
  const int warm_up = std::max(in_flight, 1000);
  for (int call_idx = 0; call_idx < in_flight; ++call_idx) send_next();
  read_replies(warm_up, next_id - in_flight + warm_up);
  micros.clear();

  const ProcessCost before = process_cost(*pid);
  const auto began = Clock::now();
  const int last_id = next_id + calls;
  for (int call_idx = 0; call_idx < in_flight; ++call_idx) send_next();
  read_replies(calls, last_id);
  const double seconds = micros_since(began) / 1e6;
  const ProcessCost after = process_cost(*pid);
  ::close(in[1]);  // the worker ends at the end of its input
  (void)morvane::wait_process(*pid);
  ::close(replies[0]);

  AloneFigures figures;
  const double measured = calls;
  figures.requests_per_second = measured / seconds;
  figures.p50_micros = percentile(micros, 50);
  figures.p99_micros = percentile(micros, 99);
  figures.cpu_micros_per_ping = (after.cpu_seconds - before.cpu_seconds) * 1e6 / measured;
  figures.switches_per_ping = static_cast<double>(after.switches - before.switches) / measured;
  return figures;
}

void report_worker_alone(const std::string& program, const fs::path& root, int runs, int calls, int in_flight,
                         std::FILE* out) {
  fs::create_directories(root / "alone" / "xdg");
  std::vector<double> rates, p50s, p99s, cpu, switches;
  for (int run_idx = 0; run_idx < runs; ++run_idx) {
    const AloneFigures figures = run_worker_alone(program, root / "alone", calls, in_flight, out);
    rates.push_back(figures.requests_per_second);
    p50s.push_back(figures.p50_micros);
    p99s.push_back(figures.p99_micros);
    cpu.push_back(figures.cpu_micros_per_ping);
    switches.push_back(figures.switches_per_ping);
  }
  std::fprintf(out,
               "ping to the worker alone over its pipes, %d in flight, %d runs of %d calls, median (min–max): "
               "%s requests/s, p50 %s us, p99 %s us; worker processor time %s us and %s context switches per ping\n",
               in_flight, runs, calls, spread(rates, 0).c_str(), spread(p50s, 1).c_str(),
               spread(p99s, 1).c_str(), spread(cpu, 1).c_str(), spread(switches, 2).c_str());
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 20;
  const int sequential = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int in_flight_calls = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int runs_alone = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string worker_alone = argc > 5 ? fs::absolute(argv[5]).string() : MORVANE_BRIDGE_PATH;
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
  report_worker_alone(worker_alone, root, runs_alone, in_flight_calls, kInFlight, out);
  {
    shell::platform::AppOptions options;
    options.data_dir = root / "data";
    shell::platform::App app(std::move(options));
    shell::set_up_app(app, "");

    // Each worker start is followed by the floor, a start of a program that
    // does nothing, waited for to its end: on a loaded machine both see the
    // same load.
    std::vector<double> start_millis;
    std::vector<double> floor_millis;
    for (int start_idx = 0; start_idx < starts; ++start_idx) {
      auto began = Clock::now();
      auto started = shell::bridge::start_python_bridge(app);
      if (!started.ok()) fail(out, "start failed: " + started.error());
      ping(app, out);
      start_millis.push_back(micros_since(began) / 1000);
      if (!shell::bridge::stop_python_bridge(app).ok()) fail(out, "stop failed");

      began = Clock::now();
      auto pid = morvane::spawn_process(std::vector<std::string>{"/bin/true"});
      if (!pid || !morvane::wait_process(*pid)) fail(out, "/bin/true could not be run");
      floor_millis.push_back(micros_since(began) / 1000);
    }
    std::fprintf(out,
                 "worker start (write-out, spawn) to first ping reply: %d starts, median (min–max) %s ms, "
                 "p90 %.1f ms\n",
                 starts, spread(start_millis, 1).c_str(), percentile(start_millis, 90));
    std::fprintf(out, "/bin/true start to exit, the floor: %d starts, median (min–max) %s ms, p90 %.1f ms\n", starts,
                 spread(floor_millis, 1).c_str(), percentile(floor_millis, 90));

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
