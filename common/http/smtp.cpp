// One libcurl easy handle per session, never shared: the session ends when
// the handle goes, and libcurl says QUIT before it closes the connection.
#include "common/http/smtp.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/http/detail.h"
#include "common/http/provider_address.h"

namespace morvane::http {

// Named, not anonymous: the unity build puts these beside the client's own.
namespace smtp_session {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Clock = std::chrono::steady_clock;

struct Session {
  const SmtpServer& server;
  std::string label;                  // "SMTP host:port", what texts name
  std::string_view payload;           // the message still to send
  size_t replies_bytes = 0;           // what the server wrote back (NOOP)
  std::string refused_address;
};

constexpr size_t kMaxReplyBytes = 64 * 1024;

Error error(const Session& session, ErrorKind kind, std::string cause) {
  // The password never reaches a text; curl's own words quote the server's
  // replies, which do not repeat it, but a server could.
  if (!session.server.password.empty()) {
    for (size_t at = cause.find(session.server.password); at != std::string::npos;
         at = cause.find(session.server.password, at)) {
      cause.replace(at, session.server.password.size(), "[hidden]");
    }
  }
  return Error{kind, 0, session.label + ": " + cause, cause};
}

bool safe_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>';
  });
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

size_t read_payload(char* buffer, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  const size_t length = std::min(size * count, session->payload.size());
  std::copy_n(session->payload.data(), length, buffer);
  session->payload.remove_prefix(length);
  return length;
}

size_t on_reply(char*, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  session->replies_bytes += size * count;
  return session->replies_bytes > kMaxReplyBytes ? 0 : size * count;
}

int check_reached_address(void* user, char* primary_ip, char*, int, int) {
  auto* session = static_cast<Session*>(user);
  if (auto reason = refused_host_reason(primary_ip != nullptr ? primary_ip : "")) {
    session->refused_address = *reason;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::optional<Error> run(const SmtpServer& server, const MailEnvelope* envelope) {
  init_curl_once();
  Session session{server, fmt::format("SMTP {}:{}", server.host, server.port), {}, 0, {}};
  if (!valid_host(server.host)) return error(session, ErrorKind::invalid_request, "the host is not a host name");
  if (server.port < 1 || server.port > 65535) {
    return error(session, ErrorKind::invalid_request, "the port is not between 1 and 65535");
  }
  if (!safe_text(server.username) || server.password.find_first_of("\r\n") != std::string::npos) {
    return error(session, ErrorKind::invalid_request, "the username or password holds a line break");
  }
  if (envelope != nullptr) {
    if (envelope->recipients.empty()) return error(session, ErrorKind::invalid_request, "no recipient");
    if (!safe_text(envelope->from) || envelope->from.empty() ||
        !std::all_of(envelope->recipients.begin(), envelope->recipients.end(),
                     [](const std::string& to) { return !to.empty() && safe_text(to); })) {
      return error(session, ErrorKind::invalid_request, "an address holds a line break or an angle bracket");
    }
  }
  const bool check_addresses = [] {
    const char* value = std::getenv(kAllowLinkLocalVariable);
    return value == nullptr || std::string_view(value) != "1";
  }();
  if (check_addresses) {
    if (auto reason = refused_host_reason(server.host)) return error(session, ErrorKind::connect, *reason);
  }

  std::chrono::milliseconds total = server.total_timeout;
#ifdef MORVANE_DEVELOPMENT
  if (const auto cap = detail::test_timeout_cap(); cap && *cap < total) total = *cap;
#endif
  if (total.count() <= 0 || server.connect_timeout.count() <= 0) {
    return error(session, ErrorKind::invalid_request, "time-outs must be positive");
  }

  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::bad_alloc();
  CURL* handle = curl.get();
  const bool implicit_tls = smtp_implicit_tls(server.port);
  const std::string address = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", server.host, server.port);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, std::min(server.connect_timeout, total).count())));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(handle, CURLOPT_USERNAME, server.username.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, server.password.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_reply);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &session);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (check_addresses) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &check_reached_address);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &session);
  }

  const std::string from = envelope != nullptr ? "<" + envelope->from + ">" : std::string();
  CurlList recipients(nullptr, &curl_slist_free_all);
  if (envelope != nullptr) {
    for (const auto& to : envelope->recipients) {
      curl_slist* grown = curl_slist_append(recipients.get(), ("<" + to + ">").c_str());
      if (grown == nullptr) throw std::bad_alloc();
      (void)recipients.release();
      recipients.reset(grown);
    }
    session.payload = envelope->message;
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(envelope->message.size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &read_payload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &session);
  } else {
    // No recipient and no upload: libcurl sends the command alone.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "NOOP");
  }

#ifdef MORVANE_DEVELOPMENT
  detail::TestHooks test_hooks;
  detail::apply_test_hooks(handle, test_hooks);
#endif

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) return std::nullopt;
  if (!session.refused_address.empty()) return error(session, ErrorKind::connect, session.refused_address);
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  long reply = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return error(session, ErrorKind::connect, "could not connect: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return error(session, ErrorKind::timeout,
                   fmt::format("no complete session within the time-out of {} ms: {}", total.count(), detail));
    case CURLE_USE_SSL_FAILED:
      return error(session, ErrorKind::tls, "the server does not offer STARTTLS, which is required: " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return error(session, ErrorKind::tls, "the secure connection failed: " + detail);
    case CURLE_LOGIN_DENIED:
      return error(session, ErrorKind::status, "the server refused the login: " + detail);
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return error(session, ErrorKind::transfer, detail);
    default: {
      Error failed = error(session, reply >= 400 ? ErrorKind::status : ErrorKind::transfer, detail);
      failed.status = reply;
      return failed;
    }
  }
}

}  // namespace smtp_session

bool smtp_implicit_tls(int port) { return port == 465; }

std::optional<Error> smtp_send(const SmtpServer& server, const MailEnvelope& envelope) {
  return smtp_session::run(server, &envelope);
}

std::optional<Error> smtp_noop(const SmtpServer& server) { return smtp_session::run(server, nullptr); }

}  // namespace morvane::http
