// Bodies, answers, the error-text policy and the log sink.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

#include "common/console.h"
#include "common/http/client.h"
#include "common/http/detail.h"
#include "common/http/json_events.h"
#include "common/utf8.h"
#include "common/json.h"
#include "common/text.h"

namespace morvane::http {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}
// log_line copies this shared_ptr under sink_mutex and calls the sink after releasing the lock, so
// a concurrent set_log_sink cannot destroy a sink that is still running.
std::shared_ptr<LogSink>& sink_slot() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

// Spaces and tabs are stripped at both ends, and a carriage return at the end only, so a value
// taken from a CRLF line loses its \r.
std::string_view trim_field(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

//! A non-negative decimal number with an optional fraction ("12", "1.5");
//! nullopt for anything else. Huge numbers stay finite doubles, bounded later.
std::optional<double> parse_decimal(std::string_view text) {
  text = trim_field(text);
  // Texts over 64 characters are refused before any digit is read.
  if (text.empty() || text.size() > 64) return std::nullopt;
  double value = 0;
  bool digits = false, fraction = false;
  double place = 0.1;
  // Digits build the value one at a time: "1.5" gives 1, then 5 times the place 0.1, so 1.5. A
  // second dot, a sign or an exponent makes the whole text invalid.
  for (const char c : text) {
    if (c == '.' && !fraction) {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (fraction) {
        value += (c - '0') * place;
        place /= 10;
      } else {
        value = value * 10 + (c - '0');
      }
    } else {
      return std::nullopt;
    }
  }
  // A lone "." sets the fraction flag but no digit, and is refused.
  if (!digits) return std::nullopt;
  return value;
}

}  // namespace

Body Body::json(const Json& value) { return Body{"application/json", to_json_text(value)}; }

// Each name and value is percent-encoded, joined as name=value, and the pairs are separated by
// '&', so {{"a","b"},{"c","d"}} gives "a=b&c=d".
Body Body::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text.push_back('&');
    text += percent_encode(name, true);
    text.push_back('=');
    text += percent_encode(value, true);
  }
  return Body{"application/x-www-form-urlencoded", std::move(text)};
}

Body Body::raw(std::string content_type, std::string bytes) { return Body{std::move(content_type), std::move(bytes)}; }

// Names are compared case-insensitively, and among duplicate names the first in `headers` wins.
std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

Failure json_failure(bool too_deep, size_t max_depth) {
  if (too_deep) return Failure{fmt::format("the JSON is nested deeper than {} levels", max_depth)};
  return Failure{"the text is not valid JSON"};
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
  try {
    return parse_json_bounded<Json>(text, nullptr, static_cast<int>(max_depth));
  } catch (const JsonTooDeep&) {
    return json_failure(true, max_depth);
  } catch (const Json::exception&) {
    return json_failure(false, max_depth);
  }
}

// Precedence: Retry-After (seconds or an HTTP date), then x-ratelimit-reset, then ratelimit-reset,
// else exponential backoff. Every result is clamped to 0..kMaxRetryWait, so a time already past
// gives zero.
std::chrono::milliseconds retry_wait(const Headers& headers, int retry_index,
                                     std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  const double cap = static_cast<double>(milliseconds(kMaxRetryWait).count());
  const double now_ms =
      static_cast<double>(std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count());
  auto find = [&headers](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : headers) {
      if (ascii_lower(key) == name) return value;
    }
    return std::nullopt;
  };
  auto bounded = [cap](double ms) { return milliseconds(static_cast<long long>(std::clamp(ms, 0.0, cap))); };

  if (auto value = find("retry-after")) {
    if (auto seconds = parse_decimal(*value)) return bounded(*seconds * 1000);
    const std::string date(trim_field(*value));
    // An over-long date is not handed to curl_getdate. A value that is neither a number nor a
    // readable date falls through to the rate-limit headers.
    const time_t when = date.size() < 64 ? curl_getdate(date.c_str(), nullptr) : -1;
    if (when > 0) return bounded(static_cast<double>(when) * 1000 - now_ms);
  }
  for (const char* name : {"x-ratelimit-reset", "ratelimit-reset"}) {
    auto value = find(name);
    if (!value) continue;
    auto number = parse_decimal(*value);
    if (!number) continue;
    // Large numbers are points in time: Unix seconds from 2001 on, or Unix
    // milliseconds; smaller ones are seconds to wait.
    if (*number >= 1e12) return bounded(*number - now_ms);
    // For example, 1700000000 is taken as Unix seconds, giving 1700000000000 ms less now; 30 is
    // below 1e9 and gives 30000 ms.
    if (*number >= 1e9) return bounded(*number * 1000 - now_ms);
    return bounded(*number * 1000);
  }
  // The backoff doubles from one second per retry and stops growing at index 5: index 0 gives 1000
  // ms, 3 gives 8000 ms, and 9 gives 32000 ms before the cap.
  return bounded(1000.0 * static_cast<double>(1 << std::clamp(retry_index, 0, 5)));
}

// An empty function clears the slot, and log_line then writes to standard error.
void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

namespace {

// Transport failures and successful statuses pass through unchanged. Any other status becomes an
// ErrorKind::status error whose cause quotes the body when there is one.
Expected<Response> successful(const Request& request, Expected<Response> answer) {
  if (!answer.ok() || answer->success()) return answer;
  const std::string cause = fmt::format("the server answered {}", answer->status) +
                            (answer->body.empty() ? std::string() : ": " + detail::quote_answer(answer->body));
  return detail::make_error(request, request.method, request.url, ErrorKind::status, cause, answer->status);
}

}  // namespace

Expected<std::string> fetch_text(const Request& request) {
  auto answer = successful(request, send(request));
  if (!answer) return answer.error();
  return std::move(answer->body);
}

Expected<Json> fetch_json(const Request& request) {
  auto answer = successful(request, send(request));
  if (!answer) return answer.error();
  auto value = parse_json(answer->body);
  // A body that is not JSON is reported as bad_answer with the server's status kept.
  if (!value) {
    return detail::make_error(request, request.method, request.url, ErrorKind::bad_answer,
                              "the answer could not be read: " + value.error(), answer->status);
  }
  return std::move(value).value();
}

// Parses one JSON value per line. Blank lines are skipped but still counted, so the number in an
// error matches the body's own lines, and the first bad line fails the whole answer.
Expected<std::vector<Json>> fetch_json_lines(const Request& request) {
  auto answer = successful(request, send(request));
  if (!answer) return answer.error();
  std::vector<Json> values;
  std::string_view rest = answer->body;
  size_t line_number = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim_field(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++line_number;
    if (line.empty()) continue;
    auto value = parse_json(line);
    if (!value) {
      return detail::make_error(request, request.method, request.url, ErrorKind::bad_answer,
                                fmt::format("line {} of the answer could not be read: {}", line_number,
                                            value.error()),
                                answer->status);
    }
    values.push_back(std::move(value).value());
  }
  return values;
}

namespace detail {

void log_line(std::string_view line) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    (*sink)(line);
  } else {
    write_line(stderr, line);
  }
}

// Collects the secrets of both URLs and every header value, plus each space-separated word of 8
// bytes or more in a header value. They are replaced longest first, so a shorter secret inside a
// longer one cannot leave part of the longer one shown. Secrets under 4 bytes are never replaced.
std::string redact(std::string text, const Request& request, const Url& url) {
  std::vector<std::string> secrets = url.secrets();
  for (const auto* source : {&request.url, &url}) {
    auto more = source->secrets();
    secrets.insert(secrets.end(), more.begin(), more.end());
  }
  for (const auto& [name, value] : request.headers) {
    secrets.push_back(value);
    // "Bearer <token>", "Basic <base64>": the credential alone too.
    size_t start = 0;
    while (start < value.size()) {
      size_t end = value.find(' ', start);
      if (end == std::string::npos) end = value.size();
      if (end - start >= 8) secrets.push_back(value.substr(start, end - start));
      start = end + 1;
    }
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    // The search resumes 8 bytes past the replacement's start, the length of "[hidden]", so the
    // inserted text is not searched again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "[hidden]");
    }
  }
  return text;
}

Error make_error(const Request& request, std::string_view method, const Url& url, ErrorKind kind,
                 std::string_view cause, long status) {
  std::string text = fmt::format("{} {}: {}", method, url.describe(), cause);
  // Both the full text, which names the method and the described URL, and the bare cause go
  // through redact.
  return Error{kind, status, redact(std::move(text), request, url), redact(std::string(cause), request, url)};
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). At the character after
// kMaxQuotedAnswer, cut marks that character's first byte, so the quote never splits a character.
// Example: with a limit of 3, "abcdé" is cut before "d" and ends with " […3 more bytes]".
std::string quote_answer(std::string_view body) {
  size_t characters = 0, cut = body.size();
  for (size_t i = 0; i < body.size(); ++i) {
    if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == kMaxQuotedAnswer) {
      cut = i;
      break;
    }
  }
  // Bytes that are not UTF-8 (UTF-16 text, compressed data) are quoted
  // replaced, so that the text can travel wherever a text goes.
  std::string quoted = to_valid_utf8(body.substr(0, cut));
  if (cut < body.size()) quoted += fmt::format(" […{} more bytes]", body.size() - cut);
  return quoted;
}

}  // namespace detail

}  // namespace morvane::http
