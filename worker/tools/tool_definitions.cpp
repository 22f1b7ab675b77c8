/*
 * Builds the function-calling schema for each tool and gathers the definitions of every tool
 * family and local tool into one object keyed by registry name. make_definition turns a Param list
 * into the nested schema object. build_definitions merges all sources, throwing on a duplicate
 * name or a source that is not an object, then orders the result by kDefinitionOrder, followed by
 * any leftovers in source order. tool_definitions keeps the result in a function-local static, and
 * find_tool_definition looks names up in it.
 */
#include "worker/tools/tool_definitions.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "worker/tools/tool_definition_builder.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

namespace definitions {

namespace {

std::string_view type_name(ParamType type) {
  switch (type) {
    case ParamType::text: return "string";
    case ParamType::integer: return "integer";
    case ParamType::boolean: return "boolean";
    case ParamType::list: return "array";
    case ParamType::map: return "object";
    // map and object both become "object"; only map gets additionalProperties below, so an object
    // parameter leaves its members unconstrained.
    case ParamType::object: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "string";
}

}  // namespace

OrderedJson make_definition(std::string_view llm_name, std::string_view description, std::initializer_list<Param> params) {
  OrderedJson properties = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  for (const auto& param : params) {
    OrderedJson property;
    property["type"] = type_name(param.type);
    property["description"] = param.description;
    if (param.type == ParamType::list) property["items"] = OrderedJson{{"type", "string"}};
    if (param.type == ParamType::map) property["additionalProperties"] = OrderedJson{{"type", "string"}};
    properties[std::string(param.name)] = std::move(property);
    // required keeps the order of the params. With no required param it stays [], so a tool given
    // {} params gets properties {} and required [].
    if (param.required) required.push_back(param.name);
  }
  OrderedJson parameters;
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);

  OrderedJson function;
  function["name"] = llm_name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);

  OrderedJson definition;
  definition["type"] = "function";
  definition["function"] = std::move(function);
  return definition;
}

}  // namespace definitions

namespace {

// The fixed order of the definitions; a family's definitions that it does
// not name follow, family by family in offering order. It does not decide
// the order in which tools are offered: the registries do.
constexpr std::array<std::string_view, 52> kDefinitionOrder = {
    "grafana.promql_query",
    "grafana.loki_datasource_query",
    "grafana.query_dashboard_panels_with_variables",
    "github.fetch_recent_commits",
    "github.fetch_recent_merges",
    "datadog.apm_query",
    "datadog.log_query",
    "datadog.span_search",
    "datadog.generic_metric_query",
    "search.search_resources",
    "grafana.fetch_dashboards",
    "grafana.fetch_alert_rules",
    "grafana.fetch_datasources",
    "datadog.fetch_dashboards",
    "datadog.list_monitors",
    "datadog.get_monitor_details",
    "datadog.get_upstream_downstream_services",
    "datadog.dashboard_widget_query",
    "github.list_pull_requests",
    "github.get_pull_request",
    "github.list_releases",
    "sentry.fetch_issue_info",
    "sentry.fetch_recent_events",
    "sentry.fetch_projects",
    "sentry.query_issues",
    "signoz.fetch_services",
    "signoz.fetch_apm_metrics",
    "signoz.fetch_logs",
    "signoz.fetch_traces",
    "signoz.fetch_logs_for_trace",
    "signoz.fetch_dashboards",
    "signoz.fetch_dashboard_details",
    "signoz.fetch_alert_rules",
    "signoz.builder_query",
    "signoz.upstream_downstream_services",
    "elasticsearch.query_logs",
    "elasticsearch.check_cluster_health",
    "elasticsearch.node_stats",
    "elasticsearch.cat_indices",
    "elasticsearch.cat_thread_pool_search",
    "elasticsearch.apm_query",
    "postgresql.sql_query",
    "aws_cli.execute_script",
    "azure_cli.execute_script",
    "gcp.mql_query",
    "gcp.log_query",
    "gcp.list_alert_policies",
    "gcp.cloudrun_metrics",
    "bash.execute_command",
    "gcloud_cli.execute_script",
    "kubectl.execute_local",
    "get_previous_tool_data",
};

OrderedJson build_definitions() {
  using namespace definitions;
  std::vector<OrderedJson> sources;
  // Family definitions are copied from the catalog and the three local sets follow. This order is
  // the order of the leftovers appended after the fixed list.
  for (const auto& family : tool_catalog().families) sources.push_back(family.definitions);
  for (OrderedJson local : {search_definitions(), command_tool_definitions(), previous_tool_data_definition()}) {
    sources.push_back(std::move(local));
  }
  OrderedJson pool = OrderedJson::object();
  for (auto& source : sources) {
    if (!source.is_object()) throw std::logic_error("tool definitions must be an object keyed by registry name");
    for (auto entry = source.begin(); entry != source.end(); ++entry) {
      // Two sources that give one registry name throw std::logic_error; the later one never
      // silently wins.
      if (pool.contains(entry.key())) throw std::logic_error("tool definition defined twice: " + entry.key());
      pool[entry.key()] = std::move(*entry);
    }
  }
  OrderedJson ordered = OrderedJson::object();
  for (auto name : kDefinitionOrder) {
    const auto found = pool.find(std::string(name));
    if (found == pool.end()) throw std::logic_error("tool definition missing: " + std::string(name));
    // Moving leaves the key in the pool, so the loop below tells placed entries apart by looking
    // in ordered, not in pool.
    ordered[std::string(name)] = std::move(*found);
  }
  for (auto entry = pool.begin(); entry != pool.end(); ++entry) {
    // Names outside the fixed list follow in pool order: family by family in catalog order, then
    // the local tools.
    if (!ordered.contains(entry.key())) ordered[entry.key()] = std::move(*entry);
  }
  return ordered;
}

}  // namespace

const OrderedJson& tool_definitions() {
  // A function-local static is built once, even with concurrent first calls. If build_definitions
  // throws, the next call tries again.
  static const OrderedJson definitions = build_definitions();
  return definitions;
}

const OrderedJson* find_tool_definition(std::string_view registry_name) {
  const OrderedJson& definitions = tool_definitions();
  const auto found = definitions.find(std::string(registry_name));
  // The pointer refers into the static object and stays valid for the rest of the program.
  return found == definitions.end() ? nullptr : &*found;
}

}  // namespace morvane::worker::tools
