/*
 * Runs the SMTP send-email task and registers its form and connector configuration.
 * execute_send_email checks the fields and the message itself before building a processor.
 * Building one already opens a NOOP session, so a successful task makes that session and then the
 * send session. The port arrives as text and is parsed by the processor.
 */
#include "families/smtp/smtp_source_manager.h"

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/smtp/mail_message.h"
#include "families/smtp/smtp_api_processor.h"

namespace morvane::toolkit {

namespace {

// Missing credential values become empty strings, so the processor's defaults apply to host and
// port.
std::unique_ptr<SmtpApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the SMTP connector");
  return std::make_unique<SmtpApiProcessor>(arguments->value("username", ""), arguments->value("password", ""),
                                            arguments->value("host", ""), arguments->value("port", ""));
}

}  // namespace

SMTPSourceManager::SMTPSourceManager() {
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  source = protos::SMTP;
  task_proto = &SmtpTask::default_instance();
  protos::FormField body = form_field("body", "Body", STRING, false, "Enter Body");
  body.set_form_field_type(protos::MULTILINE_FT);
  // The task is registered with no connector key types and an UNKNOWN result type.
  task_type_callable_map[SmtpTask::SEND_EMAIL] =
      TaskTypeEntry{bind(this, &SMTPSourceManager::execute_send_email),
                    {},
                    PlaybookTaskResultType::UNKNOWN,
                    "Send an email using SMTP",
                    "Actions",
                    std::vector<protos::FormField>{form_field("to", "To", STRING, false, "Enter To"),
                                                   form_field("subject", "Subject", STRING, false, "Enter Subject"),
                                                   body}};

  // The port is a string field; SmtpApiProcessor rejects a value that is not a whole number from 1
  // to 65535.
  protos::FormField port = form_field("port", "SMTP Port", STRING, false, "Enter the port number for your SMTP server");
  port.mutable_helper_text()->set_value("e.g. 587 (TLS), 465 (SSL), 25 (unencrypted)");
  FormConfig config;
  config.name = "SMTP Server Configuration";
  config.description = "Configure your SMTP server details for sending emails.";
  config.form_fields = {
      {"SMTP_HOST", form_field("host", "SMTP Host", STRING, false, "Enter the hostname or IP address of your SMTP server")},
      {"SMTP_PORT", port},
      {"SMTP_USER", form_field("username", "SMTP Username", STRING, false, "Enter the username for SMTP authentication")},
      {"SMTP_PASSWORD",
       sensitive(form_field("password", "SMTP Password", STRING, false, "Enter the password for SMTP authentication"))},
  };
  connector_form_configs = {config};
  connector_type_details = {"SMTP", std::string(EMAIL)};
}

std::unique_ptr<Processor> SMTPSourceManager::get_connector_processor(const Connector& connector,
                                                                      const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome SMTPSourceManager::execute_send_email(const TimeRange& /*time_range*/, const SmtpTask& task,
                                                  const Connector* connector) const {
  // These checks stand before the try, so their messages reach the caller without the "Error while
  // executing SMTP task: " prefix; the recipient is trimmed before the emptiness test.
  if (connector == nullptr) throw ToolkitError(missing_connector_text("SMTP"));
  const auto& email = task.send_email();
  const std::string to(trim(email.to().value()));
  const std::string& subject = email.subject().value();
  const std::string& body = email.body().value();
  if (to.empty() || subject.empty() || body.empty()) {
    throw ToolkitError("Task execution Failed:: Missing required email fields");
  }
  try {
    // Refused before any connection: nothing of it reaches the server.
    if (auto problem = smtp::message_problem(to, subject, body)) throw ToolkitError(*problem);
    // The request is logged only once the message passed its checks, and only the recipient is
    // logged.
    log_downstream_request("Playbook Task Downstream Request: Type -> SMTP, To -> {}", {to});
    // A connection or login failure in the constructor throws here and is prefixed by the catch
    // below.
    auto processor = processor_for(*connector);
    std::string failure;
    if (!processor->send_email(to, subject, body, &failure)) throw ToolkitError(failure);
    // A success carries only the source, with no text.
    PlaybookTaskResult result;
    result.set_source(protos::SMTP);
    return TaskOutcome::one(std::move(result));
  } catch (const std::exception& error) {
    // Every std::exception from the checks, the connection or the send gets the same prefix.
    throw ToolkitError(std::string("Error while executing SMTP task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
