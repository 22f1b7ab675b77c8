// The extractor facade over every family that can list its assets: each
// family's extractor is made from a connection's saved keys.
#include "core/framework/source_metadata_extractor.h"

#include <memory>
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "families/azure/azure_metadata_extractor.h"
#include "families/aws/cloudwatch_metadata_extractor.h"
#include "families/datadog/datadog_metadata_extractor.h"
#include "families/elastic/elastic_search_metadata_extractor.h"
#include "families/github/github_metadata_extractor.h"
#include "families/grafana/grafana_metadata_extractor.h"
#include "families/kubernetes/kubernetes_metadata_extractor.h"
#include "families/sql/postgres_metadata_extractor.h"
#include "families/sentry/sentry_metadata_extractor.h"
#include "families/signoz/signoz_metadata_extractor.h"

namespace morvane::toolkit {

namespace {

//! A text processor argument, `fallback` when absent or null.
std::string argument(const Json& credentials, const char* name, const std::string& fallback = {}) {
  const auto found = credentials.is_object() ? credentials.find(name) : credentials.end();
  if (found == credentials.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

//! A yes-or-no processor argument: only false (or the text "false") turns
//! it off.
bool flag_argument(const Json& credentials, const char* name) {
  const auto found = credentials.is_object() ? credentials.find(name) : credentials.end();
  if (found == credentials.end()) return true;
  if (found->is_boolean()) return found->get<bool>();
  return !(found->is_string() && ascii_lower(found->get<std::string>()) == "false");
}

std::unique_ptr<SourceMetadataExtractor> datadog_extractor(const std::string& request_id, const std::string& name,
                                                           const Json& credentials) {
  auto extractor = std::make_unique<DatadogSourceMetadataExtractor>(
      request_id, name, argument(credentials, "dd_app_key"), argument(credentials, "dd_api_key"),
      argument(credentials, "dd_api_domain", std::string(kDatadogDefaultSite)),
      argument(credentials, "dd_auth_token"));
  extractor->account_id.reset();
  return extractor;
}

}  // namespace

const SourceMetadataExtractorFacade& source_metadata_extractor_facade() {
  // In the fixed order DATADOG, DATADOG_OAUTH, CLOUDWATCH, NEW_RELIC, GRAFANA,
  // GKE, KUBERNETES, CLICKHOUSE, EKS, AZURE, ELASTIC_SEARCH, OPEN_SEARCH,
  // GITHUB, JIRA_CLOUD, ARGOCD, BASH, JENKINS, POSTHOG, SIGNOZ, MONGODB,
  // POSTGRES, SQL_DATABASE_CONNECTION, GCM, VICTORIA_LOGS, SENTRY, CORALOGIX;
  // each family adds its line here when its extractor is built.
  static const SourceMetadataExtractorFacade facade = [] {
    SourceMetadataExtractorFacade built;
    built.register_extractor(core::protos::DATADOG, datadog_extractor);
    built.register_extractor(core::protos::DATADOG_OAUTH, datadog_extractor);
    built.register_extractor(Source::CLOUDWATCH, [](const std::string& request_id, const std::string& connector_name,
                                                    const Json& credentials) {
      return std::make_unique<CloudwatchSourceMetadataExtractor>(
          request_id, connector_name, argument(credentials, "region", "us-east-1"),
          argument(credentials, "aws_access_key"), argument(credentials, "aws_secret_key"),
          argument(credentials, "aws_assumed_role_arn"), argument(credentials, "aws_mrv_cloud_role_arn"));
    });
    built.register_extractor(core::protos::GRAFANA, [](const std::string& request_id, const std::string& name,
                                                       const Json& credentials) {
      return std::make_unique<GrafanaSourceMetadataExtractor>(request_id, name, argument(credentials, "grafana_host"),
                                                              argument(credentials, "grafana_api_key"),
                                                              argument(credentials, "ssl_verify", "true"));
    });
    built.register_extractor(Source::KUBERNETES, [](const std::string& request_id, const std::string& connector_name,
                                                    const Json& credentials) {
      return std::make_unique<KubernetesMetadataExtractor>(
          request_id, connector_name,
          KubectlApiProcessor({argument(credentials, "api_server"), argument(credentials, "token"),
                               argument(credentials, "ssl_ca_cert"), argument(credentials, "ssl_ca_cert_path")}));
    });
    built.register_extractor(Source::AZURE, [](const std::string& request_id, const std::string& connector_name,
                                               const Json& credentials) {
      return std::make_unique<AzureConnectorMetadataExtractor>(
          request_id, connector_name, argument(credentials, "subscription_id"), argument(credentials, "tenant_id"),
          argument(credentials, "client_id"), argument(credentials, "client_secret"));
    });
    built.register_extractor(core::protos::ELASTIC_SEARCH, [](const std::string& request_id, const std::string& name,
                                                              const Json& credentials) {
      return std::make_unique<ElasticSearchSourceMetadataExtractor>(
          request_id, name, argument(credentials, "protocol", "https"), argument(credentials, "host"),
          argument(credentials, "port", "9200"), argument(credentials, "api_key_id"), argument(credentials, "api_key"),
          flag_argument(credentials, "verify_certs"), argument(credentials, "kibana_host"));
    });
    built.register_extractor(core::protos::GITHUB, [](const std::string& request_id, const std::string& name,
                                                      const Json& credentials) {
      return std::make_unique<GithubSourceMetadataExtractor>(request_id, name, argument(credentials, "api_key"),
                                                             argument(credentials, "org"));
    });
    built.register_extractor(core::protos::SIGNOZ, [](const std::string& request_id, const std::string& name,
                                                      const Json& credentials) {
      return std::make_unique<SignozSourceMetadataExtractor>(request_id, name, argument(credentials, "signoz_api_url"),
                                                             argument(credentials, "signoz_api_token"));
    });
    built.register_extractor(core::protos::POSTGRES, [](const std::string& request_id, const std::string& name,
                                                        const Json& credentials) {
      return std::make_unique<PostgresSourceMetadataExtractor>(
          request_id, name, argument(credentials, "host", "localhost"), argument(credentials, "port", "5432"),
          argument(credentials, "user"), argument(credentials, "password"),
          argument(credentials, "database", "postgres"));
    });
    built.register_extractor(core::protos::SENTRY, [](const std::string& request_id, const std::string& name,
                                                      const Json& credentials) {
      return std::make_unique<SentrySourceMetadataExtractor>(request_id, name, argument(credentials, "api_key"),
                                                             argument(credentials, "org_slug"));
    });
    return built;
  }();
  return facade;
}

}  // namespace morvane::toolkit
