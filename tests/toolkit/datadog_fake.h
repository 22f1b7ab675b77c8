// A loopback fake of the Datadog API on its fixed host: the vendor fake over
// HTTPS with the test CA, reached as api.vendor.test (site "vendor.test")
// through the client's development-only connect-to hook. Fixtures come from
// tests/toolkit/fixtures/datadog/.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

inline constexpr std::string_view kDatadogSite = "vendor.test";
inline constexpr std::string_view kDatadogApiKey = "dd-api-8f3e1c0ffeeNeverLogged";
inline constexpr std::string_view kDatadogAppKey = "dd-app-77aa42deadbeefNeverLogged";

inline Json datadog_fixture(std::string_view name) {
  return {{"fixture", "../toolkit/fixtures/datadog/" + std::string(name)}};
}
inline Json datadog_status(int code, Json body = Json::object()) {
  return {{"status", code}, {"json", std::move(body)}};
}

//! One HTTPS fake per test; the hooks are set while it lives.
class DatadogFake {
 public:
  DatadogFake(const TestCa& ca, const Json& routes) : dir_("morvane-datadog-fake") {
    fake_ = std::make_unique<FixedHostVendor>(ca, "api.vendor.test", dir_.path(), routes);
  }
  DatadogFake(const DatadogFake&) = delete;
  DatadogFake& operator=(const DatadogFake&) = delete;

  //! The same fake answering `routes` instead (FixedHostVendor::replace).
  void replace(const Json& routes) { fake_->replace(routes); }

  //! Every request so far: {method, url, headers, body}.
  std::vector<Json> requests() const { return fake_->requests(); }
  //! Those whose path (without query) is `path`.
  std::vector<Json> requests_to(std::string_view method, std::string_view path) const {
    std::vector<Json> found;
    for (auto& record : requests()) {
      const std::string url = record["url"];
      if (record["method"] == method && url.substr(0, url.find('?')) == path) found.push_back(record);
    }
    return found;
  }

 private:
  TempDir dir_;
  std::unique_ptr<FixedHostVendor> fake_;
};

//! The decoded value of query parameter `name` in a recorded url.
inline std::string query_param(const std::string& url, std::string_view name) {
  const auto mark = url.find('?');
  if (mark == std::string::npos) return {};
  std::string_view query(url);
  query.remove_prefix(mark + 1);
  while (!query.empty()) {
    const auto amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string out;
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      for (size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '%' && at + 2 < value.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(value.substr(at + 1, 2)), nullptr, 16)));
          at += 2;
        } else {
          out.push_back(value[at] == '+' ? ' ' : value[at]);
        }
      }
      return out;
    }
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return {};
}

}  // namespace morvane::testing
