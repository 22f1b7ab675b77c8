#include "worker/tools/approval_rules.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "common/text.h"
#include "worker/logging.h"
#include "common/command/command_line.h"
#include "families/sql/tools/postgresql_read_rules.h"
#include "families/sql/tools/postgresql_tools.h"
#include "common/command/development_hooks.h"
#include "worker/tools/secret_places.h"
#include "worker/tools/shell_glob.h"
#include "worker/tools/shell_sandbox.h"
#include "worker/tools/tool_args.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;
namespace fs = std::filesystem;

namespace {

template <typename List>
bool contains(const List& list, std::string_view word) {
  for (std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ---------------------------------------------------------------------------
// bash

constexpr auto N = OptionArgument::none;
constexpr auto R = OptionArgument::required;
constexpr auto O = OptionArgument::optional;

bool any_operand(std::string_view) { return true; }
bool date_format_operand(std::string_view word) { return starts_with(word, "+"); }

// Long options of the read-only programs, as GNU coreutils 9.1, procps 4.0
// and Debian's hostname 3.23 know them; the ones a read-only command may not
// take are marked.
constexpr LongOption kLsOptions[] = {
    {"all", N, true}, {"almost-all", N, true}, {"author", N, true}, {"block-size", R, true}, {"classify", O, true},
    {"color", O, true}, {"context", N, true}, {"dereference", N, true}, {"dereference-command-line", N, true},
    {"dereference-command-line-symlink-to-dir", N, true}, {"directory", N, true}, {"dired", N, true},
    {"escape", N, true}, {"file-type", N, true}, {"format", R, true}, {"full-time", N, true},
    {"group-directories-first", N, true}, {"help", N, true}, {"hide", R, true}, {"hide-control-chars", N, true},
    {"human-readable", N, true}, {"hyperlink", O, true}, {"ignore", R, true}, {"ignore-backups", N, true},
    {"indicator-style", R, true}, {"inode", N, true}, {"kibibytes", N, true}, {"literal", N, true},
    {"no-group", N, true}, {"numeric-uid-gid", N, true}, {"quote-name", N, true}, {"quoting-style", R, true},
    {"recursive", N, true}, {"reverse", N, true}, {"show-control-chars", N, true}, {"si", N, true},
    {"size", N, true}, {"sort", R, true}, {"tabsize", R, true}, {"time", R, true}, {"time-style", R, true},
    {"version", N, true}, {"width", R, true}, {"zero", N, true},
};
constexpr LongOption kCatOptions[] = {
    {"help", N, true}, {"number", N, true}, {"number-nonblank", N, true}, {"show-all", N, true},
    {"show-ends", N, true}, {"show-nonprinting", N, true}, {"show-tabs", N, true}, {"squeeze-blank", N, true},
    {"version", N, true},
};
constexpr LongOption kDuOptions[] = {
    {"all", N, true}, {"apparent-size", N, true}, {"block-size", R, true}, {"bytes", N, true},
    {"count-links", N, true}, {"dereference", N, true}, {"dereference-args", N, true}, {"exclude", R, true},
    {"exclude-from", R, true}, {"files0-from", R, true}, {"help", N, true}, {"human-readable", N, true},
    {"inodes", N, true}, {"max-depth", R, true}, {"no-dereference", N, true}, {"null", N, true},
    {"one-file-system", N, true}, {"separate-dirs", N, true}, {"si", N, true}, {"summarize", N, true},
    {"threshold", R, true}, {"time", O, true}, {"time-style", R, true}, {"total", N, true}, {"version", N, true},
};
constexpr LongOption kDfOptions[] = {
    {"all", N, true}, {"block-size", R, true}, {"exclude-type", R, true}, {"help", N, true},
    {"human-readable", N, true}, {"inodes", N, true}, {"local", N, true}, {"no-sync", N, true},
    {"output", O, true}, {"portability", N, true}, {"print-type", N, true}, {"si", N, true},
    {"sync", N, false}, {"total", N, true}, {"type", R, true}, {"version", N, true},
};
constexpr LongOption kFreeOptions[] = {
    {"bytes", N, true}, {"committed", N, true}, {"count", R, true}, {"gibi", N, true}, {"giga", N, true},
    {"help", N, true}, {"human", N, true}, {"kibi", N, true}, {"kilo", N, true}, {"lohi", N, true},
    {"mebi", N, true}, {"mega", N, true}, {"pebi", N, true}, {"peta", N, true}, {"seconds", R, true},
    {"si", N, true}, {"tebi", N, true}, {"tera", N, true}, {"total", N, true}, {"version", N, true},
    {"wide", N, true},
};
constexpr LongOption kUptimeOptions[] = {
    {"help", N, true}, {"pretty", N, true}, {"since", N, true}, {"version", N, true}};
constexpr LongOption kUnameOptions[] = {
    {"all", N, true}, {"hardware-platform", N, true}, {"help", N, true}, {"kernel-name", N, true},
    {"kernel-release", N, true}, {"kernel-version", N, true}, {"machine", N, true}, {"nodename", N, true},
    {"operating-system", N, true}, {"processor", N, true}, {"version", N, true},
};
constexpr LongOption kDateOptions[] = {
    {"date", R, true}, {"debug", N, true}, {"file", R, false}, {"help", N, true}, {"iso-8601", O, true},
    {"reference", R, true}, {"resolution", N, true}, {"rfc-3339", R, true}, {"rfc-email", N, true},
    {"set", R, false}, {"universal", N, true}, {"utc", N, true}, {"version", N, true},
};
constexpr LongOption kHostnameOptions[] = {
    {"alias", N, true}, {"all-fqdns", N, false}, {"all-ip-addresses", N, false}, {"boot", N, false},
    {"domain", N, true}, {"file", R, false}, {"fqdn", N, true}, {"help", N, true}, {"ip-address", N, true},
    {"long", N, true}, {"nis", N, true}, {"short", N, true}, {"verbose", N, true}, {"version", N, true},
    {"yp", N, true},
};

// The read-only programs whose options getopt reads. Those that only read
// files (first seven) take file operands and any option they have.
const std::array<OptionRules, 13>& read_only_rules() {
  static const std::array<OptionRules, 13> rules = {{
      {.program = "ls", .short_flags = "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1", .short_with_value = "ITw",
       .long_options = kLsOptions, .operand_allowed = any_operand},
      {.program = "cat", .short_flags = "AbeEnstTuv", .long_options = kCatOptions, .operand_allowed = any_operand},
      {.program = "grep", .short_flags = "EFGPiyvwxcoqsnhHabTzlLrRUZ", .short_with_value = "mABCefdD",
       .digit_options = true, .long_options = gnu_long_options("grep"), .every_long_option = true,
       .pattern_operand = true, .operand_allowed = any_operand},
      {.program = "head", .short_flags = "qvz", .short_with_value = "cn", .digit_options = true,
       .long_options = gnu_long_options("head"), .every_long_option = true, .operand_allowed = any_operand},
      {.program = "tail", .short_flags = "qvzfF", .short_with_value = "cns", .digit_options = true,
       .long_options = gnu_long_options("tail"), .every_long_option = true, .operand_allowed = any_operand},
      {.program = "wc", .short_flags = "cmlwL", .long_options = gnu_long_options("wc"), .every_long_option = true,
       .operand_allowed = any_operand},
      {.program = "du", .short_flags = "0abcDhHklLmPsSx", .short_with_value = "BdtX", .long_options = kDuOptions,
       .operand_allowed = any_operand},
      {.program = "df", .short_flags = "ahHiklPTv", .short_with_value = "Btx", .long_options = kDfOptions,
       .operand_allowed = any_operand},
      {.program = "free", .short_flags = "bkmghltvwLV", .short_with_value = "sc", .long_options = kFreeOptions},
      {.program = "uptime", .short_flags = "psV", .long_options = kUptimeOptions},
      {.program = "uname", .short_flags = "asnrvmpio", .long_options = kUnameOptions},
      // Not -s/--set nor an operand that is not +FORMAT: both set the clock.
      {.program = "date", .short_flags = "uR", .short_with_value = "dr", .short_optional = "I",
       .long_options = kDateOptions, .operand_allowed = date_format_operand},
      // Not -b, -F/--file nor an operand: they rename the host. Not -I, -A
      // nor their long forms: they list the machine's own addresses, which
      // the walls do not show.
      {.program = "hostname", .short_flags = "adfisyV", .long_options = kHostnameOptions},
  }};
  return rules;
}

// Programs whose operands are files to read, so an unquoted glob only names
// more of them.
constexpr std::array<std::string_view, 8> kFileReaders = {"ls", "cat", "grep", "head", "tail", "wc", "du", "df"};

// Everyday reads that always ask, and why: inside the walls they could not
// print what they print outside, or what they print outside is not for the
// walls to show. The reason reaches the card.
struct AskingRead {
  std::string_view program;
  std::string_view reason;
};
constexpr std::string_view kProcessesReason =
    "lists the machine's processes, and the walls show a command only its own; given the machine's, it could "
    "also print other processes' command lines and environments, which may hold passwords or tokens";
constexpr std::string_view kNetworkReason =
    "reads the machine's network, and the walls give a command a network of its own with nothing in it";
constexpr std::string_view kServiceManagerReason =
    "asks the service manager over its socket, and the walls allow no Unix socket";
constexpr AskingRead kAskingReads[] = {
    {"ps", kProcessesReason},
    {"top", kProcessesReason},
    {"htop", kProcessesReason},
    {"pgrep", kProcessesReason},
    {"pidof", kProcessesReason},
    {"pstree", kProcessesReason},
    {"lsof", kProcessesReason},
    {"fuser", kProcessesReason},
    {"w", kProcessesReason},
    {"ss", kNetworkReason},
    {"netstat", kNetworkReason},
    {"ip", kNetworkReason},
    {"ifconfig", kNetworkReason},
    {"route", kNetworkReason},
    {"arp", kNetworkReason},
    {"systemctl", kServiceManagerReason},
    {"loginctl", kServiceManagerReason},
    {"timedatectl", kServiceManagerReason},
    {"hostnamectl", kServiceManagerReason},
    {"journalctl",
     "reads the system journal, which only root and the adm and systemd-journal groups may read, and the walls "
     "show only what everyone may read"},
    {"dmesg", "reads the kernel's log, which needs a privilege the walls drop"},
    {"who", "reads the login records in /run, which the walls do not show"},
    {"last", "reads the login records, which the walls do not show"},
    {"docker", "asks the container engine over its socket, and the walls allow no Unix socket"},
};

// Why a command that is not a known read asks.
std::string not_a_read_reason(const Argv& words) {
  const std::string_view program = words.front();
  for (const auto& read : kAskingReads) {
    if (read.program == program) return std::string(program) + " " + std::string(read.reason);
  }
  if (program == "hostname" && std::any_of(words.begin() + 1, words.end(), [](std::string_view word) {
        return starts_with(word, "--all-") ||
               (starts_with(word, "-") && !starts_with(word, "--") && word.find_first_of("AI") != std::string_view::npos);
      })) {
    return "hostname -I and -A list the machine's addresses, and the walls give a command a network of its own "
           "with nothing in it";
  }
  if (program == "df") {
    return "df without a path lists the mounts the command sees, and inside the walls those are the walls' own; "
           "df with a path (df -h /var) runs unasked";
  }
  return "not a known read";
}

// The files a read-only program would read: its operands and the values of
// the options that name a file to read; whether it descends into directories.
struct FilesRead {
  std::vector<std::string> paths;
  bool recursive = false;
};

FilesRead files_read(const Argv& words, const ParsedArguments& parsed) {
  static constexpr std::array<std::string_view, 5> kFileOptions = {"--file", "--files0-from", "--exclude-from", "-X",
                                                                   "-f"};
  FilesRead files;
  files.paths = parsed.operands;
  const bool grep = words.front() == "grep";
  const bool ls = words.front() == "ls";
  // du always descends, and prints the names below its operands with -a.
  files.recursive = words.front() == "du";
  for (const auto& [option, value] : parsed.options) {
    if (contains(kFileOptions, option) && (option != "-f" || grep)) files.paths.push_back(value);
    if (grep && (option == "-r" || option == "-R" || option == "--recursive" || option == "--dereference-recursive" ||
                 ((option == "-d" || option == "--directories") && value == "recurse"))) {
      files.recursive = true;
    }
    if (ls && (option == "-R" || option == "--recursive")) files.recursive = true;
  }
  if (files.recursive && parsed.operands.empty()) files.paths.emplace_back(".");
  return files;
}

// find: starting points, then an expression of tests that look at names,
// kinds, sizes and times only, each given once with its value; -print the
// only action. Everything that runs a program, writes, deletes, follows a
// file list or reads a file's content (-exec, -ok, -delete, -fprint, -fls,
// -files0-from, -newer FILE, ...), operators and global options other than
// -maxdepth and -mindepth ask. Answers the starting points (none: `.`);
// none when a word is not allowed.
std::optional<std::vector<std::string>> find_starting_points(const Argv& words) {
  static constexpr std::array<std::string_view, 13> kTestsWithValue = {
      "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-type", "-maxdepth", "-mindepth",
      "-mtime", "-mmin", "-size", "-user"};
  static constexpr std::array<std::string_view, 3> kFlags = {"-print", "-empty", "-xdev"};
  std::vector<std::string> points;
  std::size_t index = 1;
  for (; index < words.size() && !starts_with(words[index], "-"); ++index) points.push_back(words[index]);
  for (; index < words.size(); ++index) {
    const std::string_view word = words[index];
    if (contains(kFlags, word)) continue;
    if (!contains(kTestsWithValue, word) || ++index >= words.size()) return std::nullopt;
  }
  if (points.empty()) points.emplace_back(".");
  return points;
}

// `words` as the program will be given them (the gate's expansion done);
// `matched` the words a pattern expanded into, which may only stand where
// the program reads a file.
bool shell_arguments_allowed(const Argv& words, std::string_view working_directory,
                             const std::set<std::string>& matched) {
  const std::string& program = words.front();
  if (program == "find") {
    // find prints names, never what the files hold: its starting points are
    // judged as places, and the walls hide what lies below them.
    const auto points = find_starting_points(words);
    return points && std::none_of(points->begin(), points->end(), [&](const std::string& path) {
             return path_names_secret_place(path, working_directory, false);
           });
  }
  for (const auto& rules : read_only_rules()) {
    if (rules.program != program) continue;
    const auto parsed = allowed_arguments(rules, words);
    if (!parsed) return false;
    if (!contains(kFileReaders, program)) return true;
    // Without a path, df lists every mount it sees: inside the walls, theirs.
    if (program == "df" && parsed->operands.empty()) return false;
    const FilesRead files = files_read(words, *parsed);
    // A matched name taken as a pattern or an option's value is not judged
    // as the file it is: `grep -e ~/.[a-z]*` reads the names after the
    // first as files, and `ls -I ~/.*` hides names to list the rest.
    if (parsed->pattern && matched.contains(*parsed->pattern)) return false;
    for (const auto& [option, value] : parsed->options) {
      if (matched.contains(value) && std::find(files.paths.begin(), files.paths.end(), value) == files.paths.end()) {
        return false;
      }
    }
    return std::none_of(files.paths.begin(), files.paths.end(), [&](const std::string& path) {
      return path_names_secret_place(path, working_directory, files.recursive);
    });
  }
  return false;
}

// What the command shell would treat specially outside quotes: `#` starts a
// comment, `{ } !` are reserved words or brace expansion (but `[!` opens a
// negated bracket), `* ? [ ] ~` expand to file names. Answers (special, glob) found outside quotes.
std::pair<bool, bool> unquoted_specials(std::string_view text) {
  bool special = false;
  bool glob = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c == '\\') {
      ++index;
    } else if (c == '\'') {
      const auto close = text.find('\'', index + 1);
      if (close == std::string_view::npos) return {true, glob};
      index = close;
    } else if (c == '"') {
      for (++index; index < text.size() && text[index] != '"'; ++index) {
        if (text[index] == '\\') ++index;
      }
    } else if (c == '!' && index > 0 && text[index - 1] == '[') {
      glob = true;  // `[!a]*`: a bracket that matches what it does not list
    } else if (c == '#' || c == '{' || c == '}' || c == '!') {
      special = true;
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '~') {
      glob = true;
    }
  }
  return {special, glob};
}

// The bash tool's `working_directory`, "" when none is given as text.
std::string bash_working_directory(const OrderedJson& args) {
  const auto found = args.find("working_directory");
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

namespace {

ShellVerdict ask(std::string reason) { return {ShellVerdict::Kind::ask, {}, std::move(reason)}; }

// The command a development build takes for a read whatever the rules say
// (MORVANE_TEST_TAKEN_AS_READ), so that a test shows what the walls hold
// when a rule is wrong.
bool taken_as_read(std::string_view text) {
  const auto hook = development_hook("MORVANE_TEST_TAKEN_AS_READ");
  return hook && !hook->empty() && trim(*hook) == text;
}

}  // namespace

std::string line_break_refusal() {
  return "Command refused: it holds a line break. Run one command per call.";
}

ShellVerdict judge_shell_command(std::string_view command, std::string_view working_directory) {
  const std::string_view text = trim(command);
  if (text.find_first_of("\n\r") != std::string_view::npos) {
    return {ShellVerdict::Kind::refuse, {}, line_break_refusal()};
  }
  if (auto reason = blocked_pattern_reason(command)) {
    return {ShellVerdict::Kind::refuse, {}, "Command blocked for security: " + *reason};
  }
  if (text.find_first_of(";&|$`<>()") != std::string_view::npos) return ask("shell syntax");
  auto stages = split_shell_words(text);
  if (!stages || stages->size() != 1 || stages->front().empty()) return ask("not one command");
  const auto& words = stages->front();
  if (unquoted_specials(text).first) return ask("shell syntax");
  if (words.front().glob || words.front().tilde) return ask("a program named by a pattern");
  // A looked-up name leaves the machine for the resolver, whatever the
  // walls hold: it is a channel out.
  if (words.front().text == "dig" || words.front().text == "nslookup") {
    return ask("a name lookup sends the name it looks up out of the machine");
  }
  // The program the gate judges is the one that runs: found in the system's
  // folders, never in the working directory nor on the worker's PATH.
  const auto program = system_program(words.front().text);
  if (!program) return ask("the program is not one of the system's (" + words.front().text + ")");

  std::error_code error;
  std::string base = working_directory.empty() ? fs::current_path(error).string() : std::string(working_directory);
  if (error) return ask("no working directory");
  if (!base.empty() && base.front() != '/') base = (fs::current_path(error) / base).string();

  const bool reads_files = contains(kFileReaders, words.front().text);
  Argv argv;
  std::set<std::string> matched;
  for (const auto& word : words) {
    if ((word.glob || word.tilde) && !reads_files) return ask("a pattern for a program that reads no files");
    auto expanded = expand_shell_word(word, base);
    if (!expanded) return ask("a pattern too wide or too deep to judge");
    for (auto& name : expanded->words) {
      if (expanded->matched) {
        // A name that begins with `-` would be read as an option.
        if (name.front() == '-') return ask("a matched name that reads as an option");
        matched.insert(name);
      }
      argv.push_back(std::move(name));
    }
  }
  if (argv.size() > kMaxWalledWords) {
    return ask("the command has " + std::to_string(argv.size() - 1) + " words after the program, more than the " +
               std::to_string(kMaxWalledWords) + " a command that runs in the walls may have");
  }
  if (!taken_as_read(text) && !shell_arguments_allowed(argv, base, matched)) {
    return ask(not_a_read_reason(argv));
  }
  if (!sandbox_available()) return ask("the sandbox for unasked commands cannot start here: " + sandbox_failure());
  argv.front() = *program;
  return {ShellVerdict::Kind::run_walled, std::move(argv), {}};
}

bool is_simple_read_only_shell_command(std::string_view command, std::string_view working_directory) {
  return judge_shell_command(command, working_directory).kind == ShellVerdict::Kind::run_walled;
}

CallVerdict judge_call(const ToolCall& call) {
  if (call.registry_name == "bash.execute_command" && call.arguments && call.arguments->is_object()) {
    const auto found = call.arguments->find("command");
    if (found != call.arguments->end() && found->is_string()) {
      auto verdict = judge_shell_command(found->get_ref<const std::string&>(), bash_working_directory(*call.arguments));
      if (verdict.kind == ShellVerdict::Kind::run_walled) return {false, std::move(verdict.argv)};
      // A command the tool refuses is answered by the tool without asking.
      if (verdict.kind == ShellVerdict::Kind::ask) return {true, std::nullopt, std::move(verdict.reason)};
      return {false, std::nullopt};
    }
  }
  return {requires_approval(call), std::nullopt};
}

bool requires_approval(const ToolCall& call) {
  const std::string& name = call.registry_name;
  const bool kubectl = name == "kubectl.execute_local";
  const bool bash = name == "bash.execute_command";
  const bool postgresql = name == "postgresql.sql_query";
  std::optional<CloudCli> cloud;
  if (name == "aws_cli.execute_script") cloud = CloudCli::aws;
  if (name == "azure_cli.execute_script") cloud = CloudCli::azure;
  if (name == "gcloud_cli.execute_script") cloud = CloudCli::gcloud;
  if (!kubectl && !bash && !postgresql && !cloud) return false;

  const std::optional<OrderedJson>& args = call.arguments;
  if (kubectl) {
    if (!args || !args->is_object()) {
      worker_log().warning("⚠️ [APPROVAL] Error checking kubectl command: arguments are not a JSON object");
      return false;
    }
    const auto found = args->find("command");
    if (found == args->end() || found->is_null()) return false;
    if (!found->is_string()) return true;
    const auto& command = found->get_ref<const std::string&>();
    // A command with a line break is refused by the tool, as bash's is.
    if (trim(command).find_first_of("\n\r") != std::string::npos) return false;
    if (!is_kubectl_write_command(command)) return false;
    worker_log().info("🔒 [APPROVAL] kubectl write command detected: " + command);
    return true;
  }

  if (postgresql) {
    // Only a call that reads is spared the question: read_only absent, null
    // or true. Any other value, or arguments that cannot be read, ask.
    if (!args || !args->is_object()) return true;
    const auto found = args->find("read_only");
    if (found != args->end() && !found->is_null() && !(found->is_boolean() && found->get<bool>())) return true;
    // Under read_only the statement itself must be a known read: a function
    // may act beyond the read-only session. A statement the tool refuses
    // itself (no query, a first word that is no read) is answered without
    // asking.
    const auto query = ToolArgs(*args).text("query");
    if (!query || !is_read_only_query(*query) || is_known_read_query(*query)) return false;
    worker_log().info("🔒 [APPROVAL] SQL that is not a known read: " + cut_for_log(*query, 200));
    return true;
  }

  if (!args || !args->is_object()) return true;
  const auto found = args->find("command");
  if (found == args->end() || !found->is_string()) return true;
  const auto& command = found->get_ref<const std::string&>();
  if (cloud) {
    // A command the tool refuses is answered by the tool without asking.
    if (is_refused_cloud_command(*cloud, command) || is_cloud_read_command(*cloud, command)) return false;
    worker_log().info("🔒 [APPROVAL] cloud command that is not a known read: " + command);
    return true;
  }
  return judge_shell_command(command, bash_working_directory(*args)).kind == ShellVerdict::Kind::ask;
}

bool requires_approval(std::string_view tool_name, const OrderedJson& tool_args) {
  return requires_approval(ToolCall::named(tool_name, tool_args));
}

}  // namespace morvane::worker::tools
