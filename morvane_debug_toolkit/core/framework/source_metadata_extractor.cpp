#include "core/framework/source_metadata_extractor.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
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
#include "core/settings.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {
namespace {

constexpr const char* kDateMember = "$datetime";
constexpr size_t kPublishBatch = 100;
//! Nesting past this is left as it is.
constexpr int kMaxDateDepth = 64;

template <class J>
void convert_dates(J& value, int depth) {
  if (depth > kMaxDateDepth) return;
  if (auto text = iso_text_of_date_value(Json(value))) {
    value = *text;
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) convert_dates(item, depth + 1);
  }
}

void post_batch(const http::Url& url, const std::string& token, const std::string& connector_name,
                OrderedJson& batch) {
  OrderedJson payload = {{"connector", {{"name", connector_name}}}, {"assets", std::move(batch)}};
  batch = OrderedJson::array();
  http::Request request = http::Request::post(url, http::Body::raw("application/json", to_json_text(payload)));
  request.headers = {{"Authorization", "Bearer " + token}};
  request.total_timeout = EXTERNAL_CALL_TIMEOUT;
  auto sent = http::send(request);
  if (!sent) throw ToolkitError(sent.error().text);
}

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

Json date_value(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  if (micros % 1'000'000 == 0) return {{kDateMember, micros / 1'000'000}};
  return {{kDateMember, static_cast<double>(micros) / 1e6}};
}

std::optional<std::string> iso_text_of_date_value(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto found = value.find(kDateMember);
  if (found == value.end() || !found->is_number()) return std::nullopt;
  const double seconds = found->get<double>();
  // Years 1 to 9999, as ISO text holds them.
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds >= 253402300800.0) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
  const std::time_t time = static_cast<std::time_t>(whole) + (micros == 1'000'000 ? 1 : 0);
  std::tm utc{};
  if (::gmtime_r(&time, &utc) == nullptr) return std::nullopt;
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string iso = text;
  if (micros != 0 && micros != 1'000'000) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    iso += fraction;
  }
  return iso + "+00:00";
}

SourceMetadataExtractor::SourceMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                 Source source_, std::optional<std::string> api_host_,
                                                 std::optional<std::string> api_token_)
    : request_id(std::move(request_id_)),
      connector_name(std::move(connector_name_)),
      source(source_),
      api_host(std::move(api_host_)),
      api_token(std::move(api_token_)) {}

void SourceMetadataExtractor::create_or_update_model_metadata(SourceModelType model_type,
                                                              CollectedModels collected_models) {
  const std::string kind = core::protos::SourceModelType_Name(model_type);
  const Json args = Json::array({kind, Json(collected_models)});
  log_function_call("create_or_update_model_metadata", args, Json::object(), [&] {
    const auto [stored, first_time] = collected_assets_.insert_or_assign(model_type, std::move(collected_models));
    if (first_time) collection_order_.push_back(model_type);
    auto& recorded = stored->second;
    if (!api_host || api_host->empty() || !api_token || api_token->empty()) {
      log_warning("API host or token not provided, skipping metadata update");
      return;
    }
    try {
      auto base = http::Url::parse_host(*api_host);
      if (!base) throw ToolkitError(base.error());
      http::Url url = *base;
      url.segments({"connectors", "proxy", "connector", "metadata", "register"});
      OrderedJson batch = OrderedJson::array();
      for (auto& [uid, metadata] : recorded.items()) {
        convert_dates(metadata, 0);
        batch.push_back({{"model_uid", uid}, {"model_type", kind}, {"metadata", metadata}});
        if (batch.size() == kPublishBatch) post_batch(url, *api_token, connector_name, batch);
      }
      if (!batch.empty()) post_batch(url, *api_token, connector_name, batch);
    } catch (const std::exception& error) {
      log_error("Error creating or updating model_type: " + kind + " with error: " + error.what());
    }
  });
}

void SourceMetadataExtractor::record_failure(std::string step, std::string error) {
  log_error(error);
  failures_.push_back({std::move(step), std::move(error)});
}

CollectedModels SourceMetadataExtractor::get_collected_assets(SourceModelType model_type) const {
  const auto found = collected_assets_.find(model_type);
  return found == collected_assets_.end() ? CollectedModels::object() : found->second;
}

void SourceMetadataExtractorFacade::register_extractor(Source source, ExtractorFactory metadata_extractor) {
  for (auto& [registered_source, factory] : map_) {
    if (registered_source == source) {
      factory = std::move(metadata_extractor);
      return;
    }
  }
  map_.emplace_back(source, std::move(metadata_extractor));
}

const ExtractorFactory& SourceMetadataExtractorFacade::get_connector_metadata_extractor_class(
    Source connector_type) const {
  for (const auto& [source, factory] : map_) {
    if (source == connector_type) return factory;
  }
  throw ToolkitError("No metadata extractor found for connector type: " +
                     std::to_string(static_cast<int>(connector_type)));
}

std::vector<Source> SourceMetadataExtractorFacade::registered() const {
  std::vector<Source> sources;
  for (const auto& [source, factory] : map_) sources.push_back(source);
  return sources;
}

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
