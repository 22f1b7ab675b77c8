/*
 * Holds the shared behaviour of source managers: resolving a playbook task's member for this
 * manager's source, running it through the executor registered for its task type, and describing
 * the connector form. execute_task looks up the connector among the loaded connections, then calls
 * get_resolved_task. That method turns the task into JSON, reads the member's type, fills that
 * type's form fields from the global variables, and rebuilds both the whole task and the member as
 * messages. The executor's results are then folded and post-processed one by one. The
 * connector-key queries all walk connector_form_configs, where each config is one key set that can
 * make a connector complete. Small helpers at the end build protos::FormField values for those
 * forms.
 */
#include "core/framework/source_manager.h"

#include <algorithm>
#include <exception>
#include <set>

#include <google/protobuf/descriptor.h>

#include "common/text.h"
#include "core/framework/resolved_task.h"
#include "core/framework/executor_utils.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "core/utils/static_mappings.h"

namespace morvane::toolkit {

namespace {

// Prefixes naming the failing step, put in front of the error texts below.
constexpr std::string_view kResolveSource = "PlaybookSourceManager.resolve_source_task_proto:: ";
constexpr std::string_view kGetSourceTask = "PlaybookSourceManager.get_source_task:: ";

// The transformer is user-supplied code downloaded with a playbook; it is
// never run here, so a task that asks for it cannot deliver what it expects.
constexpr std::string_view kTransformerNotRun =
    "Result transformers are not supported: the task's transformer was not run";

// An unset wrapper reads as its default message, so a task without this flag counts as not
// enabled.
bool transformer_enabled(const PlaybookTask& task) {
  return task.execution_configuration().is_result_transformer_enabled().value();
}

// The enum name in lowercase, which is the JSON key of the task's member for this source.
std::string lower_source_name(Source source) { return ascii_lower(protos::Source_Name(source)); }

// The number and name of the `type` enumeration field of a family's task
// message.
std::pair<int, std::string> task_type_of(const google::protobuf::Message& message) {
  const auto* field = message.GetDescriptor()->FindFieldByName("type");
  // A message with no enum field named "type" gives {0, "UNKNOWN"}, which is accepted only if the
  // callable map has an entry under 0.
  if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_ENUM) return {0, "UNKNOWN"};
  const auto* value = message.GetReflection()->GetEnum(message, field);
  return {value->number(), value->name()};
}

bool is_empty_member(const Json& member) {
  // Null and {} both count as no definition; an empty array or an empty string does not.
  return member.is_null() || (member.is_object() && member.empty());
}

}  // namespace

protos::FormField form_field(std::string key_name, std::string display_name, protos::LiteralType data_type,
                             bool is_optional, std::string description) {
  protos::FormField field;
  field.mutable_key_name()->set_value(std::move(key_name));
  field.mutable_display_name()->set_value(std::move(display_name));
  // An empty description leaves the field unset rather than set to "".
  if (!description.empty()) field.mutable_description()->set_value(std::move(description));
  field.set_data_type(data_type);
  field.set_is_optional(is_optional);
  return field;
}

bool SourceManager::validate_connector(const Connector& connector) const { return has_allowed_key_set(connector); }

PlaybookTaskResult SourceManager::apply_task_result_transformer(const PlaybookTask& task,
                                                                PlaybookTaskResult task_result) {
  // With a transformer enabled the result is refused; otherwise it passes through unchanged.
  if (transformer_enabled(task)) throw ToolkitError(std::string(kTransformerNotRun));
  return task_result;
}

std::unique_ptr<Processor> SourceManager::get_connector_processor(const Connector& /*connector*/,
                                                                  const Json& /*options*/) const {
  // NoOpProcessor marks "no processor": test_connector_processor refuses it, so a manager must
  // override this to be testable.
  return std::make_unique<NoOpProcessor>();
}

bool SourceManager::test_connector_processor(const Connector& connector, const Json& options) const {
  auto processor = get_connector_processor(connector, options);
  // Both null and the no-op processor throw before any test_connection call.
  if (processor == nullptr || dynamic_cast<NoOpProcessor*>(processor.get()) != nullptr) {
    throw ToolkitError("No manager found for source");
  }
  return processor->test_connection();
}

ConnectionTestOutcome SourceManager::test_connector(const Connector& connector) const {
  // The error member is always empty; a failure reaches the caller only as a thrown error.
  return {test_connector_processor(connector), std::nullopt};
}

Connector SourceManager::get_active_connectors(const std::string& connector_name,
                                               std::optional<uint64_t> connector_id,
                                               const OrderedJson* loaded_connections) const {
  // Null, a non-object and an empty object are all refused before the lookup by name.
  if (loaded_connections == nullptr || !loaded_connections->is_object() || loaded_connections->empty()) {
    throw ToolkitError("No loaded connections provided");
  }
  auto entry = loaded_connections->find(connector_name);
  if (entry == loaded_connections->end()) {
    throw ToolkitError("No loaded connections found for connector: " + connector_name);
  }
  // Built from that connection's entry; the task's id, when it has one, is passed through.
  auto connector = credential_yaml_to_connector_proto(connector_name, *entry, connector_id);
  if (!connector) throw ToolkitError(connector.error());
  return std::move(connector).value();
}

ResolvedTask SourceManager::get_resolved_task(const Json& global_variable_set, const PlaybookTask& input_task) const {
  // The task must name this manager's source, and the manager must have a task message type to
  // parse it into.
  if (input_task.source() == Source::UNKNOWN || input_task.source() != source || task_proto == nullptr) {
    throw ToolkitError(std::string(kResolveSource) + "Applicable Source not found for task");
  }
  const std::string source_name = lower_source_name(source);
  // The JSON form lets the member be found by source name and rewritten before it is parsed back.
  Json task_json = proto_to_dict(&input_task);
  if (!task_json.contains(source_name) || is_empty_member(task_json[source_name])) {
    throw ToolkitError(std::string(kGetSourceTask) + "No task definition found for: " + source_name);
  }
  Json& member = task_json[source_name];

  // An empty message of the family's type; parsing the member into it exposes the type field read
  // next.
  std::unique_ptr<google::protobuf::Message> source_task(task_proto->New());
  dict_to_proto(member, source_task.get());
  const auto [type_number, type_name] = task_type_of(*source_task);
  auto entry = task_type_callable_map.find(type_number);
  if (entry == task_type_callable_map.end()) {
    throw ToolkitError(std::string(kGetSourceTask) + "Task type " + std::to_string(type_number) +
                       " not supported for source: " + source_name);
  }
  const TaskTypeEntry& task_type = entry->second;
  // The type's sub-message sits under its lowercased name inside the member: a type named FOO is
  // read from member["foo"].
  const std::string sub_name = ascii_lower(type_name);
  if (!task_type.form_fields) {
    throw ToolkitError(std::string(kGetSourceTask) + "Form fields not found for task type: " + type_name + " in " +
                       source_name + " source manager");
  }
  // A sub entry that is not an object is treated as empty.
  OrderedJson sub_map = member.contains(sub_name) && member[sub_name].is_object() ? OrderedJson(member[sub_name])
                                                                                   : OrderedJson::object();
  // An empty definition is accepted only for a type without form fields.
  if (sub_map.empty() && !task_type.form_fields->empty()) {
    throw ToolkitError(std::string(kGetSourceTask) + "No definition for task type: " + type_name + " found in task");
  }

  // Returns the sub-map with global variables filled in, and the variables that were used, which
  // are later copied onto every result.
  auto [resolved, task_local_variables] =
      resolve_global_variables(*task_type.form_fields, global_variable_set, std::move(sub_map));

  if (!task_type.result_type) {
    throw ToolkitError(std::string(kGetSourceTask) + "Result type not found for task type: " + type_name + " in " +
                       source_name + " source manager");
  }
  const auto& offsets = input_task.execution_configuration().timeseries_offsets();
  // Offsets are added only for TIMESERIES results that have some.
  if (*task_type.result_type == PlaybookTaskResultType::TIMESERIES && !offsets.empty()) {
    // Parsing below skips the member when the sub-message has no such field.
    resolved["timeseries_offsets"] = std::vector<uint32_t>(offsets.begin(), offsets.end());
  }

  // An absent member stays absent: the task's one-of may hold another one.
  if (member.contains(sub_name) || !resolved.empty()) member[sub_name] = Json(resolved);
  // Both messages are rebuilt from the edited JSON, so the task and task_message carry the same
  // resolved values.
  ResolvedTask result;
  dict_to_proto(task_json, &result.task);
  result.task_message.reset(task_proto->New());
  dict_to_proto(member, result.task_message.get());
  result.task_local_variables = std::move(task_local_variables);
  return result;
}

TaskOutcome SourceManager::execute_task(const TimeRange& time_range, const Json& global_variable_set,
                                        const PlaybookTask& task, const OrderedJson* loaded_connections) const {
  try {
    std::optional<Connector> connector;
    // Only the first connector source is used; a task with none runs with a null connector.
    if (task.task_connector_sources_size() > 0) {
      const auto& connector_source = task.task_connector_sources(0);
      // A missing name and an empty name both throw.
      if (!connector_source.has_name() || connector_source.name().value().empty()) {
        throw ToolkitError("Connector name not found in task");
      }
      std::optional<uint64_t> connector_id;
      if (connector_source.has_id()) connector_id = connector_source.id().value();
      connector = get_active_connectors(connector_source.name().value(), connector_id, loaded_connections);
    }

    // Outside the inner try, so resolution errors get only the outer "Error while executing task:
    // " prefix.
    ResolvedTask resolved = get_resolved_task(global_variable_set, task);

    try {
      // Checked before the executor runs: its result could not be delivered.
      if (transformer_enabled(resolved.task)) throw ToolkitError(std::string(kTransformerNotRun));
      const auto [type_number, type_name] = task_type_of(*resolved.task_message);
      // at() rather than find(): a miss throws std::out_of_range, which the handler below wraps
      // like any other failure.
      const TaskTypeEntry& entry = task_type_callable_map.at(type_number);
      if (!entry.executor) throw ToolkitError("No executor registered for task type: " + type_name);
      TaskOutcome outcome =
          entry.executor(time_range, *resolved.task_message, connector ? &*connector : nullptr);
      // A task's results are whole here: what was written as text goes back
      // into them.
      fold_bulk_texts(outcome);
      for (auto& result : outcome.results) {
        // Every result gets the task's variables and FINISHED status, and then goes through the
        // transformer check.
        result = postprocess_task_result(std::move(result), resolved.task, resolved.task_local_variables);
      }
      return outcome;
    } catch (const std::exception& error) {
      // Errors from here are wrapped twice, for example "Error while executing task: Error while
      // executing task for source: <name> with error: ...".
      throw ToolkitError("Error while executing task for source: " + lower_source_name(source) +
                         " with error: " + error.what());
    }
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing task: ") + error.what());
  }
}

PlaybookTaskResult SourceManager::postprocess_task_result(PlaybookTaskResult playbook_task_result,
                                                          const PlaybookTask& resolved_task,
                                                          const OrderedJson& task_local_variable_map) const {
  *playbook_task_result.mutable_task_local_variable_set() = json_to_struct(Json(task_local_variable_map));
  // Set to FINISHED unconditionally, whatever the executor put in the result.
  playbook_task_result.set_status(protos::playbooks::PlaybookExecutionStatusType::FINISHED);
  return apply_task_result_transformer(resolved_task, std::move(playbook_task_result));
}

std::vector<std::vector<std::string>> SourceManager::get_required_connector_key_types(const Json& /*options*/) const {
  std::vector<std::vector<std::string>> key_types;
  // One inner list per config with all of its keys, optional ones included; options are ignored in
  // this base.
  for (const auto& config : connector_form_configs) {
    auto& names = key_types.emplace_back();
    for (const auto& [name, field] : config.form_fields) names.push_back(name);
  }
  return key_types;
}

bool SourceManager::check_required_connector_keys(const Connector& connector, const Json& options) const {
  std::set<std::string> present;
  for (const auto& key : connector.keys()) {
    // A key with an empty value does not count, and neither does a key type that has no string
    // name.
    if (key.key().value().empty()) continue;
    auto name = get_connector_key_type_string(key.key_type());
    if (name) present.insert(*name);
  }
  const auto configs = get_required_connector_key_types(options);
  // True when any one config has all its keys present. With no configs the answer is false, and a
  // config with no keys makes it true.
  return std::any_of(configs.begin(), configs.end(), [&](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return present.contains(name); });
  });
}

std::map<std::string, std::string> SourceManager::get_connector_keys_display_name_map() const {
  std::map<std::string, std::string> names;
  for (const auto& config : connector_form_configs) {
    // A name that appears in several configs takes the display name from the last config.
    for (const auto& [name, field] : config.form_fields) names[name] = field.display_name().value();
  }
  return names;
}

std::vector<std::vector<std::string>> SourceManager::get_connector_required_keys() const {
  std::vector<std::vector<std::string>> required;
  for (const auto& config : connector_form_configs) {
    auto& names = required.emplace_back();
    for (const auto& [name, field] : config.form_fields) {
      // Only non-optional keys count, so a config whose keys are all optional gives an empty inner
      // list.
      if (!field.is_optional()) names.push_back(name);
    }
  }
  return required;
}

std::vector<std::string> SourceManager::get_connector_masked_keys() const {
  std::vector<std::string> masked;
  for (const auto& config : connector_form_configs) {
    for (const auto& [name, field] : config.form_fields) {
      // Deduplicated by a linear search, keeping the order of first appearance across configs.
      if (field.is_sensitive() && std::find(masked.begin(), masked.end(), name) == masked.end()) {
        masked.push_back(name);
      }
    }
  }
  return masked;
}

protos::FormField sensitive(protos::FormField field) {
  field.set_is_sensitive(true);
  return field;
}

protos::FormField with_default(protos::FormField field, std::string_view value) {
  auto* literal = field.mutable_default_value();
  // The default is a STRING literal; the overload below writes a LONG.
  literal->set_type(protos::STRING);
  literal->mutable_string()->set_value(std::string(value));
  return field;
}

protos::FormField with_default(protos::FormField field, int64_t value) {
  auto* literal = field.mutable_default_value();
  literal->set_type(protos::LONG);
  literal->mutable_long_()->set_value(value);
  return field;
}

protos::FormField ssl_verify_field() {
  // An optional string field whose default is the text "true".
  return with_default(form_field("ssl_verify", "SSL Verify", protos::STRING, true), "true");
}

}  // namespace morvane::toolkit
