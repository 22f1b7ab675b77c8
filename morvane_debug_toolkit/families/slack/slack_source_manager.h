// Slack's family: a message to a channel, or a reply in one of its threads,
// with blocks or text, and files uploaded after it. Each uploaded file is
// deleted once Slack accepted it; a file that failed stays where it is.
#pragma once

#include <filesystem>
#include <vector>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/slack_task.pb.h"

namespace morvane::toolkit {

using SlackTask = core::protos::playbooks::Slack;

class SlackSourceManager : public SourceManager {
 public:
  SlackSourceManager();

  //! Folders files may be uploaded from, in place of the data directory's
  //! (tests). Empty restores them.
  static void set_upload_folders_for_testing(std::vector<std::filesystem::path> folders);

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! True for a proxied connector; otherwise when the key types that hold a
  //! value include one of the kind's required key sets.
  bool validate_connector(const Connector& connector) const override;

  //! A TEXT result of the source with no text. Throws "Error while executing
  //! Slack send message task: ..." when the message could not be posted, or
  //! when a file upload failed (after trying the others), naming each failed
  //! file, the vendor's words and that its local file was kept.
  TaskOutcome execute_send_message(const TimeRange& time_range, const SlackTask& task, const Connector* connector) const;
  //! The same as a reply in the thread `thread_ts` of the channel.
  TaskOutcome execute_send_thread_reply(const TimeRange& time_range, const SlackTask& task,
                                        const Connector* connector) const;

 private:
  TaskOutcome send(const SlackTask& task, const Connector* connector, bool in_thread) const;
};

}  // namespace morvane::toolkit
