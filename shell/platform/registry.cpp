#include "shell/platform/registry.h"

#include <stdexcept>

namespace shell::platform {

void CommandRegistry::add(std::string name, CommandMode mode, Binder bind) {
  auto [it, inserted] = entries_.try_emplace(std::move(name), Entry{mode, std::move(bind)});
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
}

void CommandRegistry::add_unavailable(std::string name, CommandMode mode) {
  std::string text = name + " is not available yet";
  add(std::move(name), mode, [text](const ArgReader&) -> BoundCall {
    return [text](CommandContext&) -> CommandOutcome { return morvane::Failure{text}; };
  });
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
