// The entry point of the window library (see window_library.h).
#include "shell/platform/window_host.h"
#include "shell/platform/window_library.h"

using shell::platform::WindowLaunch;
using shell::platform::WindowOutcome;

// Returns no_display when GTK cannot initialise; otherwise builds the host around the launching
// App, opens the window and blocks in its main loop until the window closes or the loop quits.
extern "C" __attribute__((visibility("default"))) WindowOutcome morvane_window_main(const WindowLaunch& launch) {
  if (!shell::platform::init_window_system(launch.argc, launch.argv)) return WindowOutcome::no_display;
  shell::platform::WindowHost window(*launch.app, launch.assets, shell::platform::WindowOptions{launch.data_dir});
  window.open();
  window.run();
  return WindowOutcome::closed;
}
