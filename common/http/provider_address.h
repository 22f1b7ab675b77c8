// The addresses of model providers, shared by the shell's chat clients and the
// worker's streaming clients. Each address is a setting; where it points
// decides whether a key may travel over it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace morvane {

//! The OpenAI API's base address: the environment setting when set and not
//! empty, else the public default. Every client of that API reads it.
inline constexpr const char* kOpenAiBaseUrlVariable = "MORVANE_OPENAI_BASE_URL";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

//! Prepares libcurl for the process, once.
void init_curl_once();

struct ProviderAddress {
  std::string base;  // without trailing slashes
  bool loopback = false;
};

//! Checks a provider's base address: https, or plain http to 127.0.0.1,
//! localhost or [::1] only, and no user, query or fragment. The failure text
//! names the client and the setting, never the address itself.
Result<ProviderAddress> check_provider_address(std::string_view url, std::string_view client_name,
                                               std::string_view setting);

//! Whether an API key holds control characters (which could split a header).
bool has_control_characters(std::string_view key);

}  // namespace morvane
