// Starting, stopping and reporting on the worker.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/data_dir.h"
#include "common/json.h"
#include "shell/platform/app_dirs.h"
#include "shell/bridge/bridge_client.h"
#include "common/console.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/bridge/detail/worker_executable.h"
#include "shell/bridge/worker_bridge.h"

namespace shell::bridge {

namespace fs = std::filesystem;
using morvane::ConsoleStream;
using morvane::print_line;

WorkerBridge::WorkerBridge()
    : pending(std::make_shared<detail::PendingRequests>()),
      counter(std::make_shared<detail::RequestCounter>()),
      deadlines(std::make_shared<detail::Deadlines>()) {}

WorkerBridge::~WorkerBridge() {
  // The readers and the watcher first: none of them may see the worker go.
  readers.stop();
  child.reset();
}

namespace {

#ifdef MORVANE_DEVELOPMENT
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

// The development layout, relative to the shell's working directory. The
// worker starts inside "../py-bridge", where these relative paths name the
// same files.
const fs::path kDevelopmentDir = fs::path("..") / "py-bridge";
const fs::path kDevelopmentScript = kDevelopmentDir / "worker.sh";
constexpr const char* kInterpreter = "bash";

bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

struct LaunchPlan {
  std::vector<std::string> argv;
  fs::path working_dir;
  std::string mode;
  bool development;

  std::string spawn_error(const std::string& cause) const {
    if (development) {
      return "Failed to start Worker worker script: " + cause + ". Make sure " + kInterpreter +
             " is installed and venv is set up (run py-bridge/build.sh).";
    }
    return "Failed to start bridge binary: " + cause + ". Path: " + argv.front();
  }
};

// Development layout when the build allows it and its script is there;
// otherwise the embedded executable, written out to the data directory.
morvane::Result<LaunchPlan> plan_launch(platform::App& app) {
  if (kDevelopmentBuild && path_exists(kDevelopmentScript)) {
    fs::path private_interpreter = kDevelopmentDir / "venv" / "bin" / kInterpreter;
    std::string program = path_exists(private_interpreter) ? private_interpreter.string() : kInterpreter;
    return LaunchPlan{{program, kDevelopmentScript.string()}, kDevelopmentDir, "dev (worker)", true};
  }
  auto data_dir = get_app_data_dir(app);
  if (!data_dir) return morvane::Failure{data_dir.error()};
  auto executable = detail::write_worker_executable(*data_dir, detail::embedded_worker_executable());
  if (!executable) return morvane::Failure{executable.error()};
  print_line(ConsoleStream::Out, "📦 Extracted bridge binary to: " + executable->string());
  return LaunchPlan{{executable->string()}, *data_dir, "bundled (binary)", false};
}

}  // namespace

namespace {

//! Why requests no longer start a worker.
std::string given_up(const WorkerBridge& bridge) {
  // Read by a person in the page (the banner, a failed answer): it names what
  // they can do there, a reload (which starts the worker) or the banner's
  // button, never a command of the shell.
  return bridge.last_stop + ". It stopped " + std::to_string(bridge.stops_in_a_row) +
         " times in a row without answering and is not started again by itself. To start it again, reload the "
         "page or press \"Start the Worker\".";
}

void emit_quietly(platform::App& app, std::string_view event, const Json& payload) {
  try {
    app.events().emit(event, payload);
  } catch (...) {
    // Notices are best-effort.
  }
}

//! The process of worker `start` has ended (not reaped yet). When it is still
//! the bridge's worker, it stopped by itself: its requests fail with `stop`,
//! the process and what is left of its group go, the page is told (a
//! "bridge-log" error and "worker-stopped" {message, restarts}), and the next
//! request starts another worker. Otherwise it was stopped or replaced,
//! and its requests end as their channel closed.
//! `state` is the bridge's own holder, taken when the worker started: the
//! watcher may still see the end while the app's state is being torn down,
//! when looking the bridge up again would find nothing.
void worker_ended(platform::App& app, platform::Managed<WorkerBridge>& state, uint64_t start, std::string stop) {
  std::lock_guard lock(state.mutex);
  WorkerBridge& bridge = state.value;
  if (!bridge.child || bridge.child->start() != start) {
    bridge.pending->end_worker(start);
    return;
  }
  bridge.pending->end_worker(start, stop);
  detail::WorkerProcess child = std::move(*bridge.child);
  bridge.child.reset();
  child.kill_and_reap();
  bridge.stops_in_a_row = bridge.pending->answered(start) ? 1 : bridge.stops_in_a_row + 1;
  bridge.restart_on_request = true;
  bridge.last_stop = stop;

  const bool restarts = bridge.stops_in_a_row < kMaxStopsInARow;
  const std::string notice = restarts ? stop + ". The next request starts it again." : given_up(bridge);
  print_line(ConsoleStream::Err, "💥 " + notice);
  emit_quietly(app, "bridge-log", detail::bridge_log_payload("error", notice, "system"));
  morvane::OrderedJson payload;
  payload["message"] = notice;
  payload["restarts"] = restarts;
  emit_quietly(app, "worker-stopped", Json(payload));
}

//! The start itself; the caller holds the bridge lock for all of it, the
//! write of the executable included.
morvane::Result<Json> start_locked(platform::App& app, WorkerBridge& bridge) {
  if (bridge.child) return morvane::Failure{"Worker bridge already running"};

  auto credentials = get_credentials_path(app);
  if (!credentials) return morvane::Failure{credentials.error()};
  auto data_dir = get_app_data_dir(app);
  if (!data_dir) return morvane::Failure{data_dir.error()};
  auto launch = plan_launch(app);
  if (!launch) return morvane::Failure{launch.error()};
  // The worker keeps its store in the shell's data directory, also when the
  // shell was pointed at another one with --data-dir.
  auto spawned = detail::spawn_with_pipes({launch->argv,
                                           launch->working_dir,
                                           {{"MORVANE_CREDENTIALS", credentials->string()},
                                            {morvane::kDataDirVariable, data_dir->string()}}});
  if (!spawned) return morvane::Failure{launch->spawn_error(spawned.error())};

  const uint64_t start = bridge.starts + 1;
  detail::WorkerProcess process(spawned->pid, std::move(spawned->input), start);
  // std::function wants copyable callables: the descriptors travel in shared holders.
  auto output = std::make_shared<detail::UniqueFd>(std::move(spawned->output));
  auto errors = std::make_shared<detail::UniqueFd>(std::move(spawned->errors));
  // The process's own end is watched (the worker may be killed while
  // something it started still holds its output open). Through syscall: this
  // C library's declaration of pidfd_open lacks C linkage for C++.
  auto exited =
      std::make_shared<detail::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
  const bool watched = static_cast<bool>(*exited);
  bridge.readers.launch([&app, pending = bridge.pending, start, output, watched](int cancel_fd) {
    detail::read_worker_output(app, pending, start, std::move(*output), cancel_fd, !watched);
  });
  bridge.readers.launch([&app, errors, credentials_file = *credentials](int cancel_fd) {
    detail::read_worker_errors(app, std::move(*errors), cancel_fd, credentials_file);
  });
  if (watched) {
    auto& holder = app.state<WorkerBridge>();
    bridge.readers.launch([&app, &holder, pending = bridge.pending, start, exited](int cancel_fd) {
      detail::watch_worker_exit(std::move(*exited), cancel_fd,
                                [&](std::string stop) { worker_ended(app, holder, start, std::move(stop)); });
      // Cancelled: the bridge is going, and so are its requests.
      pending->end_worker(start);
      print_line(ConsoleStream::Out, "🔚 Worker bridge exit watcher ended");
    });
  }
  bridge.child.emplace(std::move(process));
  bridge.starts = start;

  print_line(ConsoleStream::Out, "✅ Worker bridge started in " + launch->mode + " mode");
  emit_quietly(app, "worker-started", Json{{"mode", launch->mode}});
  try {
    app.events().emit("bridge-log", detail::bridge_log_payload("info",
                                                                "Worker bridge started in " + launch->mode +
                                                                    " mode. Credentials: " + credentials->string(),
                                                                "system"));
  } catch (...) {
    // The notice is best-effort.
  }
  return Json("Worker bridge started successfully in " + launch->mode + " mode");
}

}  // namespace

morvane::Result<void> restart_worker(platform::App& app, WorkerBridge& bridge) {
  if (bridge.stops_in_a_row >= kMaxStopsInARow) {
    return morvane::Failure{given_up(bridge)};
  }
  auto started = start_locked(app, bridge);
  if (!started) return morvane::Failure{started.error()};
  return {};
}

morvane::Result<Json> start_python_bridge(platform::App& app) {
  auto& state = app.state<WorkerBridge>();
  std::lock_guard lock(state.mutex);
  auto started = start_locked(app, state.value);
  if (started) {
    // Asked for by hand: the count of workers that stopped in a row begins again.
    state.value.restart_on_request = false;
    state.value.stops_in_a_row = 0;
  }
  return started;
}

void start_python_bridge_at_launch(platform::App& app) {
  auto start = [&app] {
    try {
      auto& state = app.state<WorkerBridge>();
      std::lock_guard lock(state.mutex);
      // A start asked for first (the page's) wins, and a worker stopped since
      // then stays stopped.
      if (state.value.starts != 0) return;
      auto started = start_locked(app, state.value);
      if (!started) print_line(ConsoleStream::Err, "❌ Worker bridge not started at launch: " + started.error());
    } catch (const std::exception& error) {
      print_line(ConsoleStream::Err, std::string("❌ Worker bridge not started at launch: ") + error.what());
    }
  };
  try {
    app.runtime().post(std::move(start));
  } catch (const std::exception& error) {
    // No thread for it: the page's start will do.
    print_line(ConsoleStream::Err, std::string("❌ Worker bridge not started at launch: ") + error.what());
  }
}

morvane::Result<Json> stop_python_bridge(platform::App& app) {
  auto& state = app.state<WorkerBridge>();
  std::lock_guard lock(state.mutex);
  WorkerBridge& bridge = state.value;
  // A worker that stopped by itself stays stopped: requests no longer start one.
  bridge.restart_on_request = false;
  if (!bridge.child) return morvane::Failure{"Worker bridge was not running"};
  detail::WorkerProcess child = std::move(*bridge.child);
  bridge.child.reset();
  child.kill_and_reap();
  print_line(ConsoleStream::Out, "🛑 Worker bridge stopped");
  // `child` goes here and closes the worker's standard input.
  return Json("Worker bridge stopped successfully");
}

morvane::Result<Json> python_bridge_status(platform::App& app) {
  auto& state = app.state<WorkerBridge>();
  std::lock_guard lock(state.mutex);
  morvane::OrderedJson status;
  status["pending_requests"] = state.value.pending->size();
  status["running"] = state.value.child.has_value();
  return Json(status);
}

}  // namespace shell::bridge
