// The interface's credential commands: save, read back and delete one
// connector's entry of the credentials file, and ask the worker to re-read it.
//
//   save_connector_credentials   {connectorType, credentials}  async
//   get_connector_credentials    {connectorType}               sync
//   delete_connector_credentials {connectorType}               async
//   reload_credentials           {}                            async
//
// A save or a delete reaches a running worker before it answers: the worker
// re-reads the file, so that no later request offers a removed connector's
// tools or carries a removed or replaced key. A worker that is not running
// reads the file when it starts.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/platform/app.h"
#include "shell/platform/registry.h"

namespace shell::credentials {

void register_credentials_commands(platform::CommandRegistry& registry);

//! What a save sets up beyond the file, on the worker; a failure is printed
//! and changes nothing else. For "aws", "azure" and "gcp" the command-line
//! program is configured with the entry (the user's own profile, login or
//! project); for "kubernetes" with a `context`, that context becomes the
//! current one, and goes back to the previous one when its test fails.
void apply_saved_entry(platform::App& app, const std::string& id, const morvane::Json& entry);

//! The `reload_credentials` command's answer to the worker's reply (or to the
//! bridge's failure): "Credentials reloaded successfully" when `success` is
//! true, "Credentials reload completed" when the reply has no `success`, and
//! otherwise the error "Failed to reload credentials: " + the reply's
//! `message` ("Unknown error" when it has no text) or the bridge's error.
platform::CommandOutcome judge_reload_reply(const morvane::Result<morvane::Json>& reply);

//! Has a running worker re-read the credentials file after a save or a
//! delete, waiting for its answer: nothing when it did (or no worker runs),
//! else the cause, for the command's failure text.
std::optional<std::string> reload_running_worker(platform::App& app);

}  // namespace shell::credentials
