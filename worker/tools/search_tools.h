// The search tools over the asset index in the data directory:
// search.search_resources (offered to the model), search.index_connector_assets,
// search.get_sqlite_asset_counts, search.get_index_stats, search.clear_index.
// Each answers {"success": ..., ...} and never throws.
#pragma once

#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! The five search tools, in that order.
ToolRegistry search_tool_registry();

}  // namespace morvane::worker::tools
