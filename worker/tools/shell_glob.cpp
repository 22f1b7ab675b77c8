/*
 * Turns one parsed shell word into the words a shell would pass, bounded in cost: a leading `~` is
 * replaced by HOME first, and a glob word is then split at slashes and resolved part by part. A
 * list of prefixes grows as it goes: literal parts are appended as written, and pattern parts are
 * matched with fnmatch against each prefix's directory listing. Entries read and elapsed time are
 * counted over the whole word, and any bound overrun answers none rather than a partial list. A
 * pattern that matches nothing leaves the word as written.
 */
#include "worker/tools/shell_glob.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "common/data_dir.h"

namespace morvane::worker::tools {

namespace {

using Clock = std::chrono::steady_clock;

// The parts of a pattern between slashes; a leading slash gives a first
// empty part.
std::vector<std::string> pattern_parts(const std::string& pattern) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = pattern.find('/', start);
    parts.push_back(pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

bool holds_pattern(std::string_view part) {
  for (std::size_t index = 0; index < part.size(); ++index) {
    if (part[index] == '\\') {
      // Skips the escaped character, so `\*` is literal and does not count as a pattern.
      ++index;
    } else if (part[index] == '*' || part[index] == '?' || part[index] == '[') {
      return true;
    }
  }
  return false;
}

// The part without its escapes.
std::string literal(std::string_view part) {
  std::string text;
  for (std::size_t index = 0; index < part.size(); ++index) {
    // A backslash with nothing after it is kept as itself.
    if (part[index] == '\\' && index + 1 < part.size()) ++index;
    text.push_back(part[index]);
  }
  return text;
}

std::string joined(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  if (prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<ExpandedWord> expand_shell_word(const command::ShellWord& word, const std::string& base,
                                              const GlobBounds& bounds) {
  std::string text = word.text;
  std::string pattern = word.pattern;
  if (word.tilde) {
    // `~` and `~/...` only: another user's home is not looked up.
    if (text.size() > 1 && text[1] != '/') return std::nullopt;
    const auto home = process_env()("HOME");
    if (!home || home->empty()) return std::nullopt;
    text = *home + text.substr(1);
    // The home path is escaped in the pattern so that glob characters in it match literally, while
    // `text` takes it unescaped.
    std::string escaped;
    for (char c : *home) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    pattern = escaped + pattern.substr(1);
  }
  if (!word.glob) return ExpandedWord{{text}, false};

  const std::vector<std::string> parts = pattern_parts(pattern);
  const std::size_t pattern_count =
      static_cast<std::size_t>(std::count_if(parts.begin(), parts.end(), [](const std::string& part) {
        return holds_pattern(part);
      }));
  if (pattern_count > bounds.max_pattern_parts) return std::nullopt;

  const auto deadline = Clock::now() + bounds.max_time;
  std::size_t entries = 0;
  // Prefixes as the program will be given them: absolute, or relative to
  // the directory it runs in.
  std::vector<std::string> prefixes = {pattern.front() == '/' ? "/" : ""};
  // Relative prefixes stay relative in the result but are read from disk below `base`.
  auto on_disk = [&base](const std::string& prefix) {
    if (!prefix.empty() && prefix.front() == '/') return prefix;
    return prefix.empty() ? base : joined(base, prefix);
  };
  for (std::size_t index = pattern.front() == '/' ? 1 : 0; index < parts.size(); ++index) {
    const std::string& part = parts[index];
    const bool last = index + 1 == parts.size();
    // A `//` in the middle is skipped. A trailing slash keeps only prefixes that stat, following
    // links, as directories, and appends "/" to each.
    if (part.empty()) {
      // `a//b` or a trailing slash: only directories stay.
      if (last) {
        std::vector<std::string> kept;
        for (auto& prefix : prefixes) {
          struct stat info {};
          if (::stat(on_disk(prefix).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) kept.push_back(prefix + "/");
        }
        prefixes = std::move(kept);
      }
      continue;
    }
    std::vector<std::string> next;
    if (!holds_pattern(part)) {
      const std::string name = literal(part);
      for (const auto& prefix : prefixes) next.push_back(joined(prefix, name));
    } else {
      // fnmatch is called without FNM_PERIOD, so hidden names are filtered here: they match only a
      // part that itself begins with a dot.
      const bool dot_allowed = part.front() == '.';
      for (const auto& prefix : prefixes) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(on_disk(prefix).c_str()));
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
          // The counter spans every prefix and every part of the word, not a single directory.
          if (++entries > bounds.max_entries || Clock::now() > deadline) return std::nullopt;
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          if (name.front() == '.' && !dot_allowed) continue;
          if (::fnmatch(part.c_str(), entry->d_name, 0) != 0) continue;
          if (next.size() >= bounds.max_words) return std::nullopt;
          next.push_back(joined(prefix, std::string(name)));
        }
      }
    }
    // What a later part descends into must exist; the last part was read
    // from a directory or names what the program is given as written.
    if (!last || !holds_pattern(part)) {
      std::vector<std::string> existing;
      for (auto& path : next) {
        struct stat info {};
        if (::lstat(on_disk(path).c_str(), &info) == 0) existing.push_back(std::move(path));
      }
      next = std::move(existing);
    }
    prefixes = std::move(next);
    if (prefixes.empty()) break;
  }
  if (prefixes.empty()) return ExpandedWord{{text}, false};
  // Sorted by plain byte order, not by locale collation.
  std::sort(prefixes.begin(), prefixes.end());
  return ExpandedWord{std::move(prefixes), true};
}

}  // namespace morvane::worker::tools
