// The window host lives in a shared library of its own, beside the program,
// loaded only when a window opens: a shell that serves the interface on
// 127.0.0.1 never maps GTK or WebKit.
#pragma once

#include <filesystem>
#include <span>

#include "common/result.h"
#include "shell/platform/app.h"
#include "shell/platform/assets.h"

namespace shell::platform {

//! What the program hands the window library. The library and the program are
//! built together, so plain C++ types cross the boundary.
struct WindowLaunch {
  App* app = nullptr;
  std::span<const AssetEntry> assets;
  //! The data directory, which exists (the web view's storage).
  std::filesystem::path data_dir;
  //! The program's arguments, which GTK may consume.
  int* argc = nullptr;
  char*** argv = nullptr;
};

//! How a window run ended.
enum class WindowOutcome : int {
  //! The window was opened and then closed.
  closed = 0,
  //! GTK could not open the display; nothing was shown.
  no_display = 1,
};

//! The library's one entry point (`morvane_window_main`): opens the window
//! "main" and runs its main loop until the window is closed.
using WindowMain = WindowOutcome (*)(const WindowLaunch& launch);

//! The file name of the window library, beside the program.
inline constexpr const char* kWindowLibraryName = "libmorvane_window.so";

//! Loads the window library found beside the running program and answers its
//! entry point. The error is "Failed to load the window library: " followed by
//! the loader's text, which names the file.
morvane::Result<WindowMain> load_window_library();

}  // namespace shell::platform
