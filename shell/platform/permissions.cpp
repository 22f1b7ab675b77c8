/*
 * Decides which plugin commands the interface may call. A fixed, sorted table of granted command
 * names is searched by binary search, and the same table is handed out whole to callers that walk
 * it. A separate check limits the HTTP plugin's fetch addresses to the https scheme.
 */
#include "shell/platform/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace shell::platform {

namespace {

// Sorted, so lookups can binary-search. The first nine plugins are the
// framework's read-mostly defaults; then sign-in, HTTP (https only), opening an
// address, and SQL. Nothing of the key-value store, the process plugin or the
// updater is granted.
constexpr std::array<std::string_view, 101> kGranted = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|version",
    "plugin:clerk|get_client_authorization_header",
    "plugin:clerk|initialize",
    "plugin:clerk|set_client_authorization_header",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:http|fetch",
    "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:sql|close",
    "plugin:sql|execute",
    "plugin:sql|load",
    "plugin:sql|select",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// Fails the build when an entry is added out of order, since binary_search can miss names in an
// unsorted table. It also catches a declared size larger than the list: the unfilled entries are
// empty views, which sort before every name and break the order.
static_assert(std::is_sorted(kGranted.begin(), kGranted.end()));

}  // namespace

// Any name with this prefix is a plugin command and must pass the table; every other name is one
// of the shell's own commands.
bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

bool is_plugin_command_granted(std::string_view name) {
  // Exact, case-sensitive match, so "plugin:path|Join" is not granted.
  return std::binary_search(kGranted.begin(), kGranted.end(), name);
}

// A view over the static table, valid for the whole run. platform_commands.cpp walks it to
// register the menu and tray commands.
std::span<const std::string_view> granted_plugin_commands() { return kGranted; }

bool is_fetch_url_allowed(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace shell::platform
