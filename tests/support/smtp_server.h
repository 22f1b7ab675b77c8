// A real SMTP server (Debian's aiosmtpd, tests/fakes/fake_smtp.py) on
// 127.0.0.1 as a child of the test, living as long as this object: STARTTLS
// or implicit TLS on the test CA's certificates, no TLS at all, or a server
// that never speaks. It records what it took.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/fake_vendor.h"

namespace morvane::testing {

inline constexpr const char* kFakeSmtpScript = MORVANE_FAKES_DIR "/fake_smtp.py";

class FakeSmtp {
 public:
  //! `mode`: "starttls", "implicit", "plain" or "stall" (fake_smtp.py);
  //! `certificate`: the TestCa certificate it shows ("server" or
  //! "self-signed"); `users`: {login: password}.
  FakeSmtp(const std::filesystem::path& directory, const TestCa& ca, const std::string& mode, const Json& users,
           const std::string& certificate = "server")
      : record_path_(directory / ("smtp-" + mode + "-" + certificate + ".jsonl")),
        server_(kFakeSmtpScript, directory / ("smtp-" + mode + "-" + certificate + ".json"),
                script(ca, mode, users, certificate).dump(), record_path_.string(), "/usr/bin/python3") {}

  int port() const { return server_.port(); }

  //! Everything recorded so far: messages, NOOPs, QUITs, refused logins.
  std::vector<Json> events() const {
    std::vector<Json> events;
    for (const auto& line : FakeNodeServer::record_lines(record_path_)) events.push_back(Json::parse(line));
    return events;
  }
  std::vector<Json> events(std::string_view kind) const {
    std::vector<Json> kept;
    for (auto& event : events()) {
      if (event["event"] == kind) kept.push_back(std::move(event));
    }
    return kept;
  }

 private:
  static Json script(const TestCa& ca, const std::string& mode, const Json& users, const std::string& certificate) {
    const Json tls = ca.tls(certificate);
    return {{"mode", mode}, {"cert", tls["cert"]}, {"key", tls["key"]}, {"users", users}, {"idle_timeout_ms", 120000}};
  }

  std::filesystem::path record_path_;
  FakeNodeServer server_;
};

}  // namespace morvane::testing
