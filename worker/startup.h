// The worker's start-up steps that come before the request loop.
#pragma once

#include <filesystem>

#include "core/settings.h"
#include "worker/logging.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! The toolkit's settings for this worker: the defaults, with the secret key
//! taken from MORVANE_TOOLKIT_SECRET_KEY when that is set and not empty.
toolkit::ToolkitSettings toolkit_settings_from_environment();

//! Sends the schema library's own messages, the toolkit's lines and the HTTP
//! client's to `log` instead of standard error, which carries nothing but log
//! lines.
void connect_toolkit_log(Logger& log);

//! Sets the toolkit's settings from the environment and connects its log to
//! `log`. Called once, before any other thread starts.
void start_toolkit(Logger& log);

//! From now on every message of the context's log loses the saved secrets
//! of the credentials loaded at the time (and of the environment) and the
//! secrets of well-known forms before its line is formed: the lines on
//! standard error, which the shell shows as its bridge log, hold no secret.
void redact_worker_log(WorkerContext& context);

//! Loads the credentials file at credentials_path() into the context and
//! logs the outcome; a missing or unreadable file leaves the credentials none.
void load_startup_credentials(WorkerContext& context);

//! Logs the start-up lines: the executable, the working directory and the
//! state of the credentials.
void announce_start(WorkerContext& context);

}  // namespace morvane::worker
