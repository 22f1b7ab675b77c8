// A Microsoft Teams channel's incoming webhook. The webhook's address is its
// secret (whoever holds it may post): it reaches the transfer only, and logs
// and errors name its host alone. It must be https, or plain http to the
// loopback host.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/http/client.h"
#include "common/http/url.h"
#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class CallDeadline;

class MSTeamsApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  //! The webhook's answers are tiny ("1" or an error sentence).
  static constexpr size_t kMaxAnswerBytes = 64 * 1024;

  //! Throws ToolkitError when the address is not one a webhook may have.
  explicit MSTeamsApiProcessor(const std::string& webhook_url);

  //! POSTs `payload` as JSON. true when the webhook answered 200 with the
  //! body 1; nothing for 200 with any other body; false for another status
  //! (logged "Error in sending message to MSTeams with error: <body>");
  //! nothing when the call failed (logged "Error posting MSTeams message: ").
  //! Whenever the answer is not true, `failure` (when given) says why: the
  //! status and the webhook's words ("MSTeams answered 500: ...").
  std::optional<bool> send_webhook_message(const Json& payload, std::string* failure = nullptr);

  //! POSTs {"text": "Test message"}, within the connection test's deadline
  //! however slowly the webhook answers: true when it answered 200 with
  //! the body 1, else throws the status and the webhook's words (logged as
  //! "Error in sending message to MSTeams with error: <body>"); a failed
  //! call throws its cause. Both are logged as "Error posting MSTeams
  //! message: ".
  bool test_connection() override;

  //! Webhooks take no files: uploads nothing and answers false.
  bool files_upload(const std::string& file_path);

  //! The webhook's host, all that may be shown of it.
  const std::string& host() const { return webhook_.host(); }

 private:
  //! Throws ToolkitError with the transfer's cause (no address in it).
  //! Under `deadline` the call takes at most what is left of it.
  http::Response post(const Json& payload, const CallDeadline* deadline = nullptr) const;
  //! Nothing for the webhook's one success, 200 with the body 1; else the
  //! failure's text, naming the status and what came instead.
  static std::optional<std::string> refusal(const http::Response& response);

  http::Url webhook_;
};

}  // namespace morvane::toolkit
