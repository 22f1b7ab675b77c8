/*
 * Turns a Slack playbook task into a posted message followed by file uploads, and registers the
 * send-message task and the two connector forms. Every call of processor_for builds a fresh
 * SlackApiProcessor from the connector's credentials, so nothing is kept between tasks. The only
 * shared state is the test folder list: the test setter writes it under a mutex, and each new
 * processor gets a copy. send is the single path for plain messages and thread replies; it posts
 * first, then uploads each file and deletes the local copy once Slack accepted it.
 */
#include "families/slack/slack_source_manager.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/slack/slack_api_processor.h"

namespace morvane::toolkit {

namespace {

// Guards test_folders, which the test setter writes and every processor_for reads, possibly from
// different threads.
std::mutex folders_mutex;
std::vector<std::filesystem::path> test_folders;

// A connector whose credentials produce no dictionary is refused before any processor exists.
std::unique_ptr<SlackApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Slack connector");
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard lock(folders_mutex);
    // The list is copied while the lock is held, so a processor keeps the folders it was built
    // with even if the setter runs later; an empty list leaves the processor its default folders.
    folders = test_folders;
  }
  // A connector without a bot token still builds a processor, with an empty token.
  return std::make_unique<SlackApiProcessor>(arguments->value("bot_auth_token", ""), std::move(folders));
}

}  // namespace

void SlackSourceManager::set_upload_folders_for_testing(std::vector<std::filesystem::path> folders) {
  std::lock_guard lock(folders_mutex);
  test_folders = std::move(folders);
}

SlackSourceManager::SlackSourceManager() {
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  // Only SEND_MESSAGE is put in task_type_callable_map here, bound to execute_send_message, which
  // takes a channel and a text.
  source = protos::SLACK;
  task_proto = &SlackTask::default_instance();
  protos::FormField channel = form_field("channel", "Channel", STRING, false, "Select Slack Channel");
  channel.set_form_field_type(protos::TYPING_DROPDOWN_FT);
  protos::FormField message = form_field("text", "Message", STRING, false, "Enter Message");
  message.set_form_field_type(protos::MULTILINE_FT);
  task_type_callable_map[SlackTask::SEND_MESSAGE] =
      TaskTypeEntry{bind(this, &SlackSourceManager::execute_send_message),
                    {protos::SLACK_CHANNEL},
                    PlaybookTaskResultType::TEXT,
                    "Send a message to slack channel",
                    "Actions",
                    std::vector<protos::FormField>{channel, message}};

  // The same sensitive bot-token field appears in both connector forms, so either form yields the
  // SLACK_BOT_AUTH_TOKEN key.
  protos::FormField bot_token = form_field("bot_auth_token", "Bot Auth Token", STRING, false, "Your bot auth token");
  bot_token.mutable_helper_text()->set_value("Enter the Bot User OAuth Token of your Slack app (it starts with xoxb-).");
  bot_token.set_is_sensitive(true);
  FormConfig bot;
  bot.name = "Slack Bot Token Connection";
  bot.description = "Connect to Slack using a Bot User OAuth Token.";
  bot.form_fields = {{"SLACK_BOT_AUTH_TOKEN", bot_token}};
  FormConfig app;
  app.name = "Slack App Credentials Connection";
  app.description =
      "Connect to Slack using App credentials (App ID, Client ID, Client Secret, Signing Secret, Bot Auth Token).";
  app.form_fields = {
      {"SLACK_APP_ID", form_field("app_id", "App ID", STRING, false, "Enter your Slack App ID.")},
      {"SLACK_APP_CLIENT_ID", form_field("client_id", "Client ID", STRING, false, "Enter your Slack App Client ID.")},
      {"SLACK_APP_CLIENT_SECRET",
       sensitive(form_field("client_secret", "Client Secret", STRING, false, "Enter your Slack App Client Secret."))},
      {"SLACK_APP_SIGNING_SECRET",
       form_field("signing_secret", "Signing Secret", STRING, false, "Enter your Slack App Signing Secret.")},
      {"SLACK_BOT_AUTH_TOKEN", bot_token},
  };
  connector_form_configs = {bot, app};
  connector_type_details = {"SLACK", std::string(ALERTING)};
}

std::unique_ptr<Processor> SlackSourceManager::get_connector_processor(const Connector& connector,
                                                                       const Json& /*options*/) const {
  return processor_for(connector);
}

bool SlackSourceManager::validate_connector(const Connector& connector) const {
  // A proxied connector passes without any key check.
  if (connector.has_is_proxy_enabled() && connector.is_proxy_enabled().value()) return true;
  std::set<std::string> held;
  for (const auto& key : connector.keys()) {
    // A key with an empty value does not count as held, so a blank token field cannot satisfy a
    // required set.
    if (key.key().value().empty()) continue;
    if (auto name = get_connector_key_type_string(key.key_type())) held.insert(*name);
  }
  // It is enough that one required set is wholly held. For example, with a set {A, B} and only A
  // holding a value, that set fails and the next one is tried; if no sets are defined, the result
  // is false.
  for (const auto& required : get_connector_required_keys()) {
    if (std::all_of(required.begin(), required.end(), [&](const std::string& name) { return held.count(name) > 0; })) {
      return true;
    }
  }
  return false;
}

TaskOutcome SlackSourceManager::execute_send_message(const TimeRange& /*time_range*/, const SlackTask& task,
                                                     const Connector* connector) const {
  return send(task, connector, false);
}

TaskOutcome SlackSourceManager::execute_send_thread_reply(const TimeRange& /*time_range*/, const SlackTask& task,
                                                          const Connector* connector) const {
  return send(task, connector, true);
}

TaskOutcome SlackSourceManager::send(const SlackTask& task, const Connector* connector, bool in_thread) const {
  // The prefix names the task kind, so the caller can tell a failed reply from a failed message.
  const std::string failure_prefix = in_thread ? "Error while executing Slack send thread reply task: "
                                               : "Error while executing Slack send message task: ";
  try {
    if (connector == nullptr) throw ToolkitError(missing_connector_text("Slack"));
    const auto& message = task.send_message();
    const std::string& channel = message.channel().value();
    // thread_ts is used only for a reply; for a plain message it is ignored even when set, so the
    // message goes to the channel itself.
    const std::optional<std::string> thread =
        in_thread && !message.thread_ts().value().empty() ? std::optional<std::string>(message.thread_ts().value())
                                                          : std::nullopt;
    // A reply needs both a channel and a thread; a plain message needs only the channel.
    if (in_thread && (channel.empty() || !thread)) {
      throw ToolkitError("Task execution Failed:: No Slack channel or thread_ts found");
    }
    if (channel.empty()) throw ToolkitError("Task execution Failed:: No Slack channel found");
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Channel -> {}",
                           {"Slack", account_text(*connector), channel});
    auto processor = processor_for(*connector);
    std::string failure;
    // Blocks take precedence: when any are present the text is not sent at all, and
    // send_bot_message's failure text becomes the exception.
    if (message.blocks_size() > 0) {
      Json blocks = Json::array();
      for (const auto& block : message.blocks()) blocks.push_back(struct_to_json(block));
      if (!processor->send_bot_message(channel, std::nullopt, thread, blocks, &failure)) throw ToolkitError(failure);
    } else if (!message.text().value().empty()) {
      if (!processor->send_bot_message(channel, message.text().value(), thread, std::nullopt, &failure)) {
        throw ToolkitError(failure);
      }
    } else {
      throw ToolkitError("No message content found");
    }
    // Each file on its own: one that fails stays in place and the next goes;
    // the task then fails, saying what was posted and what was kept.
    std::vector<std::string> failed;
    // Uploads start only after the message was posted, each into the same channel and thread as
    // the message.
    for (const auto& upload : message.file_uploads()) {
      const std::string& path = upload.file_path().value();
      // An empty title or comment falls back to "Report", the same default as files_upload.
      const std::string title = upload.title().value().empty() ? "Report" : upload.title().value();
      const std::string comment = upload.initial_comment().value().empty() ? "Report" : upload.initial_comment().value();
      // Only the file name, cut to 200 characters, goes into the failure text; the full path never
      // does.
      const std::string name = cut_for_log(std::filesystem::path(path).filename().string(), 200);
      std::string cause;
      if (!processor->files_upload(channel, path, title, comment, thread, &cause)) {
        failed.push_back("the upload of " + name + " failed (" + cause + "); the local file " + name + " was kept");
        continue;
      }
      // The path is resolved again through the processor's folder rules, and only that real path
      // is removed, not the raw task path.
      const auto real = processor->upload_path(path);
      std::error_code error;
      if (real) std::filesystem::remove(*real, error);
      // A file that was uploaded but could not be deleted is only logged; it does not fail the
      // task.
      if (!real || error) {
        log_error("Error uploading file to slack: the uploaded file could not be deleted" +
                  (error ? ": " + error.message() : std::string()));
      }
    }
    // The failures are joined with "; ". For example, two failed files give "the message was
    // posted, but the upload of a.png failed (X); the local file a.png was kept; the upload of
    // b.png failed (Y); ...".
    if (!failed.empty()) {
      std::string told = "the message was posted, but ";
      for (size_t index = 0; index < failed.size(); ++index) told += (index == 0 ? "" : "; ") + failed[index];
      throw ToolkitError(told);
    }
    return TaskOutcome::one(text_result(protos::SLACK, ""));
  } catch (const std::exception& error) {
    // Every std::exception escaping the body, including the checks above, is rethrown once with
    // the task prefix in front of its text.
    throw ToolkitError(failure_prefix + error.what());
  }
}

}  // namespace morvane::toolkit
