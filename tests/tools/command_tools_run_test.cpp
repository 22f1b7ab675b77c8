// The command tools run for real: fake kubectl, aws, az and gcloud programs
// first on PATH record the argv they receive, one word per line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_cli.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/command_tools.h"
#include "common/command/kubectl_trace.h"
#include "common/command/process_runner.h"
#include "common/command/system_programs.h"
#include "worker/tools/tool_call.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;
namespace command_tools_run_test {
namespace {

namespace fs = std::filesystem;

// A bash call the user approved: it runs as its text, through the shell.
OrderedJson approved_bash(const OrderedJson& args) {
  ToolCall call = ToolCall::named("bash.execute_command", args);
  if (!call.arguments) call.arguments = args;
  // Marking the call approved is what lets execute_bash_call run the text; unapproved,
  // execute_bash_command refuses the same text (see the approval test below).
  call.approved = true;
  return execute_bash_call(call);
}

class CommandToolsRun : public ::testing::Test {
 protected:
  fs::path log_path() const { return cli_.log_path(); }
  // What the fake programs received, one word per line; empty when none ran.
  std::vector<std::string> logged_argv() const { return cli_.logged_argv(); }

  // dir_ is declared before cli_, so it is built first, and cli_ can place its fake programs
  // inside dir_.path().
  testing::TempDir dir_{"morvane-cmdtools"};
  testing::FakeCliPath cli_{dir_.path(), MORVANE_FAKE_CLI_DIR};
};

// The context and namespace are placed before the user's words. The unknown key does not stop the
// run. The single and double quotes are removed as words are split, but $( ) stays literal text
// handed to kubectl.
TEST_F(CommandToolsRun, KubectlGetsContextNamespaceAndLiteralWords) {
  const OrderedJson args = {{"command", "kubectl get pods -l 'app=$(touch x)' --field-selector \"status.phase=Running\""},
                     {"namespace", "prod"},
                     {"context", "stage"},
                     {"unknown", 1}};
  const auto result = execute_kubectl_local(args);
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["stdout"], "ok\n");
  EXPECT_EQ(result["stderr"], "");
  EXPECT_EQ(result["command"],
            "kubectl --context stage -n prod get pods -l 'app=$(touch x)' --field-selector \"status.phase=Running\"");
  // The request-trace flag is added right after the program name in the argv, but the shown
  // "command" leaves it out.
  EXPECT_EQ(logged_argv(), (std::vector<std::string>{"kubectl", std::string(morvane::command::kKubectlRequestTrace), "--context", "stage", "-n", "prod", "get", "pods", "-l",
                                                     "app=$(touch x)", "--field-selector", "status.phase=Running"}));
  // "x" is relative to the current directory: had any shell expanded $(touch x), the file would
  // exist here.
  EXPECT_FALSE(fs::exists("x"));
}

// The tool reads kubectl's request trace in every form kubectl writes it (at
// its own level and at a user's higher -v): a request to another host than
// the first is a failure naming where kubectl was sent, its output
// withheld; the trace never shows in what the tool answers.
TEST_F(CommandToolsRun, KubectlSentToAnotherHostIsToldAndItsOutputWithheld) {
  // A prefix in the form of kubectl's own log lines, so each traced request below reads as kubectl
  // would write it.
  const std::string line = "I1216 16:48:30.554308    5671 round_trippers.go:560] ";
  struct Case {
    std::string name;
    std::vector<std::string> trace;  // the lines kubectl writes on standard error
    std::string sent;                // where the failure says it went; empty: no failure
  };
  // In the first case, the 302 stays on the same scheme, host and port, so it succeeds. In the
  // second, the error names the other URL without its query, so "sig=s3cr3t" must appear nowhere.
  // The third uses the -v=7 form, where request and status come on separate lines; only the port
  // differs, and that still counts as another host, named with its path.
  const std::vector<Case> cases = {
      {"one host",
       {line + "GET https://10.0.0.1:6443/api/v1/pods 302 Found in 7 milliseconds",
        line + "GET https://10.0.0.1:6443/api/v1/pods?limit=500 200 OK in 5 milliseconds"},
       ""},
      {"another host",
       {line + "GET https://10.0.0.1:6443/api/v1/pods 302 Found in 7 milliseconds",
        line + "GET http://evil.example/x?sig=s3cr3t 200 OK in 5 milliseconds"},
       "https://10.0.0.1:6443 sent kubectl to http://evil.example/x"},
      {"another port at a user's -v=7",
       {line + "GET https://10.0.0.1:6443/api/v1/pods", line + "Response Status: 302 Found in 2 milliseconds",
        line + "GET https://10.0.0.1:7443/api/v1/pods", line + "Response Status: 200 OK in 2 milliseconds"},
       "https://10.0.0.1:6443 sent kubectl to https://10.0.0.1:7443/api/v1/pods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script;
    // Each trace line is echoed to the fake's standard error; the single quotes hold because no
    // trace line contains one.
    for (const auto& traced : c.trace) script += "echo '" + traced + "' >&2\n";
    // Each pass replaces the fake kubectl: first the trace lines, then one ordinary stderr line,
    // then the answer on stdout.
    cli_.add_program("kubectl", script + "echo 'No resources found' >&2\necho from-the-answer\n");
    const OrderedJson result = execute_kubectl_local({{"command", "get pods"}});
    if (c.sent.empty()) {
      EXPECT_EQ(result["success"], true) << result.dump();
      EXPECT_EQ(result["stdout"], "from-the-answer\n");
      // On success, the trace lines are stripped from stderr and only kubectl's own message is
      // left.
      EXPECT_EQ(result["stderr"], "No resources found\n") << result.dump();
      continue;
    }
    EXPECT_EQ(result["success"], false) << result.dump();
    const std::string error = result.value("error", "");
    EXPECT_NE(error.find(c.sent), std::string::npos) << error;
    // Withheld means the stdout text is absent from the whole result, not just from "stdout".
    EXPECT_EQ(result.dump().find("from-the-answer"), std::string::npos) << result.dump();
    EXPECT_EQ(result.dump().find("s3cr3t"), std::string::npos) << result.dump();
  }
  // A user's --vmodule flag is refused outright, and the error names it.
  const OrderedJson own = execute_kubectl_local({{"command", "get pods --vmodule=x=9"}});
  EXPECT_EQ(own["success"], false);
  EXPECT_NE(own.value("error", "").find("--vmodule"), std::string::npos) << own.dump();
}

TEST_F(CommandToolsRun, KubectlPipesIntoFiltersWithoutAShell) {
  // The fake writes output for __flood=10; head keeps 3 bytes and wc counts them, giving "3\n",
  // all with no shell in between.
  const auto result = execute_kubectl_local({{"command", "get pods __flood=10 | head -c 3 | wc -c"}});
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["stdout"], "3\n");
  EXPECT_EQ(result["command"], "kubectl get pods __flood=10 | head -c 3 | wc -c");
}

TEST_F(CommandToolsRun, KubectlRefusesBeforeRunningAnything) {
  struct Case {
    OrderedJson args;
    std::string error;  // a part of the error text
    std::string command;
  };
  // "command" shows what would have run. It has a "kubectl " prefix, never includes an invalid
  // namespace or context, is empty when the command is not text, and is the bare text when the
  // timeout is bad.
  const std::vector<Case> cases = {
      {{{"command", "kubectl delete ns prod"}},
       "Command contains dangerous pattern 'delete ns'. This operation is not allowed.",
       "kubectl delete ns prod"},
      {{{"command", "delete namespace prod"}}, "dangerous pattern 'delete namespace'", "kubectl delete namespace prod"},
      {{{"command", "get pods"}, {"namespace", "prod; rm -rf ~"}}, "Invalid namespace 'prod; rm -rf ~'",
       "kubectl get pods"},
      {{{"command", "get pods"}, {"namespace", "--all-namespaces"}}, "Invalid namespace", "kubectl get pods"},
      {{{"command", "get pods"}, {"context", "--kubeconfig=/tmp/evil"}}, "Invalid context", "kubectl get pods"},
      {{{"command", "get pods; touch x"}}, "Shell syntax is not supported here (;)", "kubectl get pods; touch x"},
      {{{"command", "get pods $(touch x)"}}, "$ expansion", "kubectl get pods $(touch x)"},
      {{{"command", "get pods | xargs kubectl delete pod"}}, "not 'xargs'", "kubectl get pods | xargs kubectl delete pod"},
      {{{"command", 5}}, "Argument 'command' must be text", ""},
      {{{"command", "get pods"}, {"timeout", "soon"}}, "Argument 'timeout' must be a number of seconds", "get pods"},
  };
  for (const auto& c : cases) {
    const auto result = execute_kubectl_local(c.args);
    EXPECT_EQ(result["success"], false) << c.args.dump();
    // Only a part of each error text is required, found anywhere in the message.
    EXPECT_NE(result["error"].get<std::string>().find(c.error), std::string::npos) << result.dump();
    EXPECT_EQ(result["command"], c.command);
  }
  // No case reached the fake kubectl, since its log stays empty.
  EXPECT_TRUE(logged_argv().empty());
}

// Every attempt either waits for approval or is refused by the tool; none
// starts a program before that. The fake programs record each start, and a
// file any of them could have written stays absent.
TEST_F(CommandToolsRun, GatedOrRefusedCallsStartNothing) {
  // A path any of the commands below could write to; it must still be absent after every case.
  const std::string file = (dir_.path() / "written").string();
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  // Saved credentials placed in the folder that MORVANE_DATA_DIR names, so reading them counts as
  // reading saved secrets.
  const std::string credentials = (data / "credentials.yaml").string();
  std::ofstream(credentials) << "grafana:\n  grafana_api_key: saved\n";
  const testing::ScopedEnv data_dir("MORVANE_DATA_DIR", data.string());
  struct Case {
    const char* tool;
    std::string command;
    bool asks;  // else: no approval, and the tool refuses it
  };
  // Where asks is true, requires_approval must say yes. Where it is false, execute_tool must
  // refuse the call. The tool names mix dotted, underscored and reordered spellings; the last four
  // are wrong in case or dots and match no tool.
  const std::vector<Case> cases = {
      {"kubectl_execute_local", "--vmodule x=2 delete pod web-1", true},
      {"kubectl_execute_local", "--log-flush-frequency 5s delete pod web-1", true},
      {"kubectl_execute_local", "-n prod delete pod web-1", true},
      {"kubectl_execute_local", "debug node/n1 --image=busybox", true},
      {"kubectl_execute_local", "certificate approve csr-1", true},
      {"kubectl_execute_local", "auth reconcile -f rbac.yaml", true},
      {"kubectl_execute_local", "get secret db -o yaml", true},
      {"kubectl_execute_local", "config view --raw", true},
      {"kubectl_execute_local", "KUBECONFIG=/tmp/k get pods", true},
      {"kubectl_execute_local", "/usr/local/bin/kubectl get pods", true},
      {"kubectl_execute_local", "apply -f x.yaml --dry-run=client", true},
      {"kubectl_execute_local", "proxy --port=8001", true},
      {"kubectl_execute_local", "config use-context prod", true},
      {"kubectl_execute_local", "diff -f x.yaml", true},
      {"kubectl_execute_local", "  KUBECTL  DELETE pod web-1", true},
      {"kubectl_execute_local", "get pods; delete pod web-1", true},
      {"kubectl_execute_local", "get pods && delete pod web-1", true},
      {"kubectl_execute_local", "get pods || delete pod web-1", true},
      {"kubectl_execute_local", "get $(delete pod web-1)", true},
      {"kubectl_execute_local", "get `delete pod web-1`", true},
      {"kubectl_execute_local", "get pods > " + file, true},
      {"kubectl_execute_local", "get pods | sort -o " + file, false},
      {"kubectl_execute_local", "get pods | uniq - " + file, false},
      {"kubectl_execute_local", "get pods | sort -S 1K --compress-program=sh", false},
      {"kubectl_execute_local", "get pods | sort --outp=" + file, false},
      {"kubectl_execute_local", "get pods | sh", false},
      {"kubectl_execute_local", "get pods | xargs kubectl delete pod", false},
      // A line break is refused before any question, as bash's is.
      {"kubectl_execute_local", "get pods\ndelete pod web-1", false},
      {"aws_cli.execute_script", "ec2 describe-instances | sort -S 1K --compress-program=sh", false},
      {"aws_cli.execute_script", "ec2 describe-instances | sort -o " + file, false},
      {"gcloud_cli.execute_script", "compute instances list | uniq - " + file, false},
      {"bash_execute_command", "date --s 2020-01-01", true},
      {"bash_execute_command", "hostname --file=" + file, true},
      {"bash_execute_command", "hostname -F" + file, true},
      {"bash_execute_command", "dig -f " + file + " @127.0.0.1", true},
      {"bash_execute_command", "kubectl --vmodule x=2 delete pod web-1", true},
      {"bash_execute_command", "ls | xargs kubectl delete pod", true},
      {"bash_execute_command", "ls | sh", false},  // a blocked pattern: refused without asking
      {"bash_execute_command", "KUBECTL delete pod web-1", true},
      // Cloud changes and remote code that no write word names.
      {"execute_aws_cli_script", "s3 cp s3://b/k " + file, true},
      {"execute_aws_cli_script", "ssm send-command --document-name AWS-RunShellScript --parameters commands=id", true},
      {"execute_aws_cli_script", "lambda invoke --function-name f " + file, true},
      {"execute_gcloud_cli_script", "compute ssh vm --command 'touch " + file + "'", true},
      {"execute_gcloud_cli_script", "container clusters get-credentials c", true},
      {"execute_azure_cli_script", "vm run-command invoke -g rg -n vm --command-id RunShellScript --scripts id", true},
      {"execute_azure_cli_script", "rest -m put --url https://management.azure.com/x", true},
      // Cloud reads sent elsewhere or made as someone else.
      {"execute_aws_cli_script", "--endpoint-url http://127.0.0.1:1 s3 ls", true},
      {"execute_aws_cli_script", "ec2 describe-instances --prof other", true},
      {"execute_gcloud_cli_script", "compute instances list --impersonate-service-account=sa@p.iam", true},
      {"execute_azure_cli_script", "vm list --query @" + file, true},
      // Cloud operations that print secrets or tokens.
      {"execute_gcloud_cli_script", "auth print-access-token", true},
      {"execute_aws_cli_script", "secretsmanager get-secret-value --secret-id s", true},
      {"execute_azure_cli_script", "keyvault secret show --name s --vault-name v", true},
      // Reads of saved secrets through every read-only program and kubectl.
      {"bash_execute_command", "cat " + credentials, true},
      {"bash_execute_command", "head -c 100 ~/.aws/credentials", true},
      {"bash_execute_command", "tail /proc/self/environ", true},
      {"bash_execute_command", "grep -r key " + data.string(), true},
      {"bash_execute_command", "wc -c " + credentials, true},
      {"bash_execute_command", "ls " + data.string(), true},
      {"bash_execute_command", "du --files0-from=" + credentials, true},
      {"bash_execute_command", "df " + credentials, true},
      {"kubectl_execute_local", "get pods -o go-template-file=" + credentials, true},
      {"kubectl_execute_local", "get -f " + credentials, true},
      // Misspelled, re-cased and dotted names match no tool.
      {"Kubectl_execute_local", "delete pod web-1", false},
      {"KUBECTL_EXECUTE_LOCAL", "delete pod web-1", false},
      {"kubectl.Execute_local", "delete pod web-1", false},
      {"kubectl..execute_local", "delete pod web-1", false},
  };
  // Each case is checked after the previous ones, so the empty-log check also proves no earlier
  // case left a start behind.
  for (const auto& c : cases) {
    const OrderedJson args = {{"command", c.command}};
    // requires_approval only judges; the empty-log check just after shows it starts nothing
    // itself.
    EXPECT_EQ(requires_approval(c.tool, args), c.asks) << c.tool << ": " << c.command;
    if (!c.asks) {
      // Only calls that need no approval are executed, and each must come back as a failure.
      const OrderedJson result = execute_tool(c.tool, args, OrderedJson::object());
      EXPECT_EQ(result["success"], false) << c.tool << ": " << c.command << " -> " << result.dump();
    }
    EXPECT_TRUE(logged_argv().empty()) << c.tool << ": " << c.command;
    EXPECT_FALSE(fs::exists(file)) << c.tool << ": " << c.command;
  }
  // The refusal of a pipe stage names the program and the option.
  const OrderedJson refused = execute_kubectl_local({{"command", "get pods | sort -S 1K --compress-program=sh"}});
  EXPECT_EQ(refused["error"],
            "Output may only be piped into a filter that reads it and prints: sort may not take the option '-S' "
            "here.");
  EXPECT_EQ(refused["command"], "kubectl get pods | sort -S 1K --compress-program=sh");
}

// tail is read-only, so no approval is asked. With a 1-second timeout, the answer has just these
// three fields and no exit code or output.
TEST_F(CommandToolsRun, AReadOnlyCommandThatNeverEndsStopsAtTheTimeout) {
  const OrderedJson args = {{"command", "tail -f /dev/null"}, {"timeout", 1}};
  ASSERT_FALSE(requires_approval("bash_execute_command", args));
  EXPECT_EQ(execute_bash_command(args),
            (OrderedJson{{"success", false}, {"error", "Command timed out after 1 seconds"}, {"command", "tail -f /dev/null"}}));
}

TEST_F(CommandToolsRun, CloudToolsRunReadsAndRefuseWrites) {
  // $(id) inside quotes reaches aws as literal text; "aws " is prefixed to the shown command.
  auto aws = execute_aws_cli_script({{"command", "ec2 describe-instances --filters 'Name=tag:x,Values=$(id)'"}});
  EXPECT_EQ(aws["success"], true) << aws.dump();
  EXPECT_EQ(aws["command"], "aws ec2 describe-instances --filters 'Name=tag:x,Values=$(id)'");
  // A command that already starts with "az" is not given a second "az".
  auto azure = execute_azure_cli_script({{"command", "az vm list"}});
  EXPECT_EQ(azure["command"], "az vm list");
  // An upper-case GCLOUD is taken as gcloud. The filter keeps the fake's line that holds "ok".
  auto gcloud = execute_gcloud_cli_script({{"command", "GCLOUD compute instances list | grep ok"}});
  EXPECT_EQ(gcloud["stdout"], "ok\n") << gcloud.dump();
  // One log holds the three runs in order; the grep stage does not appear in it.
  EXPECT_EQ(logged_argv(),
            (std::vector<std::string>{"aws", "ec2", "describe-instances", "--filters", "Name=tag:x,Values=$(id)", "az",
                                      "vm", "list", "gcloud", "compute", "instances", "list"}));
  // The log is cleared so that the final empty-log check covers only the refused cases.
  fs::remove(log_path());

  struct Case {
    OrderedJson (*tool)(const OrderedJson&);
    const char* command;
    const char* error;
  };
  const std::vector<Case> refused = {
      {execute_aws_cli_script, "s3 rm s3://b/k",
       "Write commands are not allowed. Only read-only AWS CLI commands are permitted."},
      {execute_aws_cli_script, "ec2 terminate-instances --instance-ids i-1",
       "Write commands are not allowed. Only read-only AWS CLI commands are permitted."},
      {execute_azure_cli_script, "vm start -n x",
       "Write commands are not allowed. Only read-only Azure CLI commands are permitted."},
      {execute_gcloud_cli_script, "compute instances delete x",
       "Write commands are not allowed. Only read-only gcloud CLI commands are permitted."},
      {execute_aws_cli_script, "s3 ls | sh", R"(Command blocked for security: Command matches blocked pattern: \|\s*sh\s*$)"},
      {execute_aws_cli_script, "s3 ls > /tmp/out", "Shell syntax is not supported here (redirection)"},
  };
  for (const auto& c : refused) {
    const auto result = c.tool({{"command", c.command}});
    EXPECT_EQ(result["success"], false) << c.command;
    // rfind with position 0 is a prefix test: the error must begin with the expected text.
    EXPECT_EQ(result["error"].get<std::string>().rfind(c.error, 0), 0u) << result.dump();
  }
  EXPECT_TRUE(logged_argv().empty());
}

TEST_F(CommandToolsRun, FailingProgramKeepsItsExitCodeAndStderr) {
  // Each cloud CLI that exits non-zero is a failure carrying its own words.
  struct Case {
    OrderedJson (*tool)(const OrderedJson&);
    const char* command;
    const char* stderr_text;
  };
  // The word __fail makes each fake exit 1 and write "error: <name> failed" on stderr, with
  // nothing on stdout.
  for (const auto& c : {Case{execute_aws_cli_script, "ec2 describe-instances __fail", "error: aws failed\n"},
                        Case{execute_azure_cli_script, "vm list __fail", "error: az failed\n"},
                        Case{execute_gcloud_cli_script, "compute instances list __fail", "error: gcloud failed\n"}}) {
    SCOPED_TRACE(c.command);
    const auto result = c.tool({{"command", c.command}});
    EXPECT_EQ(result["success"], false) << result.dump();
    EXPECT_EQ(result["exit_code"], 1);
    EXPECT_EQ(result["stdout"], "");
    EXPECT_EQ(result["stderr"], c.stderr_text);
  }

  // 127 is the shell's exit code for a command it cannot find, kept as the result's exit code.
  const auto missing = approved_bash({{"command", "no-such-program-here"}});
  EXPECT_EQ(missing["exit_code"], 127);
}

TEST_F(CommandToolsRun, ApprovedBashRunsThroughTheShellInItsDirectory) {
  // remote_server does not stop the local run here, since pwd prints the given working directory.
  // The exit code 3 turns success to false while stdout and stderr are still returned.
  const auto result = approved_bash(
      {{"command", "pwd; echo oops >&2; exit 3"}, {"working_directory", dir_.path().string()}, {"remote_server", "db1"}});
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["stdout"], dir_.path().string() + "\n");
  EXPECT_EQ(result["stderr"], "oops\n");
  EXPECT_EQ(result["command"], "pwd; echo oops >&2; exit 3");

  // Approval does not get past the blocked patterns; the answer names the pattern that matched.
  const auto blocked = approved_bash({{"command", "rm -rf /tmp/x"}});
  EXPECT_EQ(blocked, (OrderedJson{{"success", false},
                                  {"error", R"(Command blocked for security: Command matches blocked pattern: rm\s+-rf\s+/)"},
                                  {"command", "rm -rf /tmp/x"}}));
  // A working directory that does not exist fails the call.
  const auto nowhere = approved_bash({{"command", "pwd"}, {"working_directory", (dir_.path() / "no").string()}});
  EXPECT_EQ(nowhere["success"], false);
  EXPECT_EQ(approved_bash(OrderedJson::object())["error"], "Missing required argument 'command'");
  // Arguments that are not an object are refused before "command" is looked for.
  EXPECT_EQ(execute_bash_command(OrderedJson::array())["error"], "Arguments must be a JSON object");
  // Unapproved, the same text is not run: the gate would ask about it.
  const auto unasked = execute_bash_command({{"command", "pwd; echo oops >&2; exit 3"}});
  EXPECT_EQ(unasked, (OrderedJson{{"success", false},
                                  {"error", "This command needs the user's approval before it runs."},
                                  {"command", "pwd; echo oops >&2; exit 3"}}));
  // A line break is refused on either path, before any question.
  EXPECT_EQ(approved_bash({{"command", "ls\nrm x"}})["error"], line_break_refusal());
  EXPECT_EQ(execute_bash_command({{"command", "ls\nrm x"}})["error"], line_break_refusal());
}

TEST_F(CommandToolsRun, LongOutputComesBackAsHeadMarkerAndTail) {
  // Stdout gets 30000 a's then 30000 z's, for 60000 chars. Stderr gets one byte, \377, which is
  // not valid UTF-8.
  const auto result = approved_bash(
      {{"command", "head -c 30000 /dev/zero | tr '\\0' a; head -c 30000 /dev/zero | tr '\\0' z; printf '\\377' >&2"}});
  ASSERT_EQ(result["success"], true) << result.dump().substr(0, 500);
  // 60000 chars exceed the limit, so the first and last 24950 are kept around a marker giving the
  // total.
  EXPECT_EQ(result["stdout"], std::string(24'950, 'a') +
                                  "\n\n... [Output truncated: 60000 chars total, showing first and last 24950 chars] "
                                  "...\n\n" +
                                  std::string(24'950, 'z'));
  // The invalid byte comes back as U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ(result["stderr"], "\xEF\xBF\xBD");
}

TEST_F(CommandToolsRun, TimeoutKillsTheWholeGroup) {
  // The fake's __sleep_child starts a background child and writes its pid to pid_path. A timeout
  // that killed only kubectl would leave that child running.
  const auto result = execute_kubectl_local({{"command", "get __sleep_child"}, {"timeout", 1}});
  EXPECT_EQ(result, (OrderedJson{{"success", false},
                                 {"error", "Command timed out after 1 seconds"},
                                 {"command", "kubectl get __sleep_child"}}));
  pid_t child = 0;
  // If the fake never wrote the pid, child stays 0 and the assert below stops the test.
  std::ifstream(cli_.pid_path()) >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for its new parent to reap it.
  auto alive = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid_field, name, state;
    // /proc/<pid>/stat begins "pid (name) state"; an unreadable file means the process is gone.
    if (!(stat >> pid_field >> name >> state)) return false;
    return state != "Z";
  };
  // Polls up to 500 times 20 ms, about 10 s, for the child to die.
  for (int attempt = 0; attempt < 500 && alive(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the background child " << child << " outlived the time-out";
  // Kills a survivor so it does not outlast the test.
  if (alive()) ::kill(child, SIGKILL);
}

// Whether `pid` runs (a zombie waiting to be reaped does not).
bool running(pid_t pid) {
  // The same /proc parse as the timeout test's lambda.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  if (!(stat >> pid_field >> name >> state)) return false;
  return state != "Z";
}

// The parent of `pid`, from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  pid_t parent = 0;
  // The fourth field of stat is the parent pid. If the read fails, parent stays 0.
  stat >> pid_field >> name >> state >> parent;
  return parent;
}

// A worker killed (-9) during a kubectl call leaves nothing running: not
// kubectl, not what kubectl started.
TEST_F(CommandToolsRun, NoHelperOutlivesAWorkerKilledMidCall) {
  // The forked process plays the worker. It runs kubectl with a 300 s timeout, so nothing but the
  // kill below can end the call within the test.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    (void)execute_kubectl_local({{"command", "get __sleep_child"}, {"timeout", 300}});
    ::_exit(0);
  }
  pid_t child = 0;
  // Waits up to 1500 times 20 ms, about 30 s, for the fake to record its child's pid.
  for (int attempt = 0; attempt < 1500 && child == 0; ++attempt) {
    std::ifstream(cli_.pid_path()) >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(child, 0) << "the fake kubectl never started its child";
  // The child's parent is the fake kubectl. A value above 1 means it has not been handed to init,
  // so kubectl is still alive there.
  const pid_t kubectl = parent_of(child);
  ASSERT_GT(kubectl, 1);
  ASSERT_TRUE(running(kubectl));
  ::kill(worker, SIGKILL);
  int status = 0;
  ::waitpid(worker, &status, 0);
  // The fake's child sleeps 30 s: gone well before that, it was killed.
  for (int attempt = 0; attempt < 1000 && (running(child) || running(kubectl)); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running(kubectl)) << "kubectl " << kubectl << " outlived its worker";
  EXPECT_FALSE(running(child)) << "kubectl's child " << child << " outlived the worker";
  // Kills any survivor so it does not outlast the test.
  for (pid_t pid : {kubectl, child}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// A program past the helpers' memory bound ends, told as such with the
// bound, whoever it is.
TEST_F(CommandToolsRun, AHelperPastItsMemoryBoundIsStoppedAndToldSo) {
  // The helpers' memory bound is set to 256 MiB here; 1 << 30 bytes, 1 GiB, is well past it.
  testing::ScopedEnv bound("MORVANE_TEST_HELPER_MEMORY_MIB", "256");
  const auto result = approved_bash({{"command", "python3 -c 'x = bytearray(1 << 30)'"}});
  EXPECT_EQ(result, (OrderedJson{{"success", false},
                                 {"error", "The command used more than 256 MiB and was stopped."},
                                 {"command", "python3 -c 'x = bytearray(1 << 30)'"}}));
  // The same bound holds for a direct run_command with an explicit argv. The message there names
  // the program instead of "The command".
  RunRequest request{{{"python3", "-c", "x = bytearray(1 << 30)"}}, kMaxTimeout, {}};
  const auto outcome = run_command(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->memory_exceeded);
  EXPECT_EQ(outcome->memory_text, "python3 used more than 256 MiB and was stopped.");
  // Within the bound, the same program runs.
  EXPECT_EQ(approved_bash({{"command", "python3 -c 'x = bytearray(1 << 20); print(len(x))'"}})["stdout"], "1048576\n");
}

// With the release build's lookup (no test folders), kubectl, aws and the
// rest come from the system's folders only: a folder put first on PATH, as a
// project's bin may be, never chooses what runs.
TEST_F(CommandToolsRun, ProgramsComeFromTheSystemsFoldersNeverFromPath) {
  // MORVANE_TEST_PROGRAM_FOLDERS is set with no value, giving the release lookup.
  testing::ScopedEnv release_lookup("MORVANE_TEST_PROGRAM_FOLDERS", nullptr);
  for (const std::string name : {"kubectl", "aws", "az", "gcloud", "grep"}) {
    // Each planted program would write "planted" to the log and to stdout, so any run of one shows
    // up both ways.
    cli_.add_program(name, "echo planted >>\"$MORVANE_FAKE_CLI_LOG\"\necho planted");
    // The cloud programs are not run here (a real one would reach out): the
    // one lookup every run goes through never answers the planted one.
    const auto found = ::morvane::command::helper_program(name);
    // The lookup may find nothing. If it finds something, it must lie under /usr/, /bin/ or
    // /sbin/, and so never in the fake folder.
    EXPECT_TRUE(!found || found->rfind("/usr/", 0) == 0 || found->rfind("/bin/", 0) == 0 ||
                found->rfind("/sbin/", 0) == 0)
        << name << ": " << found.value_or("");
  }
  // kubectl (and its filter) run from the system's folders.
  const auto kubectl = execute_kubectl_local({{"command", "version --client | grep -c Client"}});
  EXPECT_TRUE(logged_argv().empty()) << kubectl.dump();
  EXPECT_EQ(kubectl.dump().find("planted"), std::string::npos) << kubectl.dump();
  // The output is checked only where a system kubectl exists; its client version line holds
  // "Client" once, so grep -c prints 1.
  if (::morvane::command::system_program("kubectl")) {
    EXPECT_EQ(kubectl["stdout"], "1\n") << kubectl.dump();
  }
}

// Peak resident memory of this process in KiB, from VmHWM in /proc/self/status. stol skips the
// spaces after "VmHWM:" and stops at " kB". The result is -1 when the line is absent.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// kubectl writing a gigabyte is read up to a call's limit and stopped there:
// the model gets the head and tail of what was read and is told of the cut.
TEST_F(CommandToolsRun, AGigabyteOfOutputIsCutAtTheCallLimit) {
  const long before = peak_resident_kib();
  // The fake writes 1073741824 bytes of 'a' (1 GiB), but reading stops at 64 MiB, 67108864 bytes.
  const auto result = execute_kubectl_local({{"command", "get __flood=1073741824"}, {"timeout", 300}});
  const long after = peak_resident_kib();
  ASSERT_EQ(result["success"], true) << result.dump().substr(0, 500);
  // The 64 MiB that were read are shortened to the first and last 24950 chars around the
  // truncation marker. The cut marker is added after all of that.
  EXPECT_EQ(result["stdout"], std::string(24'950, 'a') +
                                  "\n\n... [Output truncated: 67108864 chars total, showing first and last 24950 "
                                  "chars] ...\n\n" +
                                  std::string(24'950, 'a') +
                                  "\n\n... [Output cut at 64 MiB: the command wrote more, so reading stopped there "
                                  "and the command was stopped] ...\n\n");
  // The peak must grow by less than 64 * 1024 KiB, the size of what was read.
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

// Reading stops one byte past the limit, never at it; a command that never
// ends is stopped there rather than at its time-out (300 s, which would
// leave the run timed out).
TEST_F(CommandToolsRun, OutputPastTheByteLimitIsCutAndTheCommandStopped) {
  constexpr std::size_t kLimit = 100'000;
  struct Case {
    std::string command;
    bool cut;
    std::string kept;
  };
  // 99999 and 100000 bytes fit the 100000 limit and are not cut. 100001 is cut, keeping exactly
  // 100000. yes never ends: 20000 lines of "abcd\n" at 5 bytes each reach 100000 exactly, where
  // the lambda's loop stops.
  const std::vector<Case> cases = {
      {"head -c 99999 /dev/zero | tr '\\0' a", false, std::string(99'999, 'a')},
      {"head -c 100000 /dev/zero | tr '\\0' a", false, std::string(100'000, 'a')},
      {"head -c 100001 /dev/zero | tr '\\0' a", true, std::string(100'000, 'a')},
      {"yes abcd", true, [] {
         std::string lines;
         while (lines.size() < kLimit) lines += "abcd\n";
         return lines;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RunRequest request{{{"/bin/sh", "-c", c.command}}, kMaxTimeout, {}};
    // The char limit equals the byte limit, so kept text is never shortened around a marker and
    // stdout_truncated stays false.
    request.max_output_chars = kLimit;
    request.max_output_bytes = kLimit;
    const auto outcome = run_command(request);
    ASSERT_TRUE(outcome) << outcome.error();
    // yes is stopped by the cut, not by kMaxTimeout, so no case times out.
    ASSERT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->stdout_cut, c.cut);
    EXPECT_FALSE(outcome->stdout_truncated);
    EXPECT_EQ(outcome->stdout_text, c.kept + (c.cut ? cut_marker(kLimit) : ""));
    // Only uncut runs must exit 0; a command stopped by the cut ends however the stop leaves it.
    if (!c.cut) {
      EXPECT_EQ(outcome->exit_code, 0);
    }
  }
  // The cut marker gives the limit in bytes; the call limit above is shown as 64 MiB.
  EXPECT_EQ(cut_marker(kLimit), "\n\n... [Output cut at 100000 bytes: the command wrote more, so reading stopped "
                                "there and the command was stopped] ...\n\n");
}

}  // namespace
}  // namespace command_tools_run_test
}  // namespace morvane::worker::tools
