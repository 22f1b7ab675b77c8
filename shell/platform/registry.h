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
//
// An async handler either returns its outcome (it may block its runtime
// thread meanwhile: SQL, HTTP) or, registered with add_deferred, starts its
// work and returns at once, answering later through its Completion (a request
// to the worker holds no thread while it waits). A deferred handler may run
// on a host's I/O thread: there it must not even wait for a lock (see
// must_not_wait_here).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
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

//! Where a deferred handler starts: among the short tasks, or on the thread
//! that received the call (a host's I/O thread), which must not wait.
enum class DeferredStart { ShortTask, Here };

//! Whether the calling thread must not wait, not even for a lock: true while
//! a deferred handler runs with DeferredStart::Here. Work that would wait
//! there goes to the short tasks instead.
bool must_not_wait_here();

//! Marks the calling thread as one that must not wait while it lives.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool outer_;
};

//! How a handler answers: call it once, from any thread; later calls are
//! ignored. Copies share the answer. When the last copy goes unanswered, the
//! command answers "Command <name> failed: it gave no answer", so a caller
//! always hears back.
class Completion {
 public:
  Completion(std::string command, std::function<void(CommandOutcome)> deliver)
      : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

  void operator()(CommandOutcome outcome) const { state_->answer(std::move(outcome)); }
  //! Whether an answer was given.
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    State(std::string command, std::function<void(CommandOutcome)> deliver)
        : command(std::move(command)), deliver(std::move(deliver)) {}
    ~State();
    void answer(CommandOutcome outcome);
    std::string command;
    std::function<void(CommandOutcome)> deliver;
    std::atomic<bool> answered = false;
  };
  std::shared_ptr<State> state_;
};

//! For commands that take no arguments.
struct NoArgs {
  static NoArgs read(const ArgReader&) { return {}; }
};

class CommandRegistry {
 public:
  //! A handler with its arguments read: it answers through the Completion,
  //! before it returns unless the command was added with add_deferred.
  using BoundCall = std::function<void(CommandContext&, Completion)>;
  using Binder = std::function<BoundCall(const ArgReader&)>;

  struct Entry {
    CommandMode mode;
    Binder bind;
    //! Added with add_deferred: the handler never blocks, and its answer may
    //! come after it returned.
    bool deferred = false;
  };

  template <class Args, class Fn>
  void add_sync(std::string name, Fn fn) {
    add(std::move(name), CommandMode::Sync, binder<Args>(std::move(fn)));
  }
  template <class Args, class Fn>
  void add_async(std::string name, Fn fn) {
    add(std::move(name), CommandMode::Async, binder<Args>(std::move(fn)));
  }
  //! An async command whose handler, `fn(args, context, completion)`, must not
  //! block: it starts its work, returns, and answers through `completion`.
  //! It must not keep `context` past its return.
  template <class Args, class Fn>
  void add_deferred(std::string name, Fn fn) {
    add(std::move(name), CommandMode::Async, deferred_binder<Args>(std::move(fn)), true);
  }

  //! Exact, case-sensitive lookup; nullptr when not registered.
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class Args, class Fn>
  static Binder binder(Fn fn) {
    return [fn = std::move(fn)](const ArgReader& reader) -> BoundCall {
      return [fn, args = Args::read(reader)](CommandContext& context, Completion done) { done(fn(args, context)); };
    };
  }
  template <class Args, class Fn>
  static Binder deferred_binder(Fn fn) {
    return [fn = std::move(fn)](const ArgReader& reader) -> BoundCall {
      return [fn, args = Args::read(reader)](CommandContext& context, Completion done) {
        fn(args, context, std::move(done));
      };
    };
  }
  void add(std::string name, CommandMode mode, Binder bind, bool deferred = false);

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace shell::platform
