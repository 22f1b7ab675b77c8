// The Bash family for real: scripts run by the local bash, and over SSH
// against Debian's sshd started by the test (tests/support/sshd_server.h)
// with a known_hosts file of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "families/bash/bash_processor.h"
#include "families/bash/bash_source_manager.h"
#include "core/settings.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_cli.h"
#include "tests/support/local_server.h"
#include "tests/support/sshd_server.h"
#include "tests/support/temp_dir.h"

namespace bash_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::make_ssh_key;
using morvane::testing::read_text_file;
using morvane::testing::SshdServer;
using morvane::testing::TempDir;
namespace fs = std::filesystem;

// A script whose output mixes both streams, ends in blanks, and holds
// characters a shell would expand if the text passed through a command line.
constexpr const char* kScript = "echo \"out $((6 * 7))\"\necho err >&2\nprintf '%s\\n' '$HOME; `x`'\nprintf 'x  \\n\\n'";
constexpr const char* kScriptOutput = "out 42\nerr\n$HOME; `x`\nx";

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

BashTask command_task(const std::string& command, const std::string& remote_server = "") {
  BashTask task;
  task.set_type(BashTask::COMMAND);
  task.mutable_command()->mutable_command()->set_value(command);
  if (!remote_server.empty()) task.mutable_command()->mutable_remote_server()->set_value(remote_server);
  return task;
}

// Every case points the toolkit's known_hosts at a file of its own and keeps
// the local scripts' temporary directory (TMPDIR) to itself.
class BashFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = toolkit_settings();
    auto settings = saved_settings_;
    settings.ssh_known_hosts_file = known_hosts().string();
    set_toolkit_settings(settings);
    fs::create_directory(local_tmp());
    const char* tmpdir = ::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", local_tmp().c_str(), 1);
  }
  void TearDown() override {
    set_toolkit_settings(saved_settings_);
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path known_hosts() const { return dir_.path() / "known_hosts"; }
  fs::path local_tmp() const { return dir_.path() / "tmp"; }
  void write_known_hosts(const std::string& text) const { std::ofstream(known_hosts()) << text; }

  TempDir dir_{"morvane-bash"};
  ToolkitSettings saved_settings_;
  std::optional<std::string> saved_tmpdir_;
};

class BashOverSsh : public BashFamily {
 protected:
  void SetUp() override {
    BashFamily::SetUp();
    write_known_hosts(server_.known_hosts_line());
  }

  // A new key of `type` that the server accepts; answers its private key text.
  std::string authorized_key(const std::string& type, const std::string& format = "",
                             const std::string& passphrase = "") {
    const fs::path key = dir_.path() / ("id_" + type + format + std::to_string(++keys_));
    make_ssh_key(key, type, format, passphrase);
    server_.authorize(key.string() + ".pub");
    return read_text_file(key);
  }

  BashProcessor with_key(const std::string& pem, const std::string& password = "") const {
    return BashProcessor({"127.0.0.1", SshdServer::user(), password, pem, server_.port_text()});
  }

  void signs_in_and_runs(const std::vector<struct KeyCase>& cases);

  SshdServer server_;
  int keys_ = 0;
};

struct KeyCase {
  const char* name;
  std::string type;
  std::string format;
  std::string passphrase;
};

// Each key signs in and runs the script; nothing is written on the server's
// side or on ours, and known_hosts stays as it was.
void BashOverSsh::signs_in_and_runs(const std::vector<KeyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Surrounding blanks of the PEM text are dropped.
    auto processor = with_key("\n  " + authorized_key(c.type, c.format, c.passphrase) + "\n\n", c.passphrase);
    ASSERT_TRUE(processor.is_remote());
    EXPECT_TRUE(processor.test_connection());
    EXPECT_EQ(processor.execute_command(kScript), kScriptOutput);
  }
  EXPECT_TRUE(entries(server_.remote_tmp()).empty());
  EXPECT_TRUE(entries(local_tmp()).empty());
  EXPECT_EQ(read_text_file(known_hosts()), server_.known_hosts_line());
}

TEST_F(BashOverSsh, SignsInWithEd25519AndRsaKeysAndRunsTheScriptFromStandardInput) {
  signs_in_and_runs({{"ed25519, OpenSSH format", "ed25519", "", ""}, {"RSA, traditional PEM", "rsa", "PEM", ""}});
}

TEST_F(BashOverSsh, SignsInWithEcdsaAndEncryptedKeys) {
  signs_in_and_runs({{"ECDSA, traditional PEM", "ecdsa", "PEM", ""},
                     {"ECDSA, OpenSSH format", "ecdsa", "", ""},
                     {"ed25519 with the password as its passphrase", "ed25519", "", "key-Pass-99"}});
}

TEST_F(BashOverSsh, SignsInWithAPassword) {
  if (!SshdServer::password_sign_in()) {
    GTEST_SKIP() << "password sign-in needs the tests to run as root (sshd then checks a private shadow file)";
  }
  // "user@host" in the host sets the user.
  BashProcessor processor({"root@127.0.0.1", "", SshdServer::kPassword, "", server_.port_text()});
  EXPECT_EQ(processor.user(), "root");
  EXPECT_EQ(processor.execute_command("id -un"), "root");

  BashProcessor wrong({"root@127.0.0.1", "", "not-the-password", "", server_.port_text()});
  EXPECT_EQ(failure_text<ToolkitError>([&] { wrong.test_connection(); }),
            "Authentication error: the server did not accept the password for user root.");
}

TEST_F(BashOverSsh, RefusesUnknownAndChangedHostKeysWithoutAddingThem) {
  const std::string pem = authorized_key("ed25519");
  const std::string host = "127.0.0.1:" + server_.port_text();
  const std::string fingerprint = server_.host_key_fingerprint();
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  struct Case {
    const char* name;
    std::string known_hosts;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no known_hosts entry", "",
       "The SSH host key of " + host + " is not known (" + fingerprint +
           "). The connection was refused; check the fingerprint and add the key to known_hosts yourself, for "
           "example by connecting once with ssh."},
      {"another key on record", server_.other_known_hosts_line(),
       "The SSH host key of " + host + " has changed: the server now shows " + fingerprint +
           ". The connection was refused; check the server's key and correct known_hosts yourself."},
  };
  const fs::path ran = server_.remote_tmp() / "ran";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.known_hosts);
    auto processor = with_key(pem);
    EXPECT_EQ(failure_text<ToolkitError>([&] { processor.test_connection(); }), c.refusal);
    EXPECT_EQ(failure_text<ToolkitError>([&] { processor.execute_command("touch " + ran.string()); }),
              "Remote Server not reachable: " + c.refusal);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(read_text_file(known_hosts()), c.known_hosts);
  }
}

TEST_F(BashOverSsh, ANonZeroExitGivesItsStatusAndOutput) {
  auto processor = with_key(authorized_key("ed25519"));
  EXPECT_EQ(failure_text<ToolkitError>([&] { processor.execute_command("echo partial\necho bad >&2\nexit 3"); }),
            "BashProcessor.execute_command:: Script failed with exit status 3. Error output:\npartial\nbad");
  EXPECT_TRUE(entries(local_tmp()).empty());
}

TEST_F(BashOverSsh, AScriptPastTheTimeOutIsStopped) {
  auto processor = with_key(authorized_key("ed25519"));
  // However long connecting and the connection test take on a loaded
  // machine, they spend none of the script's time-out.
  processor.set_timeout(std::chrono::seconds(1));
  // exec: the KILL sent at the time-out reaches the sleep itself.
  EXPECT_EQ(failure_text<ToolkitError>([&] { processor.execute_command("exec sleep 300"); }),
            "BashProcessor.execute_command:: Error: Command execution timed out after 1s.");
}

TEST_F(BashOverSsh, KeysThatCannotSignInFailWithClearTexts) {
  const std::string unauthorized = [&] {
    const fs::path key = dir_.path() / "stranger";
    make_ssh_key(key, "ed25519");
    return read_text_file(key);
  }();
  const fs::path dsa = dir_.path() / "dsa";
  make_ssh_key(dsa, "dsa", "PEM");
  const std::string dsa_refusal =
      "Error with all types of supported key types: DSA keys are not supported; use an RSA, Ed25519 or ECDSA key.";
  struct Case {
    const char* name;
    std::string pem;
    std::string password;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"DSA, traditional PEM", read_text_file(dsa), "", dsa_refusal},
      {"a key the server does not know", unauthorized, "",
       "Authentication error: the server did not accept the key for user " + SshdServer::user() + "."},
      {"not a key at all", "-----BEGIN OPENSSH PRIVATE KEY-----\nnonsense\n-----END OPENSSH PRIVATE KEY-----", "",
       "Error with all types of supported key types: the PEM key is no RSA, Ed25519 or ECDSA private key that can be "
       "read (an encrypted key takes the password as its passphrase)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = with_key(c.pem, c.password);
    EXPECT_EQ(failure_text<ToolkitError>([&] { processor.test_connection(); }), c.text);
  }
}

TEST_F(BashFamily, AClosedPortIsNotReachable) {
  const int port = morvane::testing::free_loopback_port();
  BashProcessor processor({"127.0.0.1", "someone", "secret", "", std::to_string(port)});
  const std::string text = failure_text<ToolkitError>([&] { processor.execute_command("echo hi"); });
  EXPECT_EQ(text.rfind("Remote Server not reachable: SSH connection error: ", 0), 0u) << text;
}

TEST_F(BashFamily, RunsLocallyWithoutConnectionFieldsAndCleansUpOnEveryPath) {
  BashProcessor local;
  ASSERT_FALSE(local.is_remote());
  EXPECT_TRUE(local.test_connection());
  EXPECT_EQ(local.execute_command(kScript), kScriptOutput);
  EXPECT_EQ(failure_text<ToolkitError>([&] { local.execute_command("echo partial; echo bad >&2; exit 4"); }),
            "BashProcessor.execute_command:: Script failed with exit status 4. Error output:\npartial\nbad");
  local.set_timeout(std::chrono::seconds(1));
  EXPECT_EQ(failure_text<ToolkitError>([&] { local.execute_command("sleep 300"); }),
            "BashProcessor.execute_command:: Error: Command execution timed out after 1s.");
  EXPECT_TRUE(entries(local_tmp()).empty());
}

TEST_F(BashFamily, AConnectionTestSlowerThanTheTimeOutStillLeavesTheScriptItsTimeOut) {
  // bash starts the connection test's echo only after the script's whole
  // time-out has gone by; the server is reachable all the same, and the
  // script then runs past its own time-out.
  const std::string real_bash = morvane::testing::program_on_path("bash");
  ASSERT_FALSE(real_bash.empty());
  const morvane::testing::FakeCliPath path(dir_.path() / "cli", "");
  path.add_program("bash",
                   "for arg; do last=$arg; done\n"
                   "if [ \"$1\" = -c ] && grep -q 'Connection successful' \"$last\"; then sleep 2; fi\n"
                   "exec " + real_bash + " \"$@\"");
  BashProcessor local;
  local.set_timeout(std::chrono::seconds(1));
  EXPECT_EQ(failure_text<ToolkitError>([&] { local.execute_command("sleep 300"); }),
            "BashProcessor.execute_command:: Error: Command execution timed out after 1s.");
  EXPECT_TRUE(entries(local_tmp()).empty());
}

TEST_F(BashFamily, ReadsTheConnectionFields) {
  struct Case {
    BashProcessor::Connection connection;
    bool remote;
    std::string user;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {{}, false, "", "", 22},
      {{"db1", "", "", "", ""}, true, "", "db1", 22},
      {{" ops@db1 ", "ignored", "", "", "2222"}, true, "ops", "db1", 2222},
      {{"", "", "", "  \n", ""}, false, "", "", 22},
      {{"", "", "pw", "", ""}, true, "", "", 22},
  };
  for (const auto& c : cases) {
    const BashProcessor processor(c.connection);
    EXPECT_EQ(processor.is_remote(), c.remote) << c.connection.remote_host;
    EXPECT_EQ(processor.user(), c.user);
    EXPECT_EQ(processor.host(), c.host);
    EXPECT_EQ(processor.port(), c.port);
  }
  for (const std::string port : {"0", "65536", "22x", "-1"}) {
    EXPECT_EQ(failure_text<ToolkitError>([&] { BashProcessor({"db1", "", "", "", port}); }),
              "The SSH port is not a number from 1 to 65535: " + port);
  }
}

TEST_F(BashFamily, ManagerRunsATaskAndRefusesNamedRemoteServers) {
  const BashSourceManager manager;
  Connector local;
  local.set_type(core::protos::BASH);
  const TimeRange window;

  const auto outcome = manager.execute_command(window, command_task("echo one; echo two"), &local);
  ASSERT_EQ(outcome.results.size(), 1u);
  const auto& outputs = outcome.results[0].bash_command_output().command_outputs();
  ASSERT_EQ(outputs.size(), 1);
  EXPECT_EQ(outputs[0].command().value(), "echo one; echo two");
  EXPECT_EQ(outputs[0].output().value(), "one\ntwo");

  const fs::path ran = dir_.path() / "ran";
  EXPECT_EQ(failure_text<ToolkitError>(
                [&] { manager.execute_command(window, command_task("touch " + ran.string(), "db1"), &local); }),
            "Error while executing Bash task: No remote servers assets found");
  EXPECT_EQ(failure_text<ToolkitError>(
                [&] { manager.execute_command(window, command_task("touch " + ran.string(), "db1"), nullptr); }),
            "Error while executing Bash task: No remote servers assets found");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_command(window, command_task("true"), nullptr); }),
            "Error while executing Bash task: Task execution Failed:: No Bash source found");
}

TEST_F(BashFamily, ManagerFormsAndTheNamedServerOfAProcessor) {
  const BashSourceManager manager;
  const auto& forms = manager.connector_form_configs;
  ASSERT_EQ(forms.size(), 18u);
  EXPECT_EQ(forms.front().name, "SSH Connection (UHKWT)");
  EXPECT_EQ(forms.front().description,
            "Connect to a remote server using SSH with user, host, PEM key, password and port.");
  EXPECT_EQ(forms[16].name, "SSH Connection (T)");
  EXPECT_EQ(forms[16].description, "Connect to a remote server using SSH with port.");
  EXPECT_EQ(forms[11].name, "SSH Connection (HW)");
  EXPECT_EQ(forms[11].description, "Connect to a remote server using SSH with host and password.");
  EXPECT_EQ(forms.back().name, "Local Execution");
  EXPECT_TRUE(forms.back().form_fields.empty());
  EXPECT_EQ(manager.get_connector_masked_keys(), (std::vector<std::string>{"REMOTE_SERVER_PEM", "REMOTE_SERVER_PASSWORD"}));

  struct Case {
    std::string connector_host;
    std::string server;
    std::string user;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"ops@db1", "db2", "ops", "db2"},
      {"ops@db1", "admin@db2", "admin", "db2"},
      {"db1", "db2", "", "db2"},
      {"ops@db1", "", "ops", "db1"},
  };
  for (const auto& c : cases) {
    Connector connector;
    connector.set_type(core::protos::BASH);
    add_key(connector, core::protos::REMOTE_SERVER_HOST, c.connector_host);
    const auto processor = manager.get_connector_processor(connector, Json{{"remote_server", c.server}});
    const auto* bash = dynamic_cast<const BashProcessor*>(processor.get());
    ASSERT_NE(bash, nullptr);
    EXPECT_EQ(bash->user(), c.user) << c.connector_host << " " << c.server;
    EXPECT_EQ(bash->host(), c.host) << c.connector_host << " " << c.server;
  }
}

}  // namespace
}  // namespace bash_toolkit_test
