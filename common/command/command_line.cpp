/*
 * Splits a command text into pipeline stages of words the way a POSIX shell quotes them, refusing
 * any shell syntax beyond plain words and single pipes, and checks every stage after the first
 * against a fixed table of filter programs. split_shell_words is the tokenizer. split_pipeline and
 * split_kubectl_command reduce its words to plain argument vectors, the latter also dropping a
 * leading "kubectl". filter_stages_refusal lets the first stage through and checks each later one
 * with pipe_filter_refusal. That function looks up the program's OptionRules and runs
 * read_arguments, which parses GNU-style short and long options and either returns a refusal text
 * or fills a ParsedArguments.
 */
#include "common/command/command_line.h"

#include "common/text.h"

namespace morvane::command {

namespace {

// Only space and tab separate words; newline and carriage return reach the refusal branch of
// split_shell_words instead.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_expansion(std::string_view text, std::size_t index) {
  // A '$' counts as an expansion only when a character that could begin one follows it, so "a$"
  // and "$." stay literal text while "$HOME", "$(x)" and "$1" are refused.
  if (text[index] != '$' || index + 1 >= text.size()) return false;
  const char next = text[index + 1];
  return next == '(' || next == '{' || next == '_' || next == '?' || next == '$' || next == '!' || next == '#' ||
         next == '@' || next == '*' || next == '-' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
         (next >= '0' && next <= '9');
}

// One-letter aliases keep the option tables below to a readable width.
constexpr auto N = OptionArgument::none;
constexpr auto R = OptionArgument::required;
constexpr auto O = OptionArgument::optional;

// The long options of the filters as GNU grep 3.8 and coreutils 9.1 know
// them, each marked whether a filter of standard input may take it. Every
// option is listed, allowed or not, so that a shortened option resolves as
// the program resolves it: `--comp` is `--compress-program` and is refused.
constexpr LongOption kGrepOptions[] = {
    {"after-context", R, true},   {"basic-regexp", N, true},       {"before-context", R, true},
    {"binary", N, false},         {"binary-files", R, false},      {"byte-offset", N, true},
    {"color", O, true},           {"colour", O, true},             {"context", R, true},
    {"count", N, true},           {"dereference-recursive", N, false}, {"devices", R, false},
    {"directories", R, false},    {"exclude", R, false},           {"exclude-dir", R, false},
    {"exclude-from", R, false},   {"extended-regexp", N, true},    {"file", R, false},
    {"files-with-matches", N, false}, {"files-without-match", N, false}, {"fixed-regexp", N, true},
    {"fixed-strings", N, true},   {"group-separator", R, true},    {"help", N, false},
    {"ignore-case", N, true},     {"include", R, false},           {"initial-tab", N, true},
    {"invert-match", N, true},    {"label", R, true},              {"line-buffered", N, true},
    {"line-number", N, true},     {"line-regexp", N, true},        {"max-count", R, true},
    {"no-filename", N, true},     {"no-group-separator", N, true}, {"no-ignore-case", N, true},
    {"no-messages", N, true},     {"null", N, false},              {"null-data", N, true},
    {"only-matching", N, true},   {"perl-regexp", N, true},        {"quiet", N, true},
    {"recursive", N, false},      {"regexp", R, true},             {"silent", N, true},
    {"text", N, true},            {"unix-byte-offsets", N, false}, {"version", N, false},
    {"with-filename", N, true},   {"word-regexp", N, true},
};
constexpr LongOption kHeadOptions[] = {
    {"bytes", R, true},   {"help", N, false},    {"lines", R, true},   {"quiet", N, true},
    {"silent", N, true},  {"verbose", N, true},  {"version", N, false}, {"zero-terminated", N, true},
};
// The name is read after the first two dashes, so this entry is matched by the word
// "---presume-input-pipe".
constexpr LongOption kTailOptions[] = {
    {"-presume-input-pipe", N, false}, {"bytes", R, true},   {"follow", O, false},   {"help", N, false},
    {"lines", R, true},                {"max-unchanged-stats", R, false},            {"pid", R, false},
    {"quiet", N, true},                {"retry", N, false},  {"silent", N, true},    {"sleep-interval", R, false},
    {"verbose", N, true},              {"version", N, false}, {"zero-terminated", N, true},
};
constexpr LongOption kWcOptions[] = {
    {"bytes", N, true}, {"chars", N, true},           {"files0-from", R, false}, {"help", N, false},
    {"lines", N, true}, {"max-line-length", N, true}, {"version", N, false},     {"words", N, true},
};
constexpr LongOption kSortOptions[] = {
    {"batch-size", R, false},         {"buffer-size", R, false},          {"check", O, false},
    {"compress-program", R, false},   {"debug", N, false},                {"dictionary-order", N, true},
    {"field-separator", R, true},     {"files0-from", R, false},          {"general-numeric-sort", N, true},
    {"help", N, false},               {"human-numeric-sort", N, true},    {"ignore-case", N, true},
    {"ignore-leading-blanks", N, true}, {"ignore-nonprinting", N, true},  {"key", R, true},
    {"merge", N, false},              {"month-sort", N, true},            {"numeric-sort", N, true},
    {"output", R, false},             {"parallel", R, false},             {"random-sort", N, true},
    {"random-source", R, false},      {"reverse", N, true},               {"sort", R, true},
    {"stable", N, true},              {"temporary-directory", R, false},  {"unique", N, true},
    {"version", N, false},            {"version-sort", N, true},          {"zero-terminated", N, true},
};
constexpr LongOption kUniqOptions[] = {
    {"all-repeated", O, true}, {"check-chars", R, true}, {"count", N, true},      {"group", O, true},
    {"help", N, false},        {"ignore-case", N, true}, {"repeated", N, true},   {"skip-chars", R, true},
    {"skip-fields", R, true},  {"unique", N, true},      {"version", N, false},   {"zero-terminated", N, true},
};
constexpr LongOption kCutOptions[] = {
    {"bytes", R, true},  {"characters", R, true},       {"complement", N, true}, {"delimiter", R, true},
    {"fields", R, true}, {"help", N, false},            {"only-delimited", N, true},
    {"output-delimiter", R, true}, {"version", N, false}, {"zero-terminated", N, true},
};

// The filters a command may pipe into: each reads its standard input and
// prints, with no file operand and no option that reads or writes a file or
// runs a program.
constexpr OptionRules kFilterRules[] = {
    {.program = "grep", .short_flags = "EFGPiyvwxcoqsnhHabTz", .short_with_value = "mABCe", .digit_options = true,
     .long_options = kGrepOptions, .pattern_operand = true},
    {.program = "head", .short_flags = "qvz", .short_with_value = "cn", .digit_options = true,
     .long_options = kHeadOptions},
    {.program = "tail", .short_flags = "qvz", .short_with_value = "cn", .digit_options = true,
     .long_options = kTailOptions},
    {.program = "wc", .short_flags = "cmlwL", .long_options = kWcOptions},
    {.program = "sort", .short_flags = "bdfgiMhnRrVsuz", .short_with_value = "kt", .long_options = kSortOptions},
    {.program = "uniq", .short_flags = "cdDiuz", .short_with_value = "fsw", .long_options = kUniqOptions},
    {.program = "cut", .short_flags = "snz", .short_with_value = "bcdf", .long_options = kCutOptions},
};

}  // namespace

// Returns the whole table, allowed entries and refused ones alike, and an empty span for any
// program not listed.
std::span<const LongOption> gnu_long_options(std::string_view program) {
  if (program == "grep") return kGrepOptions;
  if (program == "head") return kHeadOptions;
  if (program == "tail") return kTailOptions;
  if (program == "wc") return kWcOptions;
  if (program == "sort") return kSortOptions;
  if (program == "uniq") return kUniqOptions;
  if (program == "cut") return kCutOptions;
  return {};
}

namespace {

// Names are compared exactly, so a program written with a path, such as "/bin/grep", finds no
// rules and gets nullptr.
const OptionRules* filter_rules(std::string_view program) {
  for (const auto& rules : kFilterRules) {
    if (rules.program == program) return &rules;
  }
  return nullptr;
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// Every refusal of shell syntax shares this one message, varying only in the construct it names.
Failure refuse(std::string_view what) {
  return Failure{"Shell syntax is not supported here (" + std::string(what) +
                 "): run one command, optionally piped into grep, head, tail, wc, sort, uniq or cut."};
}

}  // namespace

bool is_pipe_filter(std::string_view program) { return filter_rules(program) != nullptr; }

// The result always holds at least one stage: empty text gives one empty stage, and "a |" gives a
// second empty stage, left for callers to refuse.
Result<std::vector<std::vector<ShellWord>>> split_shell_words(std::string_view text) {
  std::vector<std::vector<ShellWord>> stages(1);
  ShellWord word;
  bool in_word = false;
  // A word is pushed only once something has set in_word, and the quote branches set it
  // themselves, so "a '' b" yields three words, the middle one empty.
  auto end_word = [&] {
    if (in_word) stages.back().push_back(std::move(word));
    word = ShellWord{};
    in_word = false;
  };
  // A character of the word; `quoted` when quotes or a backslash keep it
  // from the shell's file-name matching.
  auto add = [&](char c, bool quoted) {
    // The tilde is noted only as the word's first unquoted character, where a shell would expand
    // it: "~/x" sets it, while "'~'/x" and "a~" do not.
    if (!in_word && c == '~' && !quoted) word.tilde = true;
    in_word = true;
    word.text.push_back(c);
    // text keeps the characters as written, while pattern is a glob in which quoted metacharacters
    // are escaped; for 'a*'b? the text is "a*b?", the pattern "a\*b?", and glob is set by the
    // unquoted '?'.
    const bool special = c == '*' || c == '?' || c == '[';
    if (special && !quoted) {
      word.glob = true;
    } else if (quoted && (special || c == ']' || c == '\\')) {
      word.pattern.push_back('\\');
    }
    word.pattern.push_back(c);
  };

  std::size_t index = 0;
  while (index < text.size()) {
    const char c = text[index];
    if (is_blank(c)) {
      end_word();
      ++index;
    } else if (c == '\'') {
      // Inside single quotes every character up to the next quote is literal, with no escapes at
      // all.
      const auto close = text.find('\'', index + 1);
      if (close == std::string_view::npos) return Failure{"Unbalanced single quote in the command."};
      // in_word is set before the loop so that an empty pair of quotes still produces a word.
      in_word = true;
      for (char quoted : text.substr(index + 1, close - index - 1)) add(quoted, true);
      index = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++index;
      while (true) {
        if (index >= text.size()) return Failure{"Unbalanced double quote in the command."};
        const char q = text[index];
        if (q == '"') {
          ++index;
          break;
        }
        // Inside double quotes a shell still runs command substitution and $ expansion, so both
        // are refused here as well.
        if (q == '`') return refuse("command substitution `...`");
        if (starts_expansion(text, index)) return refuse("$ expansion");
        // As in a shell, a backslash inside double quotes escapes only ", \, $ and `; in "a\b" the
        // backslash is kept and the word is a\b.
        if (q == '\\' && index + 1 < text.size() &&
            (text[index + 1] == '"' || text[index + 1] == '\\' || text[index + 1] == '$' || text[index + 1] == '`')) {
          add(text[index + 1], true);
          index += 2;
          continue;
        }
        add(q, true);
        ++index;
      }
    } else if (c == '\\') {
      if (index + 1 >= text.size()) return Failure{"The command ends with a lone backslash."};
      // A backslash before a newline is a line continuation in a shell, which is refused like any
      // line break.
      if (text[index + 1] == '\n') return refuse("line break");
      // Any other escaped character is taken literally and quoted, including a quote, a pipe or
      // another backslash.
      add(text[index + 1], true);
      index += 2;
    } else if (c == '|') {
      // "||" is refused, while a single '|' closes the current word and opens a new, empty stage.
      if (index + 1 < text.size() && text[index + 1] == '|') return refuse("||");
      end_word();
      stages.emplace_back();
      ++index;
    } else if (c == ';') {
      return refuse(";");
    } else if (c == '&') {
      return refuse(index + 1 < text.size() && text[index + 1] == '&' ? "&&" : "&");
    } else if (c == '<' || c == '>') {
      return refuse("redirection");
    } else if (c == '(' || c == ')') {
      return refuse("subshell");
    } else if (c == '`') {
      return refuse("command substitution `...`");
    } else if (c == '\n' || c == '\r') {
      return refuse("line break");
    } else if (starts_expansion(text, index)) {
      return refuse("$ expansion");
    } else {
      // A '$' that starts no expansion falls through to here and is kept as a plain unquoted
      // character.
      add(c, false);
      ++index;
    }
  }
  end_word();
  return stages;
}

// Keeps only each word's text, dropping its tilde, glob and pattern details, one Argv per stage.
Result<std::vector<Argv>> split_pipeline(std::string_view text) {
  auto words = split_shell_words(text);
  if (!words) return Failure{words.error()};
  std::vector<Argv> stages;
  for (auto& stage : *words) {
    Argv& argv = stages.emplace_back();
    for (auto& word : stage) argv.push_back(std::move(word.text));
  }
  return stages;
}

Result<std::vector<Argv>> split_kubectl_command(std::string_view command) {
  const auto first = command.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) command = {};
  else command = command.substr(first, command.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // Only "kubectl" followed by exactly one space is stripped here, in any letter case; a form like
  // "kubectl\tget" or a quoted 'kubectl' is left as the first word for the check below.
  if (ascii_lower(command.substr(0, 8)) == "kubectl ") command = command.substr(8);
  auto stages = split_pipeline(command);
  if (!stages) return stages;
  // front() always exists, since a successful split returns at least one stage.
  auto& words = stages->front();
  if (!words.empty() && ascii_lower(words.front()) == "kubectl") words.erase(words.begin());
  return stages;
}

std::optional<std::string> filter_stages_refusal(const std::vector<Argv>& stages) {
  // The first stage is the main command and is not matched against the filter table; an empty
  // first stage and an empty later stage get different messages.
  for (std::size_t stage = 0; stage < stages.size(); ++stage) {
    const auto& argv = stages[stage];
    if (argv.empty()) return stage == 0 ? "The command is empty." : "A pipe leads into no command.";
    if (stage == 0) continue;
    if (auto refusal = pipe_filter_refusal(argv)) return refusal;
  }
  return std::nullopt;
}

// Equivalent to split_pipeline followed by filter_stages_refusal, turning any refusal into a
// Failure.
Result<std::vector<Argv>> split_filtered_pipeline(std::string_view text) {
  auto stages = split_pipeline(text);
  if (!stages) return stages;
  if (auto refusal = filter_stages_refusal(*stages)) return Failure{*refusal};
  return stages;
}

std::optional<std::string> pipe_filter_refusal(const Argv& argv) {
  if (argv.empty()) return "A pipe leads into no command.";
  const OptionRules* rules = filter_rules(argv.front());
  if (rules == nullptr) {
    return "Output may only be piped into grep, head, tail, wc, sort, uniq or cut, not " + in_quotes(argv.front()) + ".";
  }
  // The reason from disallowed_argument names the offending option or operand and is wrapped into
  // a sentence naming the program.
  if (auto what = disallowed_argument(*rules, argv)) {
    return "Output may only be piped into a filter that reads it and prints: " + argv.front() + " may not take the " +
           *what + " here.";
  }
  return std::nullopt;
}

namespace {

// parsed may be null when only a refusal is wanted; nothing is recorded then, and the checks are
// the same either way.
std::optional<std::string> read_arguments(const OptionRules& rules, const Argv& argv, ParsedArguments* parsed) {
  auto has = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  auto note = [parsed](std::string name, std::string_view value) {
    if (parsed != nullptr) parsed->options.emplace_back(std::move(name), std::string(value));
  };
  bool pattern_given = false;
  std::vector<std::string_view> operands;
  bool options_end = false;
  // Index 0 is the program name and is skipped. A word after "--", a lone "-", or any word not
  // starting with '-' is an operand.
  for (std::size_t index = 1; index < argv.size(); ++index) {
    const std::string_view word = argv[index];
    if (options_end || word.size() < 2 || word[0] != '-') {
      operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (word[1] == '-') {
      const auto equals = word.find('=');
      const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2);
      const bool attached = equals != std::string_view::npos;
      const LongOption* found = nullptr;
      std::size_t matches = 0;
      // An exact name wins at once. Otherwise every prefix match is counted: grep's "--col"
      // matches color and colour and is ambiguous, while sort's "--comp" resolves to
      // compress-program and is then refused as not allowed.
      for (const auto& option : rules.long_options) {
        if (option.name == name) {
          found = &option;
          matches = 1;
          break;
        }
        // The empty-name check means "--=x" matches no entry and is reported as unknown.
        if (!name.empty() && option.name.substr(0, name.size()) == name) {
          found = &option;
          ++matches;
        }
      }
      if (found == nullptr) return "unknown option " + in_quotes(word);
      if (matches > 1) return "ambiguous option " + in_quotes(word);
      // The message names the full option and, when the word was abbreviated, also the form
      // actually given.
      const std::string shown =
          "option " + in_quotes("--" + std::string(found->name)) +
          (found->name == name ? std::string() : " (given as " + in_quotes(word.substr(0, equals)) + ")");
      // every_long_option accepts any option in the table, ignoring its allowed mark.
      if (!found->allowed && !rules.every_long_option) return shown;
      if (found->argument == OptionArgument::none && attached) return shown + " with a value";
      // An optional-argument long option takes a value only when it is attached with '='; a
      // required one takes the next word when no value is attached.
      std::string_view value = attached ? word.substr(equals + 1) : std::string_view();
      if (found->argument == OptionArgument::required && !attached) {
        if (index + 1 >= argv.size()) return shown + " without its value";
        value = argv[++index];
      }
      note("--" + std::string(found->name), value);
      // For a pattern-operand program, --regexp or --file supplies the pattern, so the first
      // operand is no longer read as one.
      if (rules.pattern_operand && (found->name == "regexp" || found->name == "file")) pattern_given = true;
      continue;
    }
    // Letters of a short cluster are read in turn: flags continue, and a value-taking letter
    // consumes the rest of the word or the next word and ends the cluster; for grep, "-inA3" gives
    // -i, -n and -A with "3".
    for (std::size_t at = 1; at < word.size(); ++at) {
      const char c = word[at];
      // Digit options such as head's -5 or grep's -3 are skipped without being recorded.
      if (rules.digit_options && c >= '0' && c <= '9') continue;
      if (has(rules.short_flags, c)) {
        note(std::string("-") + c, {});
        continue;
      }
      // -e or -f marks the pattern as given; whether the letter itself is accepted is decided by
      // the checks below.
      if (rules.pattern_operand && (c == 'e' || c == 'f')) pattern_given = true;
      // A letter in short_optional takes only an attached value, so on its own it is recorded with
      // an empty value.
      if (has(rules.short_optional, c)) {
        note(std::string("-") + c, word.substr(at + 1));
        break;
      }
      if (has(rules.short_with_value, c)) {
        if (at + 1 == word.size()) {
          if (index + 1 >= argv.size()) return "option " + in_quotes(std::string("-") + c) + " without its value";
          note(std::string("-") + c, argv[++index]);
        } else {
          note(std::string("-") + c, word.substr(at + 1));
        }
        break;
      }
      // Any other letter is refused, and the message quotes the whole cluster when the letter came
      // with others.
      return "option " + in_quotes(std::string("-") + c) +
             (word.size() > 2 ? " (in " + in_quotes(word) + ")" : std::string());
    }
  }
  std::size_t first = 0;
  // With no -e or --regexp, the first operand is the pattern; when there is no operand at all,
  // nothing further is checked and no refusal is returned.
  if (rules.pattern_operand && !pattern_given) {
    if (operands.empty()) return std::nullopt;
    first = 1;
    if (parsed != nullptr) parsed->pattern = std::string(operands.front());
  }
  for (std::size_t index = first; index < operands.size(); ++index) {
    // Without an operand_allowed predicate every remaining operand is refused, so in "grep x file"
    // the word 'file' is named.
    if (rules.operand_allowed == nullptr || !rules.operand_allowed(operands[index])) {
      return "operand " + in_quotes(operands[index]);
    }
    if (parsed != nullptr) parsed->operands.emplace_back(operands[index]);
  }
  return std::nullopt;
}

}  // namespace

// Runs the parse with nothing recorded and returns only the reason for refusing, if there is one.
std::optional<std::string> disallowed_argument(const OptionRules& rules, const Argv& argv) {
  return read_arguments(rules, argv, nullptr);
}

// Returns nullopt whenever read_arguments refuses, so a partly filled result is never handed out.
std::optional<ParsedArguments> allowed_arguments(const OptionRules& rules, const Argv& argv) {
  ParsedArguments parsed;
  if (read_arguments(rules, argv, &parsed)) return std::nullopt;
  return parsed;
}

}  // namespace morvane::command
