// Which tools a run is offered and in which order, the definitions the model
// sees, and the names the model writes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/family_descriptor.h"
#include "worker/tools/tool_definitions.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace registry_test {
namespace {

using Names = std::vector<std::string>;

// The LLM tool names of the definitions a run with `credentials` offers.
Names offered_model_names(const OrderedJson& credentials) {
  Names names;
  // get_available_tools yields dotted registry names in offer order. get_tool_definitions_for_llm
  // keeps that order and drops names that have no definition, so this returns only the
  // model-facing names, each read from function.name.
  for (const auto& definition : get_tool_definitions_for_llm(get_available_tools(credentials))) {
    names.push_back(definition["function"]["name"].get<std::string>());
  }
  return names;
}

// These model names close every offer list, after all connector families, in exactly this order.
// The test at 60 checks them as the last seven entries.
const Names kAlwaysOffered = {"search_resources",         "bash_execute_command",      "execute_aws_cli_script",
                              "execute_azure_cli_script", "execute_gcloud_cli_script", "kubectl_execute_local",
                              "get_previous_tool_data"};

// One empty object per credentials key. Presence alone unlocks a family. The keys are credentials
// keys, not family keys: "postgres" belongs to family "sql" and "elasticsearch" to family
// "elastic".
OrderedJson all_connectors() {
  OrderedJson credentials = OrderedJson::object();
  for (const char* key :
       {"grafana", "github", "datadog", "sentry", "signoz", "elasticsearch", "postgres", "aws", "azure", "gcp"}) {
    credentials[key] = OrderedJson::object();
  }
  return credentials;
}

TEST(ToolAvailability, WithoutConnectorsOffersTheSevenLocalTools) {
  EXPECT_EQ(offered_model_names(OrderedJson::object()), kAlwaysOffered);
  // A null credentials value is treated exactly like an empty object.
  EXPECT_EQ(offered_model_names(OrderedJson(nullptr)), kAlwaysOffered);
  // AWS and Azure have connector tools but no definitions: nothing more is offered.
  EXPECT_EQ(offered_model_names(OrderedJson{{"aws", {{"access_key", "a"}}}, {"azure", OrderedJson::object()}}), kAlwaysOffered);

  // Availability is wider than the offer. Four search registry entries have no definition, so 11
  // available names shrink to 7 offered.
  const Names available = get_available_tools(OrderedJson::object());
  EXPECT_EQ(available, (Names{"search.search_resources", "search.index_connector_assets",
                              "search.get_sqlite_asset_counts", "search.get_index_stats", "search.clear_index",
                              "bash.execute_command", "aws_cli.execute_script", "azure_cli.execute_script",
                              "gcloud_cli.execute_script", "kubectl.execute_local", "get_previous_tool_data"}));
}

TEST(ToolAvailability, EveryConnectorOffersFortyNineToolsInFamilyOrder) {
  const Names offered = offered_model_names(all_connectors());
  // 49 is the 52 definitions minus the three GitHub ones that have no registry entry. 61 available
  // minus 49 offered leaves 12 registry entries without a definition.
  ASSERT_EQ(offered.size(), 49u);
  EXPECT_EQ(get_available_tools(all_connectors()).size(), 61u);
  EXPECT_EQ(get_offered_tools(all_connectors()).size(), 49u);

  // The positions pin the family boundaries. Grafana fills indices 0–5 with six tools, GitHub
  // offers two at 6–7, and Datadog starts at 8.
  EXPECT_EQ(offered.front(), "grafana_promql_query");
  EXPECT_EQ(offered.at(5), "grafana_fetch_datasources");
  EXPECT_EQ(offered.at(6), "github_fetch_recent_commits");
  EXPECT_EQ(offered.at(8), "datadog_apm_query");
  // Model names never contain a dot; the registry name's dot becomes an underscore.
  for (const auto& name : offered) EXPECT_EQ(name.find('.'), std::string::npos) << name;
  const Names tail(offered.end() - 7, offered.end());
  EXPECT_EQ(tail, kAlwaysOffered);
}

TEST(ToolAvailability, FamilyOrderIsFixedWhateverTheCredentialsOrder) {
  // Keys written in the reverse of the offer order; only their presence counts.
  const OrderedJson credentials = {{"gcp", OrderedJson::object()}, {"postgres", nullptr}, {"elasticsearch", "not even a mapping"}};
  const Names offered = offered_model_names(credentials);
  const Names expected = {"elasticsearch_query_logs",
                          "elasticsearch_check_cluster_health",
                          "elasticsearch_node_stats",
                          "elasticsearch_cat_indices",
                          "elasticsearch_cat_thread_pool_search",
                          "elasticsearch_apm_query",
                          "postgresql_sql_query",
                          "gcp_mql_query",
                          "gcp_log_query",
                          "gcp_list_alert_policies",
                          "gcp_cloudrun_metrics"};
  // ASSERT rather than EXPECT, so the slice taken on the next line never runs past the end.
  ASSERT_EQ(offered.size(), expected.size() + kAlwaysOffered.size());
  EXPECT_EQ(Names(offered.begin(), offered.begin() + expected.size()), expected);

  // An empty Grafana entry still unlocks the six Grafana tools.
  EXPECT_EQ(offered_model_names(OrderedJson{{"grafana", OrderedJson::object()}}).size(), 6 + kAlwaysOffered.size());
}

// The families of families.list that have a tools/ folder, in the list's order.
Names families_with_tools() {
  // MORVANE_FAMILIES_DIR is a macro, so the path is fixed when the test is compiled. If
  // families.list cannot be opened, the first getline fails and the result is empty; the ASSERT at
  // 110 catches that.
  const std::filesystem::path dir = MORVANE_FAMILIES_DIR;
  std::ifstream list(dir / "families.list");
  Names families;
  for (std::string family; std::getline(list, family);) {
    // Blank lines are skipped, and so are families without a tools/ folder.
    if (!family.empty() && std::filesystem::is_directory(dir / family / "tools")) families.push_back(family);
  }
  return families;
}

TEST(ToolFamilies, EveryFamilyWithAToolsFolderIsOfferedOnceInTheFixedOrder) {
  const Names listed = families_with_tools();
  ASSERT_FALSE(listed.empty());
  Names catalog_keys;
  for (const auto& family : tool_catalog().families) catalog_keys.emplace_back(family.key);
  // Each listed family must appear exactly once. Together with the size check, this leaves no room
  // for a catalog family missing from the list.
  for (const auto& family : listed) {
    EXPECT_EQ(std::count(catalog_keys.begin(), catalog_keys.end(), family), 1) << family;
  }
  EXPECT_EQ(catalog_keys.size(), listed.size());

  // The order in which they are offered is not the list's.
  const Names offer_order = {"grafana", "github", "datadog", "sentry", "signoz",
                             "elastic", "sql",    "aws",     "azure",  "gcp"};
  Names known;
  // copy_if keeps catalog order while filtering to the ten known keys. Equality therefore proves
  // the catalog holds them in offer order, whatever other keys sit between them.
  std::copy_if(catalog_keys.begin(), catalog_keys.end(), std::back_inserter(known), [&](const std::string& key) {
    return std::count(offer_order.begin(), offer_order.end(), key) > 0;
  });
  EXPECT_EQ(known, offer_order);

  // family_label answers "" for an unknown key ("mongodb"), but family() throws std::out_of_range.
  // Both look up by family key, so the credentials key "postgres" is refused.
  EXPECT_EQ(family_label("sql"), "PostgreSQL");
  EXPECT_EQ(family_label("elastic"), "Elasticsearch");
  EXPECT_EQ(family_label("mongodb"), "");
  EXPECT_EQ(tool_catalog().family("sql").credentials_key, "postgres");
  EXPECT_THROW(tool_catalog().family("postgres"), std::out_of_range);
}

TEST(ToolFamilies, EveryToolNameComesBackFromItsFamilysModelPrefix) {
  for (const auto& family : tool_catalog().families) {
    SCOPED_TRACE(std::string(family.key));
    Names names;
    for (const auto& entry : family.registry) names.push_back(entry.name);
    // Registry names and definition keys are both collected, so a definition whose registry entry
    // is absent is still checked.
    for (auto item = family.definitions.begin(); item != family.definitions.end(); ++item) names.push_back(item.key());
    EXPECT_FALSE(family.registry.empty());
    for (const auto& name : names) {
      // The prefix must be followed by a dot. "aws_cli.execute_script" matches "aws_cli" and not
      // "aws", because "aws." is not its start.
      const auto prefix = std::find_if(family.model_prefixes.begin(), family.model_prefixes.end(),
                                       [&](std::string_view p) { return name.starts_with(std::string(p) + "."); });
      ASSERT_NE(prefix, family.model_prefixes.end()) << name;
      std::string model_name = name;
      // prefix->size() indexes the dot right after the prefix. For "aws_cli.execute_script", index
      // 7 turns it into "aws_cli_execute_script", and normalize_tool_name must give back the
      // original.
      model_name[prefix->size()] = '_';
      EXPECT_EQ(normalize_tool_name(model_name), name);
    }
  }
}

TEST(ToolFamilies, EachAgreesWithItsFamilysDescriptor) {
  // The executor finds the Connector by the credentials key, and the label
  // is the descriptor's display name: a registration that drifts from its
  // descriptor would run on no connector or fail under another name.
  std::set<std::string> with_tool_connector;
  // The expected set is every descriptor with a tool connector. Set equality at 169 rejects both
  // an unregistered connector family and a registered family with no connector.
  for (const auto& descriptor : morvane::families::family_descriptors()) {
    if (descriptor.tool_connector) with_tool_connector.insert(descriptor.name);
  }
  std::set<std::string> registered;
  for (const auto& family : tool_catalog().families) {
    SCOPED_TRACE(std::string(family.key));
    registered.emplace(family.key);
    const auto* descriptor = morvane::families::family_of_entry(family.credentials_key);
    // An ASSERT inside the loop returns from the whole test, so families after a missing
    // descriptor go unchecked.
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->name, family.key);
    EXPECT_EQ(descriptor->display_name, family.label);
  }
  EXPECT_EQ(registered, with_tool_connector);
}

TEST(ToolFamilies, OfferOrderRefusesIncompleteOrRepeatedRegistrations) {
  // Builds a family that passes every check: positive rank, and key, credentials key, label and
  // sole model prefix all equal to the key.
  auto family = [](std::string_view key, int rank) {
    ToolFamily made;
    made.key = key;
    made.offer_rank = rank;
    made.credentials_key = key;
    made.label = key;
    made.model_prefixes = {key};
    return made;
  };
  // Given ranks 20, 10, 15, in_offer_order returns ascending rank (10, 15, 20) regardless of input
  // order.
  const auto ordered = in_offer_order({family("late", 20), family("early", 10), family("middle", 15)});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].key, "early");
  EXPECT_EQ(ordered[1].key, "middle");
  EXPECT_EQ(ordered[2].key, "late");

  // Each of these three copies differs from a valid family in one field only, so its error can
  // come from nothing else.
  ToolFamily unlabelled = family("b", 20);
  unlabelled.label = {};
  ToolFamily without_prefix = family("b", 20);
  without_prefix.model_prefixes.clear();
  ToolFamily empty_prefix = family("b", 20);
  empty_prefix.model_prefixes = {"b", ""};
  struct Case {
    const char* what;
    std::vector<ToolFamily> families;
    const char* error;
  };
  // Rank 0 and a negative rank both count as "no rank", so ranks must be positive. A shared rank
  // is reported against the later family, naming the rank. An empty key is reported as "a tool
  // family". The messages are compared character for character.
  const std::vector<Case> cases = {
      {"no rank", {family("a", 10), family("b", 0)}, "tool family b has no offer rank"},
      {"a negative rank", {family("b", -1)}, "tool family b has no offer rank"},
      {"a rank twice", {family("a", 10), family("b", 10)}, "tool family b shares its offer rank 10"},
      {"a family twice", {family("a", 10), family("a", 20)}, "tool family a: its key is missing or registered twice"},
      {"no key", {family("", 10)}, "a tool family: its key is missing or registered twice"},
      {"no label", {family("a", 10), unlabelled}, "tool family b lacks its credentials key, label or model prefixes"},
      {"no prefix", {without_prefix}, "tool family b lacks its credentials key, label or model prefixes"},
      {"an empty prefix", {empty_prefix}, "tool family b lacks its credentials key, label or model prefixes"},
  };
  for (const auto& [what, families, error] : cases) {
    SCOPED_TRACE(what);
    // The refusal must be a std::logic_error or something derived from it. Returning normally
    // records "accepted" as a failure.
    try {
      in_offer_order(families);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& refused) {
      EXPECT_STREQ(refused.what(), error);
    }
  }
}

TEST(ToolDefinitions, FiftyTwoInTheirFixedOrder) {
  // This is the definitions' own iteration order, which differs from the offer order.
  // search.search_resources sits among the connector tools, and bash comes after GCP.
  const Names expected = {
      "grafana.promql_query", "grafana.loki_datasource_query", "grafana.query_dashboard_panels_with_variables",
      "github.fetch_recent_commits", "github.fetch_recent_merges", "datadog.apm_query", "datadog.log_query",
      "datadog.span_search", "datadog.generic_metric_query", "search.search_resources", "grafana.fetch_dashboards",
      "grafana.fetch_alert_rules", "grafana.fetch_datasources", "datadog.fetch_dashboards", "datadog.list_monitors",
      "datadog.get_monitor_details", "datadog.get_upstream_downstream_services", "datadog.dashboard_widget_query",
      "github.list_pull_requests", "github.get_pull_request", "github.list_releases", "sentry.fetch_issue_info",
      "sentry.fetch_recent_events", "sentry.fetch_projects", "sentry.query_issues", "signoz.fetch_services",
      "signoz.fetch_apm_metrics", "signoz.fetch_logs", "signoz.fetch_traces", "signoz.fetch_logs_for_trace",
      "signoz.fetch_dashboards", "signoz.fetch_dashboard_details", "signoz.fetch_alert_rules", "signoz.builder_query",
      "signoz.upstream_downstream_services", "elasticsearch.query_logs", "elasticsearch.check_cluster_health",
      "elasticsearch.node_stats", "elasticsearch.cat_indices", "elasticsearch.cat_thread_pool_search",
      "elasticsearch.apm_query", "postgresql.sql_query", "aws_cli.execute_script", "azure_cli.execute_script",
      "gcp.mql_query", "gcp.log_query", "gcp.list_alert_policies", "gcp.cloudrun_metrics", "bash.execute_command",
      "gcloud_cli.execute_script", "kubectl.execute_local", "get_previous_tool_data"};
  Names actual;
  for (auto item = tool_definitions().begin(); item != tool_definitions().end(); ++item) actual.push_back(item.key());
  EXPECT_EQ(actual, expected);
}

TEST(ToolDefinitions, EveryDefinitionIsAWellFormedFunctionSchema) {
  const std::set<std::string> property_types = {"string", "integer", "boolean", "array", "object"};
  for (auto item = tool_definitions().begin(); item != tool_definitions().end(); ++item) {
    const std::string& registry_name = item.key();
    SCOPED_TRACE(registry_name);
    const OrderedJson& definition = *item;
    EXPECT_EQ(definition["type"], "function");
    const OrderedJson& function = definition["function"];
    const std::string model_name = function["name"].get<std::string>();
    EXPECT_EQ(model_name.find('.'), std::string::npos);
    EXPECT_FALSE(function["description"].get<std::string>().empty());
    // The model's name leads back to the registry name the way callers map it.
    EXPECT_EQ(normalize_tool_name(registry_name_for_model_tool(model_name)), registry_name);

    const OrderedJson& parameters = function["parameters"];
    EXPECT_EQ(parameters["type"], "object");
    ASSERT_TRUE(parameters["properties"].is_object());
    ASSERT_TRUE(parameters["required"].is_array());
    // Every required name must be a declared property.
    for (const auto& required : parameters["required"]) {
      EXPECT_TRUE(parameters["properties"].contains(required.get<std::string>())) << required;
    }
    for (auto property = parameters["properties"].begin(); property != parameters["properties"].end(); ++property) {
      SCOPED_TRACE(property.key());
      const std::string type = (*property)["type"].get<std::string>();
      EXPECT_TRUE(property_types.count(type));
      EXPECT_FALSE((*property)["description"].get<std::string>().empty());
      // No property may carry a default or an enum. Arrays are always arrays of strings, and a
      // "variables" property must be a string-to-string map.
      EXPECT_FALSE(property->contains("default"));
      EXPECT_FALSE(property->contains("enum"));
      if (type == "array") {
        EXPECT_EQ((*property)["items"], (OrderedJson{{"type", "string"}}));
      }
      if (property.key() == "variables") {
        EXPECT_EQ((*property)["additionalProperties"], (OrderedJson{{"type", "string"}}));
      }
    }
  }
  // A model name need not mirror its registry name. The Loki query is shortened, and
  // search_resources drops its family prefix.
  EXPECT_EQ(find_tool_definition("grafana.loki_datasource_query")->at("function")["name"], "grafana_loki_query");
  EXPECT_EQ(find_tool_definition("search.search_resources")->at("function")["name"], "search_resources");
}

TEST(ToolDefinitions, GithubDefinitionsWithoutRegistryEntriesAreNeverOffered) {
  const Names offered = get_offered_tools(all_connectors());
  for (const char* name : {"github.list_pull_requests", "github.get_pull_request", "github.list_releases"}) {
    EXPECT_NE(find_tool_definition(name), nullptr) << name;
    // find_tool answers nullptr for these names: they have a definition but no registry entry, and
    // so no way into the offer.
    EXPECT_EQ(find_tool(tool_catalog().family("github").registry, name), nullptr) << name;
    EXPECT_EQ(std::count(offered.begin(), offered.end(), name), 0) << name;
  }
  // Registry entries without a definition are available but never offered.
  const Names available = get_available_tools(all_connectors());
  // Each appears exactly once among available names, yet never in the offer, because it has no
  // definition.
  for (const char* name : {"aws.cost_analysis", "azure.log_query", "search.clear_index"}) {
    EXPECT_EQ(std::count(available.begin(), available.end(), name), 1) << name;
    EXPECT_EQ(std::count(offered.begin(), offered.end(), name), 0) << name;
  }
}

TEST(ToolDefinitions, ForTheModelKeepsTheGivenOrderAndSkipsNamesWithoutOne) {
  // Output follows the argument order, not family order. "search.index_connector_assets" (no
  // definition) and the unknown "no.such_tool" are dropped silently.
  const OrderedJson definitions = get_tool_definitions_for_llm(
      {"kubectl.execute_local", "search.index_connector_assets", "no.such_tool", "grafana.promql_query"});
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0]["function"]["name"], "kubectl_execute_local");
  EXPECT_EQ(definitions[1]["function"]["name"], "grafana_promql_query");
  // An empty input yields an empty JSON array, not null.
  EXPECT_EQ(get_tool_definitions_for_llm({}), OrderedJson::array());
}

TEST(ToolNames, NormalizesModelNamesToRegistryNames) {
  // As the cases show, a name containing a dot is returned as is. Otherwise fixed renames apply
  // first (Loki, gcloud). Next, a known prefix followed by an underscore has that underscore
  // turned into a dot, the longer prefix winning. Anything else is returned unchanged, registered
  // or not. Note that "search_resources" stays bare here, unlike in the fixed table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"grafana.anything_at_all", "grafana.anything_at_all"},  // a dot: taken as a registry name
      {"no.such.tool", "no.such.tool"},
      {"grafana_loki_query", "grafana.loki_datasource_query"},
      {"grafana_promql_query", "grafana.promql_query"},
      {"execute_gcloud_cli_script", "gcloud_cli.execute_script"},
      {"aws_cli_execute_script", "aws_cli.execute_script"},  // aws_cli before aws
      {"azure_cli_execute_script", "azure_cli.execute_script"},
      {"gcloud_cli_run", "gcloud_cli.run"},
      {"azure_cli", "azure.cli"},  // nothing follows azure_cli: the shorter prefix takes it
      {"aws_cost_analysis", "aws.cost_analysis"},
      {"azure_fetch_metrics", "azure.fetch_metrics"},
      {"gcp_log_query", "gcp.log_query"},
      {"postgresql_sql_query", "postgresql.sql_query"},
      {"elasticsearch_cat_thread_pool_search", "elasticsearch.cat_thread_pool_search"},
      {"kubectl_get", "kubectl.get"},  // held by no registry
      {"search_resources", "search_resources"},
      {"get_previous_tool_data", "get_previous_tool_data"},
      {"grafanas_query", "grafanas_query"},  // a prefix needs its underscore
      {"bash", "bash"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(normalize_tool_name(name), expected) << name;
}

TEST(ToolNames, FixedNameTableMapsOnlyItsRows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"search_resources", "search.search_resources"},
      {"clear_index", "search.clear_index"},
      {"github_analyse_code", "github.analyse_code"},
      {"grafana_loki_query", "grafana.loki_datasource_query"},
      {"kubectl_execute_local", "kubectl.execute_local"},
      {"get_previous_tool_data", "get_previous_tool_data"},
      // Not in the table: unchanged, the executor normalises them.
      {"sentry_fetch_issue_info", "sentry_fetch_issue_info"},
      {"grafana_fetch_datasources", "grafana_fetch_datasources"},
      {"search.search_resources", "search.search_resources"},
  };
  // registry_name_for_model_tool rewrites only the rows of kModelToolNames. Every other name,
  // dotted ones included, comes back untouched.
  for (const auto& [name, expected] : cases) EXPECT_EQ(registry_name_for_model_tool(name), expected) << name;
  std::set<std::string_view> model_names;
  for (const auto& row : kModelToolNames) model_names.insert(row.model_name);
  // No two rows share a model name, so a lookup in the table can match only one row.
  EXPECT_EQ(model_names.size(), kModelToolNames.size());
}

}  // namespace
}  // namespace registry_test
}  // namespace morvane::worker::tools
