#include "worker/tools/tool_registry.h"

#include <utility>

#include "worker/tools/command_tools.h"
#include "worker/tools/families/aws_tools.h"
#include "worker/tools/families/azure_tools.h"
#include "worker/tools/families/datadog_tools.h"
#include "worker/tools/families/elasticsearch_tools.h"
#include "worker/tools/families/gcp_tools.h"
#include "worker/tools/families/github_tools.h"
#include "worker/tools/families/grafana_tools.h"
#include "worker/tools/families/postgresql_tools.h"
#include "worker/tools/families/sentry_tools.h"
#include "worker/tools/families/signoz_tools.h"
#include "worker/tools/search_tools.h"
#include "worker/tools/tool_definitions.h"

namespace morvane::worker::tools {

namespace {

// Every registry of the build, in one place.
ToolCatalog build_catalog() {
  ToolCatalog catalog;
  auto add_family = [&catalog](ConnectorFamily id, std::string_view key, FamilyToolRegistry registry) {
    catalog.families.push_back({id, key, std::move(registry)});
  };
  add_family(ConnectorFamily::grafana, "grafana", grafana_tool_registry());
  add_family(ConnectorFamily::github, "github", github_tool_registry());
  add_family(ConnectorFamily::datadog, "datadog", datadog_tool_registry());
  add_family(ConnectorFamily::sentry, "sentry", sentry_tool_registry());
  add_family(ConnectorFamily::signoz, "signoz", signoz_tool_registry());
  add_family(ConnectorFamily::elasticsearch, "elasticsearch", elasticsearch_tool_registry());
  add_family(ConnectorFamily::postgresql, "postgres", postgresql_tool_registry());
  add_family(ConnectorFamily::aws, "aws", aws_tool_registry());
  add_family(ConnectorFamily::azure, "azure", azure_tool_registry());
  add_family(ConnectorFamily::gcp, "gcp", gcp_tool_registry());

  catalog.search_tools = search_tool_registry();
  catalog.cli_tools = {
      {"bash.execute_command", execute_bash_command},
      {"aws_cli.execute_script", execute_aws_cli_script},
      {"azure_cli.execute_script", execute_azure_cli_script},
      {"gcloud_cli.execute_script", execute_gcloud_cli_script},
      {"kubectl.execute_local", execute_kubectl_local},
  };
  return catalog;
}

template <class Registry>
void append_names(std::vector<std::string>& names, const Registry& registry) {
  for (const auto& entry : registry) names.push_back(entry.name);
}

template <class Registry>
const typename Registry::value_type* find_in(const Registry& registry, std::string_view registry_name) {
  for (const auto& entry : registry) {
    if (entry.name == registry_name) return &entry;
  }
  return nullptr;
}

}  // namespace

const ToolEntry* find_tool(const ToolRegistry& registry, std::string_view registry_name) {
  return find_in(registry, registry_name);
}

const FamilyToolEntry* find_tool(const FamilyToolRegistry& registry, std::string_view registry_name) {
  return find_in(registry, registry_name);
}

const ToolCatalog& tool_catalog() {
  static const ToolCatalog catalog = build_catalog();
  return catalog;
}

std::string_view family_label(ConnectorFamily id) {
  switch (id) {
    case ConnectorFamily::grafana: return "Grafana";
    case ConnectorFamily::github: return "GitHub";
    case ConnectorFamily::datadog: return "Datadog";
    case ConnectorFamily::sentry: return "Sentry";
    case ConnectorFamily::signoz: return "SignOz";
    case ConnectorFamily::elasticsearch: return "Elasticsearch";
    case ConnectorFamily::postgresql: return "PostgreSQL";
    case ConnectorFamily::aws: return "AWS";
    case ConnectorFamily::azure: return "Azure";
    case ConnectorFamily::gcp: return "GCP";
  }
  return "";
}

std::vector<std::string> get_available_tools(const Json& credentials) {
  const ToolCatalog& catalog = tool_catalog();
  std::vector<std::string> names;
  for (const auto& family : catalog.families) {
    if (credentials.is_object() && credentials.contains(std::string(family.credentials_key))) {
      append_names(names, family.registry);
    }
  }
  append_names(names, catalog.search_tools);
  append_names(names, catalog.cli_tools);
  names.emplace_back(kPreviousToolDataName);
  return names;
}

Json get_tool_definitions_for_llm(const std::vector<std::string>& registry_names) {
  Json definitions = Json::array();
  for (const auto& name : registry_names) {
    if (const Json* definition = find_tool_definition(name)) definitions.push_back(*definition);
  }
  return definitions;
}

std::vector<std::string> get_offered_tools(const Json& credentials) {
  std::vector<std::string> offered;
  for (auto& name : get_available_tools(credentials)) {
    if (find_tool_definition(name) != nullptr) offered.push_back(std::move(name));
  }
  return offered;
}

std::string normalize_tool_name(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  static constexpr std::array<ModelToolName, 6> kFixed = {{
      {"grafana_loki_query", "grafana.loki_datasource_query"},
      {"bash_execute_command", "bash.execute_command"},
      {"execute_aws_cli_script", "aws_cli.execute_script"},
      {"execute_azure_cli_script", "azure_cli.execute_script"},
      {"execute_gcloud_cli_script", "gcloud_cli.execute_script"},
      {"kubectl_execute_local", "kubectl.execute_local"},
  }};
  for (const auto& fixed : kFixed) {
    if (name == fixed.model_name) return std::string(fixed.registry_name);
  }
  // aws_cli, azure_cli and gcloud_cli come before aws and azure so that the
  // longer prefix wins.
  static constexpr std::array<std::string_view, 15> kPrefixes = {
      "grafana",   "github",     "datadog", "sentry", "signoz", "elasticsearch", "postgresql", "aws_cli",
      "azure_cli", "gcloud_cli", "aws",     "azure",  "gcp",    "bash",          "kubectl"};
  for (auto prefix : kPrefixes) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '_') {
      return std::string(prefix) + "." + std::string(name.substr(prefix.size() + 1));
    }
  }
  return std::string(name);
}

std::string registry_name_for_model_tool(std::string_view name) {
  for (const auto& row : kModelToolNames) {
    if (row.model_name == name) return std::string(row.registry_name);
  }
  return std::string(name);
}

ResolvedToolName resolve_tool_name(std::string_view model_name) {
  ResolvedToolName resolved;
  resolved.name = registry_name_for_model_tool(model_name);
  resolved.registry_name = normalize_tool_name(resolved.name);
  return resolved;
}

}  // namespace morvane::worker::tools
