// Debian's OpenSSH server started for one test on a free loopback port, with
// a fresh Ed25519 host key, its own sshd_config and authorized_keys in a
// temporary directory. It signs in the account the tests run as.
//
// As root, sshd runs in a private mount namespace: a fresh /run (for its
// privilege-separation directory) and, over /etc/shadow, a file that gives
// root the password kPassword, so password sign-in can be tested without
// touching the system's accounts. As another user, or where no mount
// namespace can be made, password sign-in is off (an unprivileged sshd cannot
// check passwords).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

//! Runs ssh-keygen for a new private key at `path` (its public key beside it
//! in `path`.pub). `format`: "" for OpenSSH's own, "PEM" for the traditional one.
inline void make_ssh_key(const std::filesystem::path& path, const std::string& type, const std::string& format = "",
                         const std::string& passphrase = "") {
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "morvane-test",
                                   "-f", path.string()};
  if (!format.empty()) {
    argv.push_back("-m");
    argv.push_back(format);
  }
  RunAs{}.run(argv, path.string() + ".log");
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SshdServer {
 public:
  static constexpr const char* kPassword = "ssh-Secret-4711";

  SshdServer() : dir_("morvane-sshd") {
    const auto& dir = dir_.path();
    make_ssh_key(dir / "host_key", "ed25519");
    std::ofstream(dir / "authorized_keys").flush();
    std::filesystem::create_directory(remote_tmp());
    log_ = dir / "sshd.log";
    std::ofstream(log_).flush();
    port_ = free_loopback_port();
    std::ofstream(dir / "sshd_config") << "Port " << port_ << "\n"
                                       << "ListenAddress 127.0.0.1\n"
                                       << "HostKey " << (dir / "host_key").string() << "\n"
                                       << "PidFile none\n"
                                       << "UsePAM no\n"
                                       << "StrictModes no\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "PubkeyAuthentication yes\n"
                                       << "PasswordAuthentication " << (password_sign_in() ? "yes" : "no") << "\n"
                                       << "KbdInteractiveAuthentication no\n"
                                       << "PermitRootLogin yes\n"
                                       // Debian's bash reads the account's ~/.bashrc for a
                                       // command from sshd when it is the first shell level; one
                                       // level up, the account's own start-up files (slow ones
                                       // on some machines) stay out of the sessions.
                                       << "SetEnv TMPDIR=" << remote_tmp().string() << " SHLVL=1\n"
                                       << "LogLevel VERBOSE\n";
    if (password_sign_in()) {
      std::ofstream(dir / "shadow") << "root:" << kPasswordHash << ":19000:0:99999:7:::\n";
    }
    spawn();
    wait_until_ready();
  }
  ~SshdServer() { stop_child(pid_, SIGTERM); }
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  //! The account that signs in: the one the tests run as.
  static std::string user() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr) throw std::runtime_error("no account for this process");
    return entry->pw_name;
  }
  //! Whether the server takes kPassword: only as root, where a private mount
  //! namespace can be made (some containers forbid it).
  static bool password_sign_in() {
    static const bool possible = ::geteuid() == 0 && private_mounts_possible();
    return possible;
  }

  //! Lets the private key whose public key is at `public_key` sign in.
  void authorize(const std::filesystem::path& public_key) const {
    std::ofstream(dir_.path() / "authorized_keys", std::ios::app) << read_text_file(public_key);
  }
  //! A known_hosts line for this server's host key.
  std::string known_hosts_line() const { return host_entry(read_text_file(dir_.path() / "host_key.pub")); }
  //! A known_hosts line giving this server another host key, of the same type.
  std::string other_known_hosts_line() const {
    make_ssh_key(dir_.path() / "other_key", "ed25519");
    return host_entry(read_text_file(dir_.path() / "other_key.pub"));
  }
  //! The "SHA256:..." fingerprint of the host key.
  std::string host_key_fingerprint() const {
    const auto out = dir_.path() / "fingerprint";
    RunAs{}.run({"/bin/sh", "-c", "/usr/bin/ssh-keygen -l -E sha256 -f \"$0\" | cut -d' ' -f2",
                 (dir_.path() / "host_key.pub").string()},
                out);
    std::string text = read_text_file(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  //! The temporary directory of the scripts the server runs (their TMPDIR).
  std::filesystem::path remote_tmp() const { return dir_.path() / "remote-tmp"; }
  const std::filesystem::path& log() const { return log_; }

 private:
  // sha512-crypt of kPassword.
  static constexpr const char* kPasswordHash =
      "$6$morvanetest$k1gICX7Zh0stw5HYjpw.jfzmQmdMOqZgLj3AqHipKDxUx0XHAmi4vulYxx.QTTajb1vGwHNnU46mfDMTEyjPe1";

  std::string host_entry(const std::string& public_key) const {
    std::istringstream words(public_key);
    std::string type;
    std::string key;
    words >> type >> key;
    return "[127.0.0.1]:" + port_text() + " " + type + " " + key + "\n";
  }

  // Tries, in a child, what spawn() does before sshd starts.
  static bool private_mounts_possible() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void spawn() {
    const std::string config = (dir_.path() / "sshd_config").string();
    const std::string shadow = (dir_.path() / "shadow").string();
    const bool as_root = password_sign_in();
    // Root's sshd without a private /run still needs its privilege-separation
    // directory, which the package's start-up would make.
    if (::geteuid() == 0 && !as_root) ::mkdir("/run/sshd", 0755);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ != 0) return;
    const int out = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (as_root) {
      // Mounts made here are seen by this server alone.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/sshd", 0755) != 0 ||
          ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
        ::perror("private mounts for sshd");
        ::_exit(125);
      }
    }
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // Waits until the server greets a connection with its banner, or fails
  // once it has ended.
  void wait_until_ready() {
    for (;;) {
      if (!child_running(pid_)) {
        pid_ = -1;
        throw std::runtime_error("sshd did not start: " + read_text_file(log_));
      }
      if (greets()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool greets() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      char banner[8] = {};
      ok = ::recv(fd, banner, 4, MSG_WAITALL) == 4 && std::string(banner, 4) == "SSH-";
    }
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  std::filesystem::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace morvane::testing
