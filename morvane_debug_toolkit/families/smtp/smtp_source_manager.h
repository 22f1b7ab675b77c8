// The SMTP family: one task, a plain-text e-mail to one recipient. A
// message that could add a header or a recipient is refused before any
// connection; a message the server did not take fails the task.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/smtp_task.pb.h"

namespace morvane::toolkit {

using SmtpTask = core::protos::playbooks::SMTP;

class SMTPSourceManager : public SourceManager {
 public:
  SMTPSourceManager();

  //! Builds the processor (which logs in).
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! A result carrying only the source once the server took the message.
  //! Throws "Task execution Failed:: No SMTP source found", "Task execution
  //! Failed:: Missing required email fields", or "Error while executing
  //! SMTP task: " with the cause.
  TaskOutcome execute_send_email(const TimeRange& time_range, const SmtpTask& task, const Connector* connector) const;
};

}  // namespace morvane::toolkit
