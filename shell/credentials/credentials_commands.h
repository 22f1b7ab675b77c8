// The interface's credential commands: save, read back and delete one
// connector's entry of the credentials file, and ask the worker to re-read it.
//
//   save_connector_credentials   {connectorType, credentials}  async
//   get_connector_credentials    {connectorType}               sync
//   delete_connector_credentials {connectorType}               sync
//   reload_credentials           {}                            async
//
// The worker is never told of a save or a delete; its copy changes only when
// it reloads.
#pragma once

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

}  // namespace shell::credentials
