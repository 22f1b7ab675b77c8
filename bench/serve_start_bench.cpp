// How long `morvane --serve` takes from its start until it prints the
// address it serves at, over several starts of the real program with a
// private HOME and data directory; and what the served process has mapped
// by then.
//
//   serve_start_bench <path to morvane> [starts]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "serve_start_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Start {
  double millis = 0;
  std::set<std::string> libraries;
};

//! The shared objects that `pid` has mapped.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::set<std::string> libraries;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libraries.insert(fs::path(path).filename().string());
  }
  return libraries;
}

Start start_once(const std::string& program, const fs::path& root) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
  morvane::UniqueFd read_end(pipe_fds[0]);
  morvane::UniqueFd write_end(pipe_fds[1]);
  morvane::SpawnOptions options;
  options.argv = {program, "--serve", "--port", "0", "--data-dir", (root / "data").string()};
  options.stdout_fd = write_end.get();
  options.env = {{"HOME", root.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

  const auto began = Clock::now();
  auto pid = morvane::spawn_process(options);
  if (!pid) fail("cannot start " + program + ": " + pid.error());
  write_end.reset();

  std::string out;
  char buffer[4096];
  while (out.find("serving at http://127.0.0.1:") == std::string::npos || out.find('\n') == std::string::npos) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got <= 0) fail("the shell ended without printing its address: " + out);
    out.append(buffer, static_cast<size_t>(got));
  }
  Start start;
  start.millis = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  start.libraries = mapped_libraries(*pid);
  ::kill(*pid, SIGTERM);
  (void)morvane::wait_process(*pid);
  return start;
}

//! How long /bin/true takes from its start to its end.
double true_millis() {
  const auto began = Clock::now();
  auto pid = morvane::spawn_process(std::vector<std::string>{"/bin/true"});
  if (!pid || !morvane::wait_process(*pid)) fail("/bin/true could not be run");
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

bool is_window_stack(const std::string& library) {
  for (const char* name : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup"}) {
    if (library.rfind(name, 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: serve_start_bench <path to morvane> [starts]");
  const std::string program = fs::absolute(argv[1]).string();
  const int starts = argc > 2 ? std::atoi(argv[2]) : 20;
  std::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (fs::temp_directory_path() / "morvane-serve-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const fs::path root = pattern;

  // The first start creates the data directory; it is not counted. Each
  // start is followed by the floor, a start of a program that does nothing,
  // waited for to its end: on a loaded machine both see the same load.
  Start last = start_once(program, root);
  std::vector<double> millis;
  std::vector<double> floor_millis;
  for (int start_idx = 0; start_idx < starts; ++start_idx) {
    last = start_once(program, root);
    millis.push_back(last.millis);
    floor_millis.push_back(true_millis());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);

  std::printf("morvane --serve start to address printed: %d starts, median (min–max) %s ms, p90 %.1f ms\n", starts,
              spread(millis).c_str(), percentile(millis, 90));
  std::printf("/bin/true start to exit, the floor: %d starts, median (min–max) %s ms, p90 %.1f ms\n", starts,
              spread(floor_millis).c_str(), percentile(floor_millis, 90));
  std::string window_stack;
  for (const auto& library : last.libraries) {
    if (is_window_stack(library)) window_stack += " " + library;
  }
  std::printf("shared objects mapped by then: %zu; of the window stack:%s\n", last.libraries.size(),
              window_stack.empty() ? " none" : window_stack.c_str());
  return 0;
}
