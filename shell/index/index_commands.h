// The interface's asset refresh and index commands, thin forwarders to the
// worker methods of the same names:
//
//   refresh_connector_index            {source}          async
//   refresh_individual_connector_index {connectorType}   async  (credentials reloaded first)
//   index_connector_assets             {clearExisting?}  async  (true when absent)
//   get_index_stats                    {}                async
//
// Each answers the worker's value unchanged. The printed lines of a refresh
// give its counts (or its error), never the assets themselves: a result can
// be many megabytes, and vendor objects can hold tokens.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"
#include "shell/bridge/bridge_client.h"
#include "shell/platform/registry.h"

namespace shell::index {

using morvane::Json;

void register_index_commands(platform::CommandRegistry& registry);

//! One request to the worker; `done` hears its outcome.
using WorkerCall = std::function<void(const std::string& method, const Json& params, bridge::ReplyHandler done)>;

//! The individual refresh: asks the worker to reload its credentials, then,
//! whatever that gave, to refresh connector `connector_type`; `done` hears
//! the refresh's outcome.
void refresh_individual(const std::string& connector_type, const WorkerCall& call,
                        std::function<void(platform::CommandOutcome)> done);

//! What a printed line shows of a refresh's value: {error} when it carries
//! one, else {success, total_count, assets_summary}.
Json refresh_summary(const Json& result);

}  // namespace shell::index
