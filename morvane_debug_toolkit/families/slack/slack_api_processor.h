// Slack's Web API for one bot token: channel information and history,
// messages, channels and invitations, and file uploads (the two-step
// external upload: an upload address, the bytes, then completion). Every
// call goes through the one HTTP client with a 90-second time-out; the
// token travels only in the Authorization header.
//
// A file to upload must lie below one of the processor's upload folders
// (by default the data directory's image_uploads/ and tmp/), with every
// symbolic link resolved: any other path is refused before anything is read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "common/result.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class SlackApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://slack.com/api";
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  //! The largest file uploaded.
  static constexpr uintmax_t kMaxUploadBytes = 100 * 1024 * 1024;

  //! `upload_folders` empty: the data directory's image_uploads/ and tmp/.
  explicit SlackApiProcessor(std::string bot_auth_token, std::vector<std::filesystem::path> upload_folders = {});

  //! The real path of a file that may be uploaded, or why not.
  Result<std::filesystem::path> upload_path(const std::string& file_path) const;

  //! conversations.info: the channel when `ok`; nothing on failure (logged).
  std::optional<Json> fetch_channel_info(const std::string& channel_id);
  //! conversations.history, 100 a page; nothing (logged "Invalid arguments
  //! provided for fetch_conversation_history") without a channel, latest
  //! time or team id, or with no oldest time.
  std::optional<Json> fetch_conversation_history(const std::string& team_id, const std::string& channel_id,
                                                 const std::string& latest_timestamp,
                                                 const std::optional<std::string>& oldest_timestamp,
                                                 const std::string& next_cursor = {});
  //! chat.postMessage: the message's ts; nothing on an API error (logged
  //! "Error posting slack message: ..."; `failure` receives it).
  std::optional<std::string> send_bot_message(const std::string& channel_id, const std::optional<std::string>& text,
                                              const std::optional<std::string>& reply_to = std::nullopt,
                                              const std::optional<Json>& blocks = std::nullopt,
                                              std::string* failure = nullptr);
  //! conversations.create: the new channel's id; nothing on an API error.
  std::optional<std::string> create_channel(const std::string& channel_name);
  //! conversations.inviteShared: whether `ok`; nothing on an API error.
  std::optional<bool> invite_user_to_channel(const std::string& channel_id, const std::vector<std::string>& emails);
  //! Uploads the file to the channel (in the thread when given): true once
  //! the completion answered `ok`; false otherwise, logged, `failure`
  //! receiving why. A path outside the upload folders is refused first.
  bool files_upload(const std::string& channel_id, const std::string& file_path, const std::string& title = "Report",
                    const std::string& initial_comment = "Report",
                    const std::optional<std::string>& thread_ts = std::nullopt, std::string* failure = nullptr);
  //! auth.test: true; an API error logs "Auth test failed: ..." and throws.
  //! The test ends within kConnectionTestDeadline whatever Slack does.
  bool test_connection() override;

 private:
  //! The reply of a Web API method (JSON body), `ok` or not; throws
  //! ToolkitError when nothing usable was answered.
  Json call(const std::string& method, const Json& arguments) const;
  Json call_form(const std::string& method, const std::vector<std::pair<std::string, std::string>>& fields) const;
  Json reply_of(const std::string& method, const http::Expected<http::Response>& response) const;
  http::Request request(const std::string& method) const;

  std::string token_;
  std::vector<std::filesystem::path> upload_folders_;
  std::optional<CallDeadline> deadline_;
};

//! "<method> failed: <error>" for a reply that is not `ok`.
std::string slack_error_text(const std::string& method, const Json& reply);

}  // namespace morvane::toolkit
