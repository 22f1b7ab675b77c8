// The common base of every connector family's source manager: the kind's task
// message, the task types it runs (each with its executor), its credential
// forms, and the resolution of a task (global variables, offsets) before its
// executor runs.
//
// Thread: a manager holds no per-call state once constructed; one instance may
// serve several threads at once. Families build a fresh one per call anyway.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "common/json.h"
#include "core/errors.h"
#include "core/framework/processor.h"
#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"
#include "core/protos/playbooks/playbook_commons.pb.h"
#include "core/protos/ui_definition.pb.h"

// The task message with every kind's member is large: units that read a task
// include core/framework/resolved_task.h, the others only their own kind's
// task header.
namespace core::protos::playbooks {
class PlaybookTask;
}  // namespace core::protos::playbooks

namespace morvane::toolkit {

namespace protos = core::protos;
using protos::Source;
using protos::TimeRange;
using protos::connectors::Connector;
using protos::playbooks::PlaybookTask;
using protos::playbooks::PlaybookTaskResult;
using protos::playbooks::PlaybookTaskResultType;

//! The bytes of a JSON text value (common/json.h).
using JsonTextBytes = Json::binary_t::container_type;

//! What an executor answers: one result, or a list of them (possibly empty).
struct TaskOutcome {
  std::vector<PlaybookTaskResult> results;
  bool is_list = false;
  //! By result index: the JSON text of the bulk of the result when it was
  //! written straight as text instead of into the result, which then holds
  //! none of it: the rows of a table or logs (TableRowsText), the body of an
  //! API response (api_body_text), the series of a time series
  //! (TimeseriesText). Empty for every other result. An answer of
  //! many megabytes is so held once, as text, never as messages and trees;
  //! fold_bulk_texts puts it back into the results for their readers.
  std::vector<JsonTextBytes> bulk_texts;

  static TaskOutcome one(PlaybookTaskResult result) {
    TaskOutcome outcome;
    outcome.results.push_back(std::move(result));
    return outcome;
  }
  //! One result whose bulk is `bulk_text` (see bulk_texts).
  static TaskOutcome one(PlaybookTaskResult result, JsonTextBytes bulk_text) {
    TaskOutcome outcome = one(std::move(result));
    outcome.bulk_texts.push_back(std::move(bulk_text));
    return outcome;
  }
  static TaskOutcome list(std::vector<PlaybookTaskResult> results) {
    TaskOutcome outcome;
    outcome.results = std::move(results);
    outcome.is_list = true;
    return outcome;
  }
};

//! An executor: the time window, the resolved task message of the manager's
//! kind (`Grafana`, `PromQl`, ...; its `type` selects the sub-message) and the
//! connector, or null when the task names none. Throws ToolkitError (or any
//! std::exception) on failure.
using Executor =
    std::function<TaskOutcome(const TimeRange& time_range, const google::protobuf::Message& task,
                              const Connector* connector)>;

struct TaskTypeEntry {
  Executor executor;
  std::vector<protos::SourceModelType> model_types;
  //! Unset only in a faulty registration; resolution then fails with its text.
  std::optional<PlaybookTaskResultType> result_type;
  std::string display_name;
  std::string category;
  //! Unset only in a faulty registration; resolution then fails with its text.
  std::optional<std::vector<protos::FormField>> form_fields;
};

//! What a connection test answers: whether the connector connected, and the
//! test's text where it gives one (a failure's cause, or a manager's own
//! answer such as Metabase's "Metabase connection successful.").
struct ConnectionTestOutcome {
  bool ok = false;
  std::optional<std::string> message;
};

//! One way to configure the kind's credentials. `form_fields` maps
//! SourceKeyType names ("GRAFANA_HOST") to their fields, in form order.
struct FormConfig {
  std::string name;
  std::string description;
  std::vector<std::pair<std::string, protos::FormField>> form_fields;
};

struct ConnectorTypeDetails {
  std::string display_name;
  std::string category;
};

//! What get_resolved_task gives (core/framework/resolved_task.h).
struct ResolvedTask;

class SourceManager {
 public:
  virtual ~SourceManager() = default;

  Source source = Source::UNKNOWN;
  //! A default instance of the kind's task message; null in the base.
  const google::protobuf::Message* task_proto = nullptr;
  //! Task type number (the task message's TaskType) to its entry.
  std::map<int, TaskTypeEntry> task_type_callable_map;
  std::vector<FormConfig> connector_form_configs;
  ConnectorTypeDetails connector_type_details;

  //! True when the multiset of the connector's key types equals one of the
  //! allowed sets of its kind; a kind without an entry is never valid.
  virtual bool validate_connector(const Connector& connector) const;
  //! `task_result` with the transformer's variables filled when the task's
  //! execution configuration enables it. The transformer is user-supplied code
  //! and is never run: an enabled one throws a fixed ToolkitError.
  static PlaybookTaskResult apply_task_result_transformer(const PlaybookTask& task, PlaybookTaskResult task_result);
  //! The kind's processor for `connector`; the base gives a NoOpProcessor.
  virtual std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                             const Json& options = Json::object()) const;
  //! The processor's test_connection; a NoOpProcessor throws "No manager found
  //! for source"; the processor's own failure passes through unchanged.
  bool test_connector_processor(const Connector& connector, const Json& options = Json::object()) const;
  //! The connection test that the facade runs: by default
  //! {test_connector_processor's answer, no text}, its failures passing
  //! through. A manager whose test answers with a text of its own replaces it.
  virtual ConnectionTestOutcome test_connector(const Connector& connector) const;
  const std::map<int, TaskTypeEntry>& get_task_type_callable_map() const { return task_type_callable_map; }
  //! The Connector named `connector_name` in `loaded_connections` (connector
  //! names to credential entries). Throws "No loaded connections provided" or
  //! "No loaded connections found for connector: NAME".
  Connector get_active_connectors(const std::string& connector_name, std::optional<uint64_t> connector_id,
                                  const OrderedJson* loaded_connections) const;
  //! Throws ToolkitError with the resolution texts. A family whose tasks
  //! take no global variables may resolve them its own way.
  virtual ResolvedTask get_resolved_task(const Json& global_variable_set, const PlaybookTask& input_task) const;
  //! Resolves and runs `task`; the connector comes from `loaded_connections`
  //! when the task names one. Throws "Error while executing task: ...".
  TaskOutcome execute_task(const TimeRange& time_range, const Json& global_variable_set, const PlaybookTask& task,
                           const OrderedJson* loaded_connections = nullptr) const;
  PlaybookTaskResult postprocess_task_result(PlaybookTaskResult playbook_task_result,
                                             const PlaybookTask& resolved_task,
                                             const OrderedJson& task_local_variable_map) const;
  //! Per form configuration, the key-type names it names.
  std::vector<std::vector<std::string>> get_required_connector_key_types(const Json& options = Json::object()) const;
  //! True when some form configuration's key types are all among the
  //! connector's keys that have a non-empty value.
  bool check_required_connector_keys(const Connector& connector, const Json& options = Json::object()) const;
  //! Key-type name to the form field's display name, over all configurations.
  std::map<std::string, std::string> get_connector_keys_display_name_map() const;
  const ConnectorTypeDetails& get_connector_type_details() const { return connector_type_details; }
  //! Per form configuration, the key-type names of its non-optional fields.
  std::vector<std::vector<std::string>> get_connector_required_keys() const;
  //! The key-type names of every sensitive field.
  std::vector<std::string> get_connector_masked_keys() const;

 protected:
  //! Registers `executor` (a member of the family's manager taking its own
  //! task message) for task type `type`.
  template <class Manager, class TaskMessage>
  static Executor bind(const Manager* manager,
                       TaskOutcome (Manager::*method)(const TimeRange&, const TaskMessage&, const Connector*) const) {
    return [manager, method](const TimeRange& range, const google::protobuf::Message& task,
                             const Connector* connector) {
      const auto* typed = dynamic_cast<const TaskMessage*>(&task);
      if (typed == nullptr) throw ToolkitError("Task message of the wrong kind: " + task.GetTypeName());
      return (manager->*method)(range, *typed, connector);
    };
  }
};

//! A FormField built in one line, for managers' tables.
protos::FormField form_field(std::string key_name, std::string display_name, protos::LiteralType data_type,
                             bool is_optional = false, std::string description = {});
//! A form field marked sensitive.
protos::FormField sensitive(protos::FormField field);
//! A form field with a text default.
protos::FormField with_default(protos::FormField field, std::string_view value);
//! A form field with a number default.
protos::FormField with_default(protos::FormField field, int64_t value);
//! The optional "SSL Verify" field of the credential forms, "true" by default.
protos::FormField ssl_verify_field();

}  // namespace morvane::toolkit
