// The gate's own expansion of a command's words, as the command shell would
// make them, bounded so that judging a pattern costs little whatever the
// file system holds: `~` and `~/...` become the home directory, and a word
// with unquoted `*`, `?` or `[` becomes the sorted names it matches (a name
// beginning with a dot only where the pattern's part does), or stays as
// written when it matches nothing.
//
// Thread: reads the file system and the environment; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command/command_line.h"

namespace morvane::worker::tools {

struct GlobBounds {
  //! Names one word may become; the count stops here, the list is not built.
  std::size_t max_words = 1024;
  //! Directory entries looked at for one word.
  std::size_t max_entries = 20'000;
  //! Parts of a path (between slashes) that hold a pattern.
  std::size_t max_pattern_parts = 3;
  std::chrono::milliseconds max_time{2000};
};

//! One word expanded: the words it becomes, and whether they are names a
//! pattern matched (false: the word as written, `~` expanded).
struct ExpandedWord {
  std::vector<std::string> words;
  bool matched = false;
};

//! `word` expanded relative to `base` (an absolute directory: where the
//! command runs). None when the expansion cannot be told within `bounds`
//! (too many names or entries, too deep a pattern, out of time) or at all
//! (`~user`, no home directory): the caller asks.
std::optional<ExpandedWord> expand_shell_word(const command::ShellWord& word, const std::string& base,
                                              const GlobBounds& bounds = {});

}  // namespace morvane::worker::tools
