// The decisions the command tools make before anything runs: approval, argv
// splitting, destructive patterns and cloud write words; and the output
// capture's bounds and UTF-8 handling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/tools/approval_rules.h"
#include "tests/tools/approval_table.h"
#include "common/command/command_line.h"
#include "worker/tools/command_tools.h"
#include "common/command/process_runner.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;
namespace command_tools_rules_test {
namespace {

// Table-driven check: each row of approval_table() pairs a tool name and its JSON arguments with
// whether requires_approval must hold the call for the user. EXPECT_EQ keeps going after a miss,
// so every row is checked, and the row's tool and arguments are printed to find it.
TEST(ApprovalRules, DecidesWhichCallsWaitForTheUser) {
  const std::vector<ApprovalCase> cases = approval_table();
  for (const auto& c : cases) {
    EXPECT_EQ(requires_approval(c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
  }
}

// kubectl runs unasked only what it knows to be a read; each line asks.
TEST(ApprovalRules, KubectlAsksForAnythingButAKnownRead) {
  // Rows are grouped by why they ask. A leading global option, a bare "--", an environment
  // assignment, a path to the binary, or a verb that differs only in case or by a suffix is each
  // expected to ask rather than pass as a read.
  const std::vector<const char*> asks = {
      // Global options the old skip list did not know, before a write verb.
      "--vmodule x=2 delete pod web-1",
      "--log-flush-frequency 5s delete pod web-1",
      "--unknown-flag get pods",
      "--unknown-flag=1 get pods",
      "-x get pods",
      "-- delete pod web-1",
      "--context=stage -- get pods",
      // Verbs that are not reads, in full and as words that only begin with one.
      "debug node/n1 -it --image=busybox",
      "certificate approve csr-1",
      "auth reconcile -f rbac.yaml",
      "proxy --port=8001",
      "port-forward svc/x 8080:80",
      "diff -f x.yaml",
      "config set-context prod --namespace=x",
      "config set-credentials u --token=t",
      "config use-context prod",
      "config delete-context prod",
      "config",
      "cluster-info dump --output-directory=/tmp/x",
      "cluster-info --context stage dump",
      "plugin list",
      "getx pods",
      "GET pods",
      "Get pods",
      // Environment assignments and programs that only contain "kubectl".
      "KUBECONFIG=/tmp/k get pods",
      "kubectl KUBECTL_EXTERNAL_DIFF=sh diff -f x",
      "/usr/bin/kubectl delete pod x",
      "/usr/bin/kubectl get pods",
      "kubectl-foo get pods",
      "xkubectl get pods",
      // Dry runs in any spelling.
      "apply -f x.yaml --dry-run=client",
      "--dry-run=server apply -f x.yaml",
      "get pods --dry-run",
      // Options that write files or send the kubeconfig's credentials elsewhere.
      "--cache-dir /tmp/c get pods",
      "get pods --cache-dir=/tmp/c",
      "get pods --profile=cpu --profile-output=/tmp/p",
      "--server https://example.invalid get pods",
      "-s https://example.invalid get pods",
      "get pods -shttps://example.invalid",
      // Secret data would reach the model provider.
      "get secret db -o yaml",
      "get secrets -o json",
      "get secrets -ojson",
      "get secrets --output=yaml",
      "get secret db -o jsonpath='{.data}'",
      "get secret db -o go-template='{{.data}}'",
      "get secret db --template={{.data}}",
      "get secret db -o custom-columns=D:.data",
      "get pods,Secrets -A -o yaml",
      "get secret/db -Ao yaml",
      "-o yaml get secret db",
      "get -f secret.yaml -o yaml",
      "get --filename=x.yaml -o json",
      "get -k ./overlay -o yaml",
      // Files and URLs kubectl would read outside the walls, in any output.
      "get -f pods.yaml",
      "get -f https://example.invalid/pod.yaml -o name",
      "describe -f svc.yaml",
      "get -k ./overlay",
      "get --kustomize=./overlay -o name",
      "wait --for=delete -f job.yaml",
      "get --raw /api/v1/namespaces/default/secrets/db",
      "get --raw /healthz",
      "config view --raw",
      "config view --flatten",
      "config view --minify --raw=true",
      // Reads that print literal values, credentials of the kubeconfig, or
      // send the token over a connection that is not verified.
      "--namespace=prod get pods -o yaml",
      "-v5 describe pod x",
      "--insecure-skip-tls-verify=true --request-timeout 5s get nodes",
      "config view",
      "config view --minify -o jsonpath='{.users}'",
      // Shell syntax the tool cannot run: asks, then the tool refuses it.
      "get pods; delete pod x",
      "get pods && delete pod x",
      "get pods || delete pod x",
      "get $(delete pod x)",
      "get `delete pod x`",
      "get pods > /tmp/x",
  };
  // Each asking row is checked twice: the kubectl predicate must call it a write, and
  // requires_approval on the underscore tool name must agree.
  for (const char* command : asks) {
    EXPECT_TRUE(is_kubectl_write_command(command)) << command;
    EXPECT_TRUE(requires_approval("kubectl_execute_local", OrderedJson{{"command", command}})) << command;
  }
  // Reads may still carry a leading "kubectl" and global options such as -n, -v, --context and
  // --as. They may list or describe a secret without its data, or pipe into grep. The empty
  // command counts as a read too.
  const std::vector<const char*> reads = {
      "get pods -A -o wide",
      "kubectl -n prod get pods",
      "--namespace=prod get pods",
      "-v 5 logs web-1 --tail 50",
      "-v5 describe node x",
      "--context=stage top nodes",
      "--request-timeout 5s get nodes",
      "--as admin --as-group system:masters get pods",
      "explain pods.spec",
      "api-resources",
      "api-versions",
      "version -o json",
      "cluster-info",
      "--context stage cluster-info",
      "events -n prod",
      "wait --for=condition=Ready pod/x --timeout=30s",
      "auth can-i delete pods",
      "auth whoami",
      "config get-contexts",
      "config current-context",
      "get secrets",
      "get secrets -A -o wide",
      "get secret db -o name --show-labels",
      "describe secret db",
      "get pods | grep Running",
      "",
  };
  // Only the predicate is checked for reads; requires_approval is not called on these rows.
  for (const char* command : reads) EXPECT_FALSE(is_kubectl_write_command(command)) << command;
}

// Same shape as the kubectl test, but for bash_execute_command: a fixed set of read-only programs,
// each with the options its rule knows, and the rows expect anything else to ask.
TEST(ApprovalRules, ShellReadOnlyListAsksForAnythingElse) {
  // The rows expect long options to match by unique prefix (--s and --se stand for --set, --fi for
  // --file). Clustered short options are split, so -us holds -s and -aF holds -F. Every spelling
  // of a setter therefore asks, and so does a prefix shared by two options.
  const std::vector<const char*> asks = {
      // Setting the clock, in full, shortened or clustered, and as an operand.
      "date --s 2020-01-01",
      "date --se=2020-01-01",
      "date --set=2020-01-01",
      "date -s 2020-01-01",
      "date -us 2020-01-01",
      "date 0101000020",
      "date --file=/tmp/dates",
      // Renaming the host.
      "hostname --file=/tmp/h",
      "hostname --fi /tmp/h",
      "hostname -F/tmp/h",
      "hostname -aF /tmp/h",
      "hostname -b",
      "hostname evil",
      "hostname --f",  // ambiguous: --file or --fqdn
      // Name lookups: the looked-up name leaves the machine.
      "dig +short example.com",
      "dig -t MX example.com",
      "nslookup -type=mx example.com",
      "dig -f /etc/passwd @127.0.0.1",
      // Programs that run programs or write through their options.
      "sed -n 'e date' x",
      "awk '{print > \"/tmp/x\"}' x",
      "find / -delete",
      "find . -fprintf /tmp/x %p",
      "find . -name x -exec cat {} +",
      "find . -newer /etc/shadow",
      "find . -name",
      "find -L . -name x",
      "find . -name *.yaml",  // an unquoted pattern the gate would expand
      "find ~/.aws -name x",
      "rg --pre sh x",
      "man -P sh ls",
      "env rm x",
      "git -c core.pager=sh log",
      "xargs rm",
      "sort -o /tmp/x y",
      "tee /tmp/x",
      // ps in any form: inside the walls it would see only its own processes.
      "ps e",
      "ps aux",
      "ps auxc",
      "ps -eo pid,comm",
      // df without a path lists the mounts it sees: the walls' own.
      "df -hT",
      // The machine's addresses, which the walls do not show.
      "hostname -I",
      "hostname -sA",
      // Options a rule does not know; upper case; a path; an assignment.
      "ls --no-such-option",
      "cat --no-such-option x",
      "df --sync",
      "uname --bogus",
      "LS -la",
      "/bin/cat x",
      "LANG=C ls",
      // Shell syntax.
      "ls; rm -f x",
      "ls || rm -f x",
      "ls | sort -o /tmp/x",
      "ls (x)",
      "date #x",
      "ls {a,b}",
      "date *",
      "hostname ?",
      "nslookup",
  };
  // As with kubectl, both the predicate and requires_approval must agree that each row asks.
  for (const char* command : asks) {
    EXPECT_FALSE(is_simple_read_only_shell_command(command)) << command;
    EXPECT_TRUE(requires_approval("bash_execute_command", OrderedJson{{"command", command}})) << command;
  }
  // Globs and ~ stay plain operands for ls and cat. A find -name pattern is a read only when
  // quoted, and '#' is a read only inside quotes, while date #x asks.
  const std::vector<const char*> reads = {
      "ls -la /var/log",
      "ls -la *.log ~/x",
      "ls --color=never --sort=time",
      "cat -n /etc/hostname",
      "head -n 5 /etc/hosts",
      "head -5 /etc/hosts",
      "tail -f /var/log/syslog",
      "tail --lines=20 /var/log/syslog",
      "grep -rn --include=*.log error /var/log",
      "grep -e a -e b x",
      "grep '#' x",
      "wc -l /etc/passwd",
      "du -sh /var/log",
      "df -hT /var",
      "free -h",
      "uptime -p",
      "uname -a",
      "date +%s",
      "date -u --iso-8601=seconds",
      "date -d yesterday +%F",
      "hostname",
      "hostname -f",
      "hostname --fq",
      "cat g/[!a]*",
      "find . -name '*.yaml'",
      "find /var/log -type f -mmin -60 -name '*.log'",
      "find -maxdepth 2 -type d",
  };
  for (const char* command : reads) EXPECT_TRUE(is_simple_read_only_shell_command(command)) << command;
}

// Misspelled and re-cased tool names match no tool: the executor refuses
// them, so they need no approval; the dotted registry spelling is gated.
TEST(ApprovalRules, ToolNameSpellings) {
  // A plain kubectl delete serves as the write for every spelling below.
  const OrderedJson write = {{"command", "delete pod web-1"}};
  // The dotted registry name and the underscore alias are both gated, and so is the bash tool in
  // its dotted form when it sets the clock.
  EXPECT_TRUE(requires_approval("kubectl.execute_local", write));
  EXPECT_TRUE(requires_approval("kubectl_execute_local", write));
  EXPECT_TRUE(requires_approval("bash.execute_command", OrderedJson{{"command", "date --s 2020-01-01"}}));
  // Changed case, a trailing letter, a doubled dot and a dropped letter each name no tool.
  for (const char* name : {"Kubectl_execute_local", "KUBECTL_EXECUTE_LOCAL", "kubectl.Execute_local",
                           "kubectl_execute_locals", "kubectl..execute_local", "kubect_execute_local"}) {
    // No approval is expected, so each name is then run through execute_tool. It must fail with an
    // error that names an unknown tool.
    EXPECT_FALSE(requires_approval(name, write)) << name;
    const OrderedJson result = execute_tool(name, write, OrderedJson::object());
    EXPECT_EQ(result["success"], false) << name;
    EXPECT_NE(result["error"].get<std::string>().find("Unknown tool"), std::string::npos) << result.dump();
  }
}

// The rows expect underscore aliases to map to the dotted registry names, including the
// execute_<cloud>_cli_script word order. Dotted names pass unchanged, and a name with no alias
// comes back as given.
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

// split_filtered_pipeline gives one argv per pipe stage. Quotes only group and are removed, and
// nothing is expanded: $(...), a glob, ~ and an empty '' all stay literal words.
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
  // ASSERT ends the whole test at the first row that fails to split, because *stages is read only
  // after ok().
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
  // Each row must fail to split, and its error must contain the row's fragment. The fragment names
  // the operator in parentheses, the kind of expansion, the unbalanced quote, the empty stage, or
  // the program a pipe may not lead into. Only that fragment is pinned.
  for (const auto& [text, reason] : cases) {
    auto stages = split_filtered_pipeline(text);
    ASSERT_FALSE(stages.ok()) << text;
    EXPECT_NE(stages.error().find(reason), std::string::npos) << text << ": " << stages.error();
  }
}

// A filter reads its standard input and prints: options that write, read
// files or run programs are refused, and so is any shortened spelling of one.
TEST(CommandLine, PipeFiltersTakeOnlyFilterOptions) {
  // The error must name the option by its full spelling and, when it was shortened or clustered,
  // also the spelling given. "--outp" is reported as '--output', "-no/tmp/F" as '-o' found inside
  // the cluster, and a grep prefix matching two options as ambiguous. A filter takes no file
  // operand, even after --.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"get pods | sort -o /tmp/F", "sort may not take the option '-o'"},
      {"get pods | sort -no/tmp/F", "option '-o' (in '-no/tmp/F')"},
      {"get pods | sort --output=/tmp/F", "option '--output'"},
      {"get pods | sort --outp /tmp/F", "option '--output' (given as '--outp')"},
      {"get pods | sort -S 1K --compress-program=sh", "option '-S'"},
      {"get pods | sort --compress-program=sh", "option '--compress-program'"},
      {"get pods | sort --comp=sh", "given as '--comp'"},
      {"get pods | sort -T /tmp", "option '-T'"},
      {"get pods | sort --random-source=/etc/shadow", "option '--random-source'"},
      {"get pods | sort --files0-from=/etc/passwd", "option '--files0-from'"},
      {"get pods | sort /etc/passwd", "sort may not take the operand '/etc/passwd'"},
      {"get pods | uniq - /tmp/F", "uniq may not take the operand '-'"},
      {"get pods | uniq -c /tmp/F", "operand '/tmp/F'"},
      {"get pods | grep x /etc/passwd", "grep may not take the operand '/etc/passwd'"},
      {"get pods | grep -e x /etc/passwd", "operand '/etc/passwd'"},
      {"get pods | grep -r x", "option '-r'"},
      {"get pods | grep -f /etc/passwd", "option '-f'"},
      {"get pods | grep --file=/etc/passwd", "option '--file'"},
      {"get pods | grep --fi=/etc/passwd", "ambiguous option"},
      {"get pods | grep x -- /etc/passwd", "operand '/etc/passwd'"},
      {"get pods | head -n", "option '-n' without its value"},
      {"get pods | tail -f", "option '-f'"},
      {"get pods | tail --pid=1", "option '--pid'"},
      {"get pods | wc --files0-from=/etc/passwd", "option '--files0-from'"},
      {"get pods | wc --bogus", "unknown option '--bogus'"},
      {"get pods | wc --lines=3", "option '--lines' with a value"},
      {"get pods | cut -f1 /etc/passwd", "operand '/etc/passwd'"},
      {"get pods | xargs kubectl delete", "not 'xargs'"},
      {"get pods | sh", "not 'sh'"},
      {"get pods | SORT", "not 'SORT'"},
      {"get pods | /usr/bin/sort", "not '/usr/bin/sort'"},
      {"get pods | sed -n p", "not 'sed'"},
      {"get pods | awk '{print}'", "not 'awk'"},
      {"get pods | tee /tmp/F", "not 'tee'"},
  };
  for (const auto& [text, reason] : refused) {
    auto stages = split_filtered_pipeline(text);
    ASSERT_FALSE(stages.ok()) << text;
    EXPECT_NE(stages.error().find(reason), std::string::npos) << text << ": " << stages.error();
  }
  // Accepted pipelines use only grep, sort, uniq, head, tail, cut and wc. Options may be given
  // whole, clustered (-rnk 2, -lw), as a prefix (--num), with values attached (-A2, -f1), or in
  // head's -20 and tail's -n +2 forms. grep -- -x makes -x a pattern, not an option.
  for (const char* text : {
           "get pods | grep -i running | sort -k2 -n | uniq -c | head -5 | cut -d' ' -f1 | wc -l",
           "get pods | grep -E 'a|b' -v -m 3 -A2",
           "get pods | grep -- -x",
           "get pods | grep --regexp=x --ignore-case --color=never",
           "get pods | sort -rnk 2 -t: --field-separator=: -u",
           "get pods | sort --key=2 --num",
           "get pods | tail -n +2 | head -c 100",
           "get pods | head -20",
           "get pods | uniq --count --skip-fields=1",
           "get pods | cut --delimiter=, --fields=1,2 --complement",
           "get pods | wc -lw",
       }) {
    // stages.error() is read only when the split failed, so a passing row prints nothing extra.
    auto stages = split_filtered_pipeline(text);
    EXPECT_TRUE(stages.ok()) << text << ": " << (stages.ok() ? "" : stages.error());
  }
}

// blocked_pattern_reason returns a fixed prefix followed by the pattern that matched. The rows
// expect matching to ignore case ("RM -RF", and "chmod -r" against -R) and to find a pattern
// anywhere in the command.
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
  // The whole message is compared, so the pattern text here must match the rule's text character
  // for character.
  for (const auto& [command, pattern] : blocked) {
    EXPECT_EQ(blocked_pattern_reason(command), std::string("Command matches blocked pattern: ") + pattern) << command;
  }
  // Near misses match nothing: sh followed by an argument is not at the end of the line, rm -r
  // lacks the f, ls -la / has no rm, chown has no -R, and mkfs lacks its dot.
  for (const char* command : {"curl x | sh -s", "rm -r /tmp/x", "ls -la /", "chown me x", "mkfsx"}) {
    EXPECT_EQ(blocked_pattern_reason(command), std::nullopt) << command;
  }
  // Long runs of blanks between `\s+` and `.*` neither exhaust the stack nor
  // run without end; a command that costs the check too much is refused.
  const std::string blanks(200'000, ' ');
  // 200,000 blanks after -R with no / anywhere must end in a plain no-match.
  EXPECT_EQ(blocked_pattern_reason("chown -R" + blanks + "x"), std::nullopt);
  // The same blanks around "me" still match, so long input is scanned rather than refused for its
  // length alone.
  EXPECT_EQ(blocked_pattern_reason("chown -R" + blanks + "me" + blanks + "/srv"),
            std::string(R"(Command matches blocked pattern: chown\s+-R\s+.*\s+/)"));
  // Here the / follows a non-blank, so \s+/ can never match while .* tries every split of the
  // blanks. The result must start with the could-not-be-checked text for that pattern. Only the
  // text up to the opening parenthesis is pinned.
  const auto costly = blocked_pattern_reason("chown -R" + blanks + "x/");
  ASSERT_TRUE(costly.has_value());
  EXPECT_EQ(costly->rfind(R"(Command could not be checked against blocked pattern: chown\s+-R\s+.*\s+/ ()", 0), 0u)
      << *costly;
}

// The rows expect write words to count only in the operation. Global options and their values
// before the service are skipped, and resource names such as add-on-db or delete-me are ignored. A
// leading aws or az is allowed, case does not matter, and a verb that starts with a write word
// (delete-lock, add-metadata, update-traffic) counts.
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
      // Write words count in the operation only, not in names and values.
      {CloudCli::aws, "logs filter-log-events --log-group-name payment-export", false},
      {CloudCli::aws, "rds describe-db-instances --db-instance-identifier add-on-db", false},
      {CloudCli::aws, "--region eu-west-1 --output json ec2 describe-instances --filters Name=tag:x,Values=stop", false},
      {CloudCli::aws, "--profile p --region=r ec2 terminate-instances --instance-ids i-1", true},
      {CloudCli::aws, "--unknown x ec2 describe-instances", false},
      {CloudCli::aws, "--unknown ec2 start-instances", true},
      {CloudCli::azure, "vm show -n delete-me -g rg", false},
      {CloudCli::azure, "network nsg rule delete -n r", true},
      {CloudCli::gcloud, "compute instances describe add-on-vm --zone z", false},
      {CloudCli::gcloud, "logging read 'protoPayload.methodName=delete'", false},
      {CloudCli::gcloud, "compute instances add-metadata vm", true},
      {CloudCli::azure, "vm start -n x -g y", true},
      {CloudCli::azure, "vm list", false},
      {CloudCli::azure, "az group delete-lock x", true},
      {CloudCli::gcloud, "compute instances delete x", true},
      {CloudCli::gcloud, "compute instances list --format=json", false},
      {CloudCli::gcloud, "run services update-traffic x", true},
  };
  // The two --unknown rows show that an unknown option does not hide a write operation after it. A
  // describe after an unknown option and its value stays a read.
  for (const auto& c : cases) EXPECT_EQ(is_cloud_write_command(c.cli, c.command), c.write) << c.command;
}

TEST(ProcessRunner, ClampsTimeouts) {
  const std::vector<std::pair<double, long>> cases = {{0, 60}, {1000, 300}, {-5, 1}, {0.2, 1}, {30, 30}, {2.5, 3}};
  for (const auto& [requested, expected] : cases) EXPECT_EQ(clamp_timeout(requested).count(), expected) << requested;
}

// Feeds `bytes` one byte at a time, so that every sequence is split.
std::string capture_bytewise(std::string_view bytes, std::size_t max_chars = kMaxOutputChars) {
  // Each call builds its own capture bounded by max_chars, so rows share no state.
  OutputCapture capture(max_chars);
  // One-byte views split every multi-byte sequence across appends, so the capture must carry
  // unfinished bytes over to the next append.
  for (char byte : bytes) capture.append(std::string_view(&byte, 1));
  // finish() turns a sequence still open at the end into a replacement; text() is read only after
  // it.
  capture.finish();
  return capture.text();
}

// Every row is fed both byte by byte and in one append, and both must give the same text. Valid
// two- and four-byte characters pass through. A lead byte whose sequence is cut short or broken
// gives one replacement, while the overlong and surrogate rows give one replacement per byte.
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

// The cut keeps whole characters at both ends and counts in characters, not bytes, while the
// memory held stays bounded.
TEST(OutputCapture, KeepsHeadAndTailOnCharacterBoundaries) {
  // 30,000 two-byte characters, then 30,000 three-byte ones.
  std::string input;
  // 30,000 two-byte characters make 60,000 bytes. With the 30,000 three-byte ones that follow, the
  // input is 150,000 bytes but 60,000 characters.
  for (int index = 0; index < 30'000; ++index) input += "\xC3\xA9";
  for (int index = 0; index < 30'000; ++index) input += "\xE2\x82\xAC";
  std::string expected;
  // The head is kOutputEndChars copies of the first character and the tail as many of the last.
  // Since the notice says 24950, the text matches only when kOutputEndChars is 24950, which drops
  // 60,000 − 2 × 24,950 = 10,100 characters from the middle.
  for (std::size_t index = 0; index < kOutputEndChars; ++index) expected += "\xC3\xA9";
  expected += "\n\n... [Output truncated: 60000 chars total, showing first and last 24950 chars] ...\n\n";
  for (std::size_t index = 0; index < kOutputEndChars; ++index) expected += "\xE2\x82\xAC";

  OutputCapture capture;
  // 4093 is divisible by neither 2 nor 3, so the first chunk ends inside a two-byte character and
  // later ones fall inside three-byte ones. The 150,000 bytes take 37 appends.
  for (std::size_t offset = 0; offset < input.size(); offset += 4093) capture.append(input.substr(offset, 4093));
  capture.finish();
  // total_chars counts every character seen, kept or cut; the notice above reports that count.
  EXPECT_EQ(capture.total_chars(), 60'000u);
  EXPECT_EQ(capture.text(), expected);
  // Whatever is streamed in, the capture must not hold more bytes than it says it can.
  EXPECT_LE(capture.held_bytes(), capture.capacity_bytes());

  // At the limit nothing is cut.
  const std::string exact(kMaxOutputChars, 'x');
  // A string of exactly kMaxOutputChars one-byte characters comes back whole even when fed byte by
  // byte, so cutting starts only above the bound.
  EXPECT_EQ(capture_bytewise(exact), exact);
}

}  // namespace
}  // namespace command_tools_rules_test
}  // namespace morvane::worker::tools
