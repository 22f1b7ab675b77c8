/*
 * Implements the worker's connection-test and Kubernetes-context methods. Most tests pick a
 * credentials mapping with credentials_for, either an inline "credentials" object from the params
 * wrapped as {source: entry} or the loaded file, and then run test_source_connection inside
 * guarded_test, which turns a thrown failure into a {connected false, source, error} reply. The
 * cloud tests go through cloud_test, which hands the single entry and the persist flag to the AWS,
 * Azure or GCP setup function. Replies that can carry vendor text pass through redacted, which
 * masks the credentials' secrets and the environment's. loaded throws MethodFailure when no
 * credentials are loaded.
 */
#include "worker/connections/connection_methods.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/framework/source_facade.h"
#include "core/settings.h"
#include "common/secret_redaction.h"
#include "core/utils/credential_utils.h"
#include "worker/connections/cloud_cli.h"
#include "worker/connections/github_test.h"
#include "worker/connections/kubernetes_contexts.h"
#include "worker/method_failure.h"
#include "worker/params_reader.h"

namespace morvane::worker::connections {
namespace {

//! The credentials a test reads: {source: inline entry}, or the loaded file.
struct TestCredentials {
  // Either the loaded file's mapping of connector ids to entries, or a one-key mapping built from
  // the inline entry.
  std::shared_ptr<const OrderedJson> mapping;
  // True when the mapping was built from the params' credentials object.
  bool inline_entry = false;
};

// A null pointer means no credentials file is loaded; it becomes a MethodFailure, not a shaped
// reply.
std::shared_ptr<const OrderedJson> loaded(WorkerContext& context) {
  auto credentials = context.credentials.get();
  if (!credentials) throw MethodFailure("Credentials not loaded");
  return credentials;
}

// Only an object counts as inline; any other "credentials" value falls back to the file. Example:
// {"source":"postgres","credentials":{"host":"h"}} gives the mapping {"postgres":{"host":"h"}} and
// logs inline_log, which is logged only in this case.
TestCredentials credentials_for(WorkerContext& context, const OrderedJson& params, const std::string& source,
                                const char* inline_log) {
  const ParamsReader reader(params);
  const OrderedJson given = reader.value("credentials", nullptr);
  if (given.is_object()) {
    context.log.info(inline_log);
    return {std::make_shared<const OrderedJson>(OrderedJson{{source, given}}), true};
  }
  return {loaded(context), false};
}

std::string required_source(const OrderedJson& params) {
  return ParamsReader(params).required_text("source", "Missing 'source' parameter");
}

// Walks arrays and objects recursively and redacts each string in place; object keys, numbers,
// booleans and null are left as they are.
void redact_texts(OrderedJson& value, const TextRedactor& redactor) {
  if (value.is_string()) {
    redactor.redact(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) redact_texts(item, redactor);
  }
}

//! `reply` with its texts redacted as everything else the worker shows: a
//! vendor may echo the key it was given in an error.
OrderedJson redacted(OrderedJson reply, const OrderedJson& credentials) {
  // Secrets come from both the credentials and the process environment, so an echoed environment
  // value is masked as well.
  SavedSecrets secrets;
  secrets.add_credentials(credentials);
  secrets.add_environment();
  redact_texts(reply, TextRedactor(secrets));
  return reply;
}

OrderedJson connection_reply(bool connected, const std::string& source) {
  return OrderedJson{{"connected", connected}, {"source", source}};
}

OrderedJson failed_reply(const std::string& source, const std::string& error) {
  return OrderedJson{{"connected", false}, {"source", source}, {"error", error}};
}

//! test_source_connection on `credentials`, its failure as the reply's error.
OrderedJson guarded_test(Logger& log, const std::string& source, const OrderedJson& credentials) {
  try {
    return connection_reply(test_source_connection(log, source, credentials), source);
  } catch (const std::exception& error) {
    return redacted(failed_reply(source, error.what()), credentials);
  }
}

// Ignores the params, so inline credentials are never used for these sources; a missing file
// throws before the guard.
OrderedJson file_only_test(WorkerContext& context, const std::string& source) {
  const auto credentials = loaded(context);
  return guarded_test(context.log, source, *credentials);
}

// Null when `credentials` is not an object or lacks the key; callers treat null as "not
// configured", so an entry stored as JSON null reads the same way.
OrderedJson source_entry(const OrderedJson& credentials, const std::string& source) {
  const auto found = credentials.is_object() ? credentials.find(source) : credentials.end();
  return found == credentials.end() ? OrderedJson(nullptr) : *found;
}

// An absent or unreadable `persist` counts as false.
bool persist_param(const OrderedJson& params) { return ParamsReader(params).boolean("persist", false).value_or(false); }

using CloudSetup = OrderedJson (*)(Logger&, const OrderedJson&, bool);

// `source` is the mapping key (e.g. "aws") and `name` the display text (e.g. "AWS"). A missing
// entry throws MethodFailure outside the try, failing the request; setup failures become error
// replies instead.
OrderedJson cloud_test(WorkerContext& context, const OrderedJson& params, const char* source, const char* name,
                CloudSetup setup) {
  const auto credentials =
      credentials_for(context, params, source,
                      fmt::format("🧪 Using inline credentials for {} testing (not from file)", name).c_str());
  const OrderedJson entry = source_entry(*credentials.mapping, source);
  if (entry.is_null()) throw MethodFailure(fmt::format("{} credentials not configured", name));
  // Redaction sees the entry under its key, as in the file, and nothing from other connectors.
  const OrderedJson saved{{source, entry}};
  try {
    // The success reply is redacted too, since a setup reply can carry the program's own output.
    return redacted(setup(context.log, entry, persist_param(params)), saved);
  } catch (const std::exception& error) {
    return redacted(failed_reply(source, error.what()), saved);
  }
}

// The failure shape shared by the Kubernetes context methods: success false and a null context.
OrderedJson context_failure(const std::string& error) {
  return OrderedJson{{"success", false}, {"context", nullptr}, {"error", error}};
}

}  // namespace

// Kubernetes needs no entry: with none, or no string context, the native test runs against the
// current context.
bool test_source_connection(Logger& log, const std::string& source, const OrderedJson& credentials) {
  if (source == "kubernetes") {
    // The context chosen in the form, when given; else the current one.
    const OrderedJson entry = source_entry(credentials, source);
    const std::string chosen = entry.is_object() && entry.contains("context") && entry["context"].is_string()
                                   ? entry["context"].get<std::string>()
                                   : std::string();
    log.info(chosen.empty() ? std::string("Testing Kubernetes with current context from kubeconfig")
                            : "Testing Kubernetes with context: " + chosen);
    const OrderedJson result = test_kubernetes_native(log, chosen);
    const auto connected = result.find("connected");
    // Only a boolean true under "connected" counts; a missing or non-boolean value reads as not
    // connected.
    return connected != result.end() && connected->is_boolean() && connected->get<bool>();
  }
  const OrderedJson entry = source_entry(credentials, source);
  if (entry.is_null()) {
    log.info("Source " + source + " not found in credentials");
    return false;
  }
  try {
    // Only the entry's key names are logged, never its values.
    std::vector<std::string> keys;
    if (entry.is_object()) {
      for (const auto& [key, value] : entry.items()) keys.push_back(key);
    }
    log.info("🔍 Testing " + source + " connection with creds: " + describe_names(keys));
    auto connection = toolkit::to_connector(source, entry);
    // A failed conversion becomes an exception carrying the conversion's error text.
    if (!connection) throw std::runtime_error(connection.error());
    const core::protos::connectors::Connector& connector = connection->connector;
    log.info("✅ Converted credentials to proto for " + source);
    const auto& facade = toolkit::source_facade();
    const auto available = facade.get_all_available_connector_integrations();
    // A connector type with no available integration returns false with a warning instead of
    // throwing, so callers see it as not connected with no error.
    if (std::find(available.begin(), available.end(), connector.type()) == available.end()) {
      log.warning("Source manager not implemented for: " + source);
      return false;
    }
    const auto outcome = facade.test_source_connection(connector);
    log.info(fmt::format("✅ {} connection test result: {}", source, outcome.ok ? "True" : "False"));
    // A failed outcome throws with the manager's message, or a generic one when it gives none, so
    // that text becomes the reply's error.
    if (!outcome.ok) throw std::runtime_error(outcome.message.value_or("Connection test failed for " + source));
    return true;
  } catch (const std::exception& error) {
    log.error(fmt::format("❌ Connection test failed for {}: {}: {}", source, typeid(error).name(), error.what()));
    throw;
  }
}

// `source` is required; its absence fails the request before any credentials are read.
OrderedJson test_connection_method(WorkerContext& context, const OrderedJson& params) {
  const std::string source = required_source(params);
  const auto credentials =
      credentials_for(context, params, source, "🧪 Using inline credentials for testing (not from file)");
  return guarded_test(context.log, source, *credentials.mapping);
}

OrderedJson test_connection_working_method(WorkerContext& context, const OrderedJson& params) {
  OrderedJson reply = test_connection_method(context, params);
  reply["method"] = "direct_source_manager";
  return reply;
}

// Params are ignored and only the file is used; a file that is not an object yields empty results.
// Example: {"sentry":{...},"x":{...}}, where x has no manager, gives
// {"results":{"sentry":true,"x":false}}.
OrderedJson test_all_connections_method(WorkerContext& context, const OrderedJson&) {
  const auto credentials = loaded(context);
  OrderedJson results = OrderedJson::object();
  if (credentials->is_object()) {
    // Each connector on its own: one that fails, or cannot be tested here,
    // counts as not connected without hiding the others.
    for (const auto& [source, entry] : credentials->items()) {
      try {
        results[source] = test_source_connection(context.log, source, *credentials);
      } catch (const std::exception&) {
        results[source] = false;
      }
    }
  }
  return OrderedJson{{"results", std::move(results)}};
}

// These four read only the loaded file and ignore the params.
OrderedJson test_sentry_connection_method(WorkerContext& context, const OrderedJson&) { return file_only_test(context, "sentry"); }
OrderedJson test_datadog_connection_method(WorkerContext& context, const OrderedJson&) { return file_only_test(context, "datadog"); }
OrderedJson test_signoz_connection_method(WorkerContext& context, const OrderedJson&) { return file_only_test(context, "signoz"); }
OrderedJson test_grafana_connection_method(WorkerContext& context, const OrderedJson&) { return file_only_test(context, "grafana"); }

OrderedJson test_elasticsearch_connection_method(WorkerContext& context, const OrderedJson& params) {
  const auto credentials = credentials_for(context, params, "elasticsearch",
                                           "🧪 Using inline credentials for Elasticsearch testing (not from file)");
  OrderedJson reply = guarded_test(context.log, "elasticsearch", *credentials.mapping);
  if (reply.contains("error")) {
    const std::string error = reply["error"].get<std::string>();
    // Either fragment in the error is taken as a client/server version mismatch, and the vendor
    // text is replaced by fixed guidance, so its detail is dropped.
    if (error.find("compatible-with=9") != std::string::npos || error.find("version 8 or 7") != std::string::npos) {
      reply["error"] =
          "Elasticsearch version mismatch: Your server requires client v7/v8, but SDK uses v9. Please upgrade your "
          "Elasticsearch server or contact Morvane support.";
    }
  }
  return reply;
}

OrderedJson test_postgres_connection_method(WorkerContext& context, const OrderedJson& params) {
  const auto credentials = credentials_for(context, params, "postgres",
                                           "🧪 Using inline credentials for Postgres testing (not from file)");
  return guarded_test(context.log, "postgres", *credentials.mapping);
}

namespace {

// Two paths chosen by the native_kubernetes_api_mode setting. In native mode only an inline
// context is used and the file is not read; otherwise the test goes through test_source_connection
// with the inline or file mapping. Every std::exception, including a missing file, becomes an
// error reply; redaction is left to the caller.
OrderedJson kubernetes_test(WorkerContext& context, const OrderedJson& params) {
  try {
    const ParamsReader reader(params);
    const OrderedJson given = reader.value("credentials", nullptr);
    if (given.is_object()) context.log.info("🧪 Using inline credentials for Kubernetes testing (not from file)");
    if (context.settings.native_kubernetes_api_mode) {
      std::string requested;
      // An absent or non-string context leaves `requested` empty, which the native test takes as
      // the current context; "default" is only the label shown.
      if (given.is_object() && given.contains("context") && given["context"].is_string()) {
        requested = given["context"].get<std::string>();
      }
      context.log.info("Testing Kubernetes with context: " + (requested.empty() ? std::string("default") : requested));
      const OrderedJson result = test_kubernetes_native(context.log, requested);
      const auto connected = result.find("connected");
      OrderedJson reply{{"connected", connected != result.end() && connected->is_boolean() && connected->get<bool>()},
                 {"source", "kubernetes"}};
      // The context the native test reports takes precedence over the one requested.
      if (result.contains("context") && result["context"].is_string()) reply["context"] = result["context"];
      else reply["context"] = requested.empty() ? std::string("default") : requested;
      // Only these four diagnostic keys are copied; anything else in the native result is dropped.
      for (const char* key : {"error", "kubeconfig_exists", "kubectl_installed", "server_version"}) {
        if (result.contains(key)) reply[key] = result[key];
      }
      return reply;
    }
    const OrderedJson credentials = given.is_object() ? OrderedJson{{"kubernetes", given}} : *loaded(context);
    OrderedJson reply = connection_reply(test_source_connection(context.log, "kubernetes", credentials), "kubernetes");
    const OrderedJson entry = source_entry(credentials, "kubernetes");
    // An absent, non-string or empty context is reported as "default".
    reply["context"] = entry.is_object() && entry.contains("context") && entry["context"].is_string() &&
                               !entry["context"].get<std::string>().empty()
                           ? entry["context"]
                           : OrderedJson("default");
    return reply;
  } catch (const std::exception& error) {
    return failed_reply("kubernetes", error.what());
  }
}

}  // namespace

// Reads the file pointer directly, so a missing file does not throw here; redaction then still
// masks the environment, using an empty mapping.
OrderedJson test_kubernetes_connection_method(WorkerContext& context, const OrderedJson& params) {
  const OrderedJson given = ParamsReader(params).value("credentials", nullptr);
  const auto file = context.credentials.get();
  const OrderedJson saved = given.is_object() ? OrderedJson{{"kubernetes", given}} : file ? *file : OrderedJson::object();
  return redacted(kubernetes_test(context, params), saved);
}

// The entry must be an object, and token and org must be non-empty strings; a non-string value
// reads as empty. The early failure replies carry fixed text and are not redacted; the test's
// reply gets "source" added and is redacted against the whole mapping.
OrderedJson test_github_connection_method(WorkerContext& context, const OrderedJson& params) {
  const auto credentials = credentials_for(context, params, "github",
                                           "🧪 Using inline credentials for GitHub testing (not from file)");
  const OrderedJson entry = source_entry(*credentials.mapping, "github");
  if (!entry.is_object()) return failed_reply("github", "GitHub credentials not configured");
  const auto text = [&](const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::string token = text("token");
  const std::string org = text("org");
  if (token.empty()) return failed_reply("github", "GitHub token not provided");
  if (org.empty()) return failed_reply("github", "GitHub organization not provided");
  OrderedJson reply = test_github_with_org(token, org);
  reply["source"] = "github";
  return redacted(std::move(reply), *credentials.mapping);
}

// Each cloud test differs only in its key, display name and setup function.
OrderedJson test_aws_connection_method(WorkerContext& context, const OrderedJson& params) {
  return cloud_test(context, params, "aws", "AWS", setup_and_test_aws_cli);
}
OrderedJson test_azure_connection_method(WorkerContext& context, const OrderedJson& params) {
  return cloud_test(context, params, "azure", "Azure", setup_and_test_azure_cli);
}
OrderedJson test_gcp_connection_method(WorkerContext& context, const OrderedJson& params) {
  return cloud_test(context, params, "gcp", "GCP", setup_and_test_gcp_cli);
}

// An empty result and a thrown error both produce the context_failure shape, differing only in the
// error text.
OrderedJson get_kubernetes_context_method(WorkerContext& context, const OrderedJson&) {
  try {
    if (auto current = get_current_kubernetes_context(context.log)) {
      return OrderedJson{{"success", true}, {"context", *current}};
    }
    return context_failure("No current context found. Is kubectl configured?");
  } catch (const std::exception& error) {
    return context_failure(error.what());
  }
}

OrderedJson get_all_kubernetes_contexts_method(WorkerContext& context, const OrderedJson&) {
  try {
    return get_all_kubernetes_contexts(context.log);
  } catch (const std::exception& error) {
    // On a throw, the reply keeps the success shape's keys, with an empty list and a null current
    // context.
    return OrderedJson{{"success", false}, {"contexts", OrderedJson::array()}, {"current_context", nullptr}, {"error", error.what()}};
  }
}

OrderedJson switch_kubernetes_context_method(WorkerContext& context, const OrderedJson& params) {
  try {
    const OrderedJson name = ParamsReader(params).value("context", nullptr);
    // A missing, non-string or empty name is rejected before kubectl is involved.
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) return context_failure("No context specified");
    return switch_kubernetes_context(context.log, name.get<std::string>());
  } catch (const std::exception& error) {
    return context_failure(error.what());
  }
}

}  // namespace morvane::worker::connections
