// Stand-ins for tools whose module is not part of this build. Each answers a
// failure result the model can read and never throws. Replacing a family means registering its real registry
// in tool_registry.cpp instead of the stand-in.
#pragma once

#include <initializer_list>
#include <string_view>

#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! A registry of `names` whose every entry answers
//! {"success": false, "error": "<Family> tools are not available in this build"}.
ToolRegistry unavailable_family_registry(ConnectorFamily family, std::initializer_list<std::string_view> names);

}  // namespace morvane::worker::tools
