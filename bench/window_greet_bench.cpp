// Round-trip latency of `greet` through the window's WebKit bridge, measured
// inside the page, and the shell's memory once the window is idle. Needs a
// display (run under xvfb-run).
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "shell/app/setup.h"
#include "shell/commands/greet.h"
#include "shell/platform/window_host.h"
#include "stats.h"

namespace {

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The web view's own processes are children of this one.
long children_rss_kib(pid_t parent) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent) {
      total += rss_kib(std::stoi(name));
    }
  }
  return total;
}

// The page's clock is coarsened to a millisecond, so the shell times the
// calls: the page sends them back to back, and the time between two arrivals
// is one full round trip (page -> shell -> page -> next call).
constexpr const char* kMeasure = R"JS(
  const handler = window.webkit.messageHandlers.morvane;
  for (let i = 0; i < 2201; i++) {
    const text = JSON.stringify({type: 'invoke', id: 100000 + i, cmd: 'bench_greet', args: {name: 'bench'}});
    const reply = JSON.parse(await handler.postMessage(text));
    if (!reply.ok) throw new Error(reply.error);
  }
  return JSON.stringify(true);
)JS";

struct GreetArgs {
  std::string name;
  static GreetArgs read(const shell::platform::ArgReader& r) { return {r.str("name")}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (!shell::platform::init_window_system(&argc, &argv)) {
    std::cerr << "window_greet_bench needs a display\n";
    return 2;
  }
  auto data_dir = std::filesystem::temp_directory_path() / ("morvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir);
  shell::platform::AppOptions options;
  options.data_dir = data_dir;
  shell::platform::App app(std::move(options));
  shell::set_up_app(app, "");
  // `greet` itself, plus a timestamp of each arrival.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  app.registry().add_sync<GreetArgs>(
      "bench_greet", [&](const GreetArgs& args, shell::platform::CommandContext&) -> shell::platform::CommandOutcome {
        arrivals.push_back(std::chrono::steady_clock::now());
        return shell::platform::Json(shell::commands::greet(args.name));
      });
  shell::platform::WindowHost window(app, shell::platform::embedded_ui_assets(), {data_dir});
  window.open();
  int status = 1;
  window.on_page_loaded([&] {
    // Let the page settle before measuring memory.
    g_timeout_add_seconds(3, [](gpointer data) -> gboolean {
      auto* w = static_cast<shell::platform::WindowHost*>(data);
      std::printf("idle memory with the window open: shell %ld KiB, web view processes %ld KiB\n", rss_kib(::getpid()),
                  children_rss_kib(::getpid()));
      std::fflush(stdout);
      w->quit();
      return G_SOURCE_REMOVE;
    }, &window);
  });
  window.run();

  shell::platform::WindowHost measured(app, shell::platform::embedded_ui_assets(), {data_dir});
  measured.open();
  measured.on_page_loaded([&] {
    measured.run_javascript(kMeasure, [&](morvane::Result<std::string> result) {
      if (result.ok()) {
        std::vector<double> micros;
        for (size_t i = 201; i < arrivals.size(); ++i) {
          micros.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        }
        print_latency("greet over the window's WebKit bridge", micros);
        status = 0;
      } else {
        std::cerr << "measurement failed: " << result.error() << "\n";
      }
      measured.quit();
    });
  });
  measured.run();
  std::filesystem::remove_all(data_dir);
  return status;
}
