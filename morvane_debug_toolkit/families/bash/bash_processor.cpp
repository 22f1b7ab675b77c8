/*
 * Runs a bash script either locally, from a file in a private directory, or on a remote host
 * through libssh, and returns the exit status with trimmed, merged output. The constructor parses
 * the connection settings once, and any key, host, user or password makes the processor remote.
 * execute_command first runs a fixed test script under kConnectionTimeout, then runs the caller's
 * script under timeout_. A remote run connects, checks the host key, authenticates, and then feeds
 * the script to "bash -s" on standard input under one deadline. The remote command is killed when
 * that deadline passes.
 */
#include "families/bash/bash_processor.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "common/command/private_directory.h"
#include "common/command/process_runner.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kTestScript = "echo \"Connection successful\"";
// The test passes only when the exit status is 0 and the trimmed output equals this text exactly.
constexpr std::string_view kTestAnswer = "Connection successful";
// Starts the time-out texts, the script-failure texts and the log lines.
constexpr std::string_view kPrefix = "BashProcessor.execute_command:: ";
// Standard error joins standard output in the order written; the script comes
// on standard input.
constexpr const char* kRemoteCommand = "bash -s 2>&1";
// How long one wait for the channel lasts before the deadline is looked at.
constexpr int kReadSliceMs = 200;

// These deleters release each libssh handle on every exit path, exceptions included; a session
// that is still connected is disconnected before it is freed.
struct SessionFree {
  void operator()(ssh_session session) const {
    if (ssh_is_connected(session) != 0) ssh_disconnect(session);
    ssh_free(session);
  }
};
struct ChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;
using Channel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

std::string session_error(ssh_session session) { return ssh_get_error(session); }

// A 30-second timeout reads "...timed out after 30s.".
std::string timeout_text(std::chrono::seconds timeout) {
  return std::string(kPrefix) + "Error: Command execution timed out after " + std::to_string(timeout.count()) + "s.";
}

//! Bounds libssh's blocking waits by the time left until `deadline` (at
//! least a second: libssh counts whole seconds, and 0 would mean no bound).
void bound_waits(ssh_session session, std::chrono::steady_clock::time_point deadline) {
  // Rounds up, so 2.3 s left gives 3; a deadline already passed still gives 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  const long seconds = std::max<long>(1, static_cast<long>(left.count()));
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
}

//! "SHA256:..." of the server's host key, or "" when it cannot be had.
std::string host_key_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return {};
  const Key key(raw);
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // The raw hash is freed right after formatting; only the text form is kept.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return {};
  std::string fingerprint(text);
  ssh_string_free_char(text);
  return fingerprint;
}

//! Refuses every host key that known_hosts does not hold for this host.
void check_host_key(ssh_session session, const std::string& shown_host) {
  // Only an exact known_hosts match passes; the fingerprint is fetched just to show it in the
  // refusal.
  const ssh_known_hosts_e state = ssh_session_is_known_server(session);
  if (state == SSH_KNOWN_HOSTS_OK) return;
  const std::string fingerprint = host_key_fingerprint(session);
  switch (state) {
    case SSH_KNOWN_HOSTS_CHANGED:
      throw ToolkitError("The SSH host key of " + shown_host + " has changed: the server now shows " + fingerprint +
                         ". The connection was refused; check the server's key and correct known_hosts yourself.");
    case SSH_KNOWN_HOSTS_OTHER:
      throw ToolkitError("The SSH host key of " + shown_host + " (" + fingerprint +
                         ") is of another type than the one known_hosts holds for it. The connection was refused; "
                         "check the server's key and correct known_hosts yourself.");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      throw ToolkitError("The SSH host key of " + shown_host + " is not known (" + fingerprint +
                         "). The connection was refused; check the fingerprint and add the key to known_hosts "
                         "yourself, for example by connecting once with ssh.");
    // Any other state, such as a failed lookup, quotes the session's own error text.
    default:
      throw ToolkitError("The SSH host key of " + shown_host + " could not be checked: " + session_error(session));
  }
}

// Covers both plain DSA keys and DSA certificates.
bool is_dsa(const Key& key) {
  const auto type = ssh_key_type(key.get());
  return type == SSH_KEYTYPE_DSS || type == SSH_KEYTYPE_DSS_CERT01;
}

const std::string kDsaRefused =
    "Error with all types of supported key types: DSA keys are not supported; use an RSA, Ed25519 or ECDSA key.";

//! The PEM key read with the password as its passphrase.
Key read_private_key(const std::string& pem, const std::string& password) {
  // A PEM header naming DSA is refused before parsing; a DSA key whose header does not say so is
  // caught after import by is_dsa.
  if (pem.find("BEGIN DSA PRIVATE KEY") != std::string::npos) throw ToolkitError(kDsaRefused);
  ssh_key raw = nullptr;
  const int status =
      ssh_pki_import_privkey_base64(pem.c_str(), password.empty() ? nullptr : password.c_str(), nullptr, nullptr, &raw);
  Key key(raw);
  if (status != SSH_OK || !key) {
    throw ToolkitError(
        "Error with all types of supported key types: the PEM key is no RSA, Ed25519 or ECDSA private key that can "
        "be read (an encrypted key takes the password as its passphrase).");
  }
  if (is_dsa(key)) throw ToolkitError(kDsaRefused);
  return key;
}

// Tries the PEM key first, then the password, including after a refused key, and the SSH agent and
// ~/.ssh keys only when neither a key nor a password was given.
void authenticate(ssh_session session, const std::string& user, const std::string& password,
                  const std::string& pem) {
  // Messages name the user, never the password.
  const std::string who = user.empty() ? std::string("the default user") : "user " + user;
  if (!pem.empty()) {
    const Key key = read_private_key(pem, password);
    if (ssh_userauth_publickey(session, nullptr, key.get()) == SSH_AUTH_SUCCESS) return;
    if (password.empty()) {
      throw ToolkitError("Authentication error: the server did not accept the key for " + who + ".");
    }
  }
  if (!password.empty()) {
    if (ssh_userauth_password(session, nullptr, password.c_str()) == SSH_AUTH_SUCCESS) return;
    throw ToolkitError("Authentication error: the server did not accept the " +
                       std::string(pem.empty() ? "password" : "key or the password") + " for " + who + ".");
  }
  if (ssh_userauth_publickey_auto(session, nullptr, nullptr) == SSH_AUTH_SUCCESS) return;
  throw ToolkitError("Authentication error: no key of the SSH agent or of ~/.ssh was accepted for " + who +
                     "; give a PEM key or a password.");
}

//! Reads stdout and stderr of `channel` until the remote end closes them or
//! `deadline` passes; answers false at the deadline.
bool read_channel(ssh_session session, ssh_channel channel, std::chrono::steady_clock::time_point deadline,
                  command::OutputCapture& output, command::OutputCapture& errors) {
  char buffer[16384];
  const auto drain_errors = [&] {
    for (;;) {
      // The last argument 1 selects the stderr stream; the read is nonblocking, so draining never
      // delays the stdout loop.
      const int got = ssh_channel_read_nonblocking(channel, buffer, sizeof(buffer), 1);
      if (got == SSH_ERROR) throw ToolkitError("SSH connection error: " + session_error(session));
      if (got <= 0) return;
      errors.append(std::string_view(buffer, static_cast<size_t>(got)));
    }
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits at most kReadSliceMs on stdout, so the deadline is looked at about every 200 ms; 0
    // means nothing arrived in that slice.
    const int got = ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 0, kReadSliceMs);
    if (got == SSH_ERROR) throw ToolkitError("SSH connection error: " + session_error(session));
    if (got > 0) output.append(std::string_view(buffer, static_cast<size_t>(got)));
    drain_errors();
    // Stops only when this read got nothing and the channel is at end of file, so data that
    // arrives together with the EOF is still read.
    if (got == 0 && ssh_channel_is_eof(channel) != 0) return true;
  }
}

}  // namespace

BashProcessor::BashProcessor(Connection connection)
    : password_(std::move(connection.remote_password)), pem_(trim(connection.remote_pem)) {
  std::string host(trim(connection.remote_host));
  user_ = std::string(trim(connection.remote_user));
  // Splits at the last "@", and a user given in the host overrides remote_user: host "ops@db1"
  // with user "root" connects as ops to db1.
  if (const auto at = host.rfind('@'); at != std::string::npos) {
    user_ = host.substr(0, at);
    host = host.substr(at + 1);
  }
  host_ = std::move(host);
  const std::string_view port = trim(connection.port);
  if (!port.empty()) {
    int value = 0;
    // The whole text must parse: "22" passes, while "22x", "0", "-1" and "70000" fail. An empty
    // port keeps port_'s default.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      throw ToolkitError("The SSH port is not a number from 1 to 65535: " + std::string(port));
    }
    port_ = value;
  }
  // A password alone is enough to make the processor remote; with no settings at all, scripts run
  // locally.
  remote_ = !pem_.empty() || !host_.empty() || !user_.empty() || !password_.empty();
}

BashProcessor::ScriptOutcome BashProcessor::run_script(std::string_view script, std::chrono::seconds timeout) const {
  if (script.size() > kMaxScriptBytes) {
    throw ToolkitError("The script is longer than " + std::to_string(kMaxScriptBytes) + " bytes.");
  }
  return remote_ ? run_remote(script, timeout) : run_local(script, timeout);
}

BashProcessor::ScriptOutcome BashProcessor::run_local(std::string_view script, std::chrono::seconds timeout) const {
  auto directory = command::PrivateDirectory::create("morvane-bash");
  if (!directory) throw ToolkitError("Could not create a private directory for the script: " + directory.error());
  const auto file = directory->write_file("script.sh", script);
  if (!file) throw ToolkitError("Could not write the script: " + file.error());
  // bash reads the file; "$1" keeps its path one word whatever it holds.
  auto outcome = command::run_command(
      command::RunRequest{{{"bash", "-c", "exec bash \"$1\" 2>&1", "bash", file->string()}}, timeout, {}});
  if (!outcome) throw ToolkitError("bash could not be started: " + outcome.error());
  if (outcome->timed_out) throw ToolkitError(timeout_text(timeout));
  std::string output = std::move(outcome->stdout_text);
  // Only stderr that is not whitespace is appended, after a newline.
  if (!is_blank(outcome->stderr_text)) output += "\n" + outcome->stderr_text;
  return {outcome->exit_code, std::string(trim(output))};
}

BashProcessor::ScriptOutcome BashProcessor::run_remote(std::string_view script, std::chrono::seconds timeout) const {
  // host:port, such as "db1:22", shown in the host-key messages.
  const std::string shown_host = host_ + ":" + std::to_string(port_);
  Session session(ssh_new());
  if (!session) throw ToolkitError("SSH connection error: no session could be made");
  // Until the script starts, each blocking libssh wait is bounded by kConnectionTimeout.
  const long timeout_seconds = static_cast<long>(kConnectionTimeout.count());
  const int port = port_;
  const bool process_config = false;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, host_.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout_seconds);
  // The connector alone says where and how to connect, not ~/.ssh/config.
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  if (!user_.empty()) ssh_options_set(session.get(), SSH_OPTIONS_USER, user_.c_str());
  if (const auto& known_hosts = toolkit_settings().ssh_known_hosts_file) {
    ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts->c_str());
  }
  if (ssh_connect(session.get()) != SSH_OK) {
    throw ToolkitError("SSH connection error: " + session_error(session.get()));
  }
  // The host key is checked before authenticating, so no key or password is offered to a server
  // that known_hosts does not list.
  check_host_key(session.get(), shown_host);
  authenticate(session.get(), user_, password_, pem_);

  Channel channel(ssh_channel_new(session.get()));
  // A failure in any of the three steps is reported with the session's last error.
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK ||
      ssh_channel_request_exec(channel.get(), kRemoteCommand) != SSH_OK) {
    throw ToolkitError("SSH connection error: " + session_error(session.get()));
  }

  // The script runs from here on, and its time-out with it. Whatever fails
  // once the time-out has passed failed because of it: that is the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  // From here on, libssh waits are bounded by the script's remaining time rather than by the
  // connection timeout.
  bound_waits(session.get(), deadline);
  command::OutputCapture output;
  command::OutputCapture errors;
  bool finished = false;
  try {
    // A write waiting for the script to read may come back having written
    // nothing; the deadline ends that too.
    for (size_t sent = 0; sent < script.size() && !past_deadline();) {
      // At most 32 KiB go out per call; a write may send less than the chunk, so sent advances by
      // what was written.
      const auto chunk = static_cast<uint32_t>(std::min<size_t>(script.size() - sent, 32768));
      const int written = ssh_channel_write(channel.get(), script.data() + sent, chunk);
      if (written == SSH_ERROR) throw ToolkitError("SSH connection error: " + session_error(session.get()));
      sent += static_cast<size_t>(written);
    }
    // bash -s reads a last line without its newline too; end of input ends it.
    if (!past_deadline()) {
      if (ssh_channel_send_eof(channel.get()) != SSH_OK) {
        throw ToolkitError("SSH connection error: " + session_error(session.get()));
      }
      finished = read_channel(session.get(), channel.get(), deadline, output, errors);
    }
  } catch (const ToolkitError&) {
    // Errors raised before the deadline propagate unchanged; after it they turn into the time-out
    // answer below.
    if (!past_deadline()) throw;
  }
  // Unfinished covers a timed-out read, a write loop cut short by the deadline and an error caught
  // after the deadline; in each case the remote command is killed and the channel closed.
  if (!finished) {
    ssh_channel_request_send_signal(channel.get(), "KILL");
    ssh_channel_close(channel.get());
    throw ToolkitError(timeout_text(timeout));
  }
  output.finish();
  errors.finish();
  // The exit status may trail the end of output; wait for it no longer than
  // the time left.
  bound_waits(session.get(), deadline);
  // This wait is bounded by the remaining time set just above.
  const int status = ssh_channel_get_exit_status(channel.get());
  ssh_channel_close(channel.get());

  std::string text = output.text();
  // Stderr is usually empty, since kRemoteCommand merges it into stdout; any text it has is
  // appended after a newline.
  if (!is_blank(errors.text())) text += "\n" + errors.text();
  return {status, std::string(trim(text))};
}

bool BashProcessor::test_connection() {
  // Uses kConnectionTimeout, not the command's timeout_.
  const auto outcome = run_script(kTestScript, kConnectionTimeout);
  return outcome.exit_status == 0 && outcome.output == kTestAnswer;
}

std::string BashProcessor::execute_command(std::string_view command) {
  try {
    // Any failure of the test, including a wrong answer, becomes "Remote Server not reachable:
    // ..." and the command is not run; the test also runs in local mode.
    if (!test_connection()) throw ToolkitError("the test script did not answer \"Connection successful\"");
  } catch (const std::exception& error) {
    log_error(std::string(kPrefix) + "Exception occurred while testing connection: " + error.what());
    throw ToolkitError(std::string("Remote Server not reachable: ") + error.what());
  }
  try {
    auto outcome = run_script(command, timeout_);
    // A non-zero exit puts the script's output into the error text, for example "Script failed
    // with exit status 2. Error output:" followed by the output.
    if (outcome.exit_status != 0) {
      throw ToolkitError(std::string(kPrefix) + "Script failed with exit status " +
                         std::to_string(outcome.exit_status) + ". Error output:\n" + outcome.output);
    }
    return std::move(outcome.output);
  } catch (const ToolkitError& error) {
    // Logs the failure once, then rethrows it unchanged.
    log_error(error.what());
    throw;
  }
}

}  // namespace morvane::toolkit
