/*
 * Turns a command text into pipeline stages of argv words in one left-to-right scan, without a
 * shell. split_pipeline handles the quoting and refuses every shell operator except a bare pipe.
 * split_filtered_pipeline runs it, then rejects empty stages and requires every later stage to be
 * a text filter that is_pipe_filter accepts. Each failure carries a message that can be shown as
 * the reason.
 */
#include "worker/tools/command_line.h"

#include <array>

namespace morvane::worker::tools {

namespace {

// Only space and tab separate words. Line breaks never act as separators because the scanner
// refuses them.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A `$` at the very end, or before a character not listed here, stays literal. `a$` and `$%` pass,
// while `$5`, `$x` and `$(` are refused.
bool starts_expansion(std::string_view text, std::size_t index) {
  if (text[index] != '$' || index + 1 >= text.size()) return false;
  const char next = text[index + 1];
  return next == '(' || next == '{' || next == '_' || next == '?' || next == '$' || next == '!' || next == '#' ||
         next == '@' || next == '*' || next == '-' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
         (next >= '0' && next <= '9');
}

Failure refuse(std::string_view what) {
  return Failure{"Shell syntax is not supported here (" + std::string(what) +
                 "): run one command, optionally piped into grep, head, tail, wc, sort, uniq or cut."};
}

}  // namespace

bool is_pipe_filter(std::string_view program) {
  static constexpr std::array<std::string_view, 7> kFilters = {"grep", "head", "tail", "wc", "sort", "uniq", "cut"};
  for (auto filter : kFilters) {
    if (program == filter) return true;
  }
  return false;
}

// stages starts with one empty argv, so an empty or all-blank text gives a single empty stage.
Result<std::vector<Argv>> split_pipeline(std::string_view text) {
  std::vector<Argv> stages(1);
  std::string word;
  bool in_word = false;
  // in_word, not the word's length, decides whether a word is pushed, so `''` still becomes an
  // empty argument.
  auto end_word = [&] {
    if (in_word) stages.back().push_back(std::move(word));
    word.clear();
    in_word = false;
  };

  std::size_t index = 0;
  while (index < text.size()) {
    const char c = text[index];
    if (is_blank(c)) {
      end_word();
      ++index;
    } else if (c == '\'') {
      const auto close = text.find('\'', index + 1);
      if (close == std::string_view::npos) return Failure{"Unbalanced single quote in the command."};
      word.append(text.substr(index + 1, close - index - 1));
      in_word = true;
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
        if (q == '`') return refuse("command substitution `...`");
        if (starts_expansion(text, index)) return refuse("$ expansion");
        if (q == '\\' && index + 1 < text.size() &&
            (text[index + 1] == '"' || text[index + 1] == '\\' || text[index + 1] == '$' || text[index + 1] == '`')) {
          word.push_back(text[index + 1]);
          index += 2;
          continue;
        }
        word.push_back(q);
        ++index;
      }
    } else if (c == '\\') {
      if (index + 1 >= text.size()) return Failure{"The command ends with a lone backslash."};
      if (text[index + 1] == '\n') return refuse("line break");
      word.push_back(text[index + 1]);
      in_word = true;
      index += 2;
    } else if (c == '|') {
      // A pipe ends the current word even without blanks, so `ls|wc` gives two stages. A trailing
      // pipe leaves an empty last stage.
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
      word.push_back(c);
      in_word = true;
      ++index;
    }
  }
  end_word();
  return stages;
}

Result<std::vector<Argv>> split_filtered_pipeline(std::string_view text) {
  auto stages = split_pipeline(text);
  if (!stages) return stages;
  // Example: `ls | | wc` fails on the empty middle stage, and `ls | xargs rm` fails on xargs.
  for (std::size_t stage = 0; stage < stages->size(); ++stage) {
    const auto& argv = (*stages)[stage];
    if (argv.empty()) return Failure{stage == 0 ? "The command is empty." : "A pipe leads into no command."};
    if (stage > 0 && !is_pipe_filter(argv.front())) {
      return Failure{"Output may only be piped into grep, head, tail, wc, sort, uniq or cut, not '" + argv.front() +
                     "'."};
    }
  }
  return stages;
}

}  // namespace morvane::worker::tools
