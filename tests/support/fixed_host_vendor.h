// The vendor fake (tests/support/fake_vendor.h) over HTTPS, reached at a
// vendor's fixed host through the HTTP client's development-only hooks
// (MORVANE_TEST_CA_FILE, MORVANE_TEST_CONNECT_TO), which it sets while it
// lives and clears when it goes. One at a time per process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_vendor.h"

#ifndef MORVANE_MAKE_TEST_CA
#error "MORVANE_MAKE_TEST_CA must name tests/fakes/make_test_ca.sh"
#endif

namespace morvane::testing {

class FixedHostVendor {
 public:
  //! Starts the fake with `routes`, certified by `ca` (made with `host` among
  //! its names), and sends the client's calls to `host`:443 to it.
  FixedHostVendor(const TestCa& ca, const std::string& host, const std::filesystem::path& directory,
                  const Json& routes)
      : FixedHostVendor(ca, std::vector<std::string>{host}, directory, routes) {}
  //! The same for a vendor with several fixed hosts, all answered by the
  //! one fake (its routes tell them apart by path). `more` adds members to
  //! the fake's script (say "sigv4").
  FixedHostVendor(const TestCa& ca, const std::vector<std::string>& hosts, const std::filesystem::path& directory,
                  const Json& routes, const Json& more = Json::object())
      : ca_(&ca), fake_(directory, script(ca, routes, more)) {
    for (const auto& host : hosts) {
      connect_to_ += (connect_to_.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(fake_.port());
    }
    set_hooks();
  }
  ~FixedHostVendor() {
    ::unsetenv("MORVANE_TEST_CA_FILE");
    ::unsetenv("MORVANE_TEST_CONNECT_TO");
  }
  FixedHostVendor(const FixedHostVendor&) = delete;
  FixedHostVendor& operator=(const FixedHostVendor&) = delete;

  //! Makes the fake answer `routes` (and `more`) on the same port, as a new
  //! one for the same hosts would (FakeVendor::replace), the hooks set again.
  void replace(const Json& routes, const Json& more = Json::object()) {
    fake_.replace(script(*ca_, routes, more));
    set_hooks();
  }

  int port() const { return fake_.port(); }
  std::string url(std::string_view path = "", std::string_view scheme = "https") const {
    return fake_.url(path, scheme);
  }

  //! Every request received so far: {method, url, headers, body}.
  std::vector<Json> requests() const { return fake_.requests(); }

 private:
  static Json script(const TestCa& ca, const Json& routes, const Json& more) {
    Json all = {{"tls", ca.tls()}, {"routes", routes}, {"idle_timeout_ms", 120000}};
    all.update(more);
    return all;
  }

  void set_hooks() const {
    ::setenv("MORVANE_TEST_CA_FILE", ca_->ca_file().c_str(), 1);
    ::setenv("MORVANE_TEST_CONNECT_TO", connect_to_.c_str(), 1);
  }

  const TestCa* ca_;
  FakeVendor fake_;
  std::string connect_to_;
};

}  // namespace morvane::testing
