#include "worker/connections/github_test.h"

#include <string_view>

#include "common/http/client.h"
#include "worker/connections/local_programs.h"

namespace morvane::worker::connections {
namespace {

constexpr std::string_view kApiBase = "https://api.github.com";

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
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connection_settings().github_timeout);
  made.connect_timeout = timeout;
  made.total_timeout = timeout;
  made.max_answer_bytes = 1024 * 1024;
  return made;
}

std::string login_of(const std::string& body, const std::string& fallback) {
  auto parsed = http::parse_json(body, 64);
  if (!parsed || !parsed->is_object()) return fallback;
  const auto login = parsed->find("login");
  return login != parsed->end() && login->is_string() ? login->get<std::string>() : fallback;
}

}  // namespace

OrderedJson test_github_with_org(const std::string& token, const std::string& org) {
  if (!is_org_name(org)) return failure("Invalid GitHub organization name: use letters, digits and '-' only");
  auto base = http::Url::parse(kApiBase);
  if (!base) return failure("Network error: " + base.error());

  http::Url user_url = *base;
  user_url.segment("user");
  auto user = http::send(request(user_url, token));
  if (!user) return failure("Network error: " + user.error().text);
  if (user->status == 401) return failure("Invalid GitHub token");
  if (user->status != 200) return failure("GitHub API error: " + std::to_string(user->status));
  const std::string username = login_of(user->body, "unknown");

  http::Url org_url = *base;
  org_url.segments({"orgs", org});
  auto answer = http::send(request(org_url, token));
  if (!answer) return failure("Network error checking org: " + answer.error().text);
  if (answer->status == 404) return failure("Organization '" + org + "' not found or not accessible");
  if (answer->status != 200) return failure("Cannot access org '" + org + "': " + std::to_string(answer->status));
  return OrderedJson{{"connected", true}, {"username", username}, {"org", login_of(answer->body, org)}};
}

}  // namespace morvane::worker::connections
