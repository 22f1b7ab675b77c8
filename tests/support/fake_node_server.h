// A loopback fake written for Node as a child of the test: `node PROGRAM
// SCRIPT.json RECORD` with its standard input held open so that it lives as
// long as this object, one line {"port": N} on its standard output once it
// listens, and its process group killed at the end. A fake that takes orders
// on its standard input answers each with one line (exchange).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/unique_fd.h"

namespace morvane::testing {

class FakeNodeServer {
 public:
  //! Writes `script` (JSON text) to `script_path` and starts `program`
  //! under `interpreter` ("node" from PATH by default), returning once it
  //! listens. `record` is handed over as given ("-" for none); the fake
  //! writes one JSON line per request there.
  FakeNodeServer(const std::string& program, const std::filesystem::path& script_path, std::string_view script,
                 const std::string& record, const std::string& interpreter = "node") {
    std::ofstream(script_path) << script;
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd input_read(input[0]);
    stdin_.reset(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    stdout_.reset(output[0]);
    UniqueFd output_write(output[1]);
    SpawnOptions options;
    options.argv = {interpreter, program, script_path.string(), record};
    options.stdin_fd = input_read.get();
    options.stdout_fd = output_write.get();
    auto pid = spawn_process(options);
    if (!pid) throw std::runtime_error("could not start " + program + ": " + pid.error());
    pid_ = *pid;
    output_write.reset();
    const auto line = read_line();
    if (!line) {
      stop();
      throw std::runtime_error(program + " ended before it listened");
    }
    port_ = nlohmann::json::parse(*line).at("port").get<int>();
  }
  ~FakeNodeServer() { stop(); }
  FakeNodeServer(const FakeNodeServer&) = delete;
  FakeNodeServer& operator=(const FakeNodeServer&) = delete;

  int port() const { return port_; }

  //! Writes `order` and a newline to the fake's standard input and returns
  //! the line it answers with (without its newline).
  std::string exchange(std::string_view order) {
    std::string text(order);
    text.push_back('\n');
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t count = ::write(stdin_.get(), text.data() + sent, text.size() - sent);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) throw std::runtime_error("the fake no longer reads its orders");
      sent += static_cast<size_t>(count);
    }
    auto line = read_line();
    if (!line) throw std::runtime_error("the fake ended before it answered");
    return *line;
  }

  //! The lines a fake recorded in `record_path` so far, one per request.
  static std::vector<std::string> record_lines(const std::filesystem::path& record_path) {
    std::vector<std::string> lines;
    std::ifstream in(record_path);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
  }

 private:
  //! The next line of the fake's standard output; nothing once it ends.
  std::optional<std::string> read_line() {
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t count = ::read(stdout_.get(), &c, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  void stop() {
    stdin_.reset();
    stdout_.reset();
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    (void)wait_process(pid_);
    pid_ = -1;
  }

  UniqueFd stdin_;
  UniqueFd stdout_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace morvane::testing
