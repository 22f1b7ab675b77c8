// Which tool calls wait for the user's approval before they run.
//
// Both command rules are allow-lists: a command runs unasked only when every
// word of it is understood as a read; any other form, and any option the rule
// does not know, asks.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::tools {

//! Whether a command text for kubectl.execute_local needs approval: it is
//! split as the tool splits it (an optional leading "kubectl"), and runs
//! unasked only when its verb, found after known global options, is a read:
//! get, describe, logs, top, explain, api-resources, api-versions, version,
//! events, wait, cluster-info (not dump), config view / get-contexts /
//! current-context, auth can-i / whoami. Reading secret data asks: `get` of
//! secrets with any output but a table or names, `get --raw`, `config view
//! --raw` or `--flatten`. So do `--dry-run` in any form, `--` and the global
//! options that write files or send the credentials elsewhere (--cache-dir,
//! --profile, --profile-output, --server). A text that cannot be split asks.
bool is_kubectl_write_command(std::string_view command);

//! Whether a text for the bash tool is one simple read-only command: no `;`,
//! `&`, `|`, `$`, backquote, redirection, line break, unquoted `#`, `{`, `}`
//! or `!`, and a program from the read-only allow-list (ls, cat, head, tail,
//! grep, wc, du, df, ps, free, uptime, date, uname, hostname, dig, nslookup)
//! with only the options that program's rule lists (a shortened long option
//! counts as the option it names) and only the operands it allows (`date`
//! only +FORMAT, `hostname` none). Unquoted glob characters are allowed only
//! for the programs that read files.
//! A file operand (or a file an option names: grep -f, --exclude-from,
//! --files0-from, du -X) that resolves into a place holding saved secrets
//! (names_secret_place, run in `working_directory`) asks. The programs that
//! descend into directories (grep -r/-R/--directories=recurse, ls -R, du)
//! have the trees below their operands (the working directory when none is
//! given) walked for such places.
//! ps runs unasked only in the forms that print no command line nor
//! environment: dashed letters e A l y j L T H c w with -o/--format columns
//! of names, ids and counters (pid, comm, user, %cpu, %mem, rss, etime, ...),
//! -p/-u/-U/-C/-q lists, --sort/--pid/--ppid/--forest/--no-headers, and
//! BSD words of a x u w that hold `c` (`auxc`). `ps -ef`, `ps aux`,
//! `-o args` and the rest ask.
bool is_simple_read_only_shell_command(std::string_view command, std::string_view working_directory = {});

//! Whether a command for a cloud tool only reads and may run unasked: the
//! command split as the tool splits it (split_cloud_command) names a read
//! operation of that program's allow-list and no option that sends the
//! request elsewhere, changes the identity, prints the signed requests or
//! reads a local file.
//! - aws: [--region|--output|--query|... VALUE] SERVICE OPERATION, the
//!   operation `describe-*`, `list-*`, `get-*`, `s3 ls`, `logs
//!   filter-log-events` or `logs tail`, minus those that print secrets or
//!   tokens (`secretsmanager get-secret-value`, `sts get-session-token`, `ecr
//!   get-login-password`, `ssm get-parameter`, ...) or write a local file
//!   (`s3api get-object`); no --endpoint-url, --profile, --debug,
//!   --ca-bundle, --no-verify-ssl, --cli-input-*, file:// or fileb://.
//! - gcloud: known groups, then list, describe, read, get-iam-policy or
//!   get-value; no --account, --impersonate-service-account,
//!   --configuration, --access-token-file, --flags-file, --log-http,
//!   --verbosity.
//! - az: GROUP... list|show|query, no group that holds keys, secrets,
//!   credentials, connection strings or app settings; no --debug, --url,
//!   --uri, --endpoint, --auth-mode and no @FILE value.
//! An option counts when given as any prefix of its name.
bool is_cloud_read_command(CloudCli cli, std::string_view command);

//! Whether `call` needs the user's approval, judged on its registry name
//! and its parsed arguments (the value the executor runs):
//! - kubectl.execute_local: when is_kubectl_write_command says so for its
//!   `command`, or `command` is not text; arguments that are not a JSON
//!   object, or without `command`, need none (such a call cannot run).
//! - bash.execute_command: unless its `command` is a simple read-only command;
//!   arguments without a text `command` need approval.
//! - postgresql.sql_query: when `read_only` is present and not true (false,
//!   or a value of another kind), or the arguments are not a JSON object;
//!   under read_only, when the `query` the tool would run is not a known
//!   read (is_known_read_query: a function outside the side-effect-free
//!   table, a locking clause, ...). A query the tool refuses itself (none,
//!   or one whose first word is no read: is_read_only_query) does not ask.
//! - aws_cli, azure_cli, gcloud_cli.execute_script: unless the tool refuses
//!   the command itself (is_refused_cloud_command) or it only reads
//!   (is_cloud_read_command); arguments without a text `command` ask.
//! - every other tool: no.
bool requires_approval(const ToolCall& call);

//! requires_approval of ToolCall::named(tool_name, tool_args): `tool_name` a
//! registry or model-side spelling (normalize_tool_name), `tool_args` an
//! object or its JSON text.
bool requires_approval(std::string_view tool_name, const OrderedJson& tool_args);

}  // namespace morvane::worker::tools
