// Debian's PostgreSQL 15 started for one test: a fresh cluster in a temporary
// directory, listening on a free loopback port with password sign-in, as the
// `postgres` system user when the tests run as root, or a hot standby of
// one. The destructor stops it and removes the cluster.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace morvane::testing {

class PostgresServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kUser = "morvane";
  static constexpr const char* kPassword = "pg-Secret-4711";

  //! `settings`: further server settings, each "name=value".
  explicit PostgresServer(const std::vector<std::string>& settings = {})
      : dir_("morvane-pg"), run_as_(RunAs::for_server("postgres")) {
    const auto data = dir_.path() / "data";
    const auto password_file = dir_.path() / "password";
    std::ofstream(password_file) << kPassword << "\n";
    log_ = dir_.path() / "server.log";
    std::ofstream(log_).flush();
    run_as_.own(dir_.path());
    run_as_.run({std::string(kBin) + "/initdb", "-D", data.string(), "-U", kUser, "--pwfile=" + password_file.string(),
                 "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--no-sync"},
                log_);
    start(data, settings);
  }
  //! A hot standby of `primary`: a copy made with pg_basebackup that streams
  //! from it and answers reads while in recovery. `settings` as above (the
  //! primary's are not copied).
  struct Standby {};
  PostgresServer(const PostgresServer& primary, Standby, const std::vector<std::string>& settings = {})
      : dir_("morvane-pg-standby"), run_as_(RunAs::for_server("postgres")) {
    const auto data = dir_.path() / "data";
    log_ = dir_.path() / "server.log";
    std::ofstream(log_).flush();
    run_as_.own(dir_.path());
    run_as_.run({std::string(kBin) + "/pg_basebackup", "-d",
                 "host=127.0.0.1 port=" + primary.port_text() + " user=" + kUser + " password=" + kPassword, "-D",
                 data.string(), "-R", "-X", "stream", "-c", "fast", "--no-sync"},
                log_);
    start(data, settings);
  }
  ~PostgresServer() { stop_child(pid_, SIGINT); }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  //! How many other sessions are running a query that contains `text`.
  std::string active_queries_with(const std::string& text) const {
    return exec("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
                "strpos(query, " + quoted(text) + ") > 0");
  }

  //! Runs `sql` as the superuser on `database` (several statements allowed);
  //! throws with the server's text on failure. Returns the first value of the
  //! last result, if any.
  std::string exec(const std::string& sql, const std::string& database = "postgres") const {
    PGconn* connection = connect(database);
    PGresult* result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(connection);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(sql + ": " + error);
    return value;
  }

 private:
  //! Starts the server on `data` on a free loopback port and waits until
  //! it answers.
  void start(const std::filesystem::path& data, const std::vector<std::string>& settings) {
    port_ = free_loopback_port();
    std::vector<std::string> command = {std::string(kBin) + "/postgres", "-D", data.string(), "-p",
                                        std::to_string(port_), "-k", dir_.path().string(), "-c",
                                        "listen_addresses=127.0.0.1", "-c", "fsync=off"};
    for (const auto& setting : settings) {
      command.push_back("-c");
      command.push_back(setting);
    }
    pid_ = run_as_.spawn(command, log_);
    wait_until_ready();
  }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  PGconn* connect(const std::string& database) const {
    const std::string port = port_text();
    const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), kUser, kPassword, database.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, 0);
    if (PQstatus(connection) != CONNECTION_OK) {
      const std::string error = PQerrorMessage(connection);
      PQfinish(connection);
      throw std::runtime_error("cannot connect to the test server: " + error);
    }
    return connection;
  }

  // Waits until the server accepts connections, or fails once it has ended.
  void wait_until_ready() {
    const std::string port = port_text();
    const char* keywords[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "postgres", "5", nullptr};
    while (PQpingParams(keywords, values, 0) != PQPING_OK) {
      if (!child_running(pid_)) {
        pid_ = -1;
        throw std::runtime_error("PostgreSQL did not start; see " + log_.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir dir_;
  RunAs run_as_;
  std::filesystem::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace morvane::testing
