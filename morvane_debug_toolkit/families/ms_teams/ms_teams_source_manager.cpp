/*
 * Registers the MS Teams send-message task and runs it. The connector's credentials give the
 * webhook address, the task's payload struct is converted to JSON and posted, and anything but the
 * webhook's success becomes a thrown error. A successful result carries only the source.
 */
#include "families/ms_teams/ms_teams_source_manager.h"

#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/ms_teams/ms_teams_api_processor.h"

namespace morvane::toolkit {

namespace {

// A missing webhook_url key is passed on as an empty string for the processor's constructor to
// judge.
std::unique_ptr<MSTeamsApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the MSTeams connector");
  return std::make_unique<MSTeamsApiProcessor>(arguments->value("webhook_url", ""));
}

}  // namespace

MSTeamsSourceManager::MSTeamsSourceManager() {
  using protos::playbooks::PlaybookTaskResultType;
  source = protos::MS_TEAMS;
  task_proto = &MSTeamsTask::default_instance();
  task_type_callable_map[MSTeamsTask::SEND_MESSAGE_WEBHOOK] =
      TaskTypeEntry{bind(this, &MSTeamsSourceManager::execute_send_message_webhook),
                    {protos::MS_TEAMS_CHANNEL},
                    PlaybookTaskResultType::UNKNOWN,
                    "Send a message to MSTeams channel using Webhook",
                    "Actions",
                    std::vector<protos::FormField>{}};
}

std::unique_ptr<Processor> MSTeamsSourceManager::get_connector_processor(const Connector& connector,
                                                                         const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome MSTeamsSourceManager::execute_send_message_webhook(const TimeRange& /*time_range*/,
                                                               const MSTeamsTask& task,
                                                               const Connector* connector) const {
  // Checked outside the try, so this error is not prefixed with "Error while executing MSTeams
  // task: ".
  if (connector == nullptr) throw ToolkitError(missing_connector_text("MSTeams Webhook"));
  try {
    const auto& message = task.send_message_webhook();
    // The task's own webhook value is only required to be non-empty; the message goes to the
    // connector's webhook_url.
    if (message.webhook().value().empty()) throw ToolkitError("Task execution Failed:: No MSTeams webhook found");
    auto processor = processor_for(*connector);
    // The address is the webhook's key: its host is all the line shows.
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Webhook -> {}",
                           {"MSTeams", processor->host()});
    // The payload is checked after the request line is logged, so an empty payload still logs a
    // downstream request.
    if (message.payload().fields().empty()) throw ToolkitError("No message content found");
    std::string failure;
    const auto sent = processor->send_webhook_message(struct_to_json(message.payload()), &failure);
    // Both nothing and false fail the task; failure then holds the status and body, or the
    // transfer's cause.
    if (!sent || !*sent) throw ToolkitError("the webhook did not accept the message: " + failure);
    PlaybookTaskResult result;
    result.set_source(protos::MS_TEAMS);
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing MSTeams task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
