/*
 * Keeps the command table keyed by name, where each name may be registered once. It also keeps a
 * per-thread flag marking code that must not block, and the completion state that makes every
 * command answer exactly once.
 */
#include "shell/platform/registry.h"

#include <stdexcept>

namespace shell::platform {

namespace {

thread_local bool no_wait_here = false;

}  // namespace

bool must_not_wait_here() { return no_wait_here; }

// Saves the previous value so that nested scopes restore it. When the inner scope ends the flag
// stays true, and only the outermost scope sets it back to false.
NoWaitScope::NoWaitScope() : outer_(no_wait_here) { no_wait_here = true; }

NoWaitScope::~NoWaitScope() { no_wait_here = outer_; }

// A command whose completion is dropped unanswered still answers, with a failure. Any exception
// from the delivery is swallowed, since it cannot leave a destructor.
Completion::State::~State() {
  if (answered.load()) return;
  try {
    answer(morvane::Failure{"Command " + command + " failed: it gave no answer"});
  } catch (...) {
    // Nobody is left to hear it.
  }
}

void Completion::State::answer(CommandOutcome outcome) {
  // The first answer wins; any later answer is ignored.
  if (answered.exchange(true)) return;
  deliver(std::move(outcome));
}

void CommandRegistry::add(std::string name, CommandMode mode, Binder bind, bool deferred) {
  // On a duplicate, try_emplace leaves the first entry in place before the throw.
  auto [it, inserted] = entries_.try_emplace(std::move(name), Entry{mode, std::move(bind), deferred});
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace shell::platform
