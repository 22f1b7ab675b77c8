// Which reads of the bash tool's read-only programs ask because they could
// print a saved secret: every dot-place of the home, `.env` files and shell
// histories anywhere, reached directly, through links (symbolic and hard)
// or by a walk of a tree; and the everyday reads the walls cannot answer,
// which ask saying why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/shell_sandbox.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::tools {
namespace shell_read_rules_test {
namespace {

namespace fs = std::filesystem;

// A home full of other programs' credentials, a data directory, and a
// project with its own secrets next to plain files.
class ShellReadRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"home/.kube", "home/.terraform.d", "home/.config/doctl", "home/.oci", "data",
                                  "project/src", "project/logs", "project/.venv-free", "other"}) {
      fs::create_directories(root() / directory);
    }
    for (const char* file : {"home/.vault-token", "home/.my.cnf", "home/.s3cfg", "home/.pypirc",
                             "home/.databrickscfg", "home/.bash_history", "home/.kube/config",
                             "home/.terraform.d/credentials.tfrc.json", "home/.config/doctl/config.yaml",
                             "home/.oci/config", "home/notes.txt", "data/credentials.yaml", "project/.env",
                             "project/.env.production", "project/src/main.py", "project/logs/app.log",
                             "project/README.md", "other/.psql_history", "other/fish_history"}) {
      std::ofstream(root() / file) << "content of " << file << "\n";
    }
  }
  fs::path root() const { return dir_.path(); }
  std::string at(const char* relative) const { return (root() / relative).string(); }
  bool gated(const std::string& command, const char* working_directory = "project") const {
    const OrderedJson args = {{"command", command}, {"working_directory", at(working_directory)}};
    return requires_approval("bash_execute_command", args);
  }

  morvane::testing::TempDir dir_{"morvane-shell-read"};
  morvane::testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  morvane::testing::ScopedEnv data_{"MORVANE_DATA_DIR", (dir_.path() / "data").string()};
  morvane::testing::ScopedEnv kubeconfig_{"KUBECONFIG", nullptr};
};

TEST_F(ShellReadRules, EveryDotPlaceOfTheHomeAndSecretNamesAnywhereAsk) {
  const std::vector<std::string> asks = {
      // Any dot-file or dot-folder of the home, not a fixed list.
      "cat ~/.vault-token",
      "cat ~/.my.cnf",
      "head ~/.s3cfg",
      "cat ~/.pypirc",
      "cat ~/.databrickscfg",
      "cat ~/.terraform.d/credentials.tfrc.json",
      "cat ~/.config/doctl/config.yaml",
      "tail -n 3 ~/.oci/config",
      "cat " + at("home/.bash_history"),
      "cat ~/.not-there-yet",
      "ls -la ~/.terraform.d",
      "cat ~/.*",
      "wc -l ../home/.my.cnf",
      // A project's .env and the histories of any program, wherever they are.
      "cat .env",
      "cat .env.production",
      "head " + at("project/.env"),
      "cat " + at("other/.psql_history"),
      "cat " + at("other/fish_history"),
      "grep -i pass .env*",
      // The data directory.
      "cat " + at("data/credentials.yaml"),
      "ls " + at("data"),
      // Walks that reach any of them.
      "grep -r token .",
      "grep -R token " + at("project"),
      "ls -R ~",
      "du -a",
      "grep -rl x ..",
      "cat /etc/shadow",
  };
  for (const auto& command : asks) EXPECT_TRUE(gated(command)) << command;

  const std::vector<std::string> reads = {
      "cat src/main.py",
      "grep -rn error logs",
      "grep -r import src",
      "ls -R src",
      "du -sh logs",
      "ls -la",
      "ls -la ~",
      "cat ~/notes.txt",
      "cat *.md",
      "cat /etc/hostname",
      "grep root /etc/passwd",
      "ls -la /var/log",
      "cat src/not-there-yet.txt",
  };
  for (const auto& command : reads) EXPECT_FALSE(gated(command)) << command;
}

TEST_F(ShellReadRules, LinksAskWhereTheirTargetsWould) {
  fs::create_directory_symlink(root() / "home/.kube", root() / "project/src/kube");
  fs::create_symlink(root() / "home/.vault-token", root() / "project/logs/today.log");
  fs::create_hard_link(root() / "home/.kube/config", root() / "other/cluster.txt");
  fs::create_directories(root() / "other/tree/deeper");
  fs::create_hard_link(root() / "home/.my.cnf", root() / "other/tree/deeper/settings.txt");
  fs::create_directories(root() / "linked");
  fs::create_directory_symlink(root() / "home", root() / "linked/home-link");
  fs::create_directories(root() / "safe/a");
  std::ofstream(root() / "safe/a/plain.txt") << "plain\n";
  fs::create_directory_symlink(root() / "safe", root() / "safe/a/loop");  // a cycle

  const std::vector<std::string> asks = {
      "cat src/kube/config",                  // a symbolic link to a home dot-folder
      "cat logs/today.log",                   // a symbolic link to a home dot-file
      "cat " + at("other/cluster.txt"),       // a hard link to ~/.kube/config
      "grep -R server src",                   // a recursive grep through a link to ~/.kube
      "grep -r server src",                   // links below the operand are judged too
      "grep -r password " + at("other/tree"),  // a hard link found by the walk
      "ls -R " + at("linked"),                // a link to the home itself
      "du -aL " + at("linked"),
  };
  for (const auto& command : asks) EXPECT_TRUE(gated(command)) << command;
  // A link cycle ends the walk; nothing in it is secret.
  EXPECT_FALSE(gated("grep -R plain " + at("safe")));
  EXPECT_FALSE(gated("cat " + at("safe/a/loop/a/plain.txt")));
}

// A disk holds every file in its raw blocks; memory devices hold the
// processes' secrets. Devices that only give or take bytes are read.
TEST_F(ShellReadRules, DisksAndMemoryDevicesAsk) {
  EXPECT_TRUE(gated("cat /proc/kcore"));
  EXPECT_FALSE(gated("head -c 16 /dev/urandom"));
  EXPECT_FALSE(gated("cat /dev/null"));
  const fs::path devices = root() / "devices";
  fs::create_directories(devices);
  if (::mknod((devices / "disk").c_str(), S_IFBLK | 0600, ::makedev(7, 0)) != 0 ||
      ::mknod((devices / "mem").c_str(), S_IFCHR | 0600, ::makedev(1, 1)) != 0) {
    GTEST_SKIP() << "no device nodes may be made here";
  }
  EXPECT_TRUE(gated("grep -a aws_secret " + at("devices/disk")));
  EXPECT_TRUE(gated("head -c 100 " + at("devices/mem")));
  EXPECT_TRUE(gated("grep -r -D read aws_secret " + at("devices")));
}

TEST_F(ShellReadRules, WalksBeyondTheirBoundsAsk) {
  fs::path deep = root() / "project/src";
  for (int level = 0; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "leaf.txt") << "leaf\n";
  EXPECT_TRUE(gated("grep -r leaf src"));
  EXPECT_TRUE(gated("du -s src"));
  // The same tree, shallower, is read.
  fs::remove_all(root() / "project/src/d/d/d/d/d/d/d/d/d/d");
  EXPECT_FALSE(gated("grep -r leaf src"));
}

// The gate expands patterns itself and judges each name where the program
// will take it: a name taken as a pattern or an option's value, or one that
// reads as an option, asks; what runs is the judged list of words.
TEST_F(ShellReadRules, PatternsAreExpandedAndEachNameJudgedWhereItStands) {
  // A cloned tree holding a file named `-R` and a link into ~/.kube.
  fs::create_directories(root() / "clone/sub");
  std::ofstream(root() / "clone/README") << "token here\n";
  std::ofstream(root() / "clone/-R") << "\n";
  fs::create_directory_symlink(root() / "home/.kube", root() / "clone/sub/kube");
  const std::vector<std::string> asks = {
      "grep -a -v -e ~/.[a-z]* " + at("project/README.md"),  // names after the first become files
      "grep -e ~/.[a-z]*",
      "ls -I ~/.* " + at("project"),                       // names given to hide the rest
      "ls --hide=x ~/.*",
      "grep -f ~/.*",
      "head -n ~/.* src/main.py",                          // a name as an option's value
  };
  for (const auto& command : asks) EXPECT_TRUE(gated(command)) << command;
  EXPECT_TRUE(gated("grep -h token *", "clone"));   // `-R` would turn the grep recursive
  EXPECT_TRUE(gated("grep -h token sub/*", "clone"));  // the link into ~/.kube
  fs::remove(root() / "clone/-R");
  fs::remove(root() / "clone/sub/kube");
  EXPECT_FALSE(gated("grep -h token *", "clone"));

  // The words that start are the expanded ones, sorted, quotes kept literal;
  // the program is the system's, named by its absolute path.
  std::ofstream(root() / "project/logs/b.log") << "b\n";
  const ShellVerdict verdict = judge_shell_command("grep -c x logs/*.log 'logs/*.log'", at("project"));
  ASSERT_EQ(verdict.kind, ShellVerdict::Kind::run_walled) << verdict.reason;
  EXPECT_EQ(verdict.argv,
            (std::vector<std::string>{system_program("grep").value(), "-c", "x", "logs/app.log", "logs/b.log",
                                      "logs/*.log"}));
  // Tilde is the home; a pattern that matches nothing stays as written.
  const ShellVerdict home = judge_shell_command("ls ~ nothing-*", at("project"));
  ASSERT_EQ(home.kind, ShellVerdict::Kind::run_walled) << home.reason;
  EXPECT_EQ(home.argv, (std::vector<std::string>{system_program("ls").value(), at("home"), "nothing-*"}));
  // A pattern asks once it would become more names than the gate counts;
  // below that it runs.
  fs::create_directories(root() / "project/many");
  for (int index = 0; index < 1024; ++index) {
    std::ofstream(root() / "project/many" / ("f" + std::to_string(index) + ".log")) << "x\n";
  }
  EXPECT_FALSE(gated("wc -l many/*"));
  std::ofstream(root() / "project/many/one-more.log") << "x\n";
  EXPECT_TRUE(gated("wc -l many/*"));
  EXPECT_FALSE(gated("wc -l many/f1*"));
  // Too wide or too deep a pattern asks, without walking it all.
  EXPECT_TRUE(gated("cat /*/*/*/*/*/*/*"));
  EXPECT_TRUE(gated("ls /proc/*/*"));
  EXPECT_TRUE(gated("cat ~root/.profile"));
}

// Stores named by the environment and a project's own token files ask,
// wherever they are; a key header's words in code do not, a key block does.
TEST_F(ShellReadRules, CredentialStoresAndProjectTokenFilesAsk) {
  fs::create_directories(root() / "stores/gcloud");
  fs::create_directories(root() / "stores/azure");
  fs::create_directories(root() / "stores/docker");
  for (const char* file : {"stores/pgpass", "stores/krb5cc", "stores/token", "stores/shared", "stores/config",
                           "stores/netrc", "stores/gcloud/credentials.db", "stores/azure/msal_token_cache.json",
                           "stores/docker/config.json"}) {
    std::ofstream(root() / file) << "secret\n";
  }
  struct Store {
    const char* variable;
    std::string value;
    std::string read;
  };
  const std::vector<Store> stores = {
      {"CLOUDSDK_CONFIG", at("stores/gcloud"), "cat " + at("stores/gcloud/credentials.db")},
      {"AZURE_CONFIG_DIR", at("stores/azure"), "grep -r token " + at("stores")},
      {"DOCKER_CONFIG", at("stores/docker"), "head " + at("stores/docker/config.json")},
      {"PGPASSFILE", at("stores/pgpass"), "cat " + at("stores/pgpass")},
      {"KRB5CCNAME", "FILE:" + at("stores/krb5cc"), "cat " + at("stores/krb5cc")},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", at("stores/token"), "tail " + at("stores/token")},
      {"AWS_SHARED_CREDENTIALS_FILE", at("stores/shared"), "wc -c " + at("stores/shared")},
      {"AWS_CONFIG_FILE", at("stores/config"), "cat ../stores/config"},
      {"NETRC", at("stores/netrc"), "cat " + at("stores/*rc")},
  };
  for (const auto& store : stores) {
    EXPECT_FALSE(gated(store.read)) << store.read << " before " << store.variable << " names it";
    morvane::testing::ScopedEnv named(store.variable, store.value);
    EXPECT_TRUE(gated(store.read)) << store.variable << ": " << store.read;
  }

  fs::create_directories(root() / "project/.git");
  fs::create_directories(root() / "project/infra");
  for (const char* file : {"project/.npmrc", "project/.netrc", "project/infra/terraform.tfstate",
                           "project/infra/prod.tfstate.backup", "project/.git/config"}) {
    std::ofstream(root() / file) << "token\n";
  }
  for (const char* command : {"cat .npmrc", "cat .netrc", "grep -r password infra", "cat infra/terraform.tfstate",
                              "cat .git/config", "grep -r extraheader .git", "head infra/*"}) {
    EXPECT_TRUE(gated(command)) << command;
  }
  EXPECT_FALSE(gated("cat infra/../src/main.py"));

  // Code that names a key header is read; a file holding a key asks.
  std::ofstream(root() / "project/src/pem.cpp")
      << "// TODO: check the header\nconst char* kHeader = \"-----BEGIN RSA PRIVATE KEY-----\";\n"
         "bool is_key(std::string_view t) { return t.find(\"PRIVATE KEY-----\") != t.npos; }\n";
  EXPECT_FALSE(gated("grep -rn TODO src"));
  EXPECT_FALSE(gated("cat src/pem.cpp"));
  std::ofstream(root() / "project/src/fixture.txt")
      << "key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n"
         "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(gated("grep -rn TODO src"));
  EXPECT_TRUE(gated("cat src/fixture.txt"));
}

// Everyday reads the walls cannot answer as they would be answered outside
// ask, in every form, and the question says why; ps among them, since only
// the machine's own process list would do, and it holds other processes'
// command lines and environments.
TEST(EverydayReadsThatAsk, SayWhyTheyAsk) {
  struct Case {
    const char* command;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"ps", "the walls show a command only its own"},
      {"ps -e", "command lines and environments"},
      {"ps -eo pid,comm", "command lines and environments"},
      {"ps auxc", "command lines and environments"},
      {"ps -ef", "command lines and environments"},
      {"ps auxe", "command lines and environments"},
      {"top -b -n 1", "top lists the machine's processes"},
      {"pgrep nginx", "pgrep lists the machine's processes"},
      {"pstree", "pstree lists the machine's processes"},
      {"ss -tlnp", "ss reads the machine's network"},
      {"ip addr", "a network of its own"},
      {"systemctl status nginx", "systemctl asks the service manager over its socket"},
      {"journalctl -u nginx --since today", "systemd-journal"},
      {"dmesg", "privilege the walls drop"},
      {"df -h", "df with a path (df -h /var) runs unasked"},
      {"hostname -I", "list the machine's addresses"},
      {"hostname --all-fqdns", "list the machine's addresses"},
      {"echo hi", "not a known read"},
  };
  for (const auto& [command, reason] : cases) {
    const ShellVerdict verdict = judge_shell_command(command, "/");
    EXPECT_EQ(verdict.kind, ShellVerdict::Kind::ask) << command;
    EXPECT_NE(verdict.reason.find(reason), std::string::npos) << command << ": " << verdict.reason;
    // The gate asks for the call as a whole, with the same reason.
    const CallVerdict call = judge_call(ToolCall::named("bash_execute_command", OrderedJson{{"command", command}}));
    EXPECT_TRUE(call.needs_approval) << command;
    EXPECT_EQ(call.reason, verdict.reason) << command;
  }
  // With a path, df reads that path's file system unasked.
  EXPECT_EQ(judge_shell_command("df -h /var", "/").kind, ShellVerdict::Kind::run_walled);
  EXPECT_EQ(judge_shell_command("hostname -f", "/").kind, ShellVerdict::Kind::run_walled);
}

}  // namespace
}  // namespace shell_read_rules_test
}  // namespace morvane::worker::tools
