// The worker's start-up steps that come before the request loop.
#pragma once

#include <filesystem>

#include "worker/worker_context.h"

namespace morvane::worker {

//! MORVANE_CREDENTIALS when it is set and not empty, else "credentials.yaml"
//! relative to the working directory.
std::filesystem::path credentials_path();

//! Looks for the credentials file and logs what it found. Reading the file
//! is not part of this build, so the credentials stay none either way.
void load_startup_credentials(WorkerContext& context);

//! Logs the start-up lines: the executable, the working directory and the
//! state of the credentials.
void announce_start(WorkerContext& context);

}  // namespace morvane::worker
