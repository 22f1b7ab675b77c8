#include "worker/tools/tool_executor.h"

#include <algorithm>
#include <array>
#include <exception>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "worker/logging.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

constexpr std::size_t kDefaultGrepLimit = 100;
constexpr std::size_t kMaxGrepLimit = 500;

Json failure(const Json& error, std::string_view tool_name) {
  Json result;
  result["success"] = false;
  result["error"] = error;
  result["tool_name"] = tool_name;
  return result;
}

// --- Connection fields -----------------------------------------------------

bool is_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

const Json* member(const Json& entry, std::string_view key) {
  const auto found = entry.find(std::string(key));
  return found == entry.end() ? nullptr : &*found;
}

Json value_or_null(const Json* value) { return value != nullptr ? *value : Json(nullptr); }

// The value under `key`; under `fallback` only when the entry has no `key`.
Json key_else(const Json& entry, std::string_view key, std::string_view fallback) {
  if (const Json* value = member(entry, key)) return *value;
  return value_or_null(member(entry, fallback));
}

// The first non-empty value of `keys`; null when all are empty.
Json first_non_empty(const Json& entry, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = member(entry, key);
    if (!is_empty(value)) return *value;
  }
  return nullptr;
}

Json value_or(const Json& entry, std::string_view key, Json fallback) {
  const Json* value = member(entry, key);
  return value == nullptr || value->is_null() ? std::move(fallback) : *value;
}

// The fields a family passes to its tool functions, or the text of the
// first required field found missing.
struct Connection {
  Json fields = Json::object();
  std::string missing;
};

Connection missing(std::string text) { return {Json::object(), std::move(text)}; }

Connection grafana_connection(const Json& entry) {
  Json host = key_else(entry, "grafana_host", "host");
  Json api_key = key_else(entry, "grafana_api_key", "apiKey");
  if (is_empty(&host) || is_empty(&api_key)) return missing("Missing Grafana host or API key");
  return {{{"grafana_host", std::move(host)}, {"api_key", std::move(api_key)}}, {}};
}

Connection github_connection(const Json& entry) {
  Json token = value_or_null(member(entry, "token"));
  Json org = value_or_null(member(entry, "org"));
  if (is_empty(&token)) return missing("Missing GitHub token");
  if (is_empty(&org)) {
    std::vector<std::string> keys;
    for (auto item = entry.begin(); item != entry.end(); ++item) keys.push_back(item.key());
    worker_log().error("❌ github_org is empty! Available keys in github_creds: " + describe_names(keys));
    return missing("Missing GitHub organization (org field in credentials.yaml)");
  }
  return {{{"github_token", std::move(token)}, {"github_org", std::move(org)}}, {}};
}

Connection datadog_connection(const Json& entry) {
  Json api_key = first_non_empty(entry, {"dd_api_key", "datadog_api_key", "api_key"});
  Json app_key = first_non_empty(entry, {"dd_app_key", "datadog_app_key", "app_key"});
  if (is_empty(&api_key) || is_empty(&app_key)) return missing("Missing Datadog API key or App key");
  Json host = first_non_empty(entry, {"dd_api_domain", "datadog_api_domain", "datadog_host", "host"});
  if (is_empty(&host)) return missing("Missing Datadog host (datadog_api_domain)");
  return {{{"datadog_api_key", std::move(api_key)},
           {"datadog_app_key", std::move(app_key)},
           {"datadog_host", std::move(host)}},
          {}};
}

Connection sentry_connection(const Json& entry) {
  Json api_key = value_or_null(member(entry, "api_key"));
  Json org_slug = value_or_null(member(entry, "org_slug"));
  if (is_empty(&api_key) || is_empty(&org_slug)) return missing("Missing Sentry API key or organization slug");
  return {{{"sentry_api_key", std::move(api_key)}, {"sentry_org_slug", std::move(org_slug)}}, {}};
}

Connection signoz_connection(const Json& entry) {
  Json url = first_non_empty(entry, {"signoz_api_url", "api_url"});
  Json token = first_non_empty(entry, {"signoz_api_token", "api_token"});
  if (is_empty(&url)) return missing("Missing SignOz API URL");
  return {{{"signoz_api_url", std::move(url)}, {"signoz_api_token", std::move(token)}}, {}};
}

Connection elasticsearch_connection(const Json& entry) {
  Json host = value_or_null(member(entry, "host"));
  if (is_empty(&host)) return missing("Missing Elasticsearch host");
  return {{{"elasticsearch_host", std::move(host)},
           {"elasticsearch_protocol", value_or_null(member(entry, "protocol"))},
           {"elasticsearch_port", value_or_null(member(entry, "port"))},
           {"elasticsearch_api_key_id", value_or_null(member(entry, "api_key_id"))},
           {"elasticsearch_api_key", value_or_null(member(entry, "api_key"))},
           {"elasticsearch_username", value_or_null(member(entry, "username"))},
           {"elasticsearch_password", value_or_null(member(entry, "password"))},
           {"elasticsearch_kibana_host", value_or_null(member(entry, "kibana_host"))}},
          {}};
}

Connection postgresql_connection(const Json& entry) {
  Json host = value_or_null(member(entry, "host"));
  Json user = value_or_null(member(entry, "user"));
  Json password = value_or_null(member(entry, "password"));
  if (is_empty(&host) || is_empty(&user) || is_empty(&password)) {
    return missing("Missing PostgreSQL host, user, or password");
  }
  return {{{"postgresql_host", std::move(host)},
           {"postgresql_port", value_or(entry, "port", 5432)},
           {"postgresql_user", std::move(user)},
           {"postgresql_password", std::move(password)},
           {"postgresql_database", value_or_null(member(entry, "database"))}},
          {}};
}

// The credentials file names the keys aws_access_key and aws_secret_key;
// older entries use access_key/accessKey and secret_key/secretKey.
Connection aws_connection(const Json& entry) {
  Json access_key = first_non_empty(entry, {"access_key", "accessKey", "aws_access_key"});
  Json secret_key = first_non_empty(entry, {"secret_key", "secretKey", "aws_secret_key"});
  if (is_empty(&access_key) || is_empty(&secret_key)) return missing("Missing AWS access key or secret key");
  return {{{"aws_access_key", std::move(access_key)},
           {"aws_secret_key", std::move(secret_key)},
           {"aws_region", value_or(entry, "region", "us-east-1")}},
          {}};
}

Connection azure_connection(const Json& entry) {
  Json subscription = first_non_empty(entry, {"subscription_id", "subscriptionId"});
  Json tenant = first_non_empty(entry, {"tenant_id", "tenantId"});
  Json client = first_non_empty(entry, {"client_id", "clientId"});
  Json secret = first_non_empty(entry, {"client_secret", "clientSecret"});
  if (is_empty(&subscription) || is_empty(&tenant) || is_empty(&client) || is_empty(&secret)) {
    return missing("Missing Azure credentials (subscription_id, tenant_id, client_id, or client_secret)");
  }
  return {{{"azure_subscription_id", std::move(subscription)},
           {"azure_tenant_id", std::move(tenant)},
           {"azure_client_id", std::move(client)},
           {"azure_client_secret", std::move(secret)}},
          {}};
}

Connection gcp_connection(const Json& entry) {
  Json project = first_non_empty(entry, {"project_id", "projectId"});
  Json service_account = first_non_empty(entry, {"service_account_json", "serviceAccountJson"});
  if (is_empty(&project) || is_empty(&service_account)) {
    return missing("Missing GCP project_id or service_account_json");
  }
  return {{{"gcp_project_id", std::move(project)}, {"gcp_service_account_json", std::move(service_account)}}, {}};
}

using ConnectionReader = Connection (*)(const Json& entry);

// Indexed by ConnectorFamily.
constexpr std::array<ConnectionReader, 10> kConnectionReaders = {
    grafana_connection,    github_connection,     datadog_connection, sentry_connection, signoz_connection,
    elasticsearch_connection, postgresql_connection, aws_connection,     azure_connection,  gcp_connection};

// --- Running ---------------------------------------------------------------

// Steps shared by every runner: call, log, and turn an escaping exception
// into a failure result.
Json run_tool(const ToolEntry& entry, const Json& args) {
  try {
    Json result = entry.function(args);
    worker_log().info("✅ Tool " + entry.name + " executed successfully");
    return result;
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + entry.name + ": " + error.what());
    return failure(error.what(), entry.name);
  } catch (...) {
    worker_log().error("❌ Error executing tool " + entry.name + ": unknown error");
    return failure("unknown error", entry.name);
  }
}

Json run_family_tool(const ToolFamily& family, const ToolEntry& entry, const std::optional<Json>& tool_args,
                     const Json& credentials) {
  const std::string label(family_label(family.id));
  const Json* credentials_entry =
      credentials.is_object() ? member(credentials, family.credentials_key) : nullptr;
  if (credentials_entry == nullptr) return failure(label + " credentials not configured", entry.name);
  const Json empty_entry = Json::object();
  if (credentials_entry->is_null()) credentials_entry = &empty_entry;
  if (!credentials_entry->is_object()) return failure(label + " credentials are not a mapping", entry.name);

  Connection connection = kConnectionReaders.at(static_cast<std::size_t>(family.id))(*credentials_entry);
  if (!connection.missing.empty()) return failure(connection.missing, entry.name);

  if (!tool_args) return failure("Tool arguments must be a JSON object", entry.name);
  Json args = *tool_args;
  // Connection fields win: a model argument cannot send a stored key to
  // another host.
  for (auto field = connection.fields.begin(); field != connection.fields.end(); ++field) {
    args[field.key()] = std::move(*field);
  }
  return run_tool(entry, args);
}

Json run_plain_tool(const ToolEntry& entry, const std::optional<Json>& tool_args) {
  if (!tool_args) return failure("Tool arguments must be a JSON object", entry.name);
  return run_tool(entry, *tool_args);
}

// --- get_previous_tool_data ------------------------------------------------

struct ArgumentError {
  std::string text;
};

const Json* argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const Json* value = member(args, name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool bool_argument(const Json& args, std::string_view name) {
  const Json* value = argument(args, name);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw ArgumentError{std::string(name) + " must be a boolean"};
  return value->get<bool>();
}

std::optional<long long> integer_argument(const Json& args, std::string_view name) {
  using Limits = std::numeric_limits<long long>;
  return ToolArgs(args).whole<long long>(name, Limits::min(), Limits::max(), ToolArgWording::integer);
}

context_compaction::ToolDataQuery tool_data_query(const Json& args) {
  context_compaction::ToolDataQuery query;
  if (const Json* pattern = argument(args, "pattern")) {
    if (!pattern->is_string()) throw ArgumentError{"pattern must be a string"};
    if (!pattern->get_ref<const std::string&>().empty()) query.pattern = pattern->get<std::string>();
  }
  query.case_sensitive = bool_argument(args, "case_sensitive");
  query.invert_match = bool_argument(args, "invert_match");
  if (auto limit = integer_argument(args, "limit")) {
    if (*limit < 0) throw ArgumentError{"limit must not be negative"};
    query.limit = std::min(static_cast<std::size_t>(*limit), kMaxGrepLimit);
  } else {
    query.limit = kDefaultGrepLimit;
  }
  query.start_line = integer_argument(args, "start_line");
  query.end_line = integer_argument(args, "end_line");
  return query;
}

void log_tool_data_mode(const std::string& tool_call_id, const context_compaction::ToolDataQuery& query) {
  if (query.start_line || query.end_line) {
    worker_log().info("🔍 [get_previous_tool_data] Reading line range for tool_call_id: " + tool_call_id +
                      ", lines " + std::to_string(query.start_line.value_or(1)) + "-" +
                      (query.end_line ? std::to_string(*query.end_line) : std::string("end")));
  } else if (query.pattern) {
    worker_log().info("🔍 [get_previous_tool_data] Grepping tool data for tool_call_id: " + tool_call_id +
                      ", pattern='" + *query.pattern + "', limit=" + std::to_string(query.limit));
  } else {
    worker_log().info("🔍 [get_previous_tool_data] Retrieving tool data (view mode) for tool_call_id: " +
                      tool_call_id);
  }
}

Json previous_tool_data(const ToolDataReader& read_tool_data, std::string_view received_name, const Json& tool_args,
                        std::optional<std::string_view> investigation_id) {
  if (!investigation_id || investigation_id->empty()) {
    return failure("investigation_id required for get_previous_tool_data", received_name);
  }
  const Json* id = argument(tool_args, "tool_call_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return failure("tool_call_id is required", received_name);
  }
  const std::string tool_call_id = id->get<std::string>();

  Json answer;
  try {
    const auto query = tool_data_query(tool_args);
    log_tool_data_mode(tool_call_id, query);
    answer = read_tool_data(*investigation_id, tool_call_id, query);
  } catch (const ArgumentError& error) {
    return failure(error.text, received_name);
  } catch (const ToolArgError& error) {
    return failure(error.what(), received_name);
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + std::string(received_name) + ": " + error.what());
    return failure(error.what(), received_name);
  }

  if (answer.is_object() && answer.contains("error")) {
    const Json& error = answer["error"];
    Json result;
    result["success"] = false;
    result["error"] = is_empty(&error) ? Json("Unknown error") : error;
    result["hint"] = value_or_null(member(answer, "hint"));
    result["available_tool_call_ids"] = value_or_null(member(answer, "available_tool_call_ids"));
    result["tool_name"] = received_name;
    return result;
  }
  Json result;
  result["success"] = true;
  if (answer.is_object()) {
    for (auto item = answer.begin(); item != answer.end(); ++item) result[item.key()] = *item;
  }
  return result;
}

}  // namespace

ToolExecutor::ToolExecutor() : ToolExecutor(tool_catalog(), context_compaction::get_tool_data_with_grep) {}

ToolExecutor::ToolExecutor(ToolCatalog catalog, ToolDataReader read_tool_data)
    : catalog_(std::move(catalog)), read_tool_data_(std::move(read_tool_data)) {}

Json ToolExecutor::execute(const ToolCall& call, const Json& credentials,
                           std::optional<std::string_view> investigation_id,
                           std::optional<std::span<const std::string>> offered) const {
  try {
    return dispatch(call, credentials, investigation_id, offered);
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + call.name + ": " + error.what());
    return failure(error.what(), call.name);
  }
}

Json ToolExecutor::execute(std::string_view tool_name, const Json& tool_args, const Json& credentials,
                           std::optional<std::string_view> investigation_id,
                           std::optional<std::span<const std::string>> offered) const {
  return execute(ToolCall::named(tool_name, tool_args), credentials, investigation_id, offered);
}

Json ToolExecutor::dispatch(const ToolCall& call, const Json& credentials,
                            std::optional<std::string_view> investigation_id,
                            std::optional<std::span<const std::string>> offered) const {
  const std::string& tool_name = call.name;
  const std::string& registry_name = call.registry_name;
  worker_log().info("🔧 Executing tool: " + tool_name);
  if (registry_name != tool_name) {
    worker_log().info("📝 Normalized tool name: " + tool_name + " -> " + registry_name);
  }
  if (tool_name == kPreviousToolDataName || registry_name == kPreviousToolDataName) {
    return previous_tool_data(read_tool_data_, tool_name, call.arguments.value_or(Json()), investigation_id);
  }

  const ToolFamily* family = nullptr;
  const ToolEntry* entry = nullptr;
  for (const auto& candidate : catalog_.families) {
    if ((entry = find_tool(candidate.registry, registry_name))) {
      family = &candidate;
      break;
    }
  }
  // Search tools answer to their registry names only, as received.
  if (entry == nullptr) entry = find_tool(catalog_.search_tools, tool_name);
  if (entry == nullptr) entry = find_tool(catalog_.cli_tools, registry_name);
  if (entry == nullptr) {
    return failure("Unknown tool: " + tool_name + " (normalized: " + registry_name + ")", tool_name);
  }

  if (offered && std::find(offered->begin(), offered->end(), entry->name) == offered->end()) {
    worker_log().warning("Refused tool not offered in this investigation: " + tool_name);
    return failure("Tool not offered in this investigation: " + tool_name, tool_name);
  }

  if (family != nullptr) return run_family_tool(*family, *entry, call.arguments, credentials);
  return run_plain_tool(*entry, call.arguments);
}

Json execute_tool(std::string_view tool_name, const Json& tool_args, const Json& credentials,
                  std::optional<std::string_view> investigation_id,
                  std::optional<std::span<const std::string>> offered) {
  return execute_tool(ToolCall::named(tool_name, tool_args), credentials, investigation_id, offered);
}

Json execute_tool(const ToolCall& call, const Json& credentials, std::optional<std::string_view> investigation_id,
                  std::optional<std::span<const std::string>> offered) {
  static const ToolExecutor executor;
  return executor.execute(call, credentials, investigation_id, offered);
}

}  // namespace morvane::worker::tools
