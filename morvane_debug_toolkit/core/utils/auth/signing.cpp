/*
 * Turns a PEM RSA private key into RS256-signed JWTs and, for a Google service account, trades
 * such a signed assertion for an access token. load_rsa_key restores line breaks and parses the
 * key. rs256_signature signs the base64url header and claims that sign_rs256_jwt joins.
 * access_token posts the signed JWT as a form to the token address that from_key already checked.
 * Each source caches its token and expiry under its own mutex, so from_key must build the source
 * first, and repeated access_token calls reuse the token until the refresh margin is reached.
 */
#include "core/utils/auth/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::auth {

namespace {

using BioHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestHandle = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// The assertion asks for one hour. access_token also keeps this hour when the answer gives no
// usable expires_in.
constexpr auto kTokenLifetime = std::chrono::hours(1);
// A cached token is replaced once fewer than five minutes of its life remain: a token that expires
// at 10:00 is reused only until just before 09:55.
constexpr auto kRefreshMargin = std::chrono::minutes(5);
// Set as the token request's total time-out, which covers the whole exchange and not each read.
constexpr auto kTokenCallTimeout = std::chrono::seconds(60);

//! Keys kept in one-line settings carry their line breaks as "\n"; PEM needs
//! real ones.
std::string with_line_breaks(std::string_view pem) {
  // A text that already holds a real line break is taken as proper PEM and returned untouched,
  // even if it also holds a literal backslash-n.
  std::string text(pem);
  if (text.find('\n') != std::string::npos) return text;
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    // Only the two-character pair of a backslash then n becomes a line break. A lone backslash, or
    // one at the very end, is copied as it is.
    if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'n') {
      out += '\n';
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

Result<KeyHandle> load_rsa_key(std::string_view private_key_pem) {
  const std::string pem = with_line_breaks(private_key_pem);
  // The memory BIO reads straight from pem's buffer, so pem must outlive bio; both are locals of
  // this function.
  BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Failure{"could not read the private key"};
  // No pass-phrase callback: an encrypted key fails instead of prompting.
  KeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
                &EVP_PKEY_free);
  // Any parse failure lands here, an encrypted key included, because the callback above supplies
  // no pass-phrase.
  if (!key) return Failure{"the private key is not a PEM RSA private key"};
  // A key of another type can parse above and still be refused here, because RS256 needs RSA.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return Failure{"the private key is not an RSA key"};
  return key;
}

Result<std::string> rs256_signature(EVP_PKEY* key, std::string_view input) {
  DigestHandle context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // With SHA-256 on an RSA key, the default padding is PKCS#1 v1.5, and that is the scheme RS256
  // names.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Failure{"could not start the RS256 signature"};
  }
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first call passes a null buffer and only reports the largest signature length, which is
  // the modulus size (256 bytes for a 2048-bit key).
  if (EVP_DigestSign(context.get(), nullptr, &length, data, input.size()) != 1) {
    return Failure{"could not size the RS256 signature"};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     input.size()) != 1) {
    return Failure{"could not make the RS256 signature"};
  }
  // The second call writes back the real length, and trimming to it keeps the string exact if the
  // signature came out shorter.
  signature.resize(length);
  return signature;
}

int64_t epoch_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

//! https on the default port, no user-info or query, and a host of
//! googleapis.com or accounts.google.com.
bool is_google_token_address(const http::Url& address) {
  std::string host = address.host();
  // The host is lower-cased so that case variants match.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size test demands a label in front of ".googleapis.com" (15 characters), so the bare
  // domain is refused while oauth2.googleapis.com passes.
  const bool google = host == "accounts.google.com" || (host.size() > 15 && host.ends_with(".googleapis.com"));
  // All four tests must hold, so a Google host reached over http or on another port fails.
  return google && address.scheme() == "https" && address.effective_port() == "443" && address.secrets().empty();
}

}  // namespace

// A non-object, a missing member and a non-string member all yield the empty string, so callers
// test for emptiness rather than presence.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Standard base64 made URL-safe: trailing '=' dropped, '+' turned into '-' and '/' into '_'. For
// example, 5 bytes give 8 characters, and 7 once the one pad is dropped.
std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

Result<std::string> base64url_decode(std::string_view text) {
  // Padding is stripped first and added back up to a multiple of four, so padded and unpadded
  // inputs decode the same way.
  std::string standard(text);
  while (!standard.empty() && standard.back() == '=') standard.pop_back();
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return Failure{"base64url text holds a character outside its alphabet"};
    }
  }
  // A length of 4n+1 cannot come from any byte string. Other remainders get two or one pads, so 6
  // characters become 8 with "==".
  if (standard.size() % 4 == 1) return Failure{"base64url text has an impossible length"};
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode(standard);
}

Result<std::string> sign_rs256_jwt(const Json& header, const Json& claims, std::string_view private_key_pem) {
  if (!header.is_object() || !claims.is_object()) return Failure{"JWT header and claims must be JSON objects"};
  Json full_header = header;
  // A missing alg is filled in. Any other value a caller sets, a non-string included, fails the
  // comparison below and is refused.
  if (!full_header.contains("alg")) full_header["alg"] = "RS256";
  if (full_header["alg"] != "RS256") return Failure{"JWT header names an algorithm other than RS256"};
  if (!full_header.contains("typ")) full_header["typ"] = "JWT";

  auto key = load_rsa_key(private_key_pem);
  if (!key) return Failure{key.error()};
  // The signing input is the two encoded compact dumps joined by a dot. The JWT then adds a third
  // part, the encoded raw signature bytes.
  const std::string signing_input = base64url_encode(full_header.dump()) + "." + base64url_encode(claims.dump());
  auto signature = rs256_signature(key->get(), signing_input);
  if (!signature) return Failure{signature.error()};
  return signing_input + "." + base64url_encode(*signature);
}

Result<std::shared_ptr<GoogleServiceAccountTokenSource>> GoogleServiceAccountTokenSource::from_key(
    const Json& service_account_key, std::vector<std::string> scopes, Clock clock) {
  // Each field is read with text_member, so a field that is not a string counts as missing.
  const std::string client_email = text_member(service_account_key, "client_email");
  const std::string private_key = text_member(service_account_key, "private_key");
  const std::string token_uri = text_member(service_account_key, "token_uri");
  if (client_email.empty()) return Failure{"The service account key has no client_email"};
  if (private_key.empty()) return Failure{"The service account key has no private_key"};
  if (token_uri.empty()) return Failure{"The service account key has no token_uri"};
  auto address = http::Url::parse(token_uri);
  if (!address) return Failure{"The service account key's token_uri is not an http(s) address"};
  // The signed assertion is a credential: it goes to Google's token service
  // over https and nowhere else, whatever the key file says.
  if (!is_google_token_address(*address)) {
    return Failure{"The service account key's token_uri is not an https address on a Google host"};
  }

  // Built with new rather than make_shared because the constructor is private.
  std::shared_ptr<GoogleServiceAccountTokenSource> source(new GoogleServiceAccountTokenSource());
  source->client_email_ = client_email;
  source->private_key_pem_ = private_key;
  source->token_uri_ = token_uri;
  source->scopes_ = std::move(scopes);
  // An empty clock falls back to the system clock. Any clock given here drives every expiry check
  // in access_token.
  source->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  return source;
}

Result<std::string> GoogleServiceAccountTokenSource::access_token() {
  // The lock is held across the signing and the HTTP call, so concurrent callers wait and then
  // find the token that was just cached.
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Worked number: a token cached at time T with a 3600-second life is reused while now is before
  // T+3300 seconds.
  if (!token_.empty() && now < expires_at_ - kRefreshMargin) return token_;

  std::string scope;
  // Scopes are joined by single spaces, so {"a","b"} gives "a b"; with no scopes the scope claim
  // is empty.
  for (const auto& name : scopes_) scope += (scope.empty() ? "" : " ") + name;
  const int64_t issued = epoch_seconds(now);
  // aud is the token address itself, and exp is iat plus 3600 seconds.
  const Json claims = {{"iss", client_email_},
                       {"scope", scope},
                       {"aud", token_uri_},
                       {"iat", issued},
                       {"exp", issued + std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count()}};
  auto assertion = sign_rs256_jwt(Json::object(), claims, private_key_pem_);
  if (!assertion) return Failure{"Could not sign the service account assertion: " + assertion.error()};

  // Only the address text is stored, so it is parsed again here; from_key has already checked it.
  auto address = http::Url::parse(token_uri_);
  if (!address) return Failure{"The service account key's token_uri is not an http(s) address"};
  const std::string host = address->host();
  http::Request request = http::Request::post(
      std::move(*address), http::Body::form({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", *assertion}}));
  request.total_timeout = kTokenCallTimeout;
  request.max_answer_bytes = kMaxTokenAnswerBytes;
  auto response = http::send(request);
  if (!response) return Failure{"Token request to " + host + " failed: " + response.error().cause};
  // The answer is parsed before the status is checked, so a refusal can also supply its
  // error_description.
  auto answer = http::parse_json(response->body);
  if (response->status != 200) {
    // Google's own words: its error code, then its description when it gives one.
    std::string refused = vendor_failure_text("Token request to " + host, *response);
    const std::string description =
        (answer && answer->is_object() ? text_member(*answer, "error_description") : std::string()).substr(0, 300);
    if (!description.empty() && refused.find(description) == std::string::npos) refused += " (" + description + ")";
    return Failure{refused};
  }
  // The answer may have failed to parse. The empty-token check then returns before answer is
  // dereferenced below.
  const std::string token = answer ? text_member(*answer, "access_token") : std::string();
  if (token.empty()) return Failure{"Token answer from " + host + " holds no access_token"};

  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime);
  // A positive integer expires_in replaces the one-hour default, capped at one day. For example,
  // 7200 gives two hours, while 0, a negative number or a non-integer keeps 3600.
  if (const auto expires_in = answer->find("expires_in");
      expires_in != answer->end() && expires_in->is_number_integer() && expires_in->get<int64_t>() > 0) {
    lifetime = std::chrono::seconds(std::min<int64_t>(expires_in->get<int64_t>(), 24 * 3600));
  }
  token_ = token;
  // Expiry counts from the time read before signing, not from when the answer arrived, so it is
  // reached slightly early.
  expires_at_ = now + lifetime;
  return token_;
}

}  // namespace morvane::toolkit::auth
