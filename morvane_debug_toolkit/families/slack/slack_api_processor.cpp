/*
 * Calls Slack Web API methods, each one a POST to `kApiBase` plus the method name, carrying the
 * bot token, `kTimeout` and the deadline when one is set. `reply_of` demands a JSON object back,
 * and the reply's `ok` member decides whether the method succeeded. The public methods catch every
 * failure, log it, and return `nullopt`, `false` or an empty text, while `test_connection`
 * rethrows after logging. `files_upload` runs four steps in order: it confines the path to the
 * upload folders, asks for an upload address, posts the raw bytes there, and then completes the
 * upload.
 */
#include "families/slack/slack_api_processor.h"

#include <utility>

#include "common/data_dir.h"
#include "common/storage/image_paths.h"
#include "common/storage/read_file.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// This is the vendor name used in every reachability and unexpected-answer text.
constexpr std::string_view kVendor = "Slack";

// A reply that is not an object, or that has no `ok` member, counts as not ok.
bool ok(const Json& reply) { return reply.is_object() && reply.value("ok", false) == true; }

// Gives "" for a non-object, a missing key or a non-string value, so callers test with `empty()`.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

//! The upload address Slack gave, when it is one the bytes may go to: https
//! on slack.com or one of its subdomains.
std::optional<http::Url> upload_address(const std::string& text) {
  // The scheme must be exactly https.
  auto url = http::Url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  // The host is lowercased first, so "Files.Slack.COM" passes. "notslack.com" fails, because the
  // suffix test needs the leading dot.
  const std::string host = ascii_lower(url->host());
  if (host != "slack.com" && !host.ends_with(".slack.com")) return std::nullopt;
  return std::move(*url);
}

std::vector<std::filesystem::path> default_upload_folders() {
  auto data_dir = resolve_app_data_dir();
  // With no app data directory, there are no default folders, so every upload path is refused.
  if (!data_dir) return {};
  return {*data_dir / "image_uploads", *data_dir / "tmp"};
}

}  // namespace

// The error text is cut to 500 characters, e.g. "chat.postMessage failed: channel_not_found". An
// absent error gives "the reply is not ok".
std::string slack_error_text(const std::string& method, const Json& reply) {
  const std::string error = text_member(reply, "error");
  return method + " failed: " + (error.empty() ? "the reply is not ok" : cut_for_log(error, 500));
}

// An empty folder list falls back to the defaults under the app data directory.
SlackApiProcessor::SlackApiProcessor(std::string bot_auth_token, std::vector<std::filesystem::path> upload_folders)
    : token_(std::move(bot_auth_token)),
      upload_folders_(upload_folders.empty() ? default_upload_folders() : std::move(upload_folders)) {}

Result<std::filesystem::path> SlackApiProcessor::upload_path(const std::string& file_path) const {
  return confine_to_folders(upload_folders_, file_path);
}

// Builds the request shared by `call` and `call_form`. A `kApiBase` that does not parse throws,
// and the method name is appended as a path segment.
http::Request SlackApiProcessor::request(const std::string& method) const {
  auto url = http::Url::parse(std::string(kApiBase));
  if (!url) throw ToolkitError("Slack API address: " + url.error());
  url->segment(method);
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {{"Authorization", "Bearer " + token_}};
  request.total_timeout = kTimeout;
  // When a deadline is set, it bounds the request on top of `kTimeout`.
  return deadline_ ? deadline_->bound(std::move(request)) : request;
}

// A transport failure throws with the method name and the error text. A non-object or otherwise
// unexpected answer is rethrown with the method name in front.
Json SlackApiProcessor::reply_of(const std::string& method, const http::Expected<http::Response>& response) const {
  if (!response) throw ToolkitError(method + ": " + std::string(kVendor) + " could not be reached: " + response.error().text);
  try {
    return vendor_answer_or_throw(*response, kVendor, "a JSON object", is_json_object);
  } catch (const ToolkitError& error) {
    throw ToolkitError(method + ": " + error.what());
  }
}

// The arguments go out as a UTF-8 JSON body.
Json SlackApiProcessor::call(const std::string& method, const Json& arguments) const {
  http::Request call = request(method);
  call.body = http::Body{"application/json; charset=utf-8", to_json_text(arguments)};
  return reply_of(method, http::send(call));
}

// The fields go out form-encoded. `files.getUploadURLExternal` is sent this way.
Json SlackApiProcessor::call_form(const std::string& method,
                                  const std::vector<std::pair<std::string, std::string>>& fields) const {
  http::Request call = request(method);
  call.body = http::Body::form(fields);
  return reply_of(method, http::send(call));
}

std::optional<Json> SlackApiProcessor::fetch_channel_info(const std::string& channel_id) {
  try {
    const Json reply = call("conversations.info", {{"channel", channel_id}});
    if (!ok(reply)) throw ToolkitError(slack_error_text("conversations.info", reply));
    // Returns the `channel` member, or a JSON null when the reply has none.
    return reply.value("channel", Json());
  } catch (const std::exception& error) {
    // The channel id is cut to 100 characters in the log.
    log_error("Exception occurred while fetching channel info for channel_id: " + cut_for_log(channel_id, 100) +
              " with error: " + error.what());
    return std::nullopt;
  }
}

std::optional<Json> SlackApiProcessor::fetch_conversation_history(const std::string& team_id,
                                                                  const std::string& channel_id,
                                                                  const std::string& latest_timestamp,
                                                                  const std::optional<std::string>& oldest_timestamp,
                                                                  const std::string& next_cursor) {
  // `oldest_timestamp` must be present but may be empty. Empty means no `oldest` bound is sent.
  if (channel_id.empty() || latest_timestamp.empty() || team_id.empty() || !oldest_timestamp) {
    log_error("Invalid arguments provided for fetch_conversation_history");
    return std::nullopt;
  }
  // Each page asks for at most 100 messages, and `cursor` is always sent, even when it is "".
  Json arguments = {{"channel", channel_id}, {"cursor", next_cursor}, {"latest", latest_timestamp}, {"limit", 100}};
  if (!oldest_timestamp->empty()) arguments["oldest"] = *oldest_timestamp;
  try {
    // The reply is returned as Slack gave it, with no `ok` check, so `ok` must be read from it.
    return call("conversations.history", arguments);
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching conversation history: ") + error.what());
    return std::nullopt;
  }
}

std::optional<std::string> SlackApiProcessor::send_bot_message(const std::string& channel_id,
                                                               const std::optional<std::string>& text,
                                                               const std::optional<std::string>& reply_to,
                                                               const std::optional<Json>& blocks,
                                                               std::string* failure) {
  // `blocks`, `text` and `thread_ts` are only sent when given.
  Json arguments = {{"channel", channel_id}};
  if (blocks) arguments["blocks"] = *blocks;
  if (text) arguments["text"] = *text;
  if (reply_to) arguments["thread_ts"] = *reply_to;
  try {
    const Json reply = call("chat.postMessage", arguments);
    if (!ok(reply)) throw ToolkitError(slack_error_text("chat.postMessage", reply));
    // Returns the posted message's `ts`, or "" when the reply has none.
    return text_member(reply, "ts");
  } catch (const std::exception& error) {
    log_error(std::string("Error posting slack message: ") + error.what());
    // When the caller asks for it, the failure text is also written to `failure`.
    if (failure != nullptr) *failure = error.what();
    return std::nullopt;
  }
}

std::optional<std::string> SlackApiProcessor::create_channel(const std::string& channel_name) {
  try {
    const Json reply = call("conversations.create", {{"name", channel_name}});
    if (!ok(reply)) throw ToolkitError(slack_error_text("conversations.create", reply));
    // Returns the new channel's id, or "" when the reply's channel carries no id.
    return text_member(reply.value("channel", Json::object()), "id");
  } catch (const std::exception& error) {
    log_error(std::string("Error creating slack channel: ") + error.what());
    return std::nullopt;
  }
}

std::optional<bool> SlackApiProcessor::invite_user_to_channel(const std::string& channel_id,
                                                              const std::vector<std::string>& emails) {
  try {
    // Slack answering not ok gives `false`, while a thrown failure gives `nullopt`.
    return ok(call("conversations.inviteShared",
                   {{"channel", channel_id}, {"emails", emails}, {"external_limited", true}}));
  } catch (const std::exception& error) {
    log_error(std::string("Error inviting users to slack channel: ") + error.what());
    return std::nullopt;
  }
}

bool SlackApiProcessor::files_upload(const std::string& channel_id, const std::string& file_path,
                                     const std::string& title, const std::string& initial_comment,
                                     const std::optional<std::string>& thread_ts, std::string* failure) {
  try {
    // Checked before anything is read: the real path, links resolved.
    auto path = upload_path(file_path);
    if (!path) throw ToolkitError(path.error());
    std::error_code error;
    // A path that does not exist fails this check too, because `is_regular_file` reports false.
    if (!std::filesystem::is_regular_file(*path, error)) throw ToolkitError("The file to upload is not a regular file");
    const uintmax_t size = std::filesystem::file_size(*path, error);
    // A size that cannot be read gets the same "larger than" message as a file that is too big.
    if (error || size > kMaxUploadBytes) {
      throw ToolkitError("The file to upload is larger than " + std::to_string(kMaxUploadBytes) + " bytes");
    }
    auto bytes = storage::read_file(*path);
    if (!bytes) throw ToolkitError("Could not read the file to upload: " + bytes.error());
    const std::string name = path->filename().string();

    // `length` is the byte count actually read, not the earlier `file_size`.
    const Json address = call_form("files.getUploadURLExternal",
                                   {{"filename", name}, {"length", std::to_string(bytes->size())}});
    if (!ok(address)) throw ToolkitError(slack_error_text("files.getUploadURLExternal", address));
    const std::string file_id = text_member(address, "file_id");
    // Both the file id and an https slack.com upload address are needed before any bytes are sent.
    const auto target = upload_address(text_member(address, "upload_url"));
    if (file_id.empty() || !target) {
      throw ToolkitError("files.getUploadURLExternal gave no file id or no upload address on slack.com");
    }

    http::Request upload;
    upload.method = "POST";
    upload.url = *target;
    upload.headers = {{"Authorization", "Bearer " + token_}};
    // The file bytes are moved into the body, not copied.
    upload.body = http::Body::raw("application/octet-stream", std::move(*bytes));
    upload.total_timeout = kTimeout;
    const auto sent = http::send(upload);
    // The upload address carries a one-time key in its path: only the cause is told.
    if (!sent) throw ToolkitError("file upload: " + std::string(kVendor) + " could not be reached: " + sent.error().cause);
    // A response that is not a success status fails with Slack's unexpected-answer text.
    if (!sent->success()) {
      throw ToolkitError("file upload: " + vendor_unexpected_answer_text(kVendor, *sent, "a success"));
    }

    // The completion names the uploaded file by its id with the caller's title, and posts it to
    // the channel with the initial comment.
    Json completion = {{"files", {{{"id", file_id}, {"title", title}}}},
                       {"channel_id", channel_id},
                       {"initial_comment", initial_comment}};
    if (thread_ts) completion["thread_ts"] = *thread_ts;
    const Json done = call("files.completeUploadExternal", completion);
    if (!ok(done)) throw ToolkitError(slack_error_text("files.completeUploadExternal", done));
    // `true` means the completion call was ok.
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("Error uploading file to slack: ") + error.what());
    if (failure != nullptr) *failure = error.what();
    return false;
  }
}

bool SlackApiProcessor::test_connection() {
  // The guard lives for the whole test, so the `auth.test` call runs under it.
  const ConnectionTestDeadline within_test(deadline_);
  try {
    const Json reply = call("auth.test", Json::object());
    if (!ok(reply)) throw ToolkitError(slack_error_text("auth.test", reply));
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("Auth test failed: ") + error.what());
    // Unlike the other methods, the failure is rethrown after logging, so callers see why the test
    // failed.
    throw;
  }
}

}  // namespace morvane::toolkit
