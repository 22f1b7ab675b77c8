// Microsoft identity platform sign-in for a service principal: the OAuth2
// client-credentials grant for one scope (Resource Manager, Log Analytics),
// posted through the one HTTP client. The token is cached and renewed once
// fewer than five minutes of its life remain. The client secret and the
// token never reach a log or an error text. One source per client; not
// locked (a processor's client is not shared between threads).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/framework/http_calls.h"

namespace morvane::toolkit::auth {

class AzureTokenSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds kRenewMargin{300};
  static constexpr std::chrono::seconds kDefaultLifetime{3600};

  //! `login_base` is the sign-in host ("https://login.microsoftonline.com");
  //! `scope` is "<resource host>/.default". `label` names the token in
  //! failure texts: empty for the Resource Manager token ("Failed to obtain
  //! access token: …"), else e.g. "Log Analytics" ("Failed to obtain Log
  //! Analytics token: …").
  AzureTokenSource(std::string login_base, std::string tenant_id, std::string client_id, std::string client_secret,
                   std::string scope, std::string label = {}, Clock clock = {},
                   std::chrono::seconds timeout = std::chrono::seconds(90));

  //! The cached token while now < expiry − 5 minutes, else a fresh one.
  Result<std::string> access_token();
  //! The time one sign-in call may take from now on.
  void set_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }
  //! A deadline every later sign-in call shares with the caller's others
  //! (nothing: none).
  void set_deadline(const std::optional<CallDeadline>& deadline) { deadline_ = deadline; }

 private:
  std::string login_base_, tenant_id_, client_id_, client_secret_, scope_, label_;
  Clock clock_;
  std::chrono::seconds timeout_;
  std::optional<CallDeadline> deadline_;
  std::string token_;
  std::chrono::system_clock::time_point expires_at_{};
};

}  // namespace morvane::toolkit::auth
