#include "worker/tools/shell_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/command/development_hooks.h"
#include "common/command/process_runner.h"
#include "common/data_dir.h"
#include "worker/logging.h"
#include "worker/tools/secret_places.h"

namespace morvane::worker::tools {

namespace fs = std::filesystem;
using namespace ::morvane::command;

namespace {

// Processes a walled command may start beside those the user runs already
// (the kernel counts every process of the user against the limit).
constexpr std::size_t kSpareProcesses = 64;
constexpr std::size_t kOpenFiles = 256;
constexpr std::chrono::seconds kProbeRetry{60};

// The bubblewrap program: `bwrap` on PATH; a development build may name
// another (a test of the machine without it).
std::string bwrap_program() { return development_hook("MORVANE_TEST_BWRAP").value_or("bwrap"); }

std::size_t user_process_count() {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    struct stat info {};
    if (::stat(entry->path().c_str(), &info) == 0 && info.st_uid == ::getuid()) ++count;
  }
  return count;
}

ResourceLimits walled_limits(std::chrono::seconds timeout) {
  ResourceLimits limits;
  limits.address_space_bytes = kWalledMemoryBytes;
  limits.cpu_seconds = static_cast<std::size_t>(timeout.count());
  limits.file_size_bytes = 0;
  limits.open_files = kOpenFiles;
  limits.processes = user_process_count() + kSpareProcesses;
  return limits;
}

// The places to hide, each once and none inside another (a folder hidden
// hides what is in it, and a mount inside a read-only tmpfs cannot be made).
std::vector<fs::path> hidden_places() {
  std::vector<fs::path> places;
  for (const auto& place : places_to_hide()) {
    std::error_code error;
    auto real = fs::canonical(place, error);
    if (!error) places.push_back(std::move(real));
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<fs::path> kept;
  for (const auto& place : places) {
    const bool inside = std::any_of(kept.begin(), kept.end(), [&place](const fs::path& outer) {
      return std::mismatch(outer.begin(), outer.end(), place.begin(), place.end()).first == outer.end();
    });
    // The root itself is never hidden: nothing would be left to read.
    if (!inside && place != "/") kept.push_back(place);
  }
  return kept;
}

bool says_out_of_memory(const std::string& text) {
  for (const char* words : {"memory exhausted", "Cannot allocate memory", "out of memory", "bad_alloc"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string memory_limit_text() {
  return "The program was stopped at its memory limit (" + std::to_string(kWalledMemoryBytes / (1024 * 1024)) +
         " MiB).";
}

std::vector<std::string> walled_command_line(const std::vector<std::string>& argv,
                                             const std::string& working_directory) {
  const std::string& program = argv.front();
  std::vector<std::string> line = {bwrap_program(), "--die-with-parent", "--new-session", "--unshare-all"};
  // Name lookups are their whole job; they keep the network, and nothing else.
  if (program == "dig" || program == "nslookup") line.push_back("--share-net");
  line.insert(line.end(), {"--ro-bind", "/", "/", "--dev", "/dev"});
  // ps lists the host's processes in the forms the gate allows; every other
  // program sees only its own.
  if (program == "ps") {
    line.insert(line.end(), {"--ro-bind", "/proc", "/proc"});
  } else {
    line.insert(line.end(), {"--proc", "/proc"});
  }
  for (const auto& place : hidden_places()) {
    std::error_code error;
    if (fs::is_directory(place, error)) {
      line.insert(line.end(), {"--tmpfs", place.string(), "--remount-ro", place.string()});
    } else {
      line.insert(line.end(), {"--ro-bind", "/dev/null", place.string()});
    }
  }
  const auto home = process_env()("HOME");
  const auto path = process_env()("PATH");
  line.insert(line.end(), {"--clearenv", "--setenv", "PATH", path.value_or("/usr/local/bin:/usr/bin:/bin"), "--setenv", "LANG",
                           "C.UTF-8", "--setenv", "HOME", home.value_or("/")});
  std::error_code error;
  const std::string directory = working_directory.empty() ? fs::current_path(error).string() : working_directory;
  if (!directory.empty()) line.insert(line.end(), {"--chdir", directory});
  line.push_back("--");
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

bool sandbox_available() {
  static std::mutex mutex;
  static std::optional<bool> known;
  static std::chrono::steady_clock::time_point tried;
  std::lock_guard lock(mutex);
  if (development_hook("MORVANE_TEST_BWRAP")) {
    // Another bubblewrap is named for a test: tried afresh, never kept.
    RunRequest request;
    request.pipeline = {walled_command_line({"true"}, "/")};
    request.limits = walled_limits(request.timeout);
    auto outcome = run_command(request);
    return outcome && !outcome->timed_out && outcome->exit_code == 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (known && (*known || now - tried < kProbeRetry)) return *known;
  tried = now;
  RunRequest request;
  request.pipeline = {walled_command_line({"true"}, "/")};
  request.timeout = std::chrono::seconds(30);
  request.limits = walled_limits(request.timeout);
  auto outcome = run_command(request);
  known = outcome && !outcome->timed_out && outcome->exit_code == 0;
  if (!*known) {
    worker_log().warning("⚠️ The sandbox for unasked commands cannot start, so every command will ask: " +
                         (outcome ? outcome->stderr_text : outcome.error()));
  }
  return *known;
}

OrderedJson run_walled(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                       const std::string& working_directory, const std::string& command) {
  OrderedJson result;
  RunRequest request;
  request.pipeline = {walled_command_line(argv, working_directory)};
  request.timeout = timeout;
  request.limits = walled_limits(timeout);
  request.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  auto outcome = run_command(request);
  if (!outcome) {
    result["success"] = false;
    result["error"] = "The sandbox could not start: " + outcome.error();
    result["command"] = command;
    return result;
  }
  if (outcome->timed_out) {
    result["success"] = false;
    result["error"] = "Command timed out after " + std::to_string(timeout.count()) + " seconds";
    result["command"] = command;
    return result;
  }
  std::string stderr_text = std::move(outcome->stderr_text);
  if (outcome->exit_code != 0 && says_out_of_memory(stderr_text)) {
    if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text += "\n";
    stderr_text += memory_limit_text();
  }
  result["success"] = outcome->exit_code == 0;
  result["exit_code"] = outcome->exit_code;
  result["stdout"] = std::move(outcome->stdout_text);
  result["stderr"] = std::move(stderr_text);
  result["command"] = command;
  return result;
}

}  // namespace morvane::worker::tools
