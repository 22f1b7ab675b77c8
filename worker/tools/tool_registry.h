// The worker's tools by name: the family registries that map a registry name
// (`grafana.promql_query`) to its tool function, which of them one
// investigation run is offered, and the mapping from the names the model
// writes back to registry names.
//
// A registry name is the family, a dot and the operation; the only tool
// outside every family is `get_previous_tool_data`. The model sees a tool
// under its LLM tool name (tool_definitions.h), mostly the registry name with
// the dot turned into an underscore.
//
// Thread: everything here is built once on first use and read-only after;
// safe from any thread.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::toolkit {
struct FamilyConnection;
}

namespace morvane::worker::tools {

struct ToolCall;

//! A tool function: takes the model's named arguments as one JSON object and
//! answers a tool result, {"success": true, ...} or {"success": false,
//! "error": text, ...}. Arguments it does not know are ignored.
using ToolFunction = std::function<OrderedJson(const OrderedJson& args)>;

//! A connector family's tool function: as ToolFunction, run on the
//! family's Connector that the executor built from the stored credentials
//! entry (toolkit::to_connector). Stored keys never travel in `args`.
using FamilyToolFunction = std::function<OrderedJson(const toolkit::FamilyConnection& connection, const OrderedJson& args)>;

struct ToolEntry {
  std::string name;  //!< registry name
  ToolFunction function;
  //! When set, the executor runs a call through this instead: a tool that
  //! needs what the gate settled about the call (ToolCall::judged_argv,
  //! ToolCall::approved).
  std::function<OrderedJson(const ToolCall& call)> call_function = {};
};

struct FamilyToolEntry {
  std::string name;  //!< registry name
  FamilyToolFunction function;
};

//! Tools in the order in which they are offered.
using ToolRegistry = std::vector<ToolEntry>;
using FamilyToolRegistry = std::vector<FamilyToolEntry>;

//! The entry named `registry_name`, or null.
const ToolEntry* find_tool(const ToolRegistry& registry, std::string_view registry_name);
const FamilyToolEntry* find_tool(const FamilyToolRegistry& registry, std::string_view registry_name);

//! A connector family's tools, as the family's folder registers them: the
//! folder morvane_debug_toolkit/families/<key>/tools/ defines
//! `ToolFamily <key>_tool_family()` (its tools.cpp), and the build lists every
//! family of families.list that has such a folder.
struct ToolFamily {
  //! The family's name in families.list ("sql"); set by the catalog from that
  //! list, not by the registration.
  std::string_view key = {};
  //! Families are offered and dispatched by increasing rank; each has its own,
  //! above 0. A registration without one is refused.
  int offer_rank = 0;
  std::string_view credentials_key;  //!< the credentials entry that unlocks it ("postgres")
  std::string_view label;            //!< its display word in failures ("PostgreSQL")
  //! The model-name prefixes of its tools ("postgresql"): normalize_tool_name
  //! turns "<prefix>_rest" into "<prefix>.rest".
  std::vector<std::string_view> model_prefixes;
  FamilyToolRegistry registry;  //!< its tools, in the order in which they are offered
  //! Its tool definitions (tool_definitions.h) keyed by registry name, an
  //! object; empty for a family whose tools are never offered.
  OrderedJson definitions = OrderedJson::object();
};

//! `families` checked and in offering order: sorted by offer_rank. Throws
//! std::logic_error naming the family when a key is empty or repeated, a rank
//! is missing (0 or less) or repeated, or the credentials key, the label or
//! the model prefixes are missing (or one of them is empty).
std::vector<ToolFamily> in_offer_order(std::vector<ToolFamily> families);

//! Every registry of the worker.
struct ToolCatalog {
  std::vector<ToolFamily> families;  //!< the connector families' tools, in offering order
  ToolRegistry search_tools;         //!< offered whatever the credentials
  ToolRegistry cli_tools;            //!< the local command tools, offered whatever the credentials

  //! The family of `key` ("sql"); throws std::out_of_range when there is none.
  const ToolFamily& family(std::string_view key) const;
};

//! The registries this build runs. The search tools answer their own
//! missing-module failures.
const ToolCatalog& tool_catalog();

//! The display word of the family of `key` ("Grafana", "GitHub", "SignOz",
//! "PostgreSQL" for "sql", "GCP", ...); empty for a key no family has.
std::string_view family_label(std::string_view key);

inline constexpr std::string_view kPreviousToolDataName = "get_previous_tool_data";

//! The registry names available to one investigation run, in order: every
//! entry of each family whose credentials key is present in `credentials`
//! (only presence counts), then the search tools, the command tools and
//! get_previous_tool_data. `credentials` that is not an object counts as
//! empty.
std::vector<std::string> get_available_tools(const OrderedJson& credentials);

//! The definitions of `registry_names` that have one, in the given order
//! (an array of tool definitions); names without one are skipped.
OrderedJson get_tool_definitions_for_llm(const std::vector<std::string>& registry_names);

//! The registry names offered to the model in a run with `credentials`: the
//! available ones that have a definition, in order.
std::vector<std::string> get_offered_tools(const OrderedJson& credentials);

//! The registry name for an LLM tool name or registry name. A name with a dot
//! is returned as it is; six fixed names (`grafana_loki_query`,
//! `bash_execute_command`, `execute_aws_cli_script`,
//! `execute_azure_cli_script`, `execute_gcloud_cli_script`,
//! `kubectl_execute_local`) map to theirs; a name that begins with a family
//! prefix and "_" becomes prefix.rest; anything else is returned as it is
//! (so `search_resources` stays as it is). The prefixes are the tool
//! families' model prefixes (grafana, github, datadog, sentry, signoz,
//! elasticsearch, postgresql, aws, azure, gcp) and the command tools'
//! (aws_cli, azure_cli, gcloud_cli, bash, kubectl), tried longest first, so
//! that aws_cli wins over aws.
std::string normalize_tool_name(std::string_view name);

struct ModelToolName {
  std::string_view model_name;
  std::string_view registry_name;
};

//! The fixed name table applied to a model's tool call before it is streamed
//! or run. The interface uses it without its last row to show stored calls
//! under their registry names.
inline constexpr std::array<ModelToolName, 21> kModelToolNames = {{
    {"grafana_promql_query", "grafana.promql_query"},
    {"grafana_loki_query", "grafana.loki_datasource_query"},
    {"grafana_query_dashboard_panels_with_variables", "grafana.query_dashboard_panels_with_variables"},
    {"github_fetch_recent_commits", "github.fetch_recent_commits"},
    {"github_fetch_recent_merges", "github.fetch_recent_merges"},
    {"github_analyse_code", "github.analyse_code"},
    {"datadog_apm_query", "datadog.apm_query"},
    {"datadog_log_query", "datadog.log_query"},
    {"datadog_span_search", "datadog.span_search"},
    {"datadog_generic_metric_query", "datadog.generic_metric_query"},
    {"search_resources", "search.search_resources"},
    {"index_connector_assets", "search.index_connector_assets"},
    {"get_sqlite_asset_counts", "search.get_sqlite_asset_counts"},
    {"get_index_stats", "search.get_index_stats"},
    {"clear_index", "search.clear_index"},
    {"bash_execute_command", "bash.execute_command"},
    {"execute_aws_cli_script", "aws_cli.execute_script"},
    {"execute_azure_cli_script", "azure_cli.execute_script"},
    {"execute_gcloud_cli_script", "gcloud_cli.execute_script"},
    {"kubectl_execute_local", "kubectl.execute_local"},
    {"get_previous_tool_data", "get_previous_tool_data"},
}};

//! The registry name of `name` by the fixed name table; `name` itself when
//! the table has no row for it.
std::string registry_name_for_model_tool(std::string_view name);

//! The two names a model-side tool name resolves to.
struct ResolvedToolName {
  //! Past the fixed name table: the name events, logs and results show, and
  //! the name the executor receives.
  std::string name;
  //! `name` normalized: the name the registries, the offer list and the
  //! approval rules know.
  std::string registry_name;
};

//! The one resolver of a model's tool name: registry_name_for_model_tool,
//! then normalize_tool_name. The agent, its resume path, the approval gate
//! and the executor all take the names it gives (through ToolCall).
ResolvedToolName resolve_tool_name(std::string_view model_name);

}  // namespace morvane::worker::tools
