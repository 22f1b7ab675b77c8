// Settings of the connectors toolkit, fixed for the whole process. The
// toolkit's code reads them; nothing changes them after start-up.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker {

//! The toolkit's placeholder secret key when MORVANE_TOOLKIT_SECRET_KEY is
//! not set. It guards nothing of value: the worker serves one local user.
inline constexpr std::string_view kPlaceholderSecretKey = "morvane-local-placeholder-secret-keys";

struct ToolkitSettings {
  bool debug = true;
  bool is_prod_env = false;
  std::optional<std::string> master_assets_token;
  std::optional<std::string> mrv_cloud_api_token;
  std::string secret_key{kPlaceholderSecretKey};
  std::vector<std::string> installed_apps;
  //! Kubernetes runs through the local kubectl and its current context.
  bool native_kubernetes_api_mode = true;
};

//! The settings with the secret key taken from MORVANE_TOOLKIT_SECRET_KEY
//! when that is set and not empty.
inline ToolkitSettings settings_from_environment() {
  ToolkitSettings settings;
  const char* secret_key = std::getenv("MORVANE_TOOLKIT_SECRET_KEY");
  if (secret_key != nullptr && *secret_key != '\0') settings.secret_key = secret_key;
  return settings;
}

//! The process's settings, made from the environment on first use.
inline const ToolkitSettings& toolkit_settings() {
  static const ToolkitSettings settings = settings_from_environment();
  return settings;
}

}  // namespace morvane::worker
