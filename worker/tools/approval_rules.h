// Which tool calls wait for the user's approval before they run.
//
// Both command rules are allow-lists: a command runs unasked only when every
// word of it is understood as a read; any other form, and any option the rule
// does not know, asks.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "worker/json_encoding.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/tool_call.h"

namespace morvane::worker::tools {

//! Whether a command text for kubectl.execute_local needs approval: it is
//! split as the tool splits it (an optional leading "kubectl") and its
//! options are read as kubectl reads them (`--name=value`, `--name VALUE`,
//! short groups such as `-Ao yaml`, `-Aoyaml`, `-wAo=yaml`). It runs unasked
//! only when its verb, found after known global options, is a read: get,
//! describe, logs, top, explain, api-resources, api-versions, version,
//! events, wait, cluster-info (not dump), config get-contexts /
//! current-context, auth can-i / whoami, and every option is one that verb
//! or kubectl as a whole knows (kubectl_approval_rules.cpp).
//! Asks, by what the read prints: `config view` in every form; an object
//! read (get, events, wait, auth whoami) in any output format but a table,
//! `wide` or `name`; describe of any kind but a table of ones whose
//! description holds no literal environment or configmap value (nodes,
//! services, secrets, ...; workloads, configmaps, `all`, custom resources
//! and group-qualified kinds ask); `wait --for=jsonpath=...`; `get --sort-by`
//! on a field other than names, times and counters; `-v`/`--v` above 5.
//! Asks, by where it connects: --server, --insecure-skip-tls-verify,
//! --tls-server-name, --certificate-authority, --cluster, --user, --token,
//! --username, --password, --client-certificate, --client-key, --kubeconfig
//! (--context, one of the user's own contexts, runs). Also asks: template
//! files and --template, --raw, --flatten, --vmodule, the options that
//! write files (--cache-dir, --profile, --profile-output); `-f`/`-k` in
//! every form (kubectl runs outside the walls: a local file it reads shows
//! in its errors, a URL or a kustomization is fetched); `--`; unknown
//! options, `--dry-run` among them. A text that cannot be split asks (one
//! with a line break is refused by the tool, before any question).
bool is_kubectl_write_command(std::string_view command);

//! Whether a text for the bash tool is one simple read-only command: no `;`,
//! `&`, `|`, `$`, backquote, redirection, line break, unquoted `#`, `{`, `}`
//! or `!`, and a program from the read-only allow-list (ls, cat, head, tail,
//! grep, wc, du, df, free, uptime, date, uname, hostname, find)
//! with only the options that program's rule lists (a shortened long option
//! counts as the option it names) and only the operands it allows (`date`
//! only +FORMAT, `hostname` none, `df` at least one). Unquoted glob characters are allowed only
//! for the programs that read files.
//! A file operand (or a file an option names: grep -f, --exclude-from,
//! --files0-from, du -X) that resolves into a place holding saved secrets
//! (path_names_secret_place, run in `working_directory`) asks: besides the
//! home's dot-places, the data directory and the credential stores the
//! environment names, a `.npmrc`, `.netrc`, Terraform state or `.git/config`
//! anywhere, and a file that holds a private key block (not merely its
//! header's words). The programs that
//! descend into directories (grep -r/-R/--directories=recurse, ls -R, du)
//! have the trees below their operands (the working directory when none is
//! given) walked for such places.
//! The reads the walls cannot answer as they are answered outside ask in
//! every form, and the verdict says why: process lists (ps, top, pgrep, ...:
//! the walls show a command only its own processes, and the machine's would
//! show every command line), the network (ss, ip, netstat, hostname -I/-A),
//! the service manager (systemctl), the journal, dmesg, login records, and
//! df without a path (it would list the walls' own mounts).
//! dig and nslookup ask: the name they look up leaves the machine for the
//! resolver, a channel out that no wall holds.
//! The rules judge the words as the gate expanded them (judge_shell_command),
//! and a yes also needs the sandbox to start.
bool is_simple_read_only_shell_command(std::string_view command, std::string_view working_directory = {});

//! What the gate makes of a bash-tool command.
struct ShellVerdict {
  enum class Kind {
    run_walled,  //!< runs unasked, as `argv`, inside the sandbox
    ask,         //!< waits for the user; approved, it runs as its text
    refuse,      //!< the tool refuses it (`reason`), without asking
  };
  Kind kind;
  //! run_walled: the exact words that start, program first: split as the
  //! shell would, `~` and patterns expanded by the gate (shell_glob.h),
  //! every word judged in the place it takes.
  std::vector<std::string> argv;
  std::string reason;
};

//! The gate's judgment of a bash-tool command run in `working_directory`
//! (the worker's own when empty). Refused: a line break, a blocked pattern.
//! The program is looked up in the system's folders only (system_program,
//! never the working directory nor the worker's PATH; a program named by a
//! path asks), and `argv` names it by that absolute path: the path the card,
//! the stored verdict and the walls use.
//! Runs walled: a command of the rule above, after expansion (a pattern
//! wider or deeper than GlobBounds, `~user`, a matched name beginning with
//! `-`, or one standing as a pattern or a non-file option's value asks),
//! when the sandbox can start (sandbox_available); everything else asks.
ShellVerdict judge_shell_command(std::string_view command, std::string_view working_directory = {});

//! "Command refused: it holds a line break. Run one command per call."
std::string line_break_refusal();

//! requires_approval, with what the gate judged for a call it lets run
//! unasked (the bash tool's argv, for ToolCall::judged_argv).
struct CallVerdict {
  bool needs_approval;
  std::optional<std::vector<std::string>> walled_argv;
  //! Why a bash command asks ("" for other tools).
  std::string reason = {};
};
CallVerdict judge_call(const ToolCall& call);

//! Whether a command for a cloud tool only reads and may run unasked: the
//! command split as the tool splits it (split_cloud_command) names an
//! operation of that program's table of reads known to print no secret,
//! token, environment or configuration value and to write no file
//! (cloud_read_operations.h, matched exactly: case, prefixes and longer
//! names ask), every option is on that program's table of known options
//! (global ones and those of the listed operations; any other asks), no word
//! holds a URL or a file URL (http://, https://, file://, fileb://, any case,
//! anywhere in the word), and no option sends the request elsewhere, changes
//! the identity, prints the signed requests or reads a local file.
//! - aws: [--region|--output|--query|... VALUE] SERVICE OPERATION; no
//!   --endpoint-url, --profile, --debug, --ca-bundle, --no-verify-ssl,
//!   --cli-input-*; `s3 ls` only without a bucket or path operand.
//! - gcloud: [alpha|beta] GROUP... COMMAND right after the program; no
//!   --account, --impersonate-service-account, --configuration,
//!   --access-token-file, --flags-file, --log-http, --verbosity; rows that
//!   print only their default table also no --format, --flatten, --filter
//!   or --sort-by.
//! - az: GROUP... COMMAND, then only options; no --debug, --url, --uri,
//!   --endpoint, --auth-mode and no @FILE value; `monitor log-analytics
//!   query` only with queries that cannot fetch (is_fetch_free_kql).
//! An option counts when given as any prefix of its name.
bool is_cloud_read_command(CloudCli cli, std::string_view command);

//! Whether `call` needs the user's approval, judged on its registry name
//! and its parsed arguments (the value the executor runs):
//! - kubectl.execute_local: when is_kubectl_write_command says so for its
//!   `command`, or `command` is not text; arguments that are not a JSON
//!   object, or without `command`, need none (such a call cannot run).
//! - bash.execute_command: when judge_shell_command asks (a command it
//!   refuses, with a line break or a blocked pattern, is answered by the
//!   tool without asking); arguments without a text `command` need approval.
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
