// The interface's connection tests and Kubernetes context commands, all
// answered by the worker:
//
//   test_connector_connection   {connectorType, connectorName, credentials}  async
//   test_connector_via_bridge   {connectorType, connectorName, credentials}  async
//   get_kubernetes_context      {}                                           async
//   get_all_kubernetes_contexts {}                                           async
//   switch_kubernetes_context   {context}                                    async
//
// The form's values go to the worker converted to the credentials file's key
// names; the printed lines name keys only, never a value.
#pragma once

#include <string>

#include "common/json.h"
#include "shell/platform/registry.h"

namespace shell::connections {

void register_connection_commands(platform::CommandRegistry& registry);

//! The worker method that tests a connector of interface id `connector_type`.
std::string test_method_for(const std::string& connector_type);

//! What test_connector_connection answers for the worker's `reply`: a
//! success text when `connected` is true, an error text otherwise (a reply
//! without `connected` is a failure, quoted as JSON).
platform::CommandOutcome judge_test_reply(const std::string& connector_type, const std::string& connector_name,
                                          const morvane::Json& reply);

}  // namespace shell::connections
