// Mail submission over SMTP: a small session of its own beside the HTTP
// client, with that client's conventions: a connect and a total time-out on
// every call, the server's certificate always verified, no link-local or
// cloud metadata host, the development builds' test hooks (an extra CA file,
// connect-to entries, the time-out cap), and error texts that name the server
// and never the password.
//
// Port 465 speaks TLS from the first byte (smtps); any other port must offer
// STARTTLS, which is required: a server without it is a failure, never a
// session in the clear. Each call is one session; nothing is kept between
// calls. A failure quotes the server's last reply (code and words), and the
// session ends with QUIT wherever the server still listens: after a refused
// login, sender, recipient or message and when STARTTLS is not on offer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"

namespace morvane::http {

struct SmtpServer {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;
  std::chrono::milliseconds connect_timeout{30'000};
  //! For the whole session.
  std::chrono::milliseconds total_timeout{90'000};
};

struct MailEnvelope {
  //! The bare address for MAIL FROM.
  std::string from;
  //! The bare addresses for RCPT TO, at least one.
  std::vector<std::string> recipients;
  //! The whole message, headers and body, lines ending in CRLF.
  std::string message;
};

//! Port 465: implicit TLS; every other port: STARTTLS.
bool smtp_implicit_tls(int port);

//! Logs in and sends the message: nothing when the server took it. Fails with kind `connect`, `tls`
//! (handshake, certificate, or no STARTTLS on offer), `status` (the server
//! refused the login, the sender, a recipient or the message; its reply
//! quoted and its code in `status`), `transfer` (the connection closed, or
//! a reply that is not SMTP or is longer than 64 KiB), `timeout`,
//! or `invalid_request` (a host, port or address that cannot be sent as is:
//! an address holding a line break or an angle bracket, say).
std::optional<Error> smtp_send(const SmtpServer& server, const MailEnvelope& envelope);

//! Logs in and sends NOOP: nothing when the server took the login and the
//! command. Fails as smtp_send.
std::optional<Error> smtp_noop(const SmtpServer& server);

}  // namespace morvane::http
