// Settings of the connectors toolkit, fixed for the whole process: the worker
// sets them once at start, before any toolkit code runs, and nothing changes
// them afterwards.
#pragma once

#include <optional>
#include <string>

namespace morvane::toolkit {

struct ToolkitSettings {
  //! Kubernetes runs through the local kubectl and its current context, so a
  //! Kubernetes connector carries no keys.
  bool native_kubernetes_api_mode = true;
  //! The GitHub App's private key; with it, a GitHub connector that names an
  //! app authenticates as that app.
  std::optional<std::string> github_app_private_key;
};

//! Replaces the process's settings. Called once at start, before any other
//! thread reads them (tests call it between cases).
void set_toolkit_settings(ToolkitSettings settings);

//! The process's settings; the defaults until set_toolkit_settings is called.
const ToolkitSettings& toolkit_settings();

}  // namespace morvane::toolkit
