// The scripted loopback server (tests/fakes/fake_http.mjs) as a child of the
// test: started with a script, its standard input held open so that it lives
// as long as this object, killed with its process group at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"

#ifndef MORVANE_FAKE_HTTP
#error "MORVANE_FAKE_HTTP must name tests/fakes/fake_http.mjs"
#endif

namespace morvane::testing {

class FakeHttp {
 public:
  //! Writes `script` into `directory` and starts the fake ("node" from PATH),
  //! returning once it listens. `record` false: requests are not written down.
  FakeHttp(const std::filesystem::path& directory, const Json& script, bool record = true)
      : record_path_(directory / "requests.jsonl") {
    const auto script_path = directory / "script.json";
    std::ofstream(script_path) << script.dump();
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd input_read(input[0]), output_write(output[1]), output_read(output[0]);
    stdin_.reset(input[1]);
    SpawnOptions options;
    options.argv = {"node", MORVANE_FAKE_HTTP, script_path.string(), record ? record_path_.string() : "-"};
    options.stdin_fd = input_read.get();
    options.stdout_fd = output_write.get();
    auto pid = spawn_process(options);
    if (!pid) throw std::runtime_error("could not start the fake server: " + pid.error());
    pid_ = *pid;
    output_write.reset();
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t count = ::read(output_read.get(), &c, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) throw std::runtime_error("the fake server ended before it listened");
      if (c == '\n') break;
      line.push_back(c);
    }
    port_ = Json::parse(line).at("port").get<int>();
  }
  ~FakeHttp() {
    stdin_.reset();
    ::kill(-pid_, SIGKILL);
    (void)wait_process(pid_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  //! "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "", std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  //! Every request received so far: {method, url, headers, body}.
  std::vector<Json> requests() const {
    std::vector<Json> records;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
    return records;
  }

 private:
  std::filesystem::path record_path_;
  UniqueFd stdin_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace morvane::testing
