/*
 * Routes each JSON request to a method by name through one constant table, whose entries also mark
 * the methods the request loop may answer on its reading thread. handle_message logs the method
 * and parameter names, then calls the branch with the request's params or an empty object.
 * Exceptions from a branch pass on to the caller, and an unknown or non-string method name fails
 * with MethodFailure. Several names stay in the table only so that they fail with an explanation.
 */
#include "worker/dispatcher.h"

#include <fmt/format.h>

#include <vector>

#include "worker/approvals/approval_methods.h"
#include "worker/connections/connection_methods.h"
#include "worker/credentials/credentials_loader.h"
#include "worker/investigation_agent/agent_method.h"
#include "worker/investigation_agent/tool_output_method.h"
#include "worker/investigation_db/investigation_methods.h"
#include "worker/logging.h"
#include "worker/refresh/refresh_methods.h"

namespace morvane::worker {
namespace {

//! A method's body. `params` is the request's `params` as sent (an empty
//! object when absent); branches read it through ParamsReader.
using Branch = OrderedJson (*)(WorkerContext& context, const OrderedJson& params);

struct Method {
  std::string_view name;
  Branch branch;
  //! The branch only reads memory and never waits (no file, no network, no
  //! lock held for long): the request loop may answer it on its reading thread.
  bool at_once = false;
};

OrderedJson ping(WorkerContext&, const OrderedJson&) {
  OrderedJson result = OrderedJson::object();
  result["status"] = "ok";
  result["message"] = "pong";
  return result;
}

// Both flags only mean that a snapshot is set. supported_sources is filled only when that snapshot
// is a non-empty object, and configured lists its keys in file order; for example, an empty
// mapping gives loaded true with both lists empty.
OrderedJson sdk_status(WorkerContext& context, const OrderedJson&) {
  const auto credentials = context.credentials.get();
  const bool loaded = credentials != nullptr;
  OrderedJson supported = OrderedJson::array();
  OrderedJson configured = OrderedJson::array();
  if (loaded && credentials->is_object()) {
    if (!credentials->empty()) {
      for (auto source : kSupportedSources) supported.push_back(source);
    }
    for (const auto& [key, value] : credentials->items()) configured.push_back(key);
  }
  OrderedJson result = OrderedJson::object();
  result["sdk_available"] = loaded;
  result["credentials_loaded"] = loaded;
  result["supported_sources"] = std::move(supported);
  result["configured_sources"] = std::move(configured);
  return result;
}

// Methods that the direct source managers replaced. Nothing calls them; they
// stay so that an old caller learns why they fail.
[[noreturn]] void retired(const char* text) { throw MethodFailure(text); }

// Lookups scan this table in order, so a repeated name would resolve to its first entry.
// Captureless lambdas convert to the plain function pointer Branch, which keeps the table
// constexpr, and an entry without a third value leaves at_once false.
constexpr Method kMethods[] = {
    {"ping", ping, true},
    {"sdk_status", sdk_status, true},
    {"reload_credentials", reload_credentials_method},
    {"get_sources", get_sources_method, true},
    {"test_connection", connections::test_connection_method},
    {"test_connection_working", connections::test_connection_working_method},
    {"test_all_connections", connections::test_all_connections_method},
    {"list_tasks",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson { retired("Task listing not available with direct source manager approach"); },
     true},
    {"execute_task",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson {
       retired("Task execution not available with direct source manager approach");
     },
     true},
    {"grafana_query",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson {
       retired("Grafana queries not available with direct source manager approach");
     },
     true},
    {"sentry_get_issues",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson {
       retired("Sentry issue queries not available with direct source manager approach");
     },
     true},
    {"test_sentry_connection", connections::test_sentry_connection_method},
    {"test_datadog_connection", connections::test_datadog_connection_method},
    {"test_signoz_connection", connections::test_signoz_connection_method},
    {"test_grafana_connection", connections::test_grafana_connection_method},
    {"get_kubernetes_context", connections::get_kubernetes_context_method},
    {"get_all_kubernetes_contexts", connections::get_all_kubernetes_contexts_method},
    {"switch_kubernetes_context", connections::switch_kubernetes_context_method},
    {"test_kubernetes_connection", connections::test_kubernetes_connection_method},
    {"test_github_connection", connections::test_github_connection_method},
    {"test_elasticsearch_connection", connections::test_elasticsearch_connection_method},
    {"test_postgres_connection", connections::test_postgres_connection_method},
    {"test_aws_connection", connections::test_aws_connection_method},
    {"test_azure_connection", connections::test_azure_connection_method},
    {"test_gcp_connection", connections::test_gcp_connection_method},
    {"kubernetes_execute",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson {
       retired("Kubernetes execution not available with direct source manager approach");
     },
     true},
    {"cloudwatch_query",
     [](WorkerContext&, const OrderedJson&) -> OrderedJson {
       retired("CloudWatch queries not available with direct source manager approach");
     },
     true},
    {"refresh_connector_index", refresh::refresh_connector_index_method},
    {"refresh_individual_connector_index", refresh::refresh_individual_connector_index_method},
    {"index_connector_assets", refresh::index_connector_assets_method},
    {"get_index_stats", refresh::get_index_stats_method},
    {"create_investigation", create_investigation_method},
    {"get_investigation", get_investigation_method},
    {"get_investigation_conversation", get_investigation_conversation_method},
    {"get_investigation_history", get_investigation_history_method},
    {"save_investigation_conversation", save_investigation_conversation_method},
    {"update_investigation_metadata", update_investigation_metadata_method},
    {"delete_investigation", delete_investigation_method},
    {"approve_tool_call", approvals::approve_tool_call_method},
    {"reject_tool_call", approvals::reject_tool_call_method},
    {"get_approval_status", approvals::get_approval_status_method},
    {"investigation_agent_stream", investigation_agent_stream_method},
    {"get_tool_output", investigation_agent::get_tool_output_method},
};

// Built at compile time from the table, so method_names() always matches the dispatchable names,
// in table order.
constexpr auto kMethodNames = [] {
  std::array<std::string_view, std::size(kMethods)> names{};
  for (size_t method_idx = 0; method_idx < std::size(kMethods); ++method_idx) names[method_idx] = kMethods[method_idx].name;
  return names;
}();

//! The parameters as the log describes them: their names, or the number of
//! items of a list.
std::string describe_params(const OrderedJson& params) {
  // Only member names are logged, never values: {"id":1,"q":"x"} is described through
  // describe_names over [id, q], and a scalar by its type name, such as number.
  if (params.is_object()) {
    std::vector<std::string> names;
    for (const auto& [key, value] : params.items()) names.push_back(key);
    return describe_names(names);
  }
  if (params.is_array()) return fmt::format("list of {} items", params.size());
  return std::string(params.type_name());
}

}  // namespace

std::span<const std::string_view> method_names() { return kMethodNames; }

// Malformed requests and unknown names answer at once, because handle_message fails them without
// waiting on anything.
bool answers_at_once(const OrderedJson& request) {
  if (!request.is_object()) return true;
  const auto method_member = request.find("method");
  if (method_member == request.end() || !method_member->is_string()) return true;
  const auto& name = method_member->get_ref<const std::string&>();
  for (const auto& entry : kMethods) {
    if (entry.name == name) return entry.at_once;
  }
  return true;  // an unknown method fails at once
}

// Gives the log a readable name: None for a non-object request or an absent or null method, the
// string itself, or the encoded JSON of any other value, so 42 becomes 42.
std::string method_text(const OrderedJson& request) {
  if (!request.is_object()) return "None";
  const auto member = request.find("method");
  if (member == request.end() || member->is_null()) return "None";
  if (member->is_string()) return member->get<std::string>();
  return encode_line_lossy(*member);
}

// A message that is not an object throws before anything is logged.
OrderedJson Dispatcher::handle_message(const OrderedJson& msg) const {
  if (!msg.is_object()) {
    throw MethodFailure(fmt::format("Invalid request: expected a JSON object, got {}", msg.type_name()));
  }
  const std::string method = method_text(msg);
  // A static empty object, so that a missing params can still be passed by reference.
  static const OrderedJson kNoParams = OrderedJson::object();
  const auto params_member = msg.find("params");
  const OrderedJson& params = params_member == msg.end() ? kNoParams : *params_member;
  context_.log.info(fmt::format("📨 Received method: {} with params: {}", method, describe_params(params)));

  const auto method_member = msg.find("method");
  // A method that is not a string, whose text was encoded above, never matches and falls through
  // to the unknown-method failure.
  if (method_member != msg.end() && method_member->is_string()) {
    const auto& name = method_member->get_ref<const std::string&>();
    for (const auto& entry : kMethods) {
      if (entry.name != name) continue;
      return entry.branch(context_, params);
    }
  }
  throw MethodFailure("Unknown method: " + method);
}

}  // namespace morvane::worker
