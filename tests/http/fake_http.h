// The scripted loopback server (tests/fakes/fake_http.mjs) as a child of the
// test, living as long as this object.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tests/support/fake_node_server.h"

#ifndef MORVANE_FAKE_HTTP
#error "MORVANE_FAKE_HTTP must name tests/fakes/fake_http.mjs"
#endif

namespace morvane::testing {

class FakeHttp {
 public:
  //! Writes `script` into `directory` and starts the fake, returning once it
  //! listens. `record` false: requests are not written down.
  FakeHttp(const std::filesystem::path& directory, const Json& script, bool record = true)
      : record_path_(directory / "requests.jsonl"),
        server_(MORVANE_FAKE_HTTP, directory / "script.json", script.dump(), record ? record_path_.string() : "-") {}

  int port() const { return server_.port(); }
  //! "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "", std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  //! Every request received so far: {method, url, headers, body}.
  std::vector<Json> requests() const {
    std::vector<Json> records;
    for (const auto& line : FakeNodeServer::record_lines(record_path_)) records.push_back(Json::parse(line));
    return records;
  }

 private:
  std::filesystem::path record_path_;
  FakeNodeServer server_;
};

}  // namespace morvane::testing
