#include "shell/platform/platform_commands.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "common/data_dir.h"
#include "shell/platform/app.h"
#include "shell/platform/detail/platform_commands.h"
#include "shell/platform/permissions.h"

namespace shell::platform {

namespace {

constexpr std::string_view kProductName = "Morvane";
constexpr std::string_view kVersion = "0.1.0";
// The platform layer is part of the shell, so it has the shell's version.
constexpr std::string_view kPlatformVersion = kVersion;
constexpr std::string_view kWindowLabel = "main";

// OrderedJson keeps insertion order, so the page sees width before height, and x before y in
// position_json.
morvane::OrderedJson size_json(PixelSize size) {
  morvane::OrderedJson json;
  json["width"] = size.width;
  json["height"] = size.height;
  return json;
}

morvane::OrderedJson position_json(PixelPosition position) {
  morvane::OrderedJson json;
  json["x"] = position.x;
  json["y"] = position.y;
  return json;
}

Json monitor_json(const MonitorFacts& monitor) {
  morvane::OrderedJson json;
  json["name"] = monitor.name;
  json["position"] = position_json(monitor.position);
  json["size"] = size_json(monitor.size);
  // The work area is a nested object built from the monitor's work_position and work_size fields.
  json["workArea"] = {{"position", position_json(monitor.work_position)}, {"size", size_json(monitor.work_size)}};
  json["scaleFactor"] = monitor.scale_factor;
  return Json(json);
}

Json optional_monitor_json(const std::optional<MonitorFacts>& monitor) {
  // An absent monitor is answered as JSON null.
  return monitor ? monitor_json(*monitor) : Json(nullptr);
}

bool contains(const MonitorFacts& monitor, double x, double y) {
  // Half-open on the right and bottom. A monitor at x=0 that is 1920 wide contains x=1919.5 but
  // not x=1920, so a point on a shared edge belongs only to the monitor beginning there.
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + monitor.size.width &&
         y < monitor.position.y + monitor.size.height;
}

// --- Arguments ------------------------------------------------------------------

//! Window and webview commands name the window they mean; this application
//! has the one window "main", which is also what an absent label means.
struct LabelArgs {
  static LabelArgs read(const ArgReader& r) {
    // Only checks the label: an absent one means "main", and any other throws ArgumentError. The
    // empty struct carries nothing.
    std::string label = r.opt_str("label").value_or(std::string(kWindowLabel));
    if (label != kWindowLabel) {
      throw ArgumentError(
          fmt::format("invalid args `label` for command `{}`: there is no window \"{}\"", r.command(), label));
    }
    return {};
  }
};

struct PointArgs {
  double x;
  double y;
  static PointArgs read(const ArgReader& r) {
    // The label is checked first, so a wrong label is reported before a missing x or y.
    LabelArgs::read(r);
    return {r.number("x"), r.number("y")};
  }
};

struct AppListenerArgs {
  std::string event;
  static AppListenerArgs read(const ArgReader& r) { return {r.str("event")}; }
};

// --- Window and webview -----------------------------------------------------------

//! A command that reads or acts on the window. The host's main thread runs it.
using WindowAnswer = std::function<Json(WindowOperations&)>;

struct WindowCommand {
  std::string_view name;
  WindowAnswer answer;
};

template <class Field>
WindowAnswer fact(Field field) {
  // Calls window.facts() anew on each invocation and wraps the chosen field as JSON.
  return [field](WindowOperations& window) { return Json(field(window.facts())); };
}

std::vector<WindowCommand> window_commands() {
  // Takes a pointer to one bool member of WindowFacts, so each is_* entry below reads exactly one
  // field.
  auto flag = [](bool WindowFacts::*member) {
    return fact([member](const WindowFacts& facts) { return facts.*member; });
  };
  return {
      {"plugin:window|title", fact([](const WindowFacts& f) { return f.title; })},
      {"plugin:window|inner_size", fact([](const WindowFacts& f) { return size_json(f.inner_size); })},
      {"plugin:window|outer_size", fact([](const WindowFacts& f) { return size_json(f.outer_size); })},
      {"plugin:window|inner_position", fact([](const WindowFacts& f) { return position_json(f.inner_position); })},
      {"plugin:window|outer_position", fact([](const WindowFacts& f) { return position_json(f.outer_position); })},
      {"plugin:window|scale_factor", fact([](const WindowFacts& f) { return f.scale_factor; })},
      {"plugin:window|theme", fact([](const WindowFacts& f) { return f.dark_theme ? "dark" : "light"; })},
      {"plugin:window|is_focused", flag(&WindowFacts::focused)},
      {"plugin:window|is_maximized", flag(&WindowFacts::maximized)},
      {"plugin:window|is_minimized", flag(&WindowFacts::minimized)},
      {"plugin:window|is_fullscreen", flag(&WindowFacts::fullscreen)},
      {"plugin:window|is_visible", flag(&WindowFacts::visible)},
      {"plugin:window|is_resizable", flag(&WindowFacts::resizable)},
      {"plugin:window|is_decorated", flag(&WindowFacts::decorated)},
      {"plugin:window|is_always_on_top", flag(&WindowFacts::always_on_top)},
      {"plugin:window|is_enabled", flag(&WindowFacts::enabled)},
      {"plugin:window|is_closable", flag(&WindowFacts::closable)},
      {"plugin:window|is_maximizable", flag(&WindowFacts::maximizable)},
      {"plugin:window|is_minimizable", flag(&WindowFacts::minimizable)},
      {"plugin:window|get_all_windows", [](WindowOperations&) { return Json::array({kWindowLabel}); }},
      {"plugin:window|cursor_position",
       [](WindowOperations& window) { return Json(position_json(window.cursor_position())); }},
      {"plugin:window|available_monitors",
       [](WindowOperations& window) {
         // One entry per monitor, in the order WindowOperations reports them.
         Json monitors = Json::array();
         for (const auto& monitor : window.monitors()) monitors.push_back(monitor_json(monitor));
         return monitors;
       }},
      {"plugin:window|current_monitor",
       [](WindowOperations& window) { return optional_monitor_json(window.current_monitor()); }},
      {"plugin:window|primary_monitor",
       [](WindowOperations& window) {
         // The first monitor flagged primary is the answer; null when none is.
         auto monitors = window.monitors();
         for (const auto& monitor : monitors) {
           if (monitor.primary) return monitor_json(monitor);
         }
         return Json(nullptr);
       }},
      {"plugin:window|internal_toggle_maximize",
       [](WindowOperations& window) {
         // The toggles act on the window and answer null.
         window.toggle_maximize();
         return Json(nullptr);
       }},
      {"plugin:webview|get_all_webviews",
       [](WindowOperations&) {
         // A constant listing of the one webview, "main", inside the window "main". Like every
         // entry here, it still fails when there is no window.
         morvane::OrderedJson webview;
         webview["label"] = kWindowLabel;
         webview["windowLabel"] = kWindowLabel;
         return Json::array({Json(webview)});
       }},
      {"plugin:webview|webview_size", fact([](const WindowFacts& f) { return size_json(f.webview_size); })},
      {"plugin:webview|webview_position", fact([](const WindowFacts& f) { return position_json(f.webview_position); })},
      {"plugin:webview|internal_toggle_devtools",
       [](WindowOperations& window) {
         window.toggle_devtools();
         return Json(nullptr);
       }},
  };
}

//! Runs `answer` on the host's window, or says that there is none.
template <class Answer>
CommandOutcome with_window(std::string_view command, CommandContext& context, Answer&& answer) {
  std::shared_ptr<WindowOperations> window = context.app.window_operations();
  if (!window) return morvane::Failure{not_in_browser_text(command)};
  return answer(*window);
}

void register_window_commands(CommandRegistry& registry) {
  // Sync: the window host receives invokes on its main thread, where the
  // window may be touched.
  for (auto& command : window_commands()) {
    // The string_view name points at a string literal from the table, so it stays valid after the
    // temporary vector is gone. Each answer is moved into its own handler.
    registry.add_sync<LabelArgs>(std::string(command.name), [name = command.name, answer = std::move(command.answer)](
                                                                const LabelArgs&, CommandContext& context) {
      return with_window(name, context, answer);
    });
  }
  registry.add_sync<PointArgs>("plugin:window|monitor_from_point", [](const PointArgs& point, CommandContext& context) {
    // Captures `point` by reference; this is fine because the answer runs synchronously, before
    // the handler returns.
    return with_window("plugin:window|monitor_from_point", context, [&](WindowOperations& window) {
      for (const auto& monitor : window.monitors()) {
        if (contains(monitor, point.x, point.y)) return monitor_json(monitor);
      }
      return Json(nullptr);
    });
  });
}

//! Menus and the tray: no host builds them yet, so every granted command of
//! theirs answers that it is not available where the page runs.
void register_menu_and_tray_commands(CommandRegistry& registry) {
  // Walking the granted table gives exactly the granted menu and tray names a handler. Every such
  // handler fails: with the browser text when there is no window, otherwise with the window text.
  for (std::string_view name : granted_plugin_commands()) {
    if (!name.starts_with("plugin:menu|") && !name.starts_with("plugin:tray|")) continue;
    registry.add_sync<NoArgs>(std::string(name), [name](const NoArgs&, CommandContext& context) -> CommandOutcome {
      if (!context.app.window_operations()) return morvane::Failure{not_in_browser_text(name)};
      return morvane::Failure{fmt::format("{} is not available in the window", name)};
    });
  }
}

// --- App and resources ----------------------------------------------------------

void register_app_commands(CommandRegistry& registry) {
  // Copies the value into the handler, which returns that same value on every call.
  auto constant = [&registry](std::string name, Json value) {
    registry.add_sync<NoArgs>(
        std::move(name),
        [value = std::move(value)](const NoArgs&, CommandContext&) -> CommandOutcome { return value; });
  };
  constant("plugin:app|name", Json(kProductName));
  constant("plugin:app|version", Json(kVersion));
  constant("plugin:app|identifier", Json(morvane::kAppIdentifier));
  constant("plugin:app|framework_version", Json(kPlatformVersion));
  // The shell is one executable, not an installer's bundle.
  constant("plugin:app|bundle_type", Json(nullptr));
  // The application-level events (a mobile back button and the like) never
  // happen on this desktop: a listener is accepted and never called.
  registry.add_sync<AppListenerArgs>("plugin:app|register_listener",
                                     [](const AppListenerArgs&, CommandContext&) -> CommandOutcome { return Json(); });
  registry.add_sync<AppListenerArgs>("plugin:app|remove_listener",
                                     [](const AppListenerArgs&, CommandContext&) -> CommandOutcome { return Json(); });
}

void register_resources_commands(CommandRegistry& registry, std::shared_ptr<detail::Resources> resources) {
  registry.add_sync<detail::RidArgs>("plugin:resources|close",
                             [resources](const detail::RidArgs& args, CommandContext&) -> CommandOutcome {
                               // False when the id was never given out or is already closed.
                               if (!resources->close(args.rid)) {
                                 return morvane::Failure{fmt::format("There is no resource with id {}", args.rid)};
                               }
                               return Json();
                             });
}

}  // namespace

// The shared failure text for commands that need a window when the App has none.
std::string not_in_browser_text(std::string_view command) {
  return fmt::format("{} is not available in the browser", command);
}

void register_platform_commands(CommandRegistry& registry) {
  // A single store is shared by the image commands and plugin:resources|close.
  auto resources = std::make_shared<detail::Resources>();
  register_app_commands(registry);
  detail::register_path_commands(registry);
  detail::register_image_commands(registry, resources);
  register_resources_commands(registry, resources);
  register_window_commands(registry);
  register_menu_and_tray_commands(registry);
}

namespace detail {

morvane::Result<uint64_t> Resources::add(std::shared_ptr<const Image> image) {
  std::lock_guard lock(mutex_);
  // At the kMaxImages limit, adding fails until an image is closed.
  if (images_.size() >= kMaxImages) {
    return morvane::Failure{fmt::format("{} images are held already; close one first", kMaxImages)};
  }
  // Ids come from a counter that only advances on success and never hands out a closed id again.
  uint64_t rid = next_++;
  images_.emplace(rid, std::move(image));
  return rid;
}

std::shared_ptr<const Image> Resources::image(uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(rid);
  // Returns nullptr for an unknown id. Because it returns a shared_ptr, a caller keeps its image
  // alive even if the id is closed in the meantime.
  return it == images_.end() ? nullptr : it->second;
}

bool Resources::close(uint64_t rid) {
  std::lock_guard lock(mutex_);
  // erase returns the count removed, 0 or 1, so an unknown id reports false.
  return images_.erase(rid) > 0;
}

}  // namespace detail

}  // namespace shell::platform
