// The real worker executable, started with pipes on its three standard
// descriptors, in its own process group.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvane::worker::testing {

class BridgeProcess {
 public:
  //! Starts `program` in `directory` with the test's environment, changed
  //! by `env` (a null value removes the variable). With `read_stdout` false,
  //! nobody reads the worker's standard output: its pipe is closed at once.
  BridgeProcess(const std::string& program, const std::filesystem::path& directory,
                const std::map<std::string, std::optional<std::string>>& env, bool read_stdout = true) {
    // A worker that already ended must fail a write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : env) {
      if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_arg = program;
    char* argv[] = {program_arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The worker starts with SIGPIPE at its default action, whatever this process does with it.
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int status = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (status != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(status));
    stdin_fd_ = in[1];
    struct stat pipe_status {};
    ::fstat(out[0], &pipe_status);
    stdout_pipe_name_ = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";
    if (read_stdout) {
      stdout_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_text_); });
    } else {
      ::close(out[0]);
      stdout_closed_ = true;
    }
    stderr_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_text_); });
  }

  ~BridgeProcess() {
    close_stdin();
    if (!exit_status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_reader_.joinable()) stdout_reader_.join();
    stderr_reader_.join();
  }

  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t count = ::write(stdin_fd_, text.data(), text.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("write to the worker: ") + std::strerror(errno));
      }
      text.remove_prefix(static_cast<size_t>(count));
    }
  }

  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  pid_t pid() const { return pid_; }
  //! How /proc names the pipe behind the worker's standard output.
  const std::string& stdout_pipe_name() const { return stdout_pipe_name_; }

  //! The complete lines written to standard output so far.
  std::vector<std::string> stdout_lines() {
    std::lock_guard lock(mutex_);
    return complete_lines(stdout_text_);
  }
  std::string stdout_text() {
    std::lock_guard lock(mutex_);
    return stdout_text_;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mutex_);
    return complete_lines(stderr_text_);
  }

  //! Waits until standard output holds `count` complete lines, for at most
  //! `bound`. Answers the lines seen.
  std::vector<std::string> wait_for_lines(size_t count, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return stdout_line_count_ >= count || stdout_closed_; });
    return complete_lines(stdout_text_);
  }

  //! Waits until standard error holds `text`, for at most `bound`.
  bool wait_for_log(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return stderr_text_.find(text) != std::string::npos; });
  }

  //! Waits for the process to end, for at most `bound`; answers its exit
  //! status (128 + signal when killed), or nothing when it is still running.
  std::optional<int> wait_for_exit(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process is gone: let the readers take in what is left in the pipes.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return stdout_closed_ && stderr_closed_; });
    return exit_status_;
  }

 private:
  static std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  void drain(int fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      // Line breaks are counted as they come: a waiter never scans a long
      // output again for each piece of it.
      const auto breaks = static_cast<size_t>(std::count(buffer, buffer + count, '\n'));
      std::lock_guard lock(mutex_);
      sink.append(buffer, static_cast<size_t>(count));
      if (&sink == &stdout_text_) stdout_line_count_ += breaks;
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    (&sink == &stdout_text_ ? stdout_closed_ : stderr_closed_) = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string stdout_pipe_name_;
  std::optional<int> exit_status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_text_;
  std::string stderr_text_;
  size_t stdout_line_count_ = 0;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace morvane::worker::testing
