// Stand-ins for tools whose module is not part of this build. Each answers a
// failure result the model can read, the way a missing module is reported,
// and never throws. Replacing a family means registering its real registry
// in tool_registry.cpp instead of the stand-in.
#pragma once

#include <initializer_list>
#include <string_view>

#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! A registry of `names` whose every entry answers
//! {"success": false, "error": "<Family> tools are not available in this build"}.
ToolRegistry unavailable_family_registry(ConnectorFamily family, std::initializer_list<std::string_view> names);

//! The search tools' registry, as it answers without the search module:
//! search.search_resources {success false, error, total 0, results []},
//! search.index_connector_assets {success false, error, total_assets 0,
//! indexed 0}, search.get_sqlite_asset_counts {success false, error,
//! counts {}}, search.get_index_stats {success false, error, stats {}},
//! search.clear_index {success false, error}.
ToolRegistry unavailable_search_registry();

}  // namespace morvane::worker::tools
