/*
 * Runs the incident tracker's single task, which posts an internal timeline event to an incident,
 * and builds its processor from the connector's credentials. The constructor registers that task
 * with an empty form field list, and sets up a one-field connector form whose API key field is
 * marked sensitive. The execute method checks the connector and the incident id first, then posts
 * the event. It records the vendor's answer as a POST response, and turns any failure from the
 * post into one ToolkitError with the task's prefix.
 */
#include "families/rootly/rootly_source_manager.h"

#include "common/http/url.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/rootly/rootly_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::ROOTLY;

std::unique_ptr<RootlyApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // A connector whose type and keys yield no credentials throws; a credentials set without
  // "api_key" gives the processor an empty key.
  if (!arguments) throw ToolkitError("No processor arguments for the Rootly connector");
  return std::make_unique<RootlyApiProcessor>(arguments->value("api_key", ""));
}

}  // namespace

RootlySourceManager::RootlySourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &RootlyTask::default_instance();
  task_type_callable_map[RootlyTask::SEND_TIMELINE_EVENT] =
      TaskTypeEntry{bind(this, &RootlySourceManager::execute_send_timeline_event),
                    {protos::ROOTLY_INCIDENT},
                    PlaybookTaskResultType::API_RESPONSE,
                    "Send a timeline event to a Rootly incident",
                    "Actions",
                    std::vector<protos::FormField>{}};

  FormConfig config;
  config.name = "Rootly API Key Connection";
  config.description = "Connect to Rootly using an API Key.";
  config.form_fields = {
      {"ROOTLY_API_KEY", sensitive(form_field("api_key", "API Key", STRING, false, "Enter your Rootly API Key."))},
  };
  connector_form_configs = {config};
  connector_type_details = {"ROOTLY", std::string(ALERTING)};
}

std::unique_ptr<Processor> RootlySourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome RootlySourceManager::execute_send_timeline_event(const TimeRange& /*time_range*/,
                                                             const RootlyTask& rootly_task,
                                                             const Connector* rootly_connector) const {
  // These two checks run before the try block, so their messages are thrown without the "send
  // note" prefix.
  if (rootly_connector == nullptr) throw ToolkitError(missing_connector_text("Rootly"));
  const auto& task = rootly_task.send_timeline_event();
  const std::string incident_id = task.incident_id().value();
  // Only an empty id is refused here; the id is not trimmed first.
  if (incident_id.empty()) throw ToolkitError("Task execution Failed:: No Rootly incident found");
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Incident ID -> {}",
                           {"Rootly", account_text(*rootly_connector), incident_id});
    // Each run builds a new processor from the connector, so nothing carries over between runs.
    Json answer = processor_for(*rootly_connector)->create_timeline_event(incident_id, task.content().value());
    ApiResponseSpec spec;
    spec.request_method = "POST";
    spec.request_url = "/v1/incidents/" + http::path_segment(incident_id) + "/events/";
    spec.response_body = std::move(answer);
    return TaskOutcome::one(api_response_result(kSource, spec));
  } catch (const std::exception& error) {
    log_error(std::string("Error in executing send note task: ") + error.what());
    throw ToolkitError(std::string("Error in executing send note task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
