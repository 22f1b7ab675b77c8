/*
 * Registers the pager family. The constructor fills in the source, the task proto, the SEND_NOTE
 * entry with its form fields, and the connector form. Each processor request and each task run
 * builds a fresh processor from the connector's credentials through processor_for.
 * execute_send_note checks its inputs, writes the note, and wraps the vendor's answer as an API
 * response. Failures raised in the write are logged and rethrown with one prefix.
 */
#include "families/pagerduty/pagerduty_source_manager.h"

#include "common/http/url.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/pagerduty/pagerduty_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::PAGER_DUTY;

std::unique_ptr<PdApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // With no credentials there is nothing to build, so this throws instead of creating a processor
  // with empty credentials.
  if (!arguments) throw ToolkitError("No processor arguments for the PagerDuty connector");
  // Missing keys become empty strings; an empty email means writes carry no From header.
  return std::make_unique<PdApiProcessor>(arguments->value("api_key", ""),
                                          arguments->value("configured_email", ""));
}

}  // namespace

PagerDutySourceManager::PagerDutySourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &PagerDutyTask::default_instance();
  protos::FormField note = form_field("note", "Note Content", STRING);
  note.set_form_field_type(protos::MULTILINE_FT);
  // The task is bound to this manager's member function and is declared against the
  // PAGERDUTY_INCIDENT model type.
  task_type_callable_map[PagerDutyTask::SEND_NOTE] =
      TaskTypeEntry{bind(this, &PagerDutySourceManager::execute_send_note),
                    {protos::PAGERDUTY_INCIDENT},
                    PlaybookTaskResultType::API_RESPONSE,
                    "Send a note to a PagerDuty incident",
                    "Actions",
                    std::vector<protos::FormField>{form_field("incident_id", "Incident ID", STRING), note}};

  FormConfig config;
  config.name = "PagerDuty API Key Connection";
  config.description = "Connect to PagerDuty using an API Key and optionally a configured email.";
  // Each key names a stored credential and maps it to the form field that fills it; only the API
  // key is marked sensitive.
  config.form_fields = {
      {"PAGER_DUTY_API_KEY",
       sensitive(form_field("api_key", "API Key", STRING, false, "Enter your PagerDuty API Key."))},
      {"PAGER_DUTY_CONFIGURED_EMAIL",
       form_field("configured_email", "Configured Email", STRING, true,
                  "(Optional) Enter the email address associated with the PagerDuty user/API key.")},
  };
  connector_form_configs = {config};
  connector_type_details = {"PAGERDUTY", std::string(ALERTING)};
}

std::unique_ptr<Processor> PagerDutySourceManager::get_connector_processor(const Connector& connector,
                                                                           const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome PagerDutySourceManager::execute_send_note(const TimeRange& /*time_range*/, const PagerDutyTask& pd_task,
                                                      const Connector* pd_connector) const {
  // Without a connector there are no credentials to build a processor from.
  if (pd_connector == nullptr) throw ToolkitError(missing_connector_text("PagerDuty"));
  const auto& task = pd_task.send_note();
  const std::string incident_id = task.incident_id().value();
  // This check sits outside the try, so its message reaches the caller without the send-note
  // prefix.
  if (incident_id.empty()) throw ToolkitError("Task execution Failed:: No PagerDuty incident found");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Incident ID -> {}",
                           {"PagerDuty", account_text(*pd_connector), incident_id});
    Json answer = processor_for(*pd_connector)->create_note(incident_id, task.note().value());
    ApiResponseSpec spec;
    spec.request_method = "POST";
    // The reported URL is a path relative to the host, with the id encoded as a path segment, the
    // same way api() placed it in the real request.
    spec.request_url = "/incidents/" + http::path_segment(incident_id) + "/notes";
    spec.response_body = std::move(answer);
    return TaskOutcome::one(api_response_result(kSource, spec));
  } catch (const std::exception& error) {
    log_error(std::string("Error in executing send note task: ") + error.what());
    // Every failure inside the try, including the processor's own ToolkitError, is rethrown with
    // this prefix, so the task reports it as its error.
    throw ToolkitError(std::string("Error in executing send note task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
