// An SMTP server reached with a username and password, through the mail
// session of common/http/smtp.h: port 465 with implicit TLS,
// every other port with STARTTLS, required; the certificate verified; a
// 90-second time-out on each session. Each call is a session of its own,
// closed with QUIT: building the processor logs in once to prove the
// credentials, and nothing stays open between calls.
#pragma once

#include <chrono>
#include <string>

#include "common/http/smtp.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class SmtpApiProcessor : public Processor {
 public:
  static constexpr std::string_view kDefaultHost = "smtp.gmail.com";
  static constexpr int kDefaultPort = 587;
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  //! Logs in (and says NOOP); a failure logs "Error creating SMTP client: "
  //! with the cause and throws ToolkitError with it. An empty host is
  //! kDefaultHost; `port` is a decimal text, kDefaultPort when empty.
  SmtpApiProcessor(std::string username, std::string password, std::string host = {}, std::string port = {});

  //! Sends one plain-text message from the username to `to`. true when the
  //! server took it; false when it did not or the message was refused
  //! before connecting (smtp/mail_message.h), logged "Error sending email: "
  //! with the cause, which `failure` (when given) receives.
  bool send_email(const std::string& to, const std::string& subject, const std::string& body,
                  std::string* failure = nullptr);

  //! A session saying NOOP: true; a failure logs "SMTP connection test
  //! failed: " with the cause and throws it.
  bool test_connection() override;

  //! Nothing stays open between calls: nothing to close.
  void close_connection() {}

 private:
  http::SmtpServer server_;
};

}  // namespace morvane::toolkit
