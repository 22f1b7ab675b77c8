// Access checks of the loopback host: the per-launch token, the cookie that
// carries it and the one-time sign-in link. Private to the loopback host.
#pragma once

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"

namespace shell::platform::detail {

inline constexpr std::string_view kTokenCookieName = "morvane_token";

inline std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

//! 32 random bytes as 64 lowercase hex characters.
inline morvane::Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return morvane::Failure{"cannot draw random bytes for the access token"};
  }
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

//! Compares in constant time for equal lengths; the token's length is no secret.
inline bool same_token(std::string_view candidate, std::string_view token) {
  if (token.empty() || candidate.size() != token.size()) return false;
  return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

//! Whether one Cookie header value ("a=1; morvane_token=…; b=2") holds a
//! `morvane_token` cookie with the token. Every such pair is compared, so the
//! time taken does not depend on where a match is.
inline bool cookie_header_has_token(std::string_view header, std::string_view token) {
  bool found = false;
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = trim_blanks(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos || trim_blanks(pair.substr(0, equals)) != kTokenCookieName) continue;
    std::string_view value = trim_blanks(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (same_token(value, token)) found = true;
  }
  return found;
}

//! The token of a sign-in link: the target is exactly "/?token=<value>",
//! with no other query parameter.
inline std::optional<std::string_view> sign_in_link_token(std::string_view target) {
  constexpr std::string_view kPrefix = "/?token=";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view value = target.substr(kPrefix.size());
  if (value.find_first_of("&;?#") != std::string_view::npos) return std::nullopt;
  return value;
}

//! The set-cookie value the sign-in link answers with.
inline std::string token_cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kTokenCookieName, token);
}

}  // namespace shell::platform::detail
