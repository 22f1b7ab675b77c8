// The one HTTP client: every part of Morvane that reaches a server over HTTP
// goes through these calls. On libcurl, one transfer per call, safe to use
// from any number of threads at once (connections are reused between calls).
//
// Every call has a connect time-out, a total time-out and a limit on the
// answer's size; TLS is verified unless a call turns it off; only http and
// https are spoken; redirects are followed only when a call asks, and then
// only to the same host; retries on 429 and 503 happen only when a call asks.
// Error texts name the method, host and path, never a header value, the
// query, user-info or key, and quote at most 2,000 characters of an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/http/cancel.h"
#include "common/http/url.h"
#include "common/json.h"
#include "common/result.h"

namespace morvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

//! A request body and its content type.
struct Body {
  std::string content_type;
  std::string bytes;

  static Body json(const Json& value);
  //! application/x-www-form-urlencoded, names and values encoded.
  static Body form(const std::vector<std::pair<std::string, std::string>>& fields);
  static Body raw(std::string content_type, std::string bytes);
};

struct RetryPolicy {
  //! How many times a call is tried again, at most 3 (larger values count as 3).
  int max_retries = 0;
  //! Also retry when the connection could not be made (nothing was sent).
  bool on_connect_failure = true;
};

constexpr size_t kDefaultMaxAnswerBytes = 64 * 1024 * 1024;
constexpr int kMaxRetries = 3;
constexpr std::chrono::seconds kMaxRetryWait{60};
constexpr size_t kMaxJsonDepth = 512;
constexpr size_t kMaxQuotedAnswer = 2000;

struct Request {
  std::string method = "GET";
  Url url;
  Headers headers;
  std::optional<Body> body;

  std::chrono::milliseconds connect_timeout{30'000};
  //! For the whole call, retries and their waits included.
  std::chrono::milliseconds total_timeout{300'000};
  //! When the total time-out is what was left of a longer deadline shared by
  //! several calls, that deadline's name ("the call's deadline of 60 s"): a
  //! time-out then names it instead of this call's own time-out.
  std::string deadline;
  //! The call fails when no byte moves for this long (streams wait on it).
  std::chrono::seconds idle_timeout{300};
  //! The answer's body is refused past this many bytes (after decompression).
  size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  //! Off only when the user asked for it; each such call logs a warning.
  bool verify_tls = true;
  //! PEM texts held in memory, never written to a file: the CA certificates
  //! that alone are trusted for this call (in place of the system's), and a
  //! client certificate with its key. Empty means none.
  std::string ca_pem;
  std::string client_certificate_pem;
  std::string client_key_pem;
  //! Follows at most 5 redirects, and only to the same scheme (or http to
  //! https), host and port.
  bool follow_redirects = false;
  RetryPolicy retry;
  //! Optional; must outlive the call.
  const CancelToken* cancel = nullptr;

  static Request get(Url url) {
    Request request;
    request.url = std::move(url);
    return request;
  }
  static Request post(Url url, Body body) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
  }
};

struct Response {
  long status = 0;
  //! The headers of the final answer, in order.
  Headers headers;
  std::string body;
  //! Where the final answer came from: the request's address, or where the
  //! redirects led. For the transfer's caller only, never for display.
  Url url;

  //! The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  invalid_request,  // the request cannot be sent as asked
  connect,          // no connection (refused, unresolved, connect time-out)
  tls,              // the server's certificate or the handshake failed
  timeout,          // the total time-out passed
  idle,             // no data for the idle time-out
  too_large,        // the answer passed its size limit
  cancelled,        // the caller's token was set, or a stream callback said stop
  status,           // the server answered outside 2xx (only the fetch_* calls)
  bad_answer,       // the body is not what was expected (JSON, depth)
  redirect,         // a redirect that may not be followed
  transfer,         // any other transfer failure
};

struct Error {
  ErrorKind kind = ErrorKind::transfer;
  //! The answer's status when there was one.
  long status = 0;
  //! The whole text, ready to show: "GET host/path: cause".
  std::string text;
  //! The cause alone, for callers that must not name the address (a
  //! provider's endpoint, say); as hidden from secrets as `text`.
  std::string cause;
};

//! A value or an Error.
template <class T>
using Expected = Result<T, Error>;

//! Sends the request and answers whatever status the server gave. Fails on
//! transport errors, time-outs, size, cancellation and refused redirects.
Expected<Response> send(const Request& request);

//! Receives the body piece by piece: for a 2xx answer each received piece
//! goes to `on_chunk` (return false to stop: the call then fails as
//! cancelled) and the Response's body stays empty; any other answer is
//! collected into the Response's body as with send().
Expected<Response> stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk);

//! As stream, and `after_read` is called once the pieces of one read of the
//! connection have all gone to `on_chunk` (libcurl hands a read over piece
//! by piece, one piece per chunk of a chunked body): a caller that gathers
//! what the pieces produce lets it go there, together. It is called again
//! only after more of the body was received; an exception thrown in it ends
//! the call and propagates, as one thrown in `on_chunk` does.
Expected<Response> stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk,
                          const std::function<void()>& after_read);

//! The body of a 2xx answer; any other status is an error quoting the body.
Expected<std::string> fetch_text(const Request& request);
//! The body of a 2xx answer parsed as JSON, at most kMaxJsonDepth deep.
Expected<Json> fetch_json(const Request& request);
//! A 2xx body of JSON Lines: one value per non-blank line.
Expected<std::vector<Json>> fetch_json_lines(const Request& request);

//! Parses JSON text, refusing nesting deeper than `max_depth` before any
//! value is built. The failure text names the problem, never the text.
Result<Json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

//! How long to wait before retrying an answer (429, 503): from Retry-After
//! (seconds or an HTTP date), else X-RateLimit-Reset or RateLimit-Reset
//! (seconds to wait, or a Unix time in seconds or milliseconds), else 1, 2, 4
//! seconds for retries 0, 1, 2. Never negative, never above kMaxRetryWait;
//! values that do not parse are ignored.
std::chrono::milliseconds retry_wait(const Headers& headers, int retry_index,
                                     std::chrono::system_clock::time_point now);

//! Where the client's warnings and notes go (a line each, no secret in
//! them). The default writes to standard error. Thread-safe.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

//! The environment variable that, set to "1", lets calls reach link-local
//! and cloud metadata addresses.
inline constexpr const char* kAllowLinkLocalVariable = "MORVANE_ALLOW_LINK_LOCAL_HOSTS";

//! Why a call may not go to `host` (a name or address as an Url holds it,
//! IPv6 in brackets, or an address as the connection reports it): a
//! link-local address (169.254.0.0/16, fe80::/10, also IPv4-mapped), a cloud
//! metadata address (fd00:ec2::254, 100.100.100.200) or a cloud metadata name
//! (metadata.google.internal, metadata, instance-data, ...). None when it
//! may. Every call checks its host before it connects and the address it
//! reached before it sends anything, unless kAllowLinkLocalVariable allows
//! them; the refusal is a connect error naming the address.
std::optional<std::string> refused_host_reason(std::string_view host);

//! Whether this build honours the test hooks MORVANE_TEST_CA_FILE (an extra
//! CA file trusted beside the system's) and MORVANE_TEST_CONNECT_TO (curl
//! connect-to entries "HOST:PORT:127.0.0.1:PORT", comma-separated, only to
//! 127.0.0.1). Only development builds do.
bool test_hooks_enabled();

//! The development builds' MORVANE_TEST_CALL_DEADLINE_MS (at least 500):
//! how far a test shortens every deadline shared by the requests of one call
//! (a connection test's, a task's), so that a server that drips its answer
//! shows the deadline passing in a second or two instead of a minute. None
//! when unset, unreadable, or in a release build.
std::optional<std::chrono::milliseconds> test_call_deadline();

}  // namespace morvane::http
