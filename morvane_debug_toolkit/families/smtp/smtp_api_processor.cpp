/*
 * Wraps one SMTP server for the SMTP family. The constructor fills the server settings, parsing
 * the port, and proves them with a NOOP session, so a processor that exists has connected at least
 * once. send_email checks the message with mail_message.h before any connection, then sends one
 * built message under a fresh random boundary.
 */
#include "families/smtp/smtp_api_processor.h"

#include <openssl/rand.h>

#include <charconv>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"
#include "families/smtp/mail_message.h"

namespace morvane::toolkit {

namespace {

// Only the whole trimmed text may be digits: "587" gives 587, while "587a", "0", "70000" and "+25"
// all throw; an empty text gives 587.
int port_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return SmtpApiProcessor::kDefaultPort;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    throw ToolkitError("the SMTP port is not a number between 1 and 65535");
  }
  return port;
}

// Sixteen random bytes from OpenSSL give "morvane-" followed by 32 hex characters, which also
// serves as the Message-ID's local part.
std::string boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ToolkitError("no random bytes for the message boundary");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "morvane-";
  for (const unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

}  // namespace

SmtpApiProcessor::SmtpApiProcessor(std::string username, std::string password, std::string host, std::string port) {
  try {
    // A host that is empty or all blanks falls back to the default; any other host is kept
    // trimmed.
    server_.host = trim(host).empty() ? std::string(kDefaultHost) : std::string(trim(host));
    server_.port = port_number(port);
    server_.username = std::move(username);
    server_.password = std::move(password);
    server_.total_timeout = kTimeout;
    if (auto failure = http::smtp_noop(server_)) throw ToolkitError(failure->text);
  } catch (const std::exception& error) {
    log_error(std::string("Error creating SMTP client: ") + error.what());
    // Every failure, the port check included, is logged once and then rethrown unchanged.
    throw;
  }
}

bool SmtpApiProcessor::send_email(const std::string& to, const std::string& subject, const std::string& body,
                                  std::string* failure) {
  auto fail = [&](const std::string& cause) {
    log_error("Error sending email: " + cause);
    if (failure != nullptr) *failure = cause;
    return false;
  };
  const std::string recipient(trim(to));
  // A refused message never opens a session, and its reason reaches failure just like a server
  // error.
  if (auto problem = smtp::message_problem(recipient, subject, body)) return fail(*problem);
  try {
    http::MailEnvelope envelope;
    envelope.from = server_.username;
    envelope.recipients = {recipient};
    // The sender address doubles as the envelope From and the From header; a boundary without
    // random bytes throws, and the catch turns that into false.
    envelope.message = smtp::build_message(server_.username, recipient, subject, body, boundary());
    if (auto error = http::smtp_send(server_, envelope)) return fail(error->text);
    return true;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

bool SmtpApiProcessor::test_connection() {
  if (auto failure = http::smtp_noop(server_)) {
    log_error("SMTP connection test failed: " + failure->text);
    throw ToolkitError(failure->text);
  }
  return true;
}

}  // namespace morvane::toolkit
