/*
 * Builds the worker's tool catalog once and answers name lookups on it. The catalog combines the
 * families from the expanded family list, the search registry and five command tools. The first
 * call to tool_catalog builds it. in_offer_order checks and sorts the families at that point and
 * throws std::logic_error on a bad registration. get_available_tools and get_offered_tools filter
 * the catalog by credentials and by tool definitions. normalize_tool_name and resolve_tool_name
 * turn a model's tool name into a registry name, using prefixes read from the same catalog.
 */
#include "worker/tools/tool_registry.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "worker/tools/command_tools.h"
#include "worker/tools/search_tools.h"
#include "worker/tools/tool_definitions.h"

namespace morvane::worker::tools {

// Every family of families.list that has a tools/ folder registers there.
namespace families {
// Declares one `<name>_tool_family()` factory per entry of the included list; registered_families
// expands the same list again to call them, so the declarations and the calls stay in step.
#define MORVANE_TOOL_FAMILY(name) ToolFamily name##_tool_family();
#include "tool_families_list.inc"
#undef MORVANE_TOOL_FAMILY
}  // namespace families

namespace {

// The command tools' model-name prefixes, beside the families'.
constexpr std::array<std::string_view, 5> kCommandToolPrefixes = {"aws_cli", "azure_cli", "gcloud_cli", "bash",
                                                                  "kubectl"};

std::vector<ToolFamily> registered_families() {
  std::vector<ToolFamily> all;
  // The key comes from the list entry and overrides whatever the registration set, so the family's
  // name in the list is the only source of `key`.
  auto add = [&all](std::string_view key, ToolFamily family) {
    family.key = key;
    all.push_back(std::move(family));
  };
#define MORVANE_TOOL_FAMILY(name) add(#name, families::name##_tool_family());
#include "tool_families_list.inc"
#undef MORVANE_TOOL_FAMILY
  // in_offer_order throws on the first bad family, so one broken registration stops the whole
  // catalog from being built.
  return in_offer_order(std::move(all));
}

// Every registry of the build, in one place.
ToolCatalog build_catalog() {
  ToolCatalog catalog;
  catalog.families = registered_families();
  catalog.search_tools = search_tool_registry();
  // Only the bash entry sets call_function, so it is the only command tool the executor runs with
  // the whole ToolCall; the other four get just their arguments.
  catalog.cli_tools = {
      {"bash.execute_command", execute_bash_command, execute_bash_call},
      {"aws_cli.execute_script", execute_aws_cli_script},
      {"azure_cli.execute_script", execute_azure_cli_script},
      {"gcloud_cli.execute_script", execute_gcloud_cli_script},
      {"kubectl.execute_local", execute_kubectl_local},
  };
  return catalog;
}

// The prefixes normalize_tool_name tries, longest first: of two that both
// begin a name, one begins the other, and the longer is the one meant
// ("aws_cli_execute_script" is an aws_cli tool, not an aws one).
std::vector<std::string_view> model_prefixes_longest_first() {
  std::vector<std::string_view> prefixes;
  for (const auto& family : tool_catalog().families) {
    prefixes.insert(prefixes.end(), family.model_prefixes.begin(), family.model_prefixes.end());
  }
  prefixes.insert(prefixes.end(), kCommandToolPrefixes.begin(), kCommandToolPrefixes.end());
  // stable_sort keeps equal-length prefixes in insertion order (families in offer order, then the
  // command tools); "aws_cli" (7 chars) sorts before "aws" (3), so it is tried first.
  std::ranges::stable_sort(prefixes, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return prefixes;
}

template <class Registry>
void append_names(std::vector<std::string>& names, const Registry& registry) {
  for (const auto& entry : registry) names.push_back(entry.name);
}

// A linear scan where the first entry with the name wins; the returned pointer points into
// `registry` and lives as long as the registry does.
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
  // A function-local static, so it is built once and safely from concurrent first callers; if
  // build_catalog throws, the next call tries again.
  static const ToolCatalog catalog = build_catalog();
  return catalog;
}

std::vector<ToolFamily> in_offer_order(std::vector<ToolFamily> families) {
  std::set<std::string_view> keys;
  std::set<int> ranks;
  for (const auto& family : families) {
    const std::string name =
        family.key.empty() ? std::string("a tool family") : "tool family " + std::string(family.key);
    // Short-circuit: an empty key is refused before it could be inserted, and a repeated key is
    // caught by insert returning false.
    if (family.key.empty() || !keys.insert(family.key).second) {
      throw std::logic_error(name + ": its key is missing or registered twice");
    }
    if (family.offer_rank <= 0) throw std::logic_error(name + " has no offer rank");
    if (!ranks.insert(family.offer_rank).second) {
      throw std::logic_error(name + " shares its offer rank " + std::to_string(family.offer_rank));
    }
    if (family.credentials_key.empty() || family.label.empty() || family.model_prefixes.empty() ||
        std::ranges::any_of(family.model_prefixes, &std::string_view::empty)) {
      throw std::logic_error(name + " lacks its credentials key, label or model prefixes");
    }
  }
  // Ranks are unique by now, so the order is fully determined; for example, ranks 30, 10 and 20
  // come out as 10, 20, 30.
  std::ranges::sort(families, {}, &ToolFamily::offer_rank);
  return families;
}

const ToolFamily& ToolCatalog::family(std::string_view key) const {
  for (const auto& family : families) {
    if (family.key == key) return family;
  }
  throw std::out_of_range("no tool family " + std::string(key));
}

std::string_view family_label(std::string_view key) {
  for (const auto& family : tool_catalog().families) {
    if (family.key == key) return family.label;
  }
  return {};
}

std::vector<std::string> get_available_tools(const OrderedJson& credentials) {
  const ToolCatalog& catalog = tool_catalog();
  std::vector<std::string> names;
  for (const auto& family : catalog.families) {
    // Only presence of the key counts: {"postgres": null} still unlocks a family whose
    // credentials_key is "postgres". The is_object check keeps contains from running on a
    // non-object.
    if (credentials.is_object() && credentials.contains(std::string(family.credentials_key))) {
      append_names(names, family.registry);
    }
  }
  append_names(names, catalog.search_tools);
  append_names(names, catalog.cli_tools);
  // get_previous_tool_data is appended whatever the credentials, always last.
  names.emplace_back(kPreviousToolDataName);
  return names;
}

OrderedJson get_tool_definitions_for_llm(const std::vector<std::string>& registry_names) {
  OrderedJson definitions = OrderedJson::array();
  for (const auto& name : registry_names) {
    // Names repeated in the input give repeated definitions, and names without a definition are
    // left out.
    if (const OrderedJson* definition = find_tool_definition(name)) definitions.push_back(*definition);
  }
  return definitions;
}

std::vector<std::string> get_offered_tools(const OrderedJson& credentials) {
  std::vector<std::string> offered;
  // The range-for keeps the returned vector alive for the whole loop, so moving its names out is
  // fine.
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
  // The fixed rows come before the prefixes. "grafana_loki_query" would otherwise become
  // "grafana.loki_query", and "execute_aws_cli_script" begins with no prefix at all.
  for (const auto& fixed : kFixed) {
    if (name == fixed.model_name) return std::string(fixed.registry_name);
  }
  // Computed once on the first call and then reused.
  static const std::vector<std::string_view> prefixes = model_prefixes_longest_first();
  for (auto prefix : prefixes) {
    // The name must be longer than the prefix and have '_' right after it;
    // "aws_cli_execute_script" matches "aws_cli" first and becomes "aws_cli.execute_script".
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '_') {
      return std::string(prefix) + "." + std::string(name.substr(prefix.size() + 1));
    }
  }
  return std::string(name);
}

std::string registry_name_for_model_tool(std::string_view name) {
  // The first row whose model name matches wins.
  for (const auto& row : kModelToolNames) {
    if (row.model_name == name) return std::string(row.registry_name);
  }
  return std::string(name);
}

ResolvedToolName resolve_tool_name(std::string_view model_name) {
  ResolvedToolName resolved;
  resolved.name = registry_name_for_model_tool(model_name);
  // A table hit already has a dot, so normalizing leaves it as it is: "search_resources" becomes
  // "search.search_resources" for both fields.
  resolved.registry_name = normalize_tool_name(resolved.name);
  return resolved;
}

}  // namespace morvane::worker::tools
