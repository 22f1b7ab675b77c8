// The scripted loopback vendor fake (tests/fakes/fake_vendor.mjs) as a child
// of the test, living as long as this object, and the test CA that its HTTPS
// form uses (tests/fakes/make_test_ca.sh).
//
// A test target that includes this names both scripts:
//   target_compile_definitions(<test> PRIVATE
//     MORVANE_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/fakes/fake_vendor.mjs"
//     MORVANE_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/fakes/make_test_ca.sh")
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/temp_dir.h"

#ifndef MORVANE_FAKE_VENDOR
#error "MORVANE_FAKE_VENDOR must name tests/fakes/fake_vendor.mjs"
#endif

namespace morvane::testing {

class FakeVendor {
 public:
  //! Writes `script` into `directory` and starts the fake, returning once it
  //! listens. `record` false: requests are not written down. `name` tells
  //! apart the files of several fakes sharing one directory.
  FakeVendor(const std::filesystem::path& directory, const Json& script, bool record = true,
             const std::string& name = "vendor")
      : directory_(directory),
        record_(record),
        tls_(script.value("tls", Json())),
        record_path_(directory / (name + "-requests.jsonl")),
        server_(MORVANE_FAKE_VENDOR, directory / (name + "-script.json"), script.dump(),
                record ? record_path_.string() : "-") {}

  //! Whether `script` can replace this fake's: it keeps the TLS set-up.
  bool can_replace_with(const Json& script) const { return script.value("tls", Json()) == tls_; }

  //! Makes the fake answer `script` on the same port, as a fake started
  //! with `script` and `name` would: requests are written down under `name`,
  //! each route's answers start over, and every connection still open (a
  //! stalled answer's, a kept-alive one) is closed first. The script keeps
  //! the TLS set-up (can_replace_with).
  void replace(const Json& script, const std::string& name = "vendor") {
    if (!can_replace_with(script)) throw std::invalid_argument("a new script cannot change the fake's TLS set-up");
    const auto script_path = directory_ / (name + "-script.json");
    std::ofstream(script_path) << script.dump();
    record_path_ = directory_ / (name + "-requests.jsonl");
    const Json order = {{"script", script_path.string()}, {"record", record_ ? record_path_.string() : "-"}};
    const Json answer = Json::parse(server_.exchange(order.dump()));
    if (!answer.contains("port")) throw std::runtime_error("the fake kept its script: " + answer.dump());
  }

  int port() const { return server_.port(); }
  const std::filesystem::path& directory() const { return directory_; }
  //! Whether requests are written down.
  bool records() const { return record_; }
  //! "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "", std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  //! "127.0.0.1:<port>", a host as a connector's credentials give it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  //! Every request received so far: {method, url, headers, body}.
  std::vector<Json> requests() const {
    std::vector<Json> records;
    for (const auto& line : FakeNodeServer::record_lines(record_path_)) records.push_back(Json::parse(line));
    return records;
  }

 private:
  std::filesystem::path directory_;
  bool record_;
  Json tls_;
  std::filesystem::path record_path_;
  FakeNodeServer server_;
};

//! `fake` answering `script`: the running one given the script when it can
//! take it (FakeVendor::replace), else a new one started in its place, with
//! the constructor's arguments.
inline FakeVendor& start_or_replace(std::unique_ptr<FakeVendor>& fake, const std::filesystem::path& directory,
                                    const Json& script, bool record = true, const std::string& name = "vendor") {
  if (fake && fake->directory() == directory && fake->records() == record && fake->can_replace_with(script)) {
    fake->replace(script, name);
  } else {
    fake.reset();
    fake = std::make_unique<FakeVendor>(directory, script, record, name);
  }
  return *fake;
}

//! Fakes started one after another, each with a script of its own in one
//! temporary directory; the latest lives until the next starts or this ends.
//! A fake whose TLS set-up matches the latest's is that fake given the new
//! script (FakeVendor::replace), on the same port.
class FakeVendorSeries {
 public:
  explicit FakeVendorSeries(const std::string& directory_prefix) : dir_(directory_prefix) {}

  //! A fake answering `routes`, over HTTPS with `tls` (TestCa::tls) when given.
  FakeVendor& start(const Json& routes, const Json& tls = nullptr) {
    Json script = {{"routes", routes}};
    if (!tls.is_null()) script["tls"] = tls;
    return start_or_replace(fake_, dir_.path(), script, true, "v" + std::to_string(count_++));
  }

 private:
  TempDir dir_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

#ifdef MORVANE_MAKE_TEST_CA
//! A test CA and certificates made in a fresh directory: ca.pem; server.pem
//! and server.key signed by it for vendor.test, localhost and 127.0.0.1;
//! self-signed.pem and self-signed.key signed by nobody. `extra_names` are
//! added to both (fixed vendor hosts reached through MORVANE_TEST_CONNECT_TO).
class TestCa {
 public:
  explicit TestCa(const std::vector<std::string>& extra_names = {}) : dir_("morvane-test-ca") {
    std::vector<std::string> command = {"bash", MORVANE_MAKE_TEST_CA, dir_.path().string()};
    command.insert(command.end(), extra_names.begin(), extra_names.end());
    auto pid = spawn_process(command);
    if (!pid) throw std::runtime_error("could not start make_test_ca.sh: " + pid.error());
    auto status = wait_process(*pid);
    if (!status || *status != 0) throw std::runtime_error("make_test_ca.sh failed");
  }

  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  //! The fake's "tls" member for `certificate` ("server" or "self-signed").
  Json tls(std::string_view certificate = "server") const {
    const std::string name(certificate);
    return {{"cert", (dir_.path() / (name + ".pem")).string()}, {"key", (dir_.path() / (name + ".key")).string()}};
  }

 private:
  TempDir dir_;
};
#endif

}  // namespace morvane::testing
