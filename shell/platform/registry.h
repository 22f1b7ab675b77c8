// The command registry: name -> handler, run inline (sync) or as a task of the
// asynchronous runtime (async).
//
// A handler is a plain function of a typed argument struct and the injected
// context. The struct reads itself once from the camelCase argument object:
//
//   struct GreetArgs { std::string name; static GreetArgs read(const ArgReader& r) { return {r.str("name")}; } };
//   registry.add_sync<GreetArgs>("greet", [](const GreetArgs& a, CommandContext&) -> CommandOutcome { ... });
//
// Arguments are read before the handler runs, on the receiving thread, so an
// argument error rejects the call and the handler never starts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/platform/args.h"
#include "shell/platform/events.h"

namespace shell::platform {

class App;

//! A handler's answer: a JSON value, or the error text the interface receives.
using CommandOutcome = morvane::Result<Json>;

//! What the framework injects into every handler.
struct CommandContext {
  App& app;
  ConnectionId connection;
};

enum class CommandMode { Sync, Async };

//! For commands that take no arguments.
struct NoArgs {
  static NoArgs read(const ArgReader&) { return {}; }
};

class CommandRegistry {
 public:
  using BoundCall = std::function<CommandOutcome(CommandContext&)>;
  using Binder = std::function<BoundCall(const ArgReader&)>;

  struct Entry {
    CommandMode mode;
    Binder bind;
  };

  template <class Args, class Fn>
  void add_sync(std::string name, Fn fn) {
    add(std::move(name), CommandMode::Sync, binder<Args>(std::move(fn)));
  }
  template <class Args, class Fn>
  void add_async(std::string name, Fn fn) {
    add(std::move(name), CommandMode::Async, binder<Args>(std::move(fn)));
  }
  //! A command whose subsystem is not built yet: it answers
  //! "<name> is not available yet" in its registered mode.
  void add_unavailable(std::string name, CommandMode mode);

  //! Exact, case-sensitive lookup; nullptr when not registered.
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class Args, class Fn>
  static Binder binder(Fn fn) {
    return [fn = std::move(fn)](const ArgReader& reader) -> BoundCall {
      return [fn, args = Args::read(reader)](CommandContext& context) { return fn(args, context); };
    };
  }
  void add(std::string name, CommandMode mode, Binder bind);

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace shell::platform
