#include "shell/bridge/bridge_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "common/console.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/bridge/worker_bridge.h"

namespace shell::bridge {

using morvane::ConsoleStream;
using morvane::print_line;

namespace {

//! Where a request's outcome is handed to its caller: a short task of the
//! application, or (for a caller that blocks on it) the thread that decided it.
using Resume = std::function<void(ReplyHandler, morvane::Result<Json>)>;

Resume resume_as_short_task(platform::App& app) {
  return [&runner = app.short_tasks()](ReplyHandler done, morvane::Result<Json> outcome) {
    runner.post([done = std::move(done), outcome = std::move(outcome)]() mutable {
      try {
        done(std::move(outcome));
      } catch (...) {
        // The caller's continuation is its own concern; the runner goes on.
      }
    });
  };
}

void resume_inline(ReplyHandler done, morvane::Result<Json> outcome) { done(std::move(outcome)); }

// One request from its registration to its outcome. The outcome is decided
// once, by whichever comes first: the reply, a failed write, the end of the
// worker's output after the line was written, or the time limit.
class Waiting : public detail::ReplySlot {
 public:
  Waiting(ReplyHandler done, Resume resume, std::chrono::milliseconds timeout)
      : done_(std::move(done)), resume_(std::move(resume)), timeout_(timeout) {}

  void set_deadline_canceller(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    cancel_deadline_ = std::move(cancel);
  }

  bool take(Json value) override { return finish(std::move(value)); }

  void close(const std::optional<std::string>& stop) override {
    // The worker itself ended: that is the outcome, written or not.
    if (stop) {
      finish(morvane::Failure{*stop}, "💥 " + *stop);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // A line still queued waits for its write to end first: a stop tells
      // its caller that the worker was stopped.
      if (!written_) return;
    }
    channel_closed();
  }

  //! The write of the request line ended.
  void written(std::optional<std::string> error) {
    // A broken pipe is a worker that has ended: the request hears how when
    // the end of its process is seen, as the requests written before it do.
    if (error && *error == std::strerror(EPIPE)) error.reset();
    if (error) {
      finish(morvane::Failure{"Failed to write to Worker process: " + *error});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      written_ = true;
      if (!closed_) return;
    }
    channel_closed();
  }

  void timed_out() {
    finish(morvane::Failure{"Worker bridge request timed out"},
           timeout_ == kDefaultRequestTimeout
               ? std::string("⏱️  Worker bridge request timed out after 3600 seconds (1 hour)")
               : "⏱️  Worker bridge request timed out after " + std::to_string(timeout_.count()) + " milliseconds");
  }

  //! Decides the outcome unless it was decided before; true when this did.
  //! The `notice`, if any, is printed before the caller hears the outcome.
  bool finish(morvane::Result<Json> outcome, const std::string& notice = {}) {
    ReplyHandler done;
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return false;
      answered_ = true;
      done = std::move(done_);
      cancel = std::move(cancel_deadline_);
    }
    if (cancel) cancel();
    if (!notice.empty()) print_line(ConsoleStream::Err, notice);
    resume_(std::move(done), std::move(outcome));
    return true;
  }

 private:
  void channel_closed() {
    finish(morvane::Failure{"Worker bridge response channel closed"}, "📞 Worker bridge response channel closed");
  }

  std::mutex mutex_;
  ReplyHandler done_;
  const Resume resume_;
  const std::chrono::milliseconds timeout_;
  std::function<void()> cancel_deadline_;
  bool answered_ = false;
  bool written_ = false;
  bool closed_ = false;
};

void start_request(platform::App& app, const std::string& method, const Json& params, ReplyHandler done,
                   const Resume& resume) {
  auto& state = app.state<WorkerBridge>();
  auto fail = [&](std::string text) { resume(std::move(done), morvane::Failure{std::move(text)}); };

  std::unique_lock bridge_lock(state.mutex, std::defer_lock);
  if (platform::must_not_wait_here()) {
    // A thread that must not wait leaves a busy bridge (a start or a stop
    // under way) to a short task, which waits for it. So does a request
    // that a test wants to stop between its two steps.
    // So does a request that would start the worker again.
    if (!bridge_lock.try_lock() || state.value.between_register_and_write ||
        (!state.value.child && state.value.restart_on_request)) {
      if (bridge_lock.owns_lock()) bridge_lock.unlock();
      app.short_tasks().post([&app, method, params, done = std::move(done), resume]() mutable {
        start_request(app, method, params, std::move(done), resume);
      });
      return;
    }
  } else {
    bridge_lock.lock();
  }

  // Number, encode and register the request under the bridge lock.
  std::string line;
  std::shared_ptr<Waiting> waiting;
  uint64_t worker_start = 0;
  {
    WorkerBridge& bridge = state.value;
    // The number is used up even when the request fails below.
    std::string id = bridge.counter->next_id();
    if (!bridge.child && bridge.restart_on_request) {
      // The worker stopped by itself: this request starts the next one.
      auto restarted = restart_worker(app, bridge);
      if (!restarted) {
        bridge_lock.unlock();
        return fail(restarted.error());
      }
    }
    if (!bridge.child) {
      bridge_lock.unlock();
      return fail(std::string(kWorkerNotRunning));
    }
    auto encoded = detail::encode_request(id, method, params);
    if (!encoded) {
      bridge_lock.unlock();
      return fail("Failed to serialize request: " + encoded.error());
    }
    line = std::move(*encoded);
    line.push_back('\n');
    waiting = std::make_shared<Waiting>(std::move(done), resume, bridge.request_timeout);
    const auto deadline = detail::Deadlines::Clock::now() + bridge.request_timeout;
    const auto timer = bridge.deadlines->at(deadline, [waiting] { waiting->timed_out(); });
    waiting->set_deadline_canceller(bridge.deadlines->canceller(timer));
    worker_start = bridge.child->start();
    bridge.pending->add(std::move(id), worker_start, waiting);
    if (auto between_steps = bridge.between_register_and_write) {
      bridge_lock.unlock();
      between_steps();
      bridge_lock.lock();
    }
  }

  // Queue it under the bridge lock, so request lines never interleave; the
  // line is written by the worker's input writer, so no lock is held while
  // the worker is slow to read it. It goes only to the worker it was
  // registered with: a worker started meanwhile would run it while its
  // caller heard that no reply can come. On a failure the entry stays
  // registered until a reply with its id arrives or the worker's output ends.
  WorkerBridge& bridge = state.value;
  if (!bridge.child || bridge.child->start() != worker_start) {
    bridge_lock.unlock();
    waiting->finish(morvane::Failure{"Worker bridge is not running"});
    return;
  }
  if (!bridge.child->has_input()) {
    bridge_lock.unlock();
    waiting->finish(morvane::Failure{"Failed to access Worker process stdin"});
    return;
  }
  auto queued =
      bridge.child->write_input(std::move(line), [waiting](std::optional<std::string> error) { waiting->written(error); });
  bridge_lock.unlock();
  // As in written(): a broken pipe waits for the end of the worker's process.
  if (!queued && queued.error() != std::strerror(EPIPE)) {
    waiting->finish(morvane::Failure{"Failed to write to Worker process: " + queued.error()});
  }
}

struct CallPythonBridgeArgs {
  std::string method;
  Json params;
  static CallPythonBridgeArgs read(const platform::ArgReader& r) { return {r.str("method"), r.any("params")}; }
};

}  // namespace

void send_to_worker(platform::App& app, const std::string& method, const Json& params, ReplyHandler done) {
  start_request(app, method, params, std::move(done), resume_as_short_task(app));
}

morvane::Result<Json> call_python_bridge(platform::App& app, const std::string& method, const Json& params) {
  // Answered on the thread that decides the outcome: waiting here must not
  // depend on a short task being free.
  std::promise<morvane::Result<Json>> outcome;
  auto future = outcome.get_future();
  start_request(
      app, method, params, [&outcome](morvane::Result<Json> result) { outcome.set_value(std::move(result)); },
      resume_inline);
  return future.get();
}

void forward_to_worker(platform::CommandContext& context, const std::string& method, const Json& params,
                       platform::Completion done) {
  // Answering a command only hands its outcome to the page's host, which
  // queues it: no short task is needed between the reply and the answer, and
  // the reply is gone once the host has its text.
  start_request(
      context.app, method, params,
      [done = std::move(done)](morvane::Result<Json> outcome) { done(std::move(outcome)); }, resume_inline);
}

void register_bridge_commands(platform::CommandRegistry& registry) {
  using platform::CommandContext;
  using platform::CommandOutcome;
  using platform::NoArgs;
  // Starting and stopping wait for the worker's process: they block.
  registry.add_async<NoArgs>("start_python_bridge", [](const NoArgs&, CommandContext& context) -> CommandOutcome {
    return start_python_bridge(context.app);
  });
  registry.add_async<NoArgs>("stop_python_bridge", [](const NoArgs&, CommandContext& context) -> CommandOutcome {
    return stop_python_bridge(context.app);
  });
  registry.add_async<NoArgs>("python_bridge_status", [](const NoArgs&, CommandContext& context) -> CommandOutcome {
    return python_bridge_status(context.app);
  });
  registry.add_deferred<CallPythonBridgeArgs>(
      "call_python_bridge", [](const CallPythonBridgeArgs& args, CommandContext& context, platform::Completion done) {
        forward_to_worker(context, args.method, args.params, std::move(done));
      });
}

}  // namespace shell::bridge
