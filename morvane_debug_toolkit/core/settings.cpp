/*
 * Keeps the process's toolkit settings in one function-local static that set_toolkit_settings
 * replaces and toolkit_settings reads.
 */
#include "core/settings.h"

#include <utility>

namespace morvane::toolkit {
namespace {

ToolkitSettings& stored_settings() {
  static ToolkitSettings settings;
  return settings;
}

}  // namespace

void set_toolkit_settings(ToolkitSettings settings) { stored_settings() = std::move(settings); }

const ToolkitSettings& toolkit_settings() { return stored_settings(); }

}  // namespace morvane::toolkit
