// The real program serving the interface on 127.0.0.1, for the benches that
// talk to it as a page does: started with --serve on a free port, its data
// directory and token file in a folder of the bench's, its standard error
// sent to /dev/null. Ended with SIGTERM when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ServedShell {
 public:
  //! Starts `program` with its data directory `dir`/data and waits (up to
  //! 30 s) until it prints its address. `env` is added to this process's
  //! environment.
  ServedShell(const std::string& program, const std::filesystem::path& dir,
              const std::map<std::string, std::string>& env = {}) {
    namespace fs = std::filesystem;
    data_dir_ = dir / "data";
    fs::create_directories(data_dir_);
    const std::string out_path = (dir / "out").string();
    const std::string token_path = (dir / "token").string();

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> env_list;
    for (auto& entry : environment) env_list.push_back(entry.data());
    env_list.push_back(nullptr);

    std::vector<std::string> args = {program,      "--serve",           "--port",       "0",
                                     "--data-dir", data_dir_.string(), "--token-file", token_path};
    std::vector<char*> argv_list;
    for (auto& arg : args) argv_list.push_back(arg.data());
    argv_list.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv_list.data(), env_list.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    for (int poll_idx = 0; poll_idx < 300 && port_.empty(); ++poll_idx) {
      const std::string out = read_file(out_path);
      const auto at = out.find("serving at http://127.0.0.1:");
      if (at != std::string::npos && out.find('/', at + 28) != std::string::npos) {
        port_ = out.substr(at + 28, out.find('/', at + 28) - at - 28);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (port_.empty()) {
      stop();
      throw std::runtime_error("the shell printed no address");
    }
    token_ = read_file(token_path);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }

  ~ServedShell() { stop(); }
  ServedShell(const ServedShell&) = delete;
  ServedShell& operator=(const ServedShell&) = delete;

  const std::string& port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int ended = 0;
    ::waitpid(pid_, &ended, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string port_;
  std::string token_;
  std::filesystem::path data_dir_;
};
