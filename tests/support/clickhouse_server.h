// A throwaway ClickHouse server for tests: Debian's clickhouse-server with a
// configuration written into a fresh directory, listening on 127.0.0.1 on
// ports the system picked, as the `clickhouse` user when the tests run as
// root. The constructor returns once the server answers its ping; the
// destructor stops it and waits for it to end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/http/client.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

class ClickhouseServer {
 public:
  static constexpr const char* kUser = "default";
  //! How long a server may take to come up on a loaded machine.
  static constexpr std::chrono::seconds kStartLimit{120};

  // Writes config.xml and users.xml into dir_, starts the server on their settings, then polls
  // /ping every 50 ms; it throws if the child exits first or if kStartLimit passes.
  explicit ClickhouseServer(std::string password) : password_(std::move(password)) {
    const auto& root = dir_.path();
    http_port_ = free_loopback_port();
    // The TCP port only goes into config.xml; tests talk to the server over HTTP alone, so only
    // http_port_ is kept.
    const int tcp_port = free_loopback_port();
    // The path settings below name these subdirectories, each with a trailing slash;
    // create_directory throws if one cannot be made.
    for (const char* sub : {"data", "tmp", "user_files", "format_schemas"}) std::filesystem::create_directory(root / sub);
    std::ofstream(root / "config.xml") << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <logger><level>warning</level><log>" << (root / "server.log").string() << "</log><errorlog>"
        << (root / "error.log").string() << "</errorlog></logger>\n"
        << "  <http_port>" << http_port_ << "</http_port>\n  <tcp_port>" << tcp_port << "</tcp_port>\n"
        << "  <listen_host>127.0.0.1</listen_host>\n"
        << "  <path>" << (root / "data").string() << "/</path>\n"
        << "  <tmp_path>" << (root / "tmp").string() << "/</tmp_path>\n"
        << "  <user_files_path>" << (root / "user_files").string() << "/</user_files_path>\n"
        << "  <format_schema_path>" << (root / "format_schemas").string() << "/</format_schema_path>\n"
        << "  <users_config>users.xml</users_config>\n"
        << "  <default_profile>default</default_profile>\n  <default_database>default</default_database>\n"
        << "  <mark_cache_size>5368709</mark_cache_size>\n</yandex>\n";
    std::ofstream(root / "users.xml") << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <profiles><default></default></profiles>\n  <users><default>\n"
        << "    <password>" << password_ << "</password>\n"
        << "    <networks><ip>127.0.0.1</ip></networks>\n"
        << "    <profile>default</profile><quota>default</quota>\n  </default></users>\n"
        << "  <quotas><default></default></quotas>\n</yandex>\n";
    // With the setpriv prefix inserted at the front below, the server binary and its config flag
    // become the arguments setpriv runs.
    std::vector<std::string> argv = {"/usr/sbin/clickhouse-server", "--config-file=" + (root / "config.xml").string()};
    // As root, the whole directory goes to clickhouse before the spawn, so the server, dropped to
    // that user, can write its data and logs; a nonzero chown exit throws before anything starts.
    if (::geteuid() == 0) {
      const std::string chown = "chown -R clickhouse:clickhouse '" + root.string() + "'";
      if (std::system(chown.c_str()) != 0) throw std::runtime_error("could not hand the directory to clickhouse");
      argv.insert(argv.begin(), {"setpriv", "--reuid=clickhouse", "--regid=clickhouse", "--clear-groups"});
    }
    // The server's own output is discarded, since config.xml sends its logging to server.log and
    // error.log; quiet is closed when the constructor ends, after the spawn.
    UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    SpawnOptions options;
    options.argv = argv;
    options.working_dir = root;
    options.stdout_fd = quiet.get();
    options.stderr_fd = quiet.get();
    auto pid = spawn_process(options);
    if (!pid) throw std::runtime_error("could not start clickhouse-server: " + pid.error());
    pid_ = *pid;
    // steady_clock keeps the deadline from moving if the wall clock is changed during start-up.
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (!answers_ping()) {
      int status = 0;
      // With WNOHANG this returns pid_ only once the child has exited, and that call reaps it;
      // clearing pid_ keeps stop() from signalling a pid that may be reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("clickhouse-server ended before it listened");
      }
      if (std::chrono::steady_clock::now() > limit) {
        // The destructor does not run when a constructor throws, so the server is stopped here
        // before the exception leaves.
        stop();
        throw std::runtime_error("clickhouse-server did not come up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ClickhouseServer() { stop(); }
  ClickhouseServer(const ClickhouseServer&) = delete;
  ClickhouseServer& operator=(const ClickhouseServer&) = delete;

  int http_port() const { return http_port_; }
  const std::string& password() const { return password_; }

  //! Runs `statement` as the test's set-up; throws with the server's text.
  void execute(const std::string& statement) const {
    // The statement goes as the POST body to the root path, with the user and password in headers;
    // a non-200 answer's body or the transport error's text becomes the exception message.
    auto url = http::Url::parse("http://127.0.0.1:" + std::to_string(http_port_) + "/");
    http::Request request = http::Request::post(*url, http::Body::raw("text/plain", statement));
    request.headers = {{"X-ClickHouse-User", kUser}, {"X-ClickHouse-Key", password_}};
    const auto answer = http::send(request);
    if (!answer || answer->status != 200) {
      throw std::runtime_error("clickhouse set-up failed: " + (answer ? answer->body : answer.error().text));
    }
  }

 private:
  // Short timeouts keep one probe of a server still starting from stalling the loop; any error or
  // non-200 status counts as not answering yet.
  bool answers_ping() const {
    auto url = http::Url::parse("http://127.0.0.1:" + std::to_string(http_port_) + "/ping");
    http::Request request = http::Request::get(*url);
    request.connect_timeout = std::chrono::seconds(2);
    request.total_timeout = std::chrono::seconds(5);
    const auto answer = http::send(request);
    return answer && answer->status == 200;
  }
  void stop() {
    // pid_ is -1 when the server never started, was reaped by the constructor, or was already
    // stopped, so a second call does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)wait_process(pid_);
    pid_ = -1;
  }

  // Declared first, dir_ exists before the constructor body writes into it and is destroyed only
  // after the destructor has stopped the server.
  TempDir dir_{"morvane-clickhouse"};
  std::string password_;
  int http_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace morvane::testing
