// Signing shared by the families that authenticate with a private key: the
// GitHub App (an RS256 JWT for its installation token) and Google service
// accounts (a JWT-bearer grant for an access token). On OpenSSL. Keys and
// tokens never reach a log or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit::auth {

//! The most a token endpoint's answer may be.
inline constexpr size_t kMaxTokenAnswerBytes = 1024 * 1024;

//! A token answer's text member, "" when absent or not text.
std::string text_member(const Json& object, const char* name);

//! Base64url without padding (RFC 7515 section 2).
std::string base64url_encode(std::string_view bytes);
//! Accepts text with or without padding; fails on a character outside the alphabet.
Result<std::string> base64url_decode(std::string_view text);

//! header.claims.signature, RS256 (RSASSA-PKCS1-v1_5 with SHA-256) over the
//! compact JSON of `header` and `claims`, with `private_key_pem` (PKCS#1 or
//! PKCS#8 PEM). `header` gets "alg": "RS256" and "typ": "JWT" when missing.
//! Fails with a text that never quotes the key.
Result<std::string> sign_rs256_jwt(const Json& header, const Json& claims, std::string_view private_key_pem);

//! An access token from a Google service-account key (the JSON key file's
//! `client_email`, `private_key`, `token_uri`): a JWT-bearer grant
//! (urn:ietf:params:oauth:grant-type:jwt-bearer) posted to `token_uri` with
//! the scopes, through the one HTTP client. The token is cached and reused
//! until five minutes before it expires. Safe to share between threads.
class GoogleServiceAccountTokenSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  //! Fails when the key lacks `client_email`, `private_key` or `token_uri`,
  //! or `token_uri` is not https on a Google host (googleapis.com or
  //! accounts.google.com, default port, no user-info): refused before any
  //! assertion is signed.
  static Result<std::shared_ptr<GoogleServiceAccountTokenSource>> from_key(const Json& service_account_key,
                                                                           std::vector<std::string> scopes,
                                                                           Clock clock = {});

  //! The cached token or a fresh one; the error text names the token host and
  //! the answer's status, never the key or the assertion.
  Result<std::string> access_token();

 private:
  GoogleServiceAccountTokenSource() = default;

  std::string client_email_;
  std::string private_key_pem_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
  Clock clock_;
  std::mutex mutex_;
  std::string token_;
  std::chrono::system_clock::time_point expires_at_{};
};

}  // namespace morvane::toolkit::auth
