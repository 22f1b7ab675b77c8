// The platform commands the interface may call: app, path, image, resources,
// window, webview, menu and tray ("plugin:<name>|<command>").
//
// One table serves both hosts. What needs no window (the application's
// identity, path resolution, image resources) answers everywhere. What needs
// a window goes through WindowOperations, which only the window host
// supplies; without it (the loopback host) such a command answers
// "<command> is not available in the browser". Menus and the tray have no
// host that builds them: they answer "<command> is not available in the
// browser" or "<command> is not available in the window".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/registry.h"

namespace shell::platform {

//! Physical pixels (logical pixels times the scale factor).
struct PixelSize {
  int width = 0;
  int height = 0;
};
struct PixelPosition {
  int x = 0;
  int y = 0;
};

struct MonitorFacts {
  std::string name;
  PixelPosition position;
  PixelSize size;
  PixelPosition work_position;  //!< the part not taken by panels and docks
  PixelSize work_size;
  double scale_factor = 1;
  bool primary = false;
};

//! What the window "main" shows of itself at one moment.
struct WindowFacts {
  std::string title;
  PixelSize inner_size;  //!< the content, without the frame
  PixelSize outer_size;  //!< with the window manager's frame
  PixelPosition inner_position;
  PixelPosition outer_position;
  double scale_factor = 1;
  bool dark_theme = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool visible = false;
  bool resizable = false;
  bool decorated = false;
  bool always_on_top = false;
  bool enabled = false;
  bool closable = false;
  bool maximizable = false;
  bool minimizable = false;
  PixelSize webview_size;
  PixelPosition webview_position;  //!< relative to the window's content
  double zoom = 1;
};

//! The window host's window, as the platform commands see it. Every method
//! runs on the host's main thread; called from any other thread it throws.
class WindowOperations {
 public:
  virtual ~WindowOperations() = default;

  //! Throws when the window is gone.
  virtual WindowFacts facts() = 0;
  virtual std::vector<MonitorFacts> monitors() = 0;
  //! The monitor that holds most of the window; nullopt when there is none.
  virtual std::optional<MonitorFacts> current_monitor() = 0;
  virtual PixelPosition cursor_position() = 0;

  virtual void set_title(const std::string& title) = 0;
  //! Logical pixels; the window's minimum size still applies.
  virtual void set_size(int width, int height) = 0;
  virtual void set_position(int x, int y) = 0;
  virtual void set_focus() = 0;
  virtual void toggle_maximize() = 0;
  //! Closes the window as its close button does.
  virtual void close() = 0;
  //! 1 is 100 %.
  virtual void set_zoom(double zoom) = 0;
  virtual void toggle_devtools() = 0;
};

//! The answer of a window, webview, menu or tray command where the host has
//! no such thing: "<command> is not available in the browser".
std::string not_in_browser_text(std::string_view command);

//! Registers every granted app, path, image, resources, window, webview, menu
//! and tray command.
void register_platform_commands(CommandRegistry& registry);

}  // namespace shell::platform
