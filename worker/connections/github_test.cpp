/*
 * Checks a GitHub token and organisation with two GET calls to the public REST API: first the
 * token's own user, then the organisation. Both requests get their headers, timeouts and answer
 * cap from request and share one deadline. Each step returns {connected false, error} on its first
 * failure, so the organisation is queried only after the token has been accepted; success gives
 * {connected true, username, org}.
 */
#include "worker/connections/github_test.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/http/client.h"
#include "core/framework/http_calls.h"
#include "worker/connections/local_programs.h"

namespace morvane::worker::connections {
namespace {

constexpr std::string_view kApiBase = "https://api.github.com";

// Accepts 1 to 100 ASCII letters, digits or '-': "my-org" passes, and "my_org" or an empty name
// fails, before any request is sent and before the name goes into the URL path.
bool is_org_name(std::string_view org) {
  if (org.empty() || org.size() > 100) return false;
  for (const char c : org) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

OrderedJson failure(std::string error) { return OrderedJson{{"connected", false}, {"error", std::move(error)}}; }

http::Request request(http::Url url, const std::string& token) {
  auto made = http::Request::get(std::move(url));
  made.headers = {{"Authorization", "token " + token}, {"Accept", "application/vnd.github.v3+json"}};
  // The same value bounds connecting and the whole call; the shared deadline can cut either
  // shorter.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connection_settings().github_timeout);
  made.connect_timeout = timeout;
  made.total_timeout = timeout;
  // Answers are capped at 1 MiB (1024 × 1024 bytes).
  made.max_answer_bytes = 1024 * 1024;
  return made;
}

}  // namespace

OrderedJson test_github_with_org(const std::string& token, const std::string& org) {
  if (!is_org_name(org)) return failure("Invalid GitHub organization name: use letters, digits and '-' only");
  auto base = http::Url::parse(kApiBase);
  if (!base) return failure("Network error: " + base.error());
  // Both checks share one deadline, never past the connection test's.
  const auto budget = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(connection_settings().github_timeout),
                               std::chrono::duration_cast<std::chrono::milliseconds>(toolkit::kConnectionTestDeadline));
  // Example: a 10 s GitHub timeout against a 5 s test deadline leaves 5 s for both calls together.
  const toolkit::CallDeadline deadline(budget);
  // Only GitHub's own account object counts: a sign-in page, an empty body
  // or JSON of another shape answered 200 is no connection.
  const auto account = [](const Json& answer) {
    return answer.is_object() && answer.contains("login") && answer["login"].is_string();
  };

  http::Url user_url = *base;
  user_url.segment("user");
  auto user = http::send(deadline.bound(request(user_url, token)));
  // The organisation is checked only after the token: a token not read
  // leaves it unchecked, and the reply says so.
  if (!user) return failure("Network error: " + user.error().text + " (organization '" + org + "' not checked)");
  std::string username;
  try {
    username = toolkit::vendor_answer_or_throw(*user, "GitHub", "the token's user", account)["login"].get<std::string>();
  } catch (const std::exception& error) {
    // A 401 is reported as a bad token; any other refusal or unexpected body is reported as a
    // general API error.
    if (user->status == 401) return failure(std::string("Invalid GitHub token (") + error.what() + ")");
    return failure(std::string("GitHub API error: ") + error.what());
  }

  http::Url org_url = *base;
  org_url.segments({"orgs", org});
  auto answer = http::send(deadline.bound(request(org_url, token)));
  if (!answer) return failure("Network error checking org: " + answer.error().text);
  try {
    const Json found = toolkit::vendor_answer_or_throw(*answer, "GitHub", "the organization", account);
    // The reply reports the login GitHub returns for the organisation, not the name that was
    // given.
    return OrderedJson{{"connected", true}, {"username", username}, {"org", found["login"].get<std::string>()}};
  } catch (const std::exception& error) {
    // A 404 means the organisation is absent or hidden from this token; both cases get the same
    // wording.
    if (answer->status == 404) {
      return failure("Organization '" + org + "' not found or not accessible (" + error.what() + ")");
    }
    return failure("Cannot access org '" + org + "': " + error.what());
  }
}

}  // namespace morvane::worker::connections
