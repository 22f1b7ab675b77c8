// The decisions the command tools make before anything runs: approval, argv
// splitting, destructive patterns and cloud write words; and the output
// capture's bounds and UTF-8 handling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/tools/approval_rules.h"
#include "worker/tools/command_line.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/process_runner.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace {

TEST(ApprovalRules, DecidesWhichCallsWaitForTheUser) {
  struct Case {
    const char* tool;
    Json args;
    bool expected;
  };
  const std::vector<Case> cases = {
      // kubectl: reads run, writes wait, wherever the verb stands.
      {"kubectl.execute_local", {{"command", "get pods -A"}}, false},
      {"kubectl.execute_local", {{"command", "describe pod x"}}, false},
      {"kubectl.execute_local", {{"command", "logs pod-x"}}, false},
      {"kubectl.execute_local", {{"command", "rollout restart deployment/api"}}, true},
      {"kubectl.execute_local", {{"command", "kubectl label node n1 disk=ssd"}}, true},
      {"kubectl.execute_local", {{"command", "  KUBECTL  DELETE pod x"}}, true},
      {"kubectl.execute_local", {{"command", "apply -f x.yaml"}}, true},
      {"kubectl.execute_local", {{"command", "scale deploy x --replicas=2"}}, true},
      {"kubectl.execute_local", {{"command", "setup"}}, true},
      {"kubectl.execute_local", {{"command", "-n prod delete pod x"}}, true},
      {"kubectl.execute_local", {{"command", "kubectl --namespace=prod --context stage exec -it x -- sh"}}, true},
      {"kubectl.execute_local", {{"command", "--kubeconfig /tmp/k -v 6 patch svc x -p '{}'"}}, true},
      {"kubectl.execute_local", {{"command", "--insecure-skip-tls-verify get pods"}}, false},
      {"kubectl.execute_local", {{"command", "-n prod 'delete' pod x"}}, true},
      {"kubectl.execute_local", {{"command", "-n 'prod"}}, true},  // cannot be split: counts as a write
      {"kubectl.execute_local", Json::object(), false},
      // Model-side spellings and arguments as JSON text.
      {"kubectl_execute_local", {{"command", "delete pod x"}}, true},
      {"kubectl_execute_local", Json("{\"command\": \"cordon node-1\"}"), true},
      {"kubectl_execute_local", Json("{\"command\": \"get nodes\"}"), false},
      {"kubectl_execute_local", Json("{not json"), false},
      // bash: one simple allow-listed command runs; anything else waits.
      {"bash.execute_command", {{"command", "ls -la /var/log"}}, false},
      {"bash_execute_command", {{"command", "df -h"}}, false},
      {"bash.execute_command", {{"command", "grep -i error '/var/log/app log.txt'"}}, false},
      {"bash.execute_command", {{"command", "hostname -f"}}, false},
      {"bash.execute_command", {{"command", "date -u"}}, false},
      {"bash.execute_command", {{"command", "echo hi"}}, true},
      {"bash.execute_command", {{"command", "/bin/ls"}}, true},
      {"bash.execute_command", {{"command", "ls; rm -f x"}}, true},
      {"bash.execute_command", {{"command", "ls && rm -f x"}}, true},
      {"bash.execute_command", {{"command", "cat a | sh"}}, true},
      {"bash.execute_command", {{"command", "ls $(rm x)"}}, true},
      {"bash.execute_command", {{"command", "ls `rm x`"}}, true},
      {"bash.execute_command", {{"command", "cat x > /etc/passwd"}}, true},
      {"bash.execute_command", {{"command", "ls\nrm x"}}, true},
      {"bash.execute_command", {{"command", "date -s 2020-01-01"}}, true},
      {"bash.execute_command", {{"command", "hostname evil"}}, true},
      {"bash.execute_command", Json::object(), true},
      {"bash.execute_command", Json("{not json"), true},
      // Other tools never wait: the cloud tools refuse writes themselves.
      {"aws_cli.execute_script", {{"command", "ec2 terminate-instances --instance-ids i-1"}}, false},
      {"execute_gcloud_cli_script", {{"command", "compute instances delete x"}}, false},
      {"grafana.promql_query", {{"command", "delete pod x"}}, false},
      {"no_such_tool", {{"command", "delete pod x"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requires_approval(c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
  }
}

TEST(ApprovalRules, NormalizesToolNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kubectl_execute_local", "kubectl.execute_local"},
      {"bash_execute_command", "bash.execute_command"},
      {"execute_aws_cli_script", "aws_cli.execute_script"},
      {"execute_azure_cli_script", "azure_cli.execute_script"},
      {"execute_gcloud_cli_script", "gcloud_cli.execute_script"},
      {"aws_cli_execute_script", "aws_cli.execute_script"},
      {"gcp_log_query", "gcp.log_query"},
      {"kubectl.execute_local", "kubectl.execute_local"},
      {"search_resources", "search_resources"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(normalize_tool_name(name), expected) << name;
}

TEST(CommandLine, SplitsWithQuotesAndNoExpansion) {
  struct Case {
    const char* text;
    std::vector<Argv> expected;
  };
  const std::vector<Case> cases = {
      {"get pods -l 'app=$(touch x)'", {{"get", "pods", "-l", "app=$(touch x)"}}},
      {"logs \"my pod\" a\\ b '' *.log ~", {{"logs", "my pod", "a b", "", "*.log", "~"}}},
      {"get \"a\\\"b\" 'c\"d' \"$\"", {{"get", "a\"b", "c\"d", "$"}}},
      {"get pods | grep Running | wc -l", {{"get", "pods"}, {"grep", "Running"}, {"wc", "-l"}}},
      {"get 'a|b;c&d>e'", {{"get", "a|b;c&d>e"}}},
  };
  for (const auto& c : cases) {
    auto stages = split_filtered_pipeline(c.text);
    ASSERT_TRUE(stages.ok()) << c.text << ": " << stages.error();
    EXPECT_EQ(*stages, c.expected) << c.text;
  }
}

TEST(CommandLine, RefusesShellSyntax) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"get pods; rm -rf x", "(;)"},
      {"get pods && rm x", "(&&)"},
      {"get pods &", "(&)"},
      {"get pods || true", "(||)"},
      {"get pods > out.txt", "redirection"},
      {"get pods < in", "redirection"},
      {"get $(whoami)", "$ expansion"},
      {"get \"$(whoami)\"", "$ expansion"},
      {"get $HOME", "$ expansion"},
      {"get `whoami`", "command substitution"},
      {"get (x)", "subshell"},
      {"get pods\nrm x", "line break"},
      {"get 'pods", "Unbalanced single quote"},
      {"get \"pods", "Unbalanced double quote"},
      {"get pods | xargs kubectl delete", "not 'xargs'"},
      {"get pods | sh", "not 'sh'"},
      {"get pods |", "A pipe leads into no command"},
      {"   ", "The command is empty"},
  };
  for (const auto& [text, reason] : cases) {
    auto stages = split_filtered_pipeline(text);
    ASSERT_FALSE(stages.ok()) << text;
    EXPECT_NE(stages.error().find(reason), std::string::npos) << text << ": " << stages.error();
  }
}

TEST(CommandTools, FindsBlockedPatterns) {
  const std::vector<std::pair<const char*, const char*>> blocked = {
      {"rm -rf /tmp/x", R"(rm\s+-rf\s+/)"},
      {"  RM  -RF ~", R"(rm\s+-rf\s+~)"},
      {"ls /var/log | sh", R"(\|\s*sh\s*$)"},
      {"cat x |bash ", R"(\|\s*bash\s*$)"},
      {"sudo rm -rf .", R"(sudo\s+rm\s+-rf)"},
      {"mkfs.ext4 /dev/sdb1", R"(mkfs\.)"},
      {":(){ :|:& };:", R"(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)"},
      {"echo x > /dev/nvme0n1", R"(>\s*/dev/nvme)"},
      {"chmod -r 777 /srv", R"(chmod\s+-R\s+777\s+/)"},
      {"chown -R me:me x /srv", R"(chown\s+-R\s+.*\s+/)"},
  };
  for (const auto& [command, pattern] : blocked) {
    EXPECT_EQ(blocked_pattern_reason(command), std::string("Command matches blocked pattern: ") + pattern) << command;
  }
  for (const char* command : {"curl x | sh -s", "rm -r /tmp/x", "ls -la /", "chown me x", "mkfsx"}) {
    EXPECT_EQ(blocked_pattern_reason(command), std::nullopt) << command;
  }
  // Long runs of blanks between `\s+` and `.*` are searched in linear time,
  // without exhausting the stack.
  const std::string blanks(200'000, ' ');
  EXPECT_EQ(blocked_pattern_reason("chown -R" + blanks + "x"), std::nullopt);
  EXPECT_EQ(blocked_pattern_reason("chown -R" + blanks + "me" + blanks + "/srv"),
            std::string(R"(Command matches blocked pattern: chown\s+-R\s+.*\s+/)"));
}

TEST(CommandTools, FindsCloudWriteCommands) {
  struct Case {
    CloudCli cli;
    const char* command;
    bool write;
  };
  const std::vector<Case> cases = {
      {CloudCli::aws, "s3 rm s3://bucket/key", true},
      {CloudCli::aws, "aws ec2 describe-instances", false},
      {CloudCli::aws, "ec2 terminate-instances --instance-ids i-1", true},
      {CloudCli::aws, "AWS s3api Delete-Bucket --bucket b", true},
      {CloudCli::aws, "--region us-east-1 ec2 start-instances --instance-ids i-1", true},
      {CloudCli::aws, "logs filter-log-events --log-group-name /aws/x --start-time 1", false},
      {CloudCli::aws, "iam list-attached-role-policies --role-name r", false},
      {CloudCli::azure, "vm start -n x -g y", true},
      {CloudCli::azure, "vm list", false},
      {CloudCli::azure, "az group delete-lock x", true},
      {CloudCli::gcloud, "compute instances delete x", true},
      {CloudCli::gcloud, "compute instances list --format=json", false},
      {CloudCli::gcloud, "run services update-traffic x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloud_write_command(c.cli, c.command), c.write) << c.command;
}

TEST(ProcessRunner, ClampsTimeouts) {
  const std::vector<std::pair<double, long>> cases = {{0, 60}, {1000, 300}, {-5, 1}, {0.2, 1}, {30, 30}, {2.5, 3}};
  for (const auto& [requested, expected] : cases) EXPECT_EQ(clamp_timeout(requested).count(), expected) << requested;
}

// Feeds `bytes` one byte at a time, so that every sequence is split.
std::string capture_bytewise(std::string_view bytes, std::size_t max_chars = kMaxOutputChars) {
  OutputCapture capture(max_chars);
  for (char byte : bytes) capture.append(std::string_view(&byte, 1));
  capture.finish();
  return capture.text();
}

TEST(OutputCapture, ReplacesInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut off at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(capture_bytewise(input), expected);
    OutputCapture whole;
    whole.append(input);
    whole.finish();
    EXPECT_EQ(whole.text(), expected);
  }
}

TEST(OutputCapture, KeepsHeadAndTailOnCharacterBoundaries) {
  // 30,000 two-byte characters, then 30,000 three-byte ones.
  std::string input;
  for (int index = 0; index < 30'000; ++index) input += "\xC3\xA9";
  for (int index = 0; index < 30'000; ++index) input += "\xE2\x82\xAC";
  std::string expected;
  for (std::size_t index = 0; index < kOutputEndChars; ++index) expected += "\xC3\xA9";
  expected += "\n\n... [Output truncated: 60000 chars total, showing first and last 24950 chars] ...\n\n";
  for (std::size_t index = 0; index < kOutputEndChars; ++index) expected += "\xE2\x82\xAC";

  OutputCapture capture;
  for (std::size_t offset = 0; offset < input.size(); offset += 4093) capture.append(input.substr(offset, 4093));
  capture.finish();
  EXPECT_EQ(capture.total_chars(), 60'000u);
  EXPECT_EQ(capture.text(), expected);
  EXPECT_LE(capture.held_bytes(), capture.capacity_bytes());

  // At the limit nothing is cut.
  const std::string exact(kMaxOutputChars, 'x');
  EXPECT_EQ(capture_bytewise(exact), exact);
}

}  // namespace
}  // namespace morvane::worker::tools
