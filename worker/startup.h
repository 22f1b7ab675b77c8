// The worker's start-up steps that come before the request loop.
#pragma once

#include <filesystem>

#include "worker/worker_context.h"

namespace morvane::worker {

//! Loads the credentials file at credentials_path() into the context and
//! logs the outcome; a missing or unreadable file leaves the credentials none.
void load_startup_credentials(WorkerContext& context);

//! Logs the start-up lines: the executable, the working directory and the
//! state of the credentials.
void announce_start(WorkerContext& context);

}  // namespace morvane::worker
