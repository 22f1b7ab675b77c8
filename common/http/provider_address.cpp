/*
 * Checks a provider's base URL with libcurl's URL parser before anything uses it. The text must
 * parse and be https, or plain http to a loopback host, and must carry no user, query or fragment.
 * The result keeps the text without trailing slashes and records whether the host is loopback.
 */
#include "common/http/provider_address.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>

#include "common/text.h"

namespace morvane {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

//! A part of a parsed URL, empty when it has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // A missing part and a failed read both come back empty, so the checks treat them alike.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text = value;
  curl_free(value);
  return text;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  // call_once runs the global init a single time, even when threads race to it; its result is not
  // checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<ProviderAddress> check_provider_address(std::string_view url, std::string_view client_name,
                                               std::string_view setting) {
  init_curl_once();
  const Failure unusable{"The " + std::string(client_name) + " base URL (" + std::string(setting) +
                         ") must be an https address, or plain http to 127.0.0.1, localhost or [::1], "
                         "without user, query or fragment"};
  CurlUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) throw std::bad_alloc();
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return unusable;
  const std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  const std::string host = ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) return unusable;
  // The raw text is searched too, so a '?' or '#' is refused even when its parsed part reads as
  // empty.
  if (!url_part(parsed.get(), CURLUPART_USER).empty() || !url_part(parsed.get(), CURLUPART_QUERY).empty() ||
      !url_part(parsed.get(), CURLUPART_FRAGMENT).empty() || text.find_first_of("#?") != std::string::npos) {
    return unusable;
  }
  ProviderAddress address{text, loopback};
  while (!address.base.empty() && address.base.back() == '/') address.base.pop_back();
  return address;
}

bool has_control_characters(std::string_view key) {
  for (const char c : key) {
    // The cast keeps bytes from 0x80 up from turning negative and counting as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace morvane
