// The window host: one GTK window with a WebKit web view showing the
// interface, served from the embedded assets through the `morvane://app/`
// scheme. Invokes come through a script message handler with reply; events
// go to the page through evaluate_javascript. GTK and WebKit calls stay in
// this host; other threads reach the main loop only through `dispatch`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "shell/platform/app.h"
#include "shell/platform/assets.h"

namespace shell::platform {

struct WindowOptions {
  //! The data directory; the web view keeps its storage below it, so the
  //! page's origin and local storage survive restarts. Must exist.
  std::filesystem::path data_dir;
};

//! Initialises GTK; false when there is no display to open a window on.
bool init_window_system(int* argc, char*** argv);

class WindowHost {
 public:
  WindowHost(App& app, std::span<const AssetEntry> assets, WindowOptions options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  //! Creates the window "main" (title "Morvane", 1200 x 900, at least
  //! 1050 x 900) and loads the interface. From then until the window is
  //! closed, the app's platform commands act on it (App::window_operations).
  void open();
  //! Runs the GTK main loop until the window is closed or quit() is called.
  void run();
  void quit();

  //! Runs `fn` on the GTK main thread (from any thread).
  static void dispatch(std::function<void()> fn);

  //! Calls `callback` on the main thread once the page has finished loading.
  void on_page_loaded(std::function<void()> callback);
  //! Evaluates an async JavaScript function body in the page; its awaited
  //! value, turned into JSON text by the page, reaches `callback` on the main
  //! thread (or an error text).
  void run_javascript(const std::string& function_body,
                      std::function<void(morvane::Result<std::string>)> callback);
  //! The window's current size in logical pixels.
  std::pair<int, int> window_size() const;
  //! Asks the window manager for a new size (the minimum still applies).
  void request_size(int width, int height);

 private:
  struct Impl;
  class Operations;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::platform
