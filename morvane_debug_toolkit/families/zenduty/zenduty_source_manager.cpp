/*
 * Builds the Zenduty family's manager. Its constructor registers one task, SEND_NOTE, and a
 * connector form that asks for an API key. A task run turns the connector's keys into a
 * ZenDutyApiProcessor through processor_for, checks the incident number, posts the note and wraps
 * the vendor's answer as an API-response result. A std::exception thrown during the run is logged
 * and rethrown as a ToolkitError with a fixed prefix.
 */
#include "families/zenduty/zenduty_source_manager.h"

#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/zenduty/zenduty_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::ZENDUTY;

// Each call builds a fresh processor from the connector's stored keys. A missing api_key becomes
// an empty token here rather than an error.
std::unique_ptr<ZenDutyApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Zenduty connector");
  return std::make_unique<ZenDutyApiProcessor>(arguments->value("api_key", ""));
}

}  // namespace

ZendutySourceManager::ZendutySourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &ZendutyTask::default_instance();
  // Binds SEND_NOTE to execute_send_note, declaring that it takes a Zenduty incident and yields an
  // API response.
  task_type_callable_map[ZendutyTask::SEND_NOTE] =
      TaskTypeEntry{bind(this, &ZendutySourceManager::execute_send_note),
                    {protos::ZENDUTY_INCIDENT},
                    PlaybookTaskResultType::API_RESPONSE,
                    "Send a note to a Zenduty incident",
                    "Actions",
                    std::vector<protos::FormField>{}};

  FormConfig config;
  config.name = "Zenduty API Key Connection";
  config.description = "Connect to Zenduty using an API Key.";
  config.form_fields = {
      {"ZENDUTY_API_KEY",
       sensitive(form_field("api_key", "API Key", STRING, false,
                            "Enter your Zenduty API Key (for example 4f6c1e0b2d8a4a39b7e5c3d1a9f2e6b0)"))},
  };
  connector_form_configs = {config};
  connector_type_details = {"ZENDUTY", std::string(ALERTING)};
}

std::unique_ptr<Processor> ZendutySourceManager::get_connector_processor(const Connector& connector,
                                                                         const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome ZendutySourceManager::execute_send_note(const TimeRange& /*time_range*/, const ZendutyTask& zenduty_task,
                                                    const Connector* zenduty_connector) const {
  if (zenduty_connector == nullptr) throw ToolkitError(missing_connector_text("Zenduty"));
  const auto& task = zenduty_task.send_note();
  const uint64_t number = task.incident_number().value();
  // An unset incident number reads as the protobuf default 0, so zero is taken to mean no incident
  // was named.
  if (number == 0) throw ToolkitError("Task execution Failed:: No ZenDuty incident found");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Incident ID -> {}",
                           {"Zenduty", account_text(*zenduty_connector), std::to_string(number)});
    Json answer = processor_for(*zenduty_connector)->create_note(number, task.note().value());
    ApiResponseSpec spec;
    spec.request_method = "POST";
    // The recorded URL is rebuilt here as a relative path. Incident 42 gives
    // /api/incidents/42/note/, the same path the processor posted to under its base.
    spec.request_url = "/api/incidents/" + std::to_string(number) + "/note/";
    spec.response_body = std::move(answer);
    return TaskOutcome::one(api_response_result(kSource, spec));
  } catch (const std::exception& error) {
    log_error(std::string("Error in executing send note task: ") + error.what());
    throw ToolkitError(std::string("Error in executing send note task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
