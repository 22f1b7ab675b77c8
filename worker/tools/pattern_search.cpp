/*
 * Compiles a tiny pattern into a flat list of atoms and matches it by tracking all partial matches
 * at once. The constructor turns each character, escape or `.` into an atom, expands `+` into a
 * plain atom followed by a repeating copy, and records a trailing `$`. search keeps the set of
 * atom indexes reached, advances it one character at a time and starts a new attempt at every
 * position, so its cost is text length times atom count.
 */
#include "worker/tools/pattern_search.h"

namespace morvane::worker::tools {

bool SimplePattern::Atom::matches(char c) const {
  switch (kind) {
    case Kind::literal: return c == literal;
    case Kind::blank: return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    case Kind::any: return c != '\n' && c != '\r';
  }
  return false;
}

SimplePattern::SimplePattern(std::string_view source) {
  std::size_t index = 0;
  while (index < source.size()) {
    Atom atom{Kind::literal};
    const char c = source[index++];
    // `$` is the end anchor only as the last character; elsewhere it is a literal dollar.
    if (c == '$' && index == source.size()) {
      anchored_end_ = true;
      break;
    }
    if (c == '\\' && index < source.size()) {
      const char escaped = source[index++];
      if (escaped == 's') atom.kind = Kind::blank;
      else atom.literal = escaped;
    } else if (c == '.') {
      atom.kind = Kind::any;
    } else {
      atom.literal = c;
    }
    // `+` becomes a plain atom followed by a repeating one, so `a+` compiles to [a, a*].
    if (index < source.size() && source[index] == '+') {
      ++index;
      atoms_.push_back(atom);  // one, then any number more
      atom.repeat = true;
    } else if (index < source.size() && source[index] == '*') {
      ++index;
      atom.repeat = true;
    }
    atoms_.push_back(atom);
  }
}

bool SimplePattern::search(std::string_view text) const {
  // States are atom indexes still to match; atoms_.size() is a full match.
  const std::size_t done = atoms_.size();
  std::vector<char> current(done + 1, 0);
  std::vector<char> next(done + 1, 0);
  // Adds `state` and every state reachable by skipping repeatable atoms.
  auto add = [&](std::vector<char>& set, std::size_t state) {
    while (true) {
      set[state] = 1;
      if (state == done || !atoms_[state].repeat) return;
      ++state;
    }
  };
  auto accepted = [&](const std::vector<char>& set, bool at_end) { return set[done] && (!anchored_end_ || at_end); };

  add(current, 0);
  for (std::size_t position = 0; position < text.size(); ++position) {
    if (accepted(current, false)) return true;
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t state = 0; state < done; ++state) {
      if (!current[state] || !atoms_[state].matches(text[position])) continue;
      if (atoms_[state].repeat) add(next, state);
      else add(next, state + 1);
    }
    add(next, 0);  // a match may start at the next position
    current.swap(next);
  }
  return accepted(current, true);
}

}  // namespace morvane::worker::tools
