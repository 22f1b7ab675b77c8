// The shell's side of the worker: starting, stopping and asking about it, the
// request client that every command forwarding to the worker uses, and the
// registration of the bridge's own commands.
//
// All of these serialize on the bridge lock (the mutex of
// platform::Managed<WorkerBridge>).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/json.h"
#include "common/result.h"
#include "shell/platform/app.h"

namespace shell::bridge {

using morvane::Json;

//! The failure of a request made while no worker runs.
inline constexpr std::string_view kWorkerNotRunning = "Worker bridge is not running. Call start_python_bridge first.";

//! Hears the outcome of one request to the worker.
using ReplyHandler = std::function<void(morvane::Result<Json>)>;

//! Sends `method` with `params` to the worker and returns at once; `done`
//! hears the outcome exactly once, as a short task of `app` (never on the
//! thread that reads the worker's output). No thread waits meanwhile.
//!
//! A reply with ok true answers its `result` (null when absent); a reply with
//! ok false answers {"error": its error text or "Unknown error"} as a value.
//! Only transport failures are errors: "Worker bridge is not running. Call
//! start_python_bridge first.", "Failed to serialize request: ...", "Worker
//! bridge is not running" (also when the worker was restarted between the
//! request's registration and its write: the line then reaches no worker),
//! "Failed to write to Worker process: ...", "Worker bridge response channel
//! closed" (when the worker's output ends while the request waits, or it was
//! stopped), "Worker bridge request timed out", and, for a worker that ended
//! by itself while the request was on its way to it or waited for it, how it
//! ended: "The Worker stopped (killed by signal 9, SIGKILL)", "The Worker
//! stopped (exited with status 1)".
//!
//! A request that finds the worker ended by itself (not stopped) starts
//! another first, unless kMaxStopsInARow workers in a row ended without
//! answering: it then fails with that last end and how to start one by hand.
//!
//! Holds the bridge lock while it numbers and registers the request and
//! queues the request line for the worker's input writer; never while the
//! line is written or the reply awaited. On a thread that must not wait
//! (platform::must_not_wait_here) a bridge whose lock is taken (a start or a
//! stop under way) gets the request from a short task instead. A stop
//! releases every caller: lines not yet written fail ("Failed to write to
//! Worker process: the worker was stopped"), written ones see the channel
//! closed.
void send_to_worker(platform::App& app, const std::string& method, const Json& params, ReplyHandler done);

//! The same, waiting for the outcome on the calling thread (for callers that
//! are not commands; a command answers through send_to_worker).
morvane::Result<Json> call_python_bridge(platform::App& app, const std::string& method, const Json& params);

//! Forwards `params` to the worker's `method` and answers the command with
//! the outcome, unchanged. The answer is given on the thread that decided it
//! (for a reply, the one that reads the worker's output): a Completion only
//! hands it to the page's host.
void forward_to_worker(platform::CommandContext& context, const std::string& method, const Json& params,
                       platform::Completion done);

//! Registers `name` as a command that prints `announce` (followed by the
//! argument `subject`, when given) and forwards its arguments' `params` to
//! the worker method of the same name; the worker's answer is the command's.
template <class Args>
void add_worker_command(platform::CommandRegistry& registry, const std::string& name, std::string announce,
                        std::string Args::*subject = nullptr) {
  registry.add_deferred<Args>(
      name, [name, announce = std::move(announce), subject](const Args& args, platform::CommandContext& context,
                                                            platform::Completion done) {
        morvane::print_line(morvane::ConsoleStream::Out, subject ? announce + args.*subject : announce);
        forward_to_worker(context, name, args.params, std::move(done));
      });
}

//! Starts the worker and tells the page ("worker-started" {mode}); the count
//! of workers that ended in a row begins again. "Worker bridge started
//! successfully in <mode> mode",
//! where <mode> is "dev (worker)" for the development layout (development
//! builds, when "../py-bridge/worker.sh" exists) and "bundled (binary)" for
//! the embedded executable.
morvane::Result<Json> start_python_bridge(platform::App& app);

//! Starts the worker on a task of the application's runtime, so that it is
//! up before the page's first request; the caller (the window, the served
//! address) does not wait for it. Only the first start counts: when anything
//! started the worker before this task runs, it does nothing. A failure is
//! printed to standard error; the page's own start then meets it again and
//! shows it as it would have without this.
void start_python_bridge_at_launch(platform::App& app);

//! Kills the worker's process group and reaps it: "Worker bridge stopped
//! successfully", or the error "Worker bridge was not running". Either way
//! requests no longer start a worker by themselves.
morvane::Result<Json> stop_python_bridge(platform::App& app);

//! {"pending_requests": <count>, "running": <whether a worker is held>}.
morvane::Result<Json> python_bridge_status(platform::App& app);

//! start_python_bridge, stop_python_bridge, python_bridge_status and
//! call_python_bridge (method, params: the worker's answer, unchanged).
void register_bridge_commands(platform::CommandRegistry& registry);

}  // namespace shell::bridge
