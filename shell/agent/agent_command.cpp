/*
 * Registers investigation_agent_stream as a worker command. AgentStreamArgs maps the interface's
 * camelCase argument names to the snake_case params the worker reads.
 */
#include "shell/agent/agent_command.h"

#include "common/console.h"
#include "shell/bridge/bridge_client.h"

namespace shell::agent {

using morvane::ConsoleStream;
using morvane::print_line;

namespace {

using morvane::Json;
using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;

struct AgentStreamArgs {
  Json params;
  static AgentStreamArgs read(const ArgReader& r) {
    // nlohmann::json keeps members sorted by name: the worker receives them
    // in alphabetical order.
    Json metadata = r.opt_any("metadata");
    Json params = Json::object();
    params["api_key"] = r.str("apiKey");
    // Optional fields are filled in so every key is present. No history gives [], absent metadata
    // gives {}, and the optional strings are sent as null.
    params["history"] = r.opt_array("history").value_or(Json::array());
    params["investigation_id"] = r.str_or_null("investigationId");
    params["message"] = r.str("message");
    params["metadata"] = metadata.is_null() ? Json::object() : metadata;
    params["model"] = r.str_or_null("model");
    params["provider"] = r.str_or_null("provider");
    return {std::move(params)};
  }
};

}  // namespace

void register_agent_command(platform::CommandRegistry& registry) {
  bridge::add_worker_command<AgentStreamArgs>(registry, "investigation_agent_stream",
                                              "🤖 Starting investigation agent stream");
}

}  // namespace shell::agent
