#include "shell/app/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/heap.h"
#include "shell/app/clerk_key.h"
#include "shell/app/setup.h"
#include "shell/bridge/bridge_client.h"
#include "shell/credentials/credentials_store.h"
#include "shell/platform/app.h"
#include "shell/platform/app_dirs.h"
#include "shell/platform/assets.h"
#include "shell/platform/loopback_host.h"
#ifdef MORVANE_WITH_WINDOW
#include "shell/platform/window_library.h"
#endif

namespace shell {

namespace {

struct CommandLine {
  bool serve = false;
  std::optional<uint16_t> port;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> token_file;
};

constexpr const char* kUsage =
    "usage: morvane [--serve] [--port N] [--data-dir DIR] [--token-file FILE]\n"
    "  --serve            serve the interface on 127.0.0.1 instead of opening a window\n"
    "  --port N           port for --serve (0 picks a free one; default: the remembered port)\n"
    "  --data-dir DIR     use DIR as the application data directory\n"
    "  --token-file FILE  write the access token of --serve to FILE (mode 0600)\n";

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--serve") {
      line.serve = true;
    } else if (arg == "--port") {
      auto text = value();
      if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
          text->size() > 5 || std::stoul(*text) > 65535) {
        std::cerr << "❌ --port needs a number from 0 to 65535\n";
        return std::nullopt;
      }
      line.port = static_cast<uint16_t>(std::stoul(*text));
    } else if (arg == "--data-dir") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      line.data_dir = std::filesystem::absolute(*text);
    } else if (arg == "--token-file") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      line.token_file = std::filesystem::absolute(*text);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else {
      std::cerr << "❌ Unknown argument: " << arg << "\n";
      return std::nullopt;
    }
  }
  return line;
}

// When the host's loop ends the application ends, whatever commands are still
// running (a worker request may wait for an hour): no waiting for them.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[maybe_unused]] bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

int run(int argc, char** argv) {
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  morvane::return_freed_memory_to_the_system();

  auto line = parse_command_line(argc, argv);
  if (!line) {
    std::cerr << kUsage;
    return 2;
  }

  const char* key_env = std::getenv("CLERK_PUBLISHABLE_KEY");
  std::string clerk_key = decide_clerk_publishable_key(
      key_env != nullptr ? std::optional<std::string>(key_env) : std::nullopt, compiled_clerk_publishable_key());

  platform::AppOptions options;
  options.data_dir = line->data_dir;
  platform::App app(std::move(options));
  set_up_app(app, clerk_key);

  // The application context: the interface must be servable and the data
  // directory must exist for the web view's storage and the remembered port.
  auto assets = platform::embedded_ui_assets();
  if (auto checked = check_interface_assets(assets); !checked) {
    std::cerr << "❌ Failed to build the application context: " << checked.error() << "\n";
    return 101;
  }
  auto data_dir = get_app_data_dir(app);
  if (!data_dir) {
    std::cerr << "❌ Failed to build the application context: " << data_dir.error() << "\n";
    return 101;
  }
  // A shell that ended in the middle of a save left its temporary file, which
  // holds credentials, beside the credentials file.
  if (auto credentials_path = get_credentials_path(app)) {
    credentials::remove_stale_temporary_files(*credentials_path);
  }

  // The worker's cold start (writing it out, loading it) overlaps the
  // window's or the host's own and the page's loading, instead of following
  // the page's first request.
  bridge::start_python_bridge_at_launch(app);

  bool window_failed = false;
#ifdef MORVANE_WITH_WINDOW
  // GTK and WebKit are loaded only here, when a window is about to open.
  if (!line->serve && has_display()) {
    auto window_main = platform::load_window_library();
    if (!window_main) {
      std::cerr << "❌ " << window_main.error() << "\n";
      window_failed = true;
    } else {
      platform::WindowLaunch launch{&app, assets, *data_dir, &argc, &argv};
      if ((*window_main)(launch) == platform::WindowOutcome::closed) end_process(0);
    }
  }
#endif
  if (window_failed) {
    std::cout << "No window: serving the interface on this machine instead." << std::endl;
  } else if (!line->serve) {
    std::cout << "No display found: serving the interface on this machine instead." << std::endl;
  }

  platform::LoopbackOptions loopback;
  loopback.port = line->port;
  loopback.data_dir = *data_dir;
  loopback.token_file = line->token_file;
  platform::LoopbackHost host(app, assets, std::move(loopback));
  auto port = host.start();
  if (!port) {
    std::cerr << "❌ Failed to start the loopback host: " << port.error() << "\n";
    return 1;
  }
  host.run();
  end_process(0);
}

}  // namespace shell
