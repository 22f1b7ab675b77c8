// Pieces for starting a Debian database server inside a test: a free
// loopback port, an account the server accepts to run as (the server's own
// system user when the tests run as root), and child processes started as it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::testing {

//! A loopback port that refuses every connection while this lives: bound,
//! never listening, so no other program can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (socket_ >= 0) ::close(socket_);
      throw std::runtime_error("no loopback port to hold closed");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(socket_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int socket_;
  int port_ = 0;
};

//! A loopback port that takes connections and never answers: the kernel
//! completes them, nobody reads. A server that stalls, while this lives.
class SilentPort {
 public:
  SilentPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 16) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (socket_ >= 0) ::close(socket_);
      throw std::runtime_error("no loopback port to hold silent");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(socket_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

 private:
  int socket_;
  int port_ = 0;
};

//! A loopback port that was free a moment ago.
inline int free_loopback_port() { return ClosedPort().port(); }

//! The account a server runs as: `system_user` when this process is root
//! (servers refuse to run as root), else this process's own.
struct RunAs {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;

  static RunAs for_server(const char* system_user) {
    RunAs run_as;
    if (::geteuid() != 0) return run_as;
    const passwd* entry = ::getpwnam(system_user);
    if (entry == nullptr) throw std::runtime_error(std::string("no system user ") + system_user);
    run_as.uid = entry->pw_uid;
    run_as.gid = entry->pw_gid;
    return run_as;
  }

  //! Hands `path` (and everything in it) to the account.
  void own(const std::filesystem::path& path) const {
    if (!uid) return;
    if (::chown(path.c_str(), *uid, *gid) != 0) throw std::runtime_error("chown failed for " + path.string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (::lchown(entry.path().c_str(), *uid, *gid) != 0) throw std::runtime_error("chown failed");
    }
  }

  //! Starts `argv` as the account with its output appended to `log`.
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) const {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      if (gid && ::setgid(*gid) != 0) ::_exit(126);
      if (uid && ::setuid(*uid) != 0) ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  //! Runs `argv` to its end; throws with the log's path when it fails.
  void run(const std::vector<std::string>& argv, const std::filesystem::path& log) const {
    const pid_t pid = spawn(argv, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(argv[0] + " failed; see " + log.string());
    }
  }
};

//! Whether the child `pid` is still running (reaps it when it ended).
inline bool child_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

//! Stops the child `pid` with `signal` and waits for its end.
inline void stop_child(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace morvane::testing
