// The application handle: everything a command handler may be given besides
// its arguments (data directory resolver, event bus, runtime, managed state),
// and the one dispatch path that every host uses for an invoke.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "common/data_dir.h"
#include "common/json.h"
#include "shell/platform/events.h"
#include "shell/platform/registry.h"
#include "shell/platform/runtime.h"

namespace shell::platform {

class WindowOperations;

//! One piece of shared shell state behind its own lock. Commands receive a
//! reference to the holder, never a copy.
template <class T>
struct Managed {
  template <class... A>
  explicit Managed(A&&... args) : value(std::forward<A>(args)...) {}
  std::mutex mutex;
  T value;
};

struct AppOptions {
  //! The data directory itself (tests and `--data-dir`); otherwise the XDG one.
  std::optional<std::filesystem::path> data_dir;
  morvane::EnvLookup env = morvane::process_env();
  //! How long one call of the SQL plugin may run its statements before they
  //! are stopped (tests shorten it).
  std::chrono::milliseconds sql_statement_time_limit = std::chrono::seconds(30);
  //! How long a runtime thread stays without work before it ends (tests
  //! shorten it).
  std::chrono::milliseconds idle_thread_timeout = std::chrono::seconds(10);
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  CommandRegistry& registry() { return registry_; }
  EventBus& events() { return events_; }
  //! Tasks that may block: each gets a thread when none is idle.
  TaskRunner& runtime() { return *runtime_; }
  //! Tasks that never block (deferred handlers and the answers they wait
  //! for): a few threads serve any number of them.
  TaskRunner& short_tasks() { return *short_tasks_; }
  const AppOptions& options() const { return options_; }

  //! The path resolver: the data directory's path, without creating it.
  morvane::Result<std::filesystem::path> resolve_data_dir() const;

  //! Registers a piece of managed state (once per type).
  template <class T>
  void manage(std::shared_ptr<Managed<T>> holder) {
    std::lock_guard lock(state_mutex_);
    if (!state_.try_emplace(std::type_index(typeid(T)), std::move(holder)).second) {
      throw std::logic_error("state managed twice");
    }
  }
  template <class T>
  Managed<T>& state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) throw std::logic_error("state not managed");
    return *static_cast<Managed<T>*>(it->second.get());
  }

  //! The window that the platform commands act on: set by the window host
  //! while its window lives, absent otherwise (the loopback host).
  void set_window_operations(std::shared_ptr<WindowOperations> window);
  std::shared_ptr<WindowOperations> window_operations() const;

  //! Dispatches one invoke from `connection`. `reply` is called exactly once:
  //! inline for a sync command or a rejected call, later for an async one
  //! (from a runtime thread, or from wherever a deferred handler answers).
  //! With DeferredStart::Here a deferred handler runs on the calling thread
  //! as one that must not wait (see must_not_wait_here).
  void invoke(ConnectionId connection, const std::string& command, const Json& args,
              std::function<void(CommandOutcome)> reply, DeferredStart start = DeferredStart::ShortTask);

 private:
  AppOptions options_;
  CommandRegistry registry_;
  EventBus events_;
  std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  mutable std::mutex window_mutex_;
  std::shared_ptr<WindowOperations> window_;
  // Last members: the destructor waits for running tasks, which may still use
  // everything above.
  std::unique_ptr<TaskRunner> runtime_;
  std::unique_ptr<TaskRunner> short_tasks_;
};

//! The message text of an invoke's result: {"type":"result","id",..,"ok",..}.
std::string result_message_text(const Json& id, const CommandOutcome& outcome);

}  // namespace shell::platform

namespace shell::platform {

//! The largest message text a page may send. The largest the interface sends
//! is an image of up to 10 MiB as a JSON array of byte values, at most four
//! characters a byte.
inline constexpr size_t kMaxPageMessageBytes = 45 * 1024 * 1024;

//! Handles one message text from a page, `{"type":"invoke","id":..,"cmd":..,"args":..}`,
//! and calls `send` (once, from any thread) with the result message text. A
//! message that is not an invoke with a numeric id is answered when it has an
//! id and dropped otherwise; answers false when the text is not such a message.
//! A message larger than kMaxPageMessageBytes, or nested deeper than
//! morvane::kMaxJsonDepth, is refused with an answer that carries its id when
//! the id was read before the refusal and a null id otherwise.
//! `start` is handed to App::invoke.
bool dispatch_page_message(App& app, ConnectionId connection, std::string_view text,
                           std::function<void(std::string)> send, DeferredStart start = DeferredStart::ShortTask);

}  // namespace shell::platform
