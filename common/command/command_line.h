// Splits a command text into argv with shell-like quoting and no expansion,
// so that a command tool can run it without a command shell; and checks the
// options of the few programs that may read the output of a command.
//
//   get pods -l 'app=$(x)' | grep Running   ->  [[get, pods, -l, app=$(x)], [grep, Running]]
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morvane::command {

using Argv = std::vector<std::string>;

//! Words split at blanks; single quotes keep everything literally, double
//! quotes and a backslash keep the next character(s) as they are. Globs and
//! `~` stay literal. Refused (the failure says what and why): unbalanced
//! quotes, and outside single quotes any `$` expansion, backquote, `;`, `&`,
//! `<`, `>`, `(`, `)` and line breaks. A bare `|` separates pipeline stages.
Result<std::vector<Argv>> split_pipeline(std::string_view text);

//! One word as split_pipeline reads it, with what the command shell would
//! still make of it: `pattern` is the word for file-name matching (fnmatch),
//! its unquoted `*`, `?` and `[` left special and every other such character
//! escaped with a backslash; `glob` tells whether it holds an unquoted one;
//! `tilde` whether it begins with an unquoted `~`.
struct ShellWord {
  std::string text;
  std::string pattern;
  bool glob = false;
  bool tilde = false;
};

//! split_pipeline, keeping each word's ShellWord reading.
Result<std::vector<std::vector<ShellWord>>> split_shell_words(std::string_view text);

//! A command of the kubectl tool split as the tool runs it: without
//! surrounding blanks and a leading "kubectl " (any case), split_pipeline,
//! then without a first word "kubectl" (any case) in the first stage; the
//! first stage is kubectl's arguments.
Result<std::vector<Argv>> split_kubectl_command(std::string_view command);

//! The programs a command may pipe its output into: text filters only.
bool is_pipe_filter(std::string_view program);

//! Why split stages may not run as a command with filters: an empty stage,
//! or a later stage that is no plain filter (pipe_filter_refusal); none when
//! they may.
std::optional<std::string> filter_stages_refusal(const std::vector<Argv>& stages);

//! split_pipeline plus the filter rule: every stage after the first must run
//! a program of is_pipe_filter with only the options that keep it a filter of
//! its standard input (pipe_filter_refusal), and no stage may be empty.
Result<std::vector<Argv>> split_filtered_pipeline(std::string_view text);

//! Why `argv` (program first) is not a plain filter of its standard input,
//! as a sentence naming the program and the option or operand; none when it
//! is one. `sort -o FILE`, `uniq - FILE`, `sort --compress-program=sh` and
//! `grep -r x` are refused; so is any option a filter's rule does not list.
std::optional<std::string> pipe_filter_refusal(const Argv& argv);

// Options of a program parsed as GNU getopt_long parses them: short options
// cluster (`-nr`), a short option's value is attached or the next word, a long
// option may be shortened to a unique prefix of the program's long options
// (`--s` is `--set` for date), options and operands mix until `--`.
enum class OptionArgument { none, required, optional };

struct LongOption {
  std::string_view name;
  OptionArgument argument;
  bool allowed;
};

struct OptionRules {
  std::string_view program = {};
  std::string_view short_flags = {};       // allowed, without a value
  std::string_view short_with_value = {};  // allowed, value attached or the next word
  std::string_view short_optional = {};    // allowed, value attached only
  bool digit_options = false;          // `-5`, as head, tail and grep take it
  std::span<const LongOption> long_options = {}; // every long option the program knows
  //! Every listed long option is allowed, whatever its own mark says.
  bool every_long_option = false;
  //! The first operand is a pattern (grep) unless -e, -f, --regexp or --file
  //! gives one.
  bool pattern_operand = false;
  //! Whether an operand other than the pattern may be given; none: no operand.
  bool (*operand_allowed)(std::string_view word) = nullptr;
};

//! Every long option of grep, head, tail, wc, sort, uniq or cut (the pipe
//! filters), each marked whether a filter of standard input may take it.
std::span<const LongOption> gnu_long_options(std::string_view program);

//! What in argv[1..] the rules do not allow ("option '--set' (given as
//! '--s')", "operand 'FILE'"); none when everything is allowed.
std::optional<std::string> disallowed_argument(const OptionRules& rules, const Argv& argv);

//! argv[1..] as disallowed_argument reads it, when everything is allowed:
//! the operands (without grep's pattern operand) and every option given, as
//! "-c" or "--name" (the full name however shortened), with its value ("" when
//! it takes none).
struct ParsedArguments {
  std::vector<std::string> operands;
  //! grep's pattern operand, when the pattern is given as one.
  std::optional<std::string> pattern;
  std::vector<std::pair<std::string, std::string>> options;
};
std::optional<ParsedArguments> allowed_arguments(const OptionRules& rules, const Argv& argv);

}  // namespace morvane::command
