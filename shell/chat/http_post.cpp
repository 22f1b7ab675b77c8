/*
 * Sends one JSON POST with its own libcurl easy handle and turns the outcome into an HttpAnswer or
 * a failure text. post_json builds the header list and limits the schemes to https, or to http and
 * https for a loopback request. It stores the body through on_body into a Received, capped in
 * size, and afterwards separates an HTTP error status from a transport failure. status_with_reason
 * gives the text that goes with a status number.
 */
#include "shell/chat/http_post.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <new>

#include "common/provider_address.h"

namespace shell::chat {

namespace {

// The total limit below also bounds the connect phase.
constexpr long kConnectTimeoutSeconds = 30;
// A one-shot answer arrives only when the model has written all of it.
constexpr long kTotalTimeoutSeconds = 300;
// That is 16,777,216 bytes; on_body refuses the chunk that would pass it.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
// The write callback's target. post_json reads too_large after the transfer to tell an oversize
// body apart from other transport failures.
struct Received {
  std::string body;
  bool too_large = false;
};

// This is libcurl's write callback. Returning 0 instead of size * count aborts the transfer with a
// write error. The check comes before the append, so the body never exceeds the cap. Example: with
// 16,777,000 bytes held, a 300-byte chunk gives 16,777,300 > 16,777,216, so none of it is kept.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const size_t length = size * count;
  if (received->body.size() + length > kMaxAnswerBytes) {
    received->too_large = true;
    return 0;
  }
  received->body.append(data, length);
  return length;
}

}  // namespace

morvane::Result<HttpAnswer> post_json(const HttpPost& request) {
  morvane::init_curl_once();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return morvane::Failure{"the HTTP client could not start"};

  CurlList headers(nullptr, &curl_slist_free_all);
  // curl_slist_append returns the list's head (the same pointer once the list exists), or null
  // when it fails. Null becomes bad_alloc while headers still owns the list built so far. release
  // comes before reset because reset with the same pointer would free the live list.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(grown);
  };
  add_header("Content-Type: application/json");
  // No "100 Continue" round trip before the body.
  add_header("Expect:");
  // The caller's lines follow the two fixed ones.
  for (const auto& line : request.headers) add_header(line);

  Received received;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Without loopback, an http URL is refused by libcurl and comes back as a transport failure.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, request.loopback ? "http,https" : "https");
  // A 3xx comes back as an answer with its own status.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // A loopback address is never sent through a proxy.
  if (request.loopback) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  // Time-outs then use no signals, which lets several calls run on separate threads at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "morvane");
  // An empty string offers every encoding libcurl supports and decodes the body it gets.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so request.body must stay unchanged until curl_easy_perform
  // returns.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  // An explicit size sends the body whole, zero bytes included, without libcurl measuring it as a
  // C string.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);

  const CURLcode code = curl_easy_perform(handle);
  HttpAnswer answer;
  // Read even after a failed transfer: it is 0 when no status line arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  if (code != CURLE_OK) {
    // An error status whose body then failed, say a 500 cut off or over 16 MiB, is still an
    // answer, with body_read false and no body. A 2xx, or no status at all, falls through to a
    // failure.
    if (answer.status != 0 && (answer.status < 200 || answer.status > 299)) {
      answer.body_read = false;
      return answer;
    }
    // Reached only when a status outside the error range had a body over the cap.
    if (received.too_large) return morvane::Failure{"the answer was larger than 16 MiB"};
    // curl's error buffer names hosts and ports; its fixed texts name neither.
    return morvane::Failure{curl_easy_strerror(code)};
  }
  // Any status, error or not, is returned with its whole body for the caller to judge.
  answer.body = std::move(received.body);
  return answer;
}

// A listed code gains its reason, as 429 gives "429 Too Many Requests". An unlisted one, such as
// 599, gives "599".
std::string status_with_reason(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  std::string text = std::to_string(status);
  if (reason != nullptr) text += std::string(" ") + reason;
  return text;
}

}  // namespace shell::chat
