// Settings of the connectors toolkit, fixed for the whole process: the worker
// sets them once at start, before any toolkit code runs, and nothing changes
// them afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::toolkit {

//! The toolkit's version.
inline constexpr std::string_view TOOLKIT_VERSION = "1.0.0";
//! The time-out API processors give their outgoing calls where their family
//! asks for one.
inline constexpr std::chrono::seconds EXTERNAL_CALL_TIMEOUT{90};

//! The placeholder secret key used when the worker is given none. It guards
//! nothing of value: the worker serves one local user.
inline constexpr std::string_view kPlaceholderSecretKey = "morvane-local-placeholder-secret-keys";

struct ToolkitSettings {
  bool debug = true;
  bool is_prod_env = false;
  std::optional<std::string> master_assets_token;
  std::optional<std::string> mrv_cloud_api_token;
  std::string secret_key{kPlaceholderSecretKey};
  std::vector<std::string> installed_apps;
  //! Kubernetes runs through the local kubectl and its current context, so a
  //! Kubernetes connector carries no keys.
  bool native_kubernetes_api_mode = true;
  //! The GitHub App's private key; with it, a GitHub connector that names an
  //! app authenticates as that app.
  std::optional<std::string> github_app_private_key;
  //! The known_hosts file that SSH host keys are checked against; unset, the
  //! user's own (~/.ssh/known_hosts). Keys are never added to it.
  std::optional<std::string> ssh_known_hosts_file;
};

//! Replaces the process's settings. Called once at start, before any other
//! thread reads them (tests call it between cases).
void set_toolkit_settings(ToolkitSettings settings);

//! The process's settings; the defaults until set_toolkit_settings is called.
const ToolkitSettings& toolkit_settings();

}  // namespace morvane::toolkit
