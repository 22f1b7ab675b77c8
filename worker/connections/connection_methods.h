// The worker methods of the connection tests and the Kubernetes contexts.
// Each reads its parameters, tests with an inline entry or the loaded
// credentials file, and shapes the reply; a MethodFailure fails the request.
#pragma once

#include <string>

#include "worker/json_encoding.h"
#include "worker/logging.h"
#include "worker/worker_context.h"

namespace morvane::worker::connections {

//! Tests connector `source` of `credentials` (connector ids to entries)
//! through its family's source manager; Kubernetes runs the native test.
//! False when the id has no entry or no manager; throws the test's failure.
bool test_source_connection(Logger& log, const std::string& source, const OrderedJson& credentials);

OrderedJson test_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_connection_working_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_all_connections_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_sentry_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_datadog_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_signoz_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_grafana_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_elasticsearch_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_postgres_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_kubernetes_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_github_connection_method(WorkerContext& context, const OrderedJson& params);
//! The three cloud tests take `persist` (default false): true sets the
//! user's own configuration, as a save does.
OrderedJson test_aws_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_azure_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson test_gcp_connection_method(WorkerContext& context, const OrderedJson& params);
OrderedJson get_kubernetes_context_method(WorkerContext& context, const OrderedJson& params);
OrderedJson get_all_kubernetes_contexts_method(WorkerContext& context, const OrderedJson& params);
OrderedJson switch_kubernetes_context_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker::connections
