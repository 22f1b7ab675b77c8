#include "shell/app/setup.h"

#include <algorithm>

#include "shell/bridge/worker_bridge.h"
#include "shell/commands/command_table.h"
#include "shell/platform/platform_commands.h"
#include "shell/platform/plugins/plugins.h"
#include "shell/pty/pty_manager.h"

namespace shell {

void set_up_app(platform::App& app, const std::string& clerk_publishable_key) {
  auto& registry = app.registry();
  // Plugins, in order: HTTP client, shell opener, sign-in. The key-value
  // store, updater and process plugins have no commands the interface may
  // call, so nothing of them is registered; the permission table refuses them.
  platform::register_event_plugin(registry);
  platform::register_http_plugin(registry);
  platform::register_opener_plugin(registry);
  platform::register_clerk_plugin(registry, clerk_publishable_key);
  // The platform's own: app, path, image, resources, window, webview, menu, tray.
  platform::register_platform_commands(registry);

  // Managed state: the worker bridge, then the terminal manager.
  app.manage(std::make_shared<platform::Managed<bridge::WorkerBridge>>());
  app.manage(std::make_shared<platform::Managed<pty::PtyManager>>());

  commands::register_shell_commands(registry);
}

morvane::Result<void> check_interface_assets(std::span<const platform::AssetEntry> assets) {
  auto index = std::find_if(assets.begin(), assets.end(),
                            [](const platform::AssetEntry& entry) { return entry.path == "/index.html"; });
  if (index == assets.end()) return morvane::Failure{"the interface has no /index.html"};
  std::string page;
  if (!platform::decompress_asset(*index, page)) return morvane::Failure{"the interface's /index.html is damaged"};
  return {};
}

}  // namespace shell
