// The shell's side of the worker: starting, stopping and asking about it, and
// the request client that every command forwarding to the worker uses.
//
// All of these run as tasks of the asynchronous runtime and serialize on the
// bridge lock (the mutex of platform::Managed<PythonBridge>).
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/platform/app.h"

namespace shell::bridge {

using morvane::Json;

//! Sends `method` with `params` to the worker and waits for its reply.
//!
//! A reply with ok true answers its `result` (null when absent); a reply with
//! ok false answers {"error": its error text or "Unknown error"} as a value.
//! Only transport failures are errors: "Worker bridge is not running. Call
//! start_python_bridge first.", "Failed to serialize request: ...", "Worker
//! bridge is not running", "Failed to write to Worker process: ...", "Worker
//! bridge response channel closed" (also when the worker's output ends while
//! the request waits), "Worker bridge request timed out".
//!
//! Holds the bridge lock while it numbers and registers the request, and
//! again while it queues the request line for the worker's input writer;
//! never while the line is written or the reply awaited. A stop releases
//! every caller: lines not yet written fail ("Failed to write to Worker
//! process: the worker was stopped"), written ones see the channel closed.
morvane::Result<Json> call_python_bridge(platform::App& app, const std::string& method, const Json& params);

//! Starts the worker: "Worker bridge started successfully in <mode> mode",
//! where <mode> is "dev (worker)" for the development layout (development
//! builds, when "../py-bridge/worker.sh" exists) and "bundled (binary)" for
//! the embedded executable.
morvane::Result<Json> start_python_bridge(platform::App& app);

//! Kills the worker's process group and reaps it: "Worker bridge stopped
//! successfully", or the error "Worker bridge was not running".
morvane::Result<Json> stop_python_bridge(platform::App& app);

//! {"pending_requests": <count>, "running": <whether a worker is held>}.
morvane::Result<Json> python_bridge_status(platform::App& app);

}  // namespace shell::bridge
