// Debian's MariaDB started for one test: a fresh data directory in a
// temporary directory, listening on a free loopback port, as the `mysql`
// system user when the tests run as root, with a password account for the
// tests. The destructor stops it and removes the data.
#pragma once

#include <mysql.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

class MariaDbServer {
 public:
  static constexpr const char* kUser = "morvane";
  static constexpr const char* kPassword = "my-Secret-8123";

  MariaDbServer() : dir_("morvane-mariadb"), run_as_(RunAs::for_server("mysql")) {
    const auto data = dir_.path() / "data";
    log_ = dir_.path() / "server.log";
    socket_ = (dir_.path() / "mysqld.sock").string();
    // A temporary directory of its own: a starting server removes every
    // temporary table it finds in its temporary directory, and those of a
    // neighbour being set up at the same moment in a shared /tmp with them.
    const auto tmp = dir_.path() / "tmp";
    std::filesystem::create_directory(tmp);
    std::ofstream(log_).flush();
    run_as_.own(dir_.path());
    const std::string user = ::geteuid() == 0 ? "mysql" : "";
    std::vector<std::string> install = {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                                        "--auth-root-authentication-method=normal", "--skip-test-db",
                                        "--tmpdir=" + tmp.string()};
    if (!user.empty()) install.push_back("--user=" + user);
    run_as_.run(install, log_);
    port_ = free_loopback_port();
    pid_ = run_as_.spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data.string(),
                          "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--socket=" + socket_,
                          "--tmpdir=" + tmp.string(),
                          "--pid-file=" + (dir_.path() / "mysqld.pid").string(), "--skip-log-bin",
                          "--innodb-buffer-pool-size=16M"},
                         log_);
    wait_until_ready();
    exec(std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "'");
    exec(std::string("GRANT ALL ON *.* TO '") + kUser + "'@'%'");
  }
  ~MariaDbServer() { stop_child(pid_, SIGTERM); }
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  int port() const { return port_; }

  //! Runs one statement as root over the socket; throws with the server's
  //! text. Returns the first value of its first row, if any.
  std::string exec(const std::string& statement) const {
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql_real_connect(mysql, nullptr, "root", nullptr, nullptr, 0, socket_.c_str(), 0) == nullptr) {
      const std::string error = mysql_error(mysql);
      mysql_close(mysql);
      throw std::runtime_error("cannot connect to the test server: " + error);
    }
    std::string value;
    if (mysql_query(mysql, statement.c_str()) != 0) {
      const std::string error = mysql_error(mysql);
      mysql_close(mysql);
      throw std::runtime_error(statement + ": " + error);
    }
    if (MYSQL_RES* result = mysql_store_result(mysql)) {
      if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) value = row[0];
      mysql_free_result(result);
    }
    mysql_close(mysql);
    return value;
  }

 private:
  // Waits until the server takes a connection over its socket, or fails once
  // it has ended.
  void wait_until_ready() {
    for (;;) {
      MYSQL* mysql = mysql_init(nullptr);
      const bool ready = mysql_real_connect(mysql, nullptr, "root", nullptr, nullptr, 0, socket_.c_str(), 0) != nullptr;
      mysql_close(mysql);
      if (ready) return;
      if (!child_running(pid_)) {
        pid_ = -1;
        throw std::runtime_error("MariaDB did not start; see " + log_.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir dir_;
  RunAs run_as_;
  std::filesystem::path log_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace morvane::testing
