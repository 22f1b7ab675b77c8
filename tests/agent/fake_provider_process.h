// The loopback model-provider fake (tests/fakes/fake_provider.mjs) as a child
// of the test, living as long as this object.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_node_server.h"
#include "worker/json_encoding.h"

#ifndef MORVANE_FAKE_PROVIDER
#error "MORVANE_FAKE_PROVIDER must name tests/fakes/fake_provider.mjs"
#endif

namespace morvane::worker::testing {

class FakeProviderProcess {
 public:
  //! Writes `script` into `directory` and starts the fake, returning once it
  //! listens.
  FakeProviderProcess(const std::filesystem::path& directory, const OrderedJson& script)
      : FakeProviderProcess(MORVANE_FAKE_PROVIDER, directory, script, "requests") {}

  //! Another loopback fake that follows the same contract (`node PROGRAM
  //! SCRIPT.json RECORD.jsonl`, one line {"port": N} once it listens, one JSON
  //! line per request recorded); its files are `name` + ".json" and ".jsonl".
  FakeProviderProcess(const std::string& program, const std::filesystem::path& directory, const OrderedJson& script,
                      const std::string& name)
      : record_path_(directory / (name + ".jsonl")),
        server_(program, directory / (name == "requests" ? std::string("script.json") : name + ".json"),
                script.dump(), record_path_.string()) {}

  int port() const { return server_.port(); }
  //! "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  //! Every request received so far: {method, path, headers, body}.
  std::vector<OrderedJson> requests() const {
    std::vector<OrderedJson> records;
    for (const auto& line : morvane::testing::FakeNodeServer::record_lines(record_path_)) {
      records.push_back(OrderedJson::parse(line));
    }
    return records;
  }

 private:
  std::filesystem::path record_path_;
  morvane::testing::FakeNodeServer server_;
};

}  // namespace morvane::worker::testing
