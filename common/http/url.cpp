/*
 * Builds and takes apart http and https addresses. parse runs its own checks, hands the text to
 * curl's URL parser and copies each part into a Url. segment and query then append percent-encoded
 * parts. text, describe and secrets give the whole address, a display form without user-info or
 * query, and the values that error texts must hide. A refused segment is recorded in problem_ (the
 * first one kept) and the chain of calls goes on, while path_segment throws instead.
 */
#include "common/http/url.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "common/http/provider_address.h"
#include "common/text.h"

namespace morvane::http {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Gives an empty string both when curl fails and when the part is absent, so a URL without a port
// leaves port_ empty and effective_port falls back to the scheme's.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Answers -1 for any byte that is not a hex digit in either case; percent_decode uses it to leave
// malformed escapes as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two more bytes after the '%', both hex: "%41" gives "A", while "%4" at the very end or
    // "%G1" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (plus_as_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out.push_back(c);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Each byte outside the set is encoded alone, high nibble first, in uppercase: "/" gives
      // "%2F" and the two UTF-8 bytes of "é" give "%C3%A9".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

bool is_dot_segment(std::string_view text) { return text == "." || text == ".."; }

std::string dot_segment_problem(std::string_view text) {
  return "an id that is exactly \"" + std::string(text) + "\", which a server or proxy reads as a path step";
}

std::string path_segment(std::string_view text) {
  if (is_dot_segment(text)) throw std::invalid_argument(dot_segment_problem(text));
  return percent_encode(text);
}

Result<Url> Url::parse(std::string_view text) {
  init_curl_once();
  const Failure unusable{"the address must be an http or https URL with a host and no fragment"};
  // Checked before curl sees the text: nothing empty, nothing over 8192 bytes, no fragment, and,
  // in the loop below, no space, control byte or DEL anywhere.
  if (text.empty() || text.size() > 8192 || text.find('#') != std::string_view::npos) return unusable;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return unusable;
  }
  // curl would read "https:///x" as the host "x".
  const size_t authority = text.find("://");
  if (authority == std::string_view::npos || text.substr(authority + 3).starts_with('/')) return unusable;
  // The handle is owned here so every early return frees it; a null handle means curl could not
  // allocate one.
  CurlUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) throw std::bad_alloc();
  // curl_url_set takes a NUL-terminated C string, which a string_view does not promise.
  const std::string copy(text);
  if (curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return unusable;
  Url url;
  url.scheme_ = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  url.host_ = ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
  // Only http and https with a non-empty host are kept; any other scheme curl accepts is refused
  // here.
  if ((url.scheme_ != "http" && url.scheme_ != "https") || url.host_.empty()) return unusable;
  url.user_ = url_part(parsed.get(), CURLUPART_USER);
  url.password_ = url_part(parsed.get(), CURLUPART_PASSWORD);
  url.port_ = url_part(parsed.get(), CURLUPART_PORT);
  url.path_ = url_part(parsed.get(), CURLUPART_PATH);
  url.query_ = url_part(parsed.get(), CURLUPART_QUERY);
  // An empty path becomes "/", so a later segment call appends after it without doubling the
  // slash.
  if (url.path_.empty()) url.path_ = "/";
  return url;
}

Result<Url> Url::parse_host(std::string_view host) {
  if (host.find("://") != std::string_view::npos) return parse(host);
  return parse("https://" + std::string(host));
}

Url& Url::segment(std::string_view text) {
  if (text.empty()) {
    // Only the first problem is kept, and the path is left as it was; later calls in the chain
    // still run.
    if (problem_.empty()) problem_ = "an empty path segment";
    return *this;
  }
  if (is_dot_segment(text)) {
    if (problem_.empty()) problem_ = dot_segment_problem(text);
    return *this;
  }
  // A slash is added only when the path does not already end in one: a base of "/v1" or "/v1/"
  // plus "items" both give "/v1/items".
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  path_ += percent_encode(text);
  return *this;
}

Url& Url::segments(std::initializer_list<std::string_view> texts) {
  for (const auto text : texts) segment(text);
  return *this;
}

Url& Url::query(std::string_view name, std::string_view value) {
  // Pairs are joined by '&' after whatever query parse kept: query("q", "a b") on "x=1" gives
  // "x=1&q=a%20b", the space as %20 since space_as_plus is off here.
  if (!query_.empty()) query_.push_back('&');
  query_ += percent_encode(name);
  query_.push_back('=');
  query_ += percent_encode(value);
  return *this;
}

std::string Url::text() const {
  std::string out = scheme_ + "://";
  if (!user_.empty() || !password_.empty()) {
    out += user_;
    if (!password_.empty()) out += ":" + password_;
    out.push_back('@');
  }
  out += host_;
  if (!port_.empty()) out += ":" + port_;
  out += path_.empty() ? "/" : path_;
  if (!query_.empty()) out += "?" + query_;
  return out;
}

std::string Url::describe() const {
  std::string out = host_;
  if (!port_.empty()) out += ":" + port_;
  out += path_.empty() ? "/" : path_;
  return out;
}

std::string Url::effective_port() const {
  if (!port_.empty()) return port_;
  // Any scheme other than https answers "80", an empty Url's included.
  return scheme_ == "https" ? "443" : "80";
}

std::vector<std::string> Url::secrets() const {
  std::vector<std::string> out;
  for (const auto* part : {&user_, &password_}) {
    if (part->empty()) continue;
    out.push_back(*part);
    // Both the stored form and its decoding are listed, since an error text may carry either:
    // "a%2Bb" adds "a%2Bb" and "a+b".
    out.push_back(percent_decode(*part, true));
  }
  size_t start = 0;
  // Walks the '&'-separated pairs; after the last pair start becomes size + 1 and the loop ends,
  // and an empty query is never walked.
  while (start <= query_.size() && !query_.empty()) {
    size_t end = query_.find('&', start);
    if (end == std::string::npos) end = query_.size();
    const std::string_view pair(query_.data() + start, end - start);
    const size_t equals = pair.find('=');
    // A pair without '=' counts wholly as a value: "token" in "x=1&token" is listed.
    const std::string_view value = equals == std::string_view::npos ? pair : pair.substr(equals + 1);
    if (!value.empty()) {
      out.emplace_back(value);
      out.push_back(percent_decode(value, true));
    }
    start = end + 1;
  }
  // The whole query too: a query without "=" pairs is one opaque value.
  if (!query_.empty()) out.push_back(query_);
  return out;
}

}  // namespace morvane::http
