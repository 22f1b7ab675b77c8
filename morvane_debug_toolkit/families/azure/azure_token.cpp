/*
 * Gets a service-principal token with one form POST to the tenant's v2.0 token endpoint and keeps
 * the token and its expiry in the object. access_token() calls out only when the cached token is
 * empty or within kRenewMargin of expiry. The call is limited by timeout_, by kMaxTokenAnswerBytes
 * and, when set, by the shared deadline. Every failure comes back as a Failure value whose text
 * starts with a prefix chosen by label_, not as an exception.
 */
#include "families/azure/azure_token.h"

#include <algorithm>
#include <utility>

#include "common/http/client.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/auth/signing.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::auth {

namespace {

// Longest error_description quoted in a failure text; a longer one is cut to this many bytes.
constexpr size_t kMaxQuotedDescription = 500;

}  // namespace

AzureTokenSource::AzureTokenSource(std::string login_base, std::string tenant_id, std::string client_id,
                                   std::string client_secret, std::string scope, std::string label, Clock clock,
                                   std::chrono::seconds timeout)
    : login_base_(std::move(login_base)),
      tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      scope_(std::move(scope)),
      label_(std::move(label)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      timeout_(timeout) {}

Result<std::string> AzureTokenSource::access_token() {
  const auto now = clock_();
  // Cache hit: a token with a one-hour lifetime fetched at 12:00 has expires_at_ 13:00 and is
  // returned unchanged until 12:55.
  if (!token_.empty() && now < expires_at_ - kRenewMargin) return token_;

  // Both prefixes are built before any call so that every failure path below uses the same
  // wording; an empty label gives the Resource Manager texts.
  const std::string failed = label_.empty() ? "Failed to obtain access token: "
                                            : "Failed to obtain " + label_ + " token: ";
  const std::string network = label_.empty() ? "Network error during token acquisition: "
                                             : "Network error during " + label_ + " token acquisition: ";
  auto address = http::Url::parse(login_base_);
  if (!address) return Failure{failed + "the sign-in address is not usable"};
  // The path becomes <tenant>/oauth2/v2.0/token under the sign-in host; an empty tenant id is
  // reported through the Url's problem().
  address->segments({tenant_id_, "oauth2", "v2.0", "token"});
  if (!address->problem().empty()) return Failure{failed + "the tenant id is empty"};
  // Taken before the Url is moved into the request, because vendor_answer_or_throw needs it
  // afterwards.
  const std::string host = address->host();

  http::Request request = http::Request::post(std::move(*address), http::Body::form({{"grant_type", "client_credentials"},
                                                                                     {"client_id", client_id_},
                                                                                     {"client_secret", client_secret_},
                                                                                     {"scope", scope_}}));
  request.total_timeout = timeout_;
  request.max_answer_bytes = kMaxTokenAnswerBytes;
  // With a deadline, the request is rebuilt so this sign-in counts against the caller's shared
  // time budget.
  if (deadline_) request = deadline_->bound(std::move(request));
  auto response = http::send(request);
  // No answer at all: only the transport cause is quoted, never the request, which carries the
  // secret.
  if (!response) return Failure{network + response.error().cause};
  // A refusal is told by the service's own description (AADSTS...) when it
  // gives one.
  if (!response->success()) {
    // A refusal that parses as JSON with a non-empty error_description ends here; any other
    // refusal falls through to the generic check below.
    auto refusal = http::parse_json(response->body, 32);
    std::string description = refusal ? text_member(*refusal, "error_description") : std::string();
    if (description.size() > kMaxQuotedDescription) description.resize(kMaxQuotedDescription);
    if (!description.empty()) return Failure{failed + description};
  }
  // Else only the service's token answer counts; any other answer is told by
  // its status and what came instead. A body that names an access_token is
  // never quoted: what it holds may be one.
  Json answer;
  try {
    // The answer is accepted only when it is an object that has an access_token member; otherwise
    // a ToolkitError is thrown.
    answer = vendor_answer_or_throw(*response, host, "a token", [](const Json& given) {
      return given.is_object() && given.contains("access_token");
    });
  } catch (const ToolkitError& error) {
    // The thrown text may quote the body, so a body that mentions access_token anywhere is
    // replaced by a fixed text.
    if (response->body.find("access_token") != std::string::npos) {
      return Failure{failed + "the answer holds no access_token"};
    }
    return Failure{failed + error.what()};
  }
  const std::string token = text_member(answer, "access_token");
  if (token.empty()) return Failure{failed + "the answer holds no access_token"};

  // Without a readable expires_in, the token is treated as living kDefaultLifetime, one hour.
  int64_t lifetime = kDefaultLifetime.count();
  if (answer.contains("expires_in")) {
    const Json& expires_in = answer["expires_in"];
    // The service sends it as a number or as a text of digits.
    if (expires_in.is_number_integer()) {
      lifetime = expires_in.get<int64_t>();
    } else if (expires_in.is_string()) {
      const std::string digits = expires_in.get<std::string>();
      // Fewer than 10 digits keeps stoll within range: "3599" gives 3599, while "", "-1" or "12a"
      // keep the default.
      if (!digits.empty() && digits.size() < 10 && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        lifetime = std::stoll(digits);
      }
    }
  }
  token_ = token;
  // Clamped to 0..86400 s. A lifetime of 0 still returns this token, but the next call signs in
  // again because now is never below expires_at_ − 300 s.
  expires_at_ = now + std::chrono::seconds(std::clamp<int64_t>(lifetime, 0, 24 * 3600));
  return token_;
}

}  // namespace morvane::toolkit::auth
