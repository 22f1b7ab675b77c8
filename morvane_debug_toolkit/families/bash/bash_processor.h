// A shell script run for the Bash family: on the local machine when the
// connection names no server, user, key or password, otherwise on a server
// over SSH (libssh).
//
// Remote: the server's host key must already be in known_hosts (the toolkit's
// `ssh_known_hosts_file`, else the user's own); an unknown or changed key is
// refused with a text naming the host and the key's SHA256 fingerprint, and
// nothing is ever added. Sign-in with a PEM key (RSA, Ed25519 or ECDSA; the
// password is its passphrase) and then the password, or with the password
// alone, or with the agent's and ~/.ssh's keys when neither is given. The
// script goes to the standard input of `bash -s` on an exec channel: nothing
// is written on the server.
//
// Local: the script is a file in a private 0700 directory, removed whatever
// happens, run by bash in its own process group.
//
// Either way the output is standard output and error together, trimmed, and a
// script ends at its time-out (kTimeout unless set): the local process group
// killed, the remote one sent KILL. The time-out counts the script's own run
// only. Connecting, checking the host key, signing in, and the connection
// test's echo are bounded by kConnectionTimeout instead, so a slow server
// never spends a script's time, and a script that runs past its time-out is
// always reported as the time-out, never as a server that cannot be reached.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/framework/processor.h"

namespace morvane::toolkit {

class BashProcessor : public Processor {
 public:
  static constexpr std::chrono::seconds kTimeout{90};
  //! The bound of reaching the server: connecting, the host key, signing in,
  //! opening the channel, and the whole connection test.
  static constexpr std::chrono::seconds kConnectionTimeout{90};
  //! The longest script accepted, in bytes.
  static constexpr std::size_t kMaxScriptBytes = 1 << 20;

  struct Connection {
    //! "host" or "user@host"; the latter sets the user too.
    std::string remote_host;
    std::string remote_user;
    std::string remote_password;
    std::string remote_pem;
    //! Empty: 22.
    std::string port;
  };

  explicit BashProcessor(Connection connection = {});

  //! True when a server, user, key or password is set.
  bool is_remote() const { return remote_; }
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }
  int port() const { return port_; }

  //! Runs `echo "Connection successful"` the way a command runs and answers
  //! whether that came back; a connection, host-key or sign-in failure
  //! throws ToolkitError with its text.
  bool test_connection() override;
  //! The script's output. Throws ToolkitError: "Remote Server not reachable"
  //! (with the cause) when the connection test fails, the script's exit
  //! status and output when it is not 0, the time-out's text when the script
  //! runs past its time-out (whatever failed once it had passed).
  std::string execute_command(std::string_view command);

  //! A bound other than kTimeout for later scripts; the connection test keeps
  //! kConnectionTimeout.
  void set_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }

  struct ScriptOutcome {
    int exit_status = 0;
    std::string output;
  };

 private:
  //! Runs `script`, which may run for `timeout` once started.
  ScriptOutcome run_script(std::string_view script, std::chrono::seconds timeout) const;
  ScriptOutcome run_local(std::string_view script, std::chrono::seconds timeout) const;
  ScriptOutcome run_remote(std::string_view script, std::chrono::seconds timeout) const;

  bool remote_ = false;
  std::string host_;
  std::string user_;
  std::string password_;
  std::string pem_;
  int port_ = 22;
  std::chrono::seconds timeout_ = kTimeout;
};

}  // namespace morvane::toolkit
