#include "core/utils/credential_utils.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "core/settings.h"
#include "core/utils/proto_utils.h"

namespace morvane::toolkit {
namespace {

using core::protos::Source;
using core::protos::SourceKeyType;
using core::protos::connectors::Connector;
using core::protos::connectors::ConnectorKey;
namespace protos = core::protos;

//! A conversion failure; its text is complete and carries no value.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! Reads one entry's values by the rules every kind shares.
class EntryReader {
 public:
  EntryReader(const OrderedJson& entry, std::string_view name) : entry_(entry), name_(name) {}

  //! The value of `key` as text; std::nullopt when absent or null.
  std::optional<std::string> text(std::string_view key) const {
    if (!entry_.is_object()) return std::nullopt;
    auto found = entry_.find(std::string(key));
    if (found == entry_.end() || found->is_null()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_boolean()) return found->get<bool>() ? "true" : "false";
    if (found->is_number()) return found->dump();
    throw ConversionError("Value of " + std::string(key) + " is not text in credential yaml for connector: " +
                          std::string(name_));
  }
  bool has(std::string_view key) const { return text(key).has_value(); }
  bool has_text(std::string_view key) const {
    auto value = text(key);
    return value && !value->empty();
  }
  [[noreturn]] void fail(std::string_view message) const {
    throw ConversionError(std::string(message) + std::string(name_));
  }

 private:
  const OrderedJson& entry_;
  std::string_view name_;
};

enum class Presence {
  Always,       // appended as it is (a required key, checked before)
  WhenPresent,  // appended when present
  WhenText,     // appended when present and not empty
};

struct KeySpec {
  std::string_view file_key;
  SourceKeyType key_type;
  Presence presence = Presence::Always;
  //! Texts lower-cased (the flags "True" and "TRUE" read as "true").
  bool lower = false;
};

struct RequiredKeys {
  std::vector<std::string_view> file_keys;
  //! Fires when any of `file_keys` is missing; the connector name follows.
  std::string_view message;
};

struct Branch {
  std::string_view type;
  Source source;
  std::vector<RequiredKeys> required;
  std::vector<KeySpec> keys;
};

// clang-format off
const std::vector<Branch>& branches() {
  using P = Presence;
  namespace k = protos;
  static const std::vector<Branch> table = {
      {"GRAFANA", protos::GRAFANA,
       {{{"grafana_host"}, "Host not found in credential yaml for grafana source in connector: "},
        {{"grafana_api_key"}, "Api key not found in credential yaml for grafana source in connector: "}},
       {{"grafana_host", k::GRAFANA_HOST}, {"grafana_api_key", k::GRAFANA_API_KEY},
        {"ssl_verify", k::SSL_VERIFY, P::WhenText}}},
      {"GRAFANA_LOKI", protos::GRAFANA_LOKI,
       {{{"host"}, "Host not found in credential yaml for grafana loki source in connector: "},
        {{"port"}, "Port not found in credential yaml for grafana loki source in connector: "},
        {{"protocol"}, "Protocol not found in credential yaml for grafana loki source in connector: "}},
       {{"host", k::GRAFANA_LOKI_HOST}, {"port", k::GRAFANA_LOKI_PORT}, {"protocol", k::GRAFANA_LOKI_PROTOCOL},
        {"x_scope_org_id", k::X_SCOPE_ORG_ID, P::WhenText}, {"ssl_verify", k::SSL_VERIFY, P::WhenText, true}}},
      {"VICTORIA_LOGS", protos::VICTORIA_LOGS,
       {{{"host"}, "Host not found in credential yaml for victoria logs source in connector: "},
        {{"port"}, "Port not found in credential yaml for victoria logs source in connector: "},
        {{"protocol"}, "Protocol not found in credential yaml for victoria logs source in connector: "}},
       {{"host", k::VICTORIA_LOGS_HOST}, {"port", k::VICTORIA_LOGS_PORT}, {"protocol", k::VICTORIA_LOGS_PROTOCOL},
        {"victoria_logs_headers", k::VICTORIA_LOGS_HEADERS, P::WhenText},
        {"ssl_verify", k::SSL_VERIFY, P::WhenText, true}}},
      {"SQL_DATABASE_CONNECTION", protos::SQL_DATABASE_CONNECTION,
       {{{"connection_string"}, "connection_string not found in credential yaml for database source in connector: "}},
       {{"connection_string", k::SQL_DATABASE_CONNECTION_STRING_URI}}},
      {"BASH", protos::BASH, {},
       {{"remote_user", k::REMOTE_SERVER_USER, P::WhenPresent}, {"remote_host", k::REMOTE_SERVER_HOST, P::WhenPresent},
        {"remote_password", k::REMOTE_SERVER_PASSWORD, P::WhenPresent},
        {"remote_pem", k::REMOTE_SERVER_PEM, P::WhenPresent}, {"port", k::REMOTE_SERVER_PORT, P::WhenPresent}}},
      {"CLICKHOUSE", protos::CLICKHOUSE,
       {{{"host"}, "Host not found in credential yaml for clickhouse source in connector: "},
        {{"port"}, "Port not found in credential yaml for clickhouse in connector: "},
        {{"user"}, "User not found in credential yaml for clickhouse in connector: "},
        {{"password"}, "Password not found in credential yaml for clickhouse in connector: "},
        {{"interface"}, "Interface not found in credential yaml for clickhouse in connector: "}},
       {{"host", k::CLICKHOUSE_HOST}, {"user", k::CLICKHOUSE_USER}, {"password", k::CLICKHOUSE_PASSWORD},
        {"interface", k::CLICKHOUSE_INTERFACE}, {"port", k::CLICKHOUSE_PORT}}},
      {"OPEN_SEARCH", protos::OPEN_SEARCH,
       {{{"host", "protocol", "username", "password"},
         "Host, port, protocol, username or password not found in credential yaml for open search source in connector: "}},
       {{"host", k::OPEN_SEARCH_HOST}, {"protocol", k::OPEN_SEARCH_PROTOCOL}, {"username", k::OPEN_SEARCH_USERNAME},
        {"password", k::OPEN_SEARCH_PASSWORD}, {"port", k::OPEN_SEARCH_PORT, P::WhenText},
        {"verify_certs", k::SSL_VERIFY, P::WhenText}}},
      {"MONGODB", protos::MONGODB,
       {{{"connection_string"}, "uri not found in credential yaml for mongodb source in connector: "}},
       {{"connection_string", k::MONGODB_CONNECTION_STRING}}},
      {"GITHUB", protos::GITHUB,
       {{{"token"}, "token not found in credential yaml for github source in connector: "},
        {{"org"}, "org not found in credential yaml for github source in connector: "}},
       {{"token", k::GITHUB_TOKEN}, {"org", k::GITHUB_ORG}}},
      {"POSTGRES", protos::POSTGRES,
       {{{"host", "user", "password", "database", "port"},
         "Host, user, password, or database not found in credential yaml for postgres source in connector: "}},
       {{"host", k::POSTGRES_HOST}, {"user", k::POSTGRES_USER}, {"password", k::POSTGRES_PASSWORD},
        {"port", k::POSTGRES_PORT}, {"database", k::POSTGRES_DATABASE}}},
      {"ARGOCD", protos::ARGOCD,
       {{{"argocd_server", "argocd_token"},
         "Api Server or Token not found in credential yaml for ArgoCd source in connector: "}},
       {{"argocd_server", k::ARGOCD_SERVER}, {"argocd_token", k::ARGOCD_TOKEN}}},
      {"JIRA_CLOUD", protos::JIRA_CLOUD,
       {{{"jira_domain", "jira_cloud_api_key", "jira_email"},
         "Api key or domain or email not found in credential yaml for JIRA Cloud source in connector: "}},
       {{"jira_domain", k::JIRA_DOMAIN}, {"jira_cloud_api_key", k::JIRA_CLOUD_API_KEY}, {"jira_email", k::JIRA_EMAIL}}},
      {"JENKINS", protos::JENKINS,
       {{{"url", "username", "api_token"},
         "Url, username or api_token not found in credential yaml for Jenkins source in connector: "}},
       {{"url", k::JENKINS_URL}, {"username", k::JENKINS_USERNAME}, {"api_token", k::JENKINS_API_TOKEN},
        {"crumb", k::JENKINS_CRUMB, P::WhenPresent}}},
      {"ELASTIC_SEARCH", protos::ELASTIC_SEARCH,
       {{{"host", "protocol", "api_key_id", "api_key", "kibana_host"},
         "Host, protocol, api_key_id or api_key not found in credential yaml for elastic search source in connector: "}},
       {{"protocol", k::ELASTIC_SEARCH_PROTOCOL}, {"host", k::ELASTIC_SEARCH_HOST}, {"kibana_host", k::KIBANA_HOST},
        {"api_key_id", k::ELASTIC_SEARCH_API_KEY_ID}, {"api_key", k::ELASTIC_SEARCH_API_KEY},
        {"port", k::ELASTIC_SEARCH_PORT, P::WhenPresent}, {"verify_certs", k::SSL_VERIFY, P::WhenPresent}}},
      {"POSTHOG", protos::POSTHOG,
       {{{"api_key", "app_host", "project_id"},
         "Api key, app host or project id not found in credential yaml for posthog source in connector: "}},
       {{"api_key", k::POSTHOG_API_KEY}, {"app_host", k::POSTHOG_APP_HOST}, {"project_id", k::POSTHOG_PROJECT_ID}}},
      {"SIGNOZ", protos::SIGNOZ,
       {{{"signoz_api_url", "signoz_api_token"},
         "Signoz api url or token not found in credential yaml for signoz source in connector: "}},
       {{"signoz_api_url", k::SIGNOZ_API_URL}, {"signoz_api_token", k::SIGNOZ_API_TOKEN}}},
      {"SENTRY", protos::SENTRY,
       {{{"api_key", "org_slug"}, "Api key or org slug not found in credential yaml for sentry source in connector: "}},
       {{"api_key", k::SENTRY_API_KEY}, {"org_slug", k::SENTRY_ORG_SLUG}}},
      {"NEW_RELIC", protos::NEW_RELIC,
       {{{"api_key", "app_id", "api_domain"},
         "Api key, app id or api domain not found in credential yaml for new relic source in connector: "}},
       {{"api_key", k::NEWRELIC_API_KEY}, {"app_id", k::NEWRELIC_APP_ID}, {"api_domain", k::NEWRELIC_API_DOMAIN}}},
      {"GCM", protos::GCM,
       {{{"project_id", "service_account_json"},
         "Project id or service account json not found in credential yaml for gcm source in connector: "}},
       {{"project_id", k::GCM_PROJECT_ID}, {"service_account_json", k::GCM_SERVICE_ACCOUNT_JSON}}},
      {"GKE", protos::GKE,
       {{{"project_id", "service_account_json"},
         "Project id or service account json not found in credential yaml for gke source in connector: "}},
       {{"project_id", k::GKE_PROJECT_ID}, {"service_account_json", k::GKE_SERVICE_ACCOUNT_JSON}}},
      {"AZURE", protos::AZURE,
       {{{"client_id", "client_secret", "tenant_id", "subscription_id"},
         "Client id, client secret, tenant id or subscription id not found in credential yaml for azure source in connector: "}},
       {{"client_id", k::AZURE_CLIENT_ID}, {"client_secret", k::AZURE_CLIENT_SECRET}, {"tenant_id", k::AZURE_TENANT_ID},
        {"subscription_id", k::AZURE_SUBSCRIPTION_ID}}},
      {"GITHUB_ACTIONS", protos::GITHUB_ACTIONS,
       {{{"token"}, "Token not found in credential yaml for github actions source in connector: "}},
       {{"token", k::GITHUB_ACTIONS_TOKEN}}},
      {"DATADOG", protos::DATADOG,
       {{{"dd_api_key", "dd_app_key", "dd_api_domain"},
         "Api key, app key or api domain not found in credential yaml for datadog source in connector: "}},
       {{"dd_api_key", k::DATADOG_API_KEY}, {"dd_app_key", k::DATADOG_APP_KEY},
        {"dd_api_domain", k::DATADOG_API_DOMAIN}}},
      {"CORALOGIX", protos::CORALOGIX,
       {{{"api_key", "endpoint", "domain"},
         "Api key, endpoint or domain not found in credential yaml for coralogix source in connector: "}},
       {{"api_key", k::CORALOGIX_API_KEY}, {"endpoint", k::CORALOGIX_ENDPOINT}, {"domain", k::CORALOGIX_DOMAIN},
        {"ssl_verify", k::SSL_VERIFY, P::WhenText, true}}},
      {"MCP_SERVER", protos::MCP_SERVER,
       {{{"mcp_server_base_url"}, "MCP server base url not found in credential yaml for mcp server source in connector: "}},
       {{"mcp_server_base_url", k::MCP_SERVER_BASE_URL},
        {"mcp_server_auth_headers", k::MCP_SERVER_AUTH_HEADERS, P::WhenText}}},
      {"METABASE", protos::METABASE,
       {{{"metabase_url", "metabase_api_key"},
         "Metabase URL or API key not found in credential yaml for metabase source in connector: "}},
       {{"metabase_url", k::METABASE_URL}, {"metabase_api_key", k::METABASE_API_KEY}}},
  };
  return table;
}
// clang-format on

void add_key(Connector& connector, SourceKeyType type, std::string_view value) {
  ConnectorKey* key = connector.add_keys();
  key->set_key_type(type);
  set_text(key->mutable_key(), value);
}

void append_keys(const EntryReader& entry, const std::vector<KeySpec>& keys, Connector& connector) {
  for (const KeySpec& spec : keys) {
    auto value = entry.text(spec.file_key);
    if (!value || (spec.presence == Presence::WhenText && value->empty())) continue;
    add_key(connector, spec.key_type, spec.lower ? ascii_lower(*value) : *value);
  }
}

// CLOUDWATCH and EKS: a region, and either an access key pair or a role to
// assume. `kind` names the kind in the texts.
void convert_aws(const EntryReader& entry, std::string_view kind, bool eks, Connector& connector) {
  const std::string suffix = " source in connector: ";
  if (!entry.has("region")) entry.fail("Region not found in credential yaml for " + std::string(kind) + suffix);
  bool key_pair = entry.has("aws_access_key") && entry.has("aws_secret_key");
  if (!key_pair && !entry.has("aws_assumed_role_arn")) {
    entry.fail("No credentials found in credential yaml for " + std::string(kind) + suffix);
  }
  std::vector<KeySpec> keys = {{"region", protos::AWS_REGION},
                               {"aws_access_key", protos::AWS_ACCESS_KEY, Presence::WhenText},
                               {"aws_secret_key", protos::AWS_SECRET_KEY, Presence::WhenText}};
  if (eks) keys.push_back({"k8_role_arn", protos::EKS_ROLE_ARN, Presence::WhenText});
  keys.push_back({"aws_assumed_role_arn", protos::AWS_ASSUMED_ROLE_ARN, Presence::WhenText});
  append_keys(entry, keys, connector);
}

void convert_kubernetes(const EntryReader& entry, Connector& connector) {
  if (toolkit_settings().native_kubernetes_api_mode) return;
  if (!entry.has("cluster_name") || !entry.has("cluster_api_server") || !entry.has("cluster_token")) {
    entry.fail(
        "Cluster Name, Api Server or Token, or database not found in credential yaml for kubernetes source in "
        "connector: ");
  }
  append_keys(entry,
              {{"cluster_name", protos::KUBERNETES_CLUSTER_NAME},
               {"cluster_api_server", protos::KUBERNETES_CLUSTER_API_SERVER},
               {"cluster_token", protos::KUBERNETES_CLUSTER_TOKEN}},
              connector);
}

Connector convert(std::string_view name, const OrderedJson& yaml, std::optional<uint64_t> connector_id) {
  EntryReader entry(yaml, name);
  auto type = entry.text("type");
  if (!type) entry.fail("Type not found in credential yaml for connector: ");
  if (name.empty()) entry.fail("Connector name not found in credential yaml for connector: ");

  Connector connector;
  set_text(connector.mutable_name(), name);
  if (connector_id) connector.mutable_id()->set_value(*connector_id);
  if (*type == "CLOUDWATCH" || *type == "EKS") {
    bool eks = *type == "EKS";
    connector.set_type(eks ? protos::EKS : protos::CLOUDWATCH);
    convert_aws(entry, eks ? "eks" : "cloudwatch", eks, connector);
    return connector;
  }
  if (*type == "KUBERNETES") {
    connector.set_type(protos::KUBERNETES);
    convert_kubernetes(entry, connector);
    return connector;
  }
  auto branch = std::find_if(branches().begin(), branches().end(),
                             [&](const Branch& candidate) { return candidate.type == *type; });
  if (branch == branches().end()) entry.fail("Invalid type in credential yaml for connector: ");
  connector.set_type(branch->source);
  for (const RequiredKeys& required : branch->required) {
    bool complete = std::all_of(required.file_keys.begin(), required.file_keys.end(),
                                [&](std::string_view key) { return entry.has(key); });
    if (!complete) entry.fail(required.message);
  }
  append_keys(entry, branch->keys, connector);
  return connector;
}

// Processor arguments.

enum class Shape {
  Text,          // the key's text
  SslText,       // "false" when the text lower-cased is "false", else "true"
  FalseIfFalse,  // boolean: false when the text lower-cased is "false", else true
  TrueIfTrue,    // boolean: true when the text lower-cased is "true", else false
  FirstHost,     // the first of a comma-separated host list, without spaces
  ProxyHost,     // the text, and `parent_source` GRAFANA_VPC
};

struct Argument {
  SourceKeyType key_type;
  std::string_view name;
  Shape shape = Shape::Text;
};

// clang-format off
const std::vector<std::pair<Source, std::vector<Argument>>>& argument_table() {
  namespace k = protos;
  using S = Shape;
  static const std::vector<Argument> aws = {
      {k::AWS_ACCESS_KEY, "aws_access_key"}, {k::AWS_SECRET_KEY, "aws_secret_key"}, {k::AWS_REGION, "region"},
      {k::AWS_ASSUMED_ROLE_ARN, "aws_assumed_role_arn"}, {k::AWS_MRV_CLOUD_ROLE_ARN, "aws_mrv_cloud_role_arn"}};
  static const std::vector<Argument> eks = [] {
    std::vector<Argument> arguments = aws;
    arguments.push_back({protos::EKS_ROLE_ARN, "k8_role_arn"});
    return arguments;
  }();
  static const std::vector<std::pair<Source, std::vector<Argument>>> table = {
      {k::NEW_RELIC, {{k::NEWRELIC_API_KEY, "nr_api_key"}, {k::NEWRELIC_APP_ID, "nr_app_id"},
                      {k::NEWRELIC_API_DOMAIN, "nr_api_domain"}}},
      {k::DATADOG, {{k::DATADOG_API_KEY, "dd_api_key"}, {k::DATADOG_APP_KEY, "dd_app_key"},
                    {k::DATADOG_API_DOMAIN, "dd_api_domain"}}},
      {k::DATADOG_OAUTH, {{k::DATADOG_API_KEY, "dd_api_key"}, {k::DATADOG_AUTH_TOKEN, "dd_auth_token"},
                          {k::DATADOG_API_DOMAIN, "dd_api_domain"}}},
      {k::CLOUDWATCH, aws},
      {k::EKS, eks},
      {k::GRAFANA, {{k::GRAFANA_API_KEY, "grafana_api_key"}, {k::GRAFANA_HOST, "grafana_host"},
                    {k::SSL_VERIFY, "ssl_verify", S::SslText}}},
      {k::GRAFANA_VPC, {{k::AGENT_PROXY_API_KEY, "agent_proxy_api_key"},
                        {k::AGENT_PROXY_HOST, "agent_proxy_host", S::ProxyHost}}},
      {k::GRAFANA_MIMIR, {{k::MIMIR_HOST, "mimir_host"}, {k::X_SCOPE_ORG_ID, "x_scope_org_id"},
                          {k::SSL_VERIFY, "ssl_verify", S::SslText}}},
      {k::CLICKHOUSE, {{k::CLICKHOUSE_HOST, "host"}, {k::CLICKHOUSE_USER, "user"}, {k::CLICKHOUSE_PASSWORD, "password"},
                       {k::CLICKHOUSE_INTERFACE, "interface"}, {k::CLICKHOUSE_PORT, "port"}}},
      {k::POSTGRES, {{k::POSTGRES_HOST, "host"}, {k::POSTGRES_USER, "user"}, {k::POSTGRES_PASSWORD, "password"},
                     {k::POSTGRES_DATABASE, "database"}, {k::POSTGRES_PORT, "port"}}},
      {k::SQL_DATABASE_CONNECTION, {{k::SQL_DATABASE_CONNECTION_STRING_URI, "connection_string"}}},
      {k::SLACK, {{k::SLACK_BOT_AUTH_TOKEN, "bot_auth_token"}, {k::SLACK_APP_CLIENT_ID, "client_id"},
                  {k::SLACK_APP_CLIENT_SECRET, "client_secret"}, {k::SLACK_APP_ID, "app_id"},
                  {k::SLACK_APP_SIGNING_SECRET, "signing_secret"}}},
      {k::BASH, {{k::REMOTE_SERVER_HOST, "remote_host", S::FirstHost}, {k::REMOTE_SERVER_USER, "remote_user"},
                 {k::REMOTE_SERVER_PEM, "remote_pem"}, {k::REMOTE_SERVER_PASSWORD, "remote_password"},
                 {k::REMOTE_SERVER_PORT, "port"}}},
      {k::AZURE, {{k::AZURE_CLIENT_ID, "client_id"}, {k::AZURE_CLIENT_SECRET, "client_secret"},
                  {k::AZURE_TENANT_ID, "tenant_id"}, {k::AZURE_SUBSCRIPTION_ID, "subscription_id"}}},
      {k::GKE, {{k::GKE_PROJECT_ID, "project_id"}, {k::GKE_SERVICE_ACCOUNT_JSON, "service_account_json"}}},
      {k::MS_TEAMS, {{k::MS_TEAMS_CONNECTOR_WEBHOOK_URL, "webhook_url"}}},
      {k::PAGER_DUTY, {{k::PAGER_DUTY_API_KEY, "api_key"}, {k::PAGER_DUTY_CONFIGURED_EMAIL, "configured_email"}}},
      {k::ROOTLY, {{k::ROOTLY_API_KEY, "api_key"}}},
      {k::ZENDUTY, {{k::ZENDUTY_API_KEY, "api_key"}}},
      {k::ELASTIC_SEARCH, {{k::ELASTIC_SEARCH_PROTOCOL, "protocol"}, {k::ELASTIC_SEARCH_HOST, "host"},
                           {k::KIBANA_HOST, "kibana_host"}, {k::ELASTIC_SEARCH_PORT, "port"},
                           {k::ELASTIC_SEARCH_API_KEY_ID, "api_key_id"}, {k::ELASTIC_SEARCH_API_KEY, "api_key"},
                           {k::SSL_VERIFY, "verify_certs", S::FalseIfFalse}}},
      {k::OPEN_SEARCH, {{k::OPEN_SEARCH_PROTOCOL, "protocol"}, {k::OPEN_SEARCH_HOST, "host"},
                        {k::OPEN_SEARCH_PORT, "port"}, {k::OPEN_SEARCH_USERNAME, "username"},
                        {k::OPEN_SEARCH_PASSWORD, "password"}, {k::SSL_VERIFY, "verify_certs", S::FalseIfFalse}}},
      {k::GRAFANA_LOKI, {{k::GRAFANA_LOKI_HOST, "host"}, {k::GRAFANA_LOKI_PORT, "port"},
                         {k::GRAFANA_LOKI_PROTOCOL, "protocol"}, {k::X_SCOPE_ORG_ID, "x_scope_org_id"},
                         {k::SSL_VERIFY, "ssl_verify", S::SslText}}},
      {k::VICTORIA_LOGS, {{k::VICTORIA_LOGS_PROTOCOL, "VICTORIA_LOGS_PROTOCOL"},
                          {k::VICTORIA_LOGS_HOST, "VICTORIA_LOGS_HOST"}, {k::VICTORIA_LOGS_PORT, "VICTORIA_LOGS_PORT"},
                          {k::VICTORIA_LOGS_HEADERS, "VICTORIA_LOGS_HEADERS"},
                          {k::SSL_VERIFY, "SSL_VERIFY", S::SslText}}},
      {k::KUBERNETES, {{k::KUBERNETES_CLUSTER_API_SERVER, "api_server"}, {k::KUBERNETES_CLUSTER_TOKEN, "token"},
                       {k::KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_DATA, "ssl_ca_cert"},
                       {k::KUBERNETES_CLUSTER_CERTIFICATE_AUTHORITY_PATH, "ssl_ca_cert_path"}}},
      {k::GCM, {{k::GCM_PROJECT_ID, "project_id"}, {k::GCM_SERVICE_ACCOUNT_JSON, "service_account_json"}}},
      {k::SMTP, {{k::SMTP_HOST, "host"}, {k::SMTP_PORT, "port"}, {k::SMTP_USER, "username"},
                 {k::SMTP_PASSWORD, "password"}}},
      {k::BIG_QUERY, {{k::BIG_QUERY_PROJECT_ID, "project_id"},
                      {k::BIG_QUERY_SERVICE_ACCOUNT_JSON, "service_account_json"}}},
      {k::OPS_GENIE, {{k::OPS_GENIE_API_KEY, "ops_genie_api_key"}}},
      {k::MRV_PROXY_AGENT, {{k::MRV_PROXY_AGENT_HOST, "host"}, {k::MRV_PROXY_AGENT_API_KEY, "api_key"},
                            {k::MRV_PROXY_AGENT_API_TOKEN, "api_token"}}},
      {k::SENTRY, {{k::SENTRY_API_KEY, "api_key"}, {k::SENTRY_ORG_SLUG, "org_slug"}}},
      {k::ASANA, {{k::ASANA_ACCESS_TOKEN, "access_token"}}},
      {k::MONGODB, {{k::MONGODB_CONNECTION_STRING, "connection_string"}}},
      {k::JENKINS, {{k::JENKINS_URL, "url"}, {k::JENKINS_USERNAME, "username"}, {k::JENKINS_API_TOKEN, "api_token"},
                    {k::JENKINS_CRUMB, "crumb", S::TrueIfTrue}}},
      {k::LINEAR, {{k::LINEAR_API_KEY, "api_key"}}},
      {k::GITHUB_ACTIONS, {{k::GITHUB_ACTIONS_TOKEN, "api_key"}}},
      {k::CUSTOM_STRATEGIES, {{k::CUSTOM_STRATEGIES_ACCOUNT_ID, "account_id"}}},
      {k::ARGOCD, {{k::ARGOCD_SERVER, "argocd_server"}, {k::ARGOCD_TOKEN, "argocd_token"}}},
      {k::JIRA_CLOUD, {{k::JIRA_CLOUD_API_KEY, "jira_cloud_api_key"}, {k::JIRA_DOMAIN, "jira_domain"},
                       {k::JIRA_EMAIL, "jira_email"}}},
      {k::ROLLBAR, {{k::ROLLBAR_ACCESS_TOKEN, "rollbar_access_token"}}},
      {k::POSTHOG, {{k::POSTHOG_API_KEY, "personal_api_key"}, {k::POSTHOG_APP_HOST, "posthog_host"},
                    {k::POSTHOG_PROJECT_ID, "project_id"}}},
      {k::MIXPANEL, {{k::MIXPANEL_SERVICE_ACCOUNT_USERNAME, "service_account_username"},
                     {k::MIXPANEL_SERVICE_ACCOUNT_SECRET, "service_account_secret"},
                     {k::MIXPANEL_DOMAIN, "mixpanel_host"}, {k::MIXPANEL_PROJECT_ID, "project_id"},
                     {k::MIXPANEL_WORKSPACE_ID, "workspace_id"}}},
      {k::SIGNOZ, {{k::SIGNOZ_API_URL, "signoz_api_url"}, {k::SIGNOZ_API_TOKEN, "signoz_api_token"}}},
      {k::CONFLUENCE_CLOUD, {{k::CONFLUENCE_CLOUD_SITE_URL, "confluence_cloud_site_url"},
                             {k::CONFLUENCE_CLOUD_ATLASSIAN_ACCOUNT_EMAIL, "atlassian_account_email"},
                             {k::CONFLUENCE_CLOUD_API_KEY, "confluence_cloud_api_key"}}},
      {k::BITBUCKET, {{k::BITBUCKET_API_KEY, "api_key"}, {k::BITBUCKET_WORKSPACE, "workspace"},
                      {k::BITBUCKET_REPO, "repo"}}},
      {k::RENDER, {{k::RENDER_API_KEY, "api_key"}}},
      {k::CORALOGIX, {{k::CORALOGIX_API_KEY, "api_key"}, {k::CORALOGIX_ENDPOINT, "endpoint"},
                      {k::CORALOGIX_DOMAIN, "domain"}, {k::SSL_VERIFY, "ssl_verify", S::SslText}}},
      {k::MCP_SERVER, {{k::MCP_SERVER_BASE_URL, "mcp_server_base_url"},
                       {k::MCP_SERVER_AUTH_HEADERS, "mcp_server_auth_headers"}}},
      {k::METABASE, {{k::METABASE_URL, "metabase_url"}, {k::METABASE_API_KEY, "metabase_api_key"}}},
  };
  return table;
}
// clang-format on

//! The first host of a comma-separated list, spaces removed; std::nullopt
//! when the list names none.
std::optional<std::string> first_host(const std::string& text) {
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != ' '; });
  size_t start = 0;
  while (start <= compact.size()) {
    size_t end = compact.find(',', start);
    if (end == std::string::npos) end = compact.size();
    if (end > start) return compact.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

void store(Json& arguments, const Argument& argument, const std::string& text) {
  const std::string name(argument.name);
  switch (argument.shape) {
    case Shape::Text:
      arguments[name] = text;
      break;
    case Shape::SslText:
      arguments[name] = ascii_lower(text) == "false" ? "false" : "true";
      break;
    case Shape::FalseIfFalse:
      arguments[name] = ascii_lower(text) != "false";
      break;
    case Shape::TrueIfTrue:
      arguments[name] = ascii_lower(text) == "true";
      break;
    case Shape::FirstHost:
      if (auto host = first_host(text)) arguments[name] = *host;
      break;
    case Shape::ProxyHost:
      arguments[name] = text;
      arguments["parent_source"] = static_cast<int>(protos::GRAFANA_VPC);
      break;
  }
}

Json github_arguments(const google::protobuf::RepeatedPtrField<ConnectorKey>& keys) {
  Json arguments = Json::object();
  bool app_id_seen = false;
  for (const ConnectorKey& key : keys) {
    const std::string& text = key.key().value();
    if (key.key_type() == protos::GITHUB_APP_ID) {
      arguments["app_id"] = text;
      app_id_seen = true;
    } else if (key.key_type() == protos::GITHUB_APP_INSTALLATION_ID) {
      arguments["installation_id"] = text;
    } else if (key.key_type() == protos::GITHUB_ORG) {
      arguments["org"] = text;
    }
  }
  const auto& private_key = toolkit_settings().github_app_private_key;
  if (app_id_seen && private_key && !private_key->empty()) {
    arguments["private_key"] = *private_key;
    return arguments;
  }
  for (const ConnectorKey& key : keys) {
    if (key.key_type() == protos::GITHUB_TOKEN) arguments["api_key"] = key.key().value();
    if (key.key_type() == protos::GITHUB_ORG) arguments["org"] = key.key().value();
  }
  return arguments;
}

}  // namespace

Result<Connector> credential_yaml_to_connector_proto(std::string_view connector_name, const OrderedJson& credential_yaml,
                                                     std::optional<uint64_t> connector_id) {
  try {
    return convert(connector_name, credential_yaml, connector_id);
  } catch (const ConversionError& error) {
    return Failure{error.what()};
  }
}

std::optional<Json> generate_credentials_dict(Source connector_type,
                                              const google::protobuf::RepeatedPtrField<ConnectorKey>& connector_keys) {
  if (connector_type == protos::GITHUB) return github_arguments(connector_keys);
  const auto& table = argument_table();
  auto kind = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == connector_type; });
  if (kind == table.end()) return std::nullopt;
  Json arguments = Json::object();
  for (const ConnectorKey& key : connector_keys) {
    for (const Argument& argument : kind->second) {
      if (argument.key_type == key.key_type()) store(arguments, argument, key.key().value());
    }
  }
  if (connector_type == protos::ELASTIC_SEARCH && !arguments.contains("port")) arguments["port"] = "9200";
  return arguments;
}

Result<std::string> get_connector_key_type_string(int key_type) {
  const auto* value = protos::SourceKeyType_descriptor()->FindValueByNumber(key_type);
  if (value == nullptr) return Failure{"Unknown credential key type: " + std::to_string(key_type)};
  return value->name();
}

}  // namespace morvane::toolkit
