/*
 * Executes tool calls by name and always answers with a JSON object, even when something fails.
 * ToolExecutor::execute first turns away refused calls, then dispatch looks up the name in the
 * catalog's families, then its search tools, then its CLI tools, and checks the result against the
 * offered list. It then hands the call to a runner: family tools first turn their credentials
 * entry into a connector, while plain and call-based tools get only the arguments.
 * get_previous_tool_data is handled apart from the catalog: its arguments become a ToolDataQuery
 * for the injected reader. Failures come back as success false with error and tool_name rather
 * than as exceptions.
 */
#include "worker/tools/tool_executor.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/utils/credential_utils.h"
#include "worker/logging.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

// These are the grep caps for get_previous_tool_data. An absent limit becomes 100 and a given one
// is clamped, so limit 800 gives 500 while limit 0 stays 0.
constexpr std::size_t kDefaultGrepLimit = 100;
constexpr std::size_t kMaxGrepLimit = 500;

// Every failure path in this file builds this shape, with the tool name as it was received rather
// than the normalized one.
OrderedJson call_failure(const OrderedJson& error, std::string_view tool_name) {
  OrderedJson result;
  result["success"] = false;
  result["error"] = error;
  result["tool_name"] = tool_name;
  return result;
}

// A null pointer, JSON null, and an empty string, array or object count as empty. Numbers and
// booleans never do, so an error value of 0 or false is passed on unchanged.
bool is_empty(const OrderedJson* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// Returns a pointer into entry, or nullptr when the key is absent; the pointer lives only as long
// as entry does.
const OrderedJson* member(const OrderedJson& entry, std::string_view key) {
  const auto found = entry.find(std::string(key));
  return found == entry.end() ? nullptr : &*found;
}

OrderedJson value_or_null(const OrderedJson* value) { return value != nullptr ? *value : OrderedJson(nullptr); }

// --- Running ---------------------------------------------------------------

// Steps shared by every runner: call, log, and turn an escaping exception
// into a failure result.
template <class Entry, class... Inputs>
OrderedJson run_tool(const Entry& entry, const Inputs&... inputs) {
  // The success line is logged only once the function has returned. Catching everything here keeps
  // a throwing tool from unwinding past dispatch.
  try {
    OrderedJson result = entry.function(inputs...);
    worker_log().info("✅ Tool " + entry.name + " executed successfully");
    return result;
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + entry.name + ": " + error.what());
    return call_failure(error.what(), entry.name);
  } catch (...) {
    worker_log().error("❌ Error executing tool " + entry.name + ": unknown error");
    return call_failure("unknown error", entry.name);
  }
}

// The checks run in a fixed order: credentials present, a mapping, a connector built, then the
// arguments. So a call with missing arguments and no credentials reports the credentials.
// Credentials that are not an object at all count as not configured.
OrderedJson run_family_tool(const ToolFamily& family, const FamilyToolEntry& entry, const std::optional<OrderedJson>& tool_args,
                     const OrderedJson& credentials) {
  const std::string label(family.label);
  const OrderedJson* credentials_entry =
      credentials.is_object() ? member(credentials, family.credentials_key) : nullptr;
  if (credentials_entry == nullptr) return call_failure(label + " credentials not configured", entry.name);
  const OrderedJson empty_entry = OrderedJson::object();
  // A null entry is treated as an empty mapping and still goes to to_connector, which decides
  // whether the family can work without fields.
  if (credentials_entry->is_null()) credentials_entry = &empty_entry;
  if (!credentials_entry->is_object()) return call_failure(label + " credentials are not a mapping", entry.name);

  // The family's tools run on this Connector alone: a model argument cannot
  // send a stored key to another host, and no stored key reaches the
  // model's arguments.
  auto connection = toolkit::to_connector(family.credentials_key, *credentials_entry, toolkit::EntryUse::tool);
  if (!connection) return call_failure(connection.error(), entry.name);

  if (!tool_args) return call_failure("Tool arguments must be a JSON object", entry.name);
  return run_tool(entry, *connection, *tool_args);
}

OrderedJson run_plain_tool(const ToolEntry& entry, const std::optional<OrderedJson>& tool_args) {
  if (!tool_args) return call_failure("Tool arguments must be a JSON object", entry.name);
  return run_tool(entry, *tool_args);
}

// --- get_previous_tool_data ------------------------------------------------

struct ArgumentError {
  std::string text;
};

// JSON null counts as absent, so {"pattern": null} acts like leaving pattern out. Args that are
// not an object give nullptr for every name.
const OrderedJson* argument(const OrderedJson& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const OrderedJson* value = member(args, name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// An absent flag reads as false. A ToolArgError thrown while reading it is caught in
// previous_tool_data and becomes a failure result.
bool bool_argument(const OrderedJson& args, std::string_view name) { return ToolArgs(args).flag(name).value_or(false); }

std::optional<long long> integer_argument(const OrderedJson& args, std::string_view name) {
  using Limits = std::numeric_limits<long long>;
  return ToolArgs(args).whole<long long>(name, Limits::min(), Limits::max(), ToolArgWording::integer);
}

context_compaction::ToolDataQuery tool_data_query(const OrderedJson& args) {
  context_compaction::ToolDataQuery query;
  if (const OrderedJson* pattern = argument(args, "pattern")) {
    // ArgumentError is not a std::exception, so previous_tool_data catches it in its own handler
    // and does not log it.
    if (!pattern->is_string()) throw ArgumentError{"pattern must be a string"};
    // An empty pattern leaves query.pattern unset, which is the same as omitting it, so the query
    // stays in view mode.
    if (!pattern->get_ref<const std::string&>().empty()) query.pattern = pattern->get<std::string>();
  }
  query.case_sensitive = bool_argument(args, "case_sensitive");
  query.invert_match = bool_argument(args, "invert_match");
  if (auto limit = integer_argument(args, "limit")) {
    if (*limit < 0) throw ArgumentError{"limit must not be negative"};
    // The negative check must come first: cast to size_t, -1 would wrap to the largest value and
    // then be clamped silently to 500.
    query.limit = std::min(static_cast<std::size_t>(*limit), kMaxGrepLimit);
  } else {
    query.limit = kDefaultGrepLimit;
  }
  // The line numbers are passed through unchecked; zero, negative or reversed bounds are left to
  // the reader.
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

OrderedJson previous_tool_data(const ToolDataReader& read_tool_data, std::string_view received_name, const OrderedJson& tool_args,
                        std::optional<std::string_view> investigation_id) {
  // The reader is called with the investigation id, so an empty id is refused the same way as a
  // missing one.
  if (!investigation_id || investigation_id->empty()) {
    return call_failure("investigation_id required for get_previous_tool_data", received_name);
  }
  const OrderedJson* id = argument(tool_args, "tool_call_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return call_failure("tool_call_id is required", received_name);
  }
  const std::string tool_call_id = id->get<std::string>();

  OrderedJson answer;
  try {
    // Parsing, logging and reading share one try block, so bad arguments and reader exceptions all
    // become failure results. Only std::exception failures other than ToolArgError are logged.
    const auto query = tool_data_query(tool_args);
    log_tool_data_mode(tool_call_id, query);
    answer = read_tool_data(*investigation_id, tool_call_id, query);
  } catch (const ArgumentError& error) {
    return call_failure(error.text, received_name);
  } catch (const ToolArgError& error) {
    return call_failure(error.what(), received_name);
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + std::string(received_name) + ": " + error.what());
    return call_failure(error.what(), received_name);
  }

  // An answer with an error key becomes a failure that carries hint and available_tool_call_ids,
  // each null when the answer lacks it. An empty error becomes 'Unknown error'.
  if (answer.is_object() && answer.contains("error")) {
    const OrderedJson& error = answer["error"];
    OrderedJson result;
    result["success"] = false;
    result["error"] = is_empty(&error) ? OrderedJson("Unknown error") : error;
    result["hint"] = value_or_null(member(answer, "hint"));
    result["available_tool_call_ids"] = value_or_null(member(answer, "available_tool_call_ids"));
    result["tool_name"] = received_name;
    return result;
  }
  OrderedJson result;
  result["success"] = true;
  if (answer.is_object()) {
    // The answer's keys are copied after success is set, so an answer with its own success key
    // overwrites true. A non-object answer gives just {success: true}.
    for (auto item = answer.begin(); item != answer.end(); ++item) result[item.key()] = *item;
  }
  return result;
}

}  // namespace

ToolExecutor::ToolExecutor() : ToolExecutor(tool_catalog(), context_compaction::get_tool_data_with_grep) {}

ToolExecutor::ToolExecutor(ToolCatalog catalog, ToolDataReader read_tool_data)
    : catalog_(std::move(catalog)), read_tool_data_(std::move(read_tool_data)) {}

OrderedJson ToolExecutor::execute(const ToolCall& call, const OrderedJson& credentials,
                           std::optional<std::string_view> investigation_id,
                           std::optional<std::span<const std::string>> offered) const {
  // A refusal is answered before any lookup, so a refused call never reaches the catalog, the
  // offered check or the credentials.
  if (call.refusal) {
    worker_log().warning("Refused tool call " + call.id + " (" + call.name + "): " + *call.refusal);
    return call_failure(*call.refusal, call.name);
  }
  try {
    return dispatch(call, credentials, investigation_id, offered);
  } catch (const std::exception& error) {
    worker_log().error("❌ Error executing tool " + call.name + ": " + error.what());
    return call_failure(error.what(), call.name);
  }
}

OrderedJson ToolExecutor::execute(std::string_view tool_name, const OrderedJson& tool_args, const OrderedJson& credentials,
                           std::optional<std::string_view> investigation_id,
                           std::optional<std::span<const std::string>> offered) const {
  return execute(ToolCall::named(tool_name, tool_args), credentials, investigation_id, offered);
}

OrderedJson ToolExecutor::dispatch(const ToolCall& call, const OrderedJson& credentials,
                            std::optional<std::string_view> investigation_id,
                            std::optional<std::span<const std::string>> offered) const {
  const std::string& tool_name = call.name;
  const std::string& registry_name = call.registry_name;
  worker_log().info("🔧 Executing tool: " + tool_name);
  if (registry_name != tool_name) {
    worker_log().info("📝 Normalized tool name: " + tool_name + " -> " + registry_name);
  }
  // Either spelling reaches get_previous_tool_data, and this path skips both the catalog and the
  // offered check.
  if (tool_name == kPreviousToolDataName || registry_name == kPreviousToolDataName) {
    return previous_tool_data(read_tool_data_, tool_name, call.arguments.value_or(OrderedJson()), investigation_id);
  }

  const ToolFamily* family = nullptr;
  const FamilyToolEntry* family_entry = nullptr;
  // Families are searched in catalog order and the first registry holding registry_name wins. A
  // name that sits in two families therefore always runs with the earlier family's credentials.
  for (const auto& candidate : catalog_.families) {
    if ((family_entry = find_tool(candidate.registry, registry_name))) {
      family = &candidate;
      break;
    }
  }
  const ToolEntry* entry = nullptr;
  // Search tools answer to their registry names only, as received.
  if (family_entry == nullptr) entry = find_tool(catalog_.search_tools, tool_name);
  if (family_entry == nullptr && entry == nullptr) entry = find_tool(catalog_.cli_tools, registry_name);
  if (family_entry == nullptr && entry == nullptr) {
    return call_failure("Unknown tool: " + tool_name + " (normalized: " + registry_name + ")", tool_name);
  }

  // The offered list is compared with the catalog entry's own name, not the name received. No list
  // means no limit, while an empty list refuses every catalog tool. This check runs before any
  // credentials are read.
  const std::string& found_name = family_entry != nullptr ? family_entry->name : entry->name;
  if (offered && std::find(offered->begin(), offered->end(), found_name) == offered->end()) {
    worker_log().warning("Refused tool not offered in this investigation: " + tool_name);
    return call_failure("Tool not offered in this investigation: " + tool_name, tool_name);
  }

  if (family_entry != nullptr) return run_family_tool(*family, *family_entry, call.arguments, credentials);
  if (entry->call_function) {
    if (!call.arguments) return call_failure("Tool arguments must be a JSON object", entry->name);
    // Wrapping the entry lets run_tool add its logging and exception handling. The lambda ignores
    // the arguments it is given and passes the whole ToolCall instead. It captures by reference,
    // which holds because it runs before dispatch returns.
    const ToolEntry by_call{entry->name, [&call, entry](const OrderedJson&) { return entry->call_function(call); }};
    return run_tool(by_call, *call.arguments);
  }
  return run_plain_tool(*entry, call.arguments);
}

OrderedJson execute_tool(std::string_view tool_name, const OrderedJson& tool_args, const OrderedJson& credentials,
                  std::optional<std::string_view> investigation_id,
                  std::optional<std::span<const std::string>> offered) {
  return execute_tool(ToolCall::named(tool_name, tool_args), credentials, investigation_id, offered);
}

OrderedJson execute_tool(const ToolCall& call, const OrderedJson& credentials, std::optional<std::string_view> investigation_id,
                  std::optional<std::span<const std::string>> offered) {
  // The executor is built once, on first use; C++11 makes that initialization thread-safe. Every
  // call through execute_tool then shares the default catalog and reader for the life of the
  // process.
  static const ToolExecutor executor;
  return executor.execute(call, credentials, investigation_id, offered);
}

}  // namespace morvane::worker::tools
