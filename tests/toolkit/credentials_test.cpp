// Credentials entries become typed connectors, and connectors become the
// arguments of their processors; the entries that the shell's own writer
// makes go the whole way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "core/utils/credential_utils.h"
#include "core/utils/static_mappings.h"
#include "shell/credentials/connector_keys.h"

namespace credentials_test {
namespace {

namespace protos = core::protos;
using morvane::Json;
using morvane::OrderedJson;
using morvane::toolkit::credential_yaml_to_connector_proto;
using morvane::toolkit::generate_credentials_dict;
using protos::connectors::Connector;

//! Restores the default settings after each case that changes them.
class Credentials : public ::testing::Test {
 protected:
  // Resets settings to the defaults, so a case that turns off native Kubernetes mode or sets a
  // GitHub app key does not leak into the next.
  void TearDown() override { morvane::toolkit::set_toolkit_settings({}); }
};

// Key types in the connector's own order, for comparison with a branch's expected list.
std::vector<protos::SourceKeyType> key_types(const Connector& connector) {
  std::vector<protos::SourceKeyType> types;
  for (const auto& key : connector.keys()) types.push_back(key.key_type());
  return types;
}

//! An entry of `type` whose keys (each with a value of its own name) are
//! written in reverse, so that the connector's order comes from the kind.
OrderedJson entry_of(const std::string& type, const std::vector<std::string>& keys) {
  // Keys are inserted in reverse and the type last; since OrderedJson keeps insertion order, a
  // connector whose keys still follow branch.key_types shows the order comes from the kind.
  // GITHUB's {token, org} is written as org, token, type and must still come out as GITHUB_TOKEN,
  // GITHUB_ORG.
  OrderedJson entry = OrderedJson::object();
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) entry[*key] = *key + "-value";
  entry["type"] = type;
  return entry;
}

struct Branch {
  std::string type;
  //! Every key the kind reads, in the connector's order.
  std::vector<std::string> keys;
  // The type each entry in keys becomes, index for index.
  std::vector<protos::SourceKeyType> key_types;
  //! Required key -> the text when it is missing (the name follows).
  std::vector<std::pair<std::string, std::string>> missing;
};

// clang-format off
const std::vector<Branch> kBranches = {
    {"CLOUDWATCH", {"region", "aws_access_key", "aws_secret_key", "aws_assumed_role_arn"},
     {protos::AWS_REGION, protos::AWS_ACCESS_KEY, protos::AWS_SECRET_KEY, protos::AWS_ASSUMED_ROLE_ARN},
     {{"region", "Region not found in credential yaml for cloudwatch source in connector: "}}},
    {"EKS", {"region", "aws_access_key", "aws_secret_key", "k8_role_arn", "aws_assumed_role_arn"},
     {protos::AWS_REGION, protos::AWS_ACCESS_KEY, protos::AWS_SECRET_KEY, protos::EKS_ROLE_ARN, protos::AWS_ASSUMED_ROLE_ARN},
     {{"region", "Region not found in credential yaml for eks source in connector: "}}},
    {"GRAFANA", {"grafana_host", "grafana_api_key", "ssl_verify"},
     {protos::GRAFANA_HOST, protos::GRAFANA_API_KEY, protos::SSL_VERIFY},
     {{"grafana_host", "Host not found in credential yaml for grafana source in connector: "},
      {"grafana_api_key", "Api key not found in credential yaml for grafana source in connector: "}}},
    {"GRAFANA_LOKI", {"host", "port", "protocol", "x_scope_org_id", "ssl_verify"},
     {protos::GRAFANA_LOKI_HOST, protos::GRAFANA_LOKI_PORT, protos::GRAFANA_LOKI_PROTOCOL, protos::X_SCOPE_ORG_ID, protos::SSL_VERIFY},
     {{"host", "Host not found in credential yaml for grafana loki source in connector: "},
      {"port", "Port not found in credential yaml for grafana loki source in connector: "},
      {"protocol", "Protocol not found in credential yaml for grafana loki source in connector: "}}},
    {"VICTORIA_LOGS", {"host", "port", "protocol", "victoria_logs_headers", "ssl_verify"},
     {protos::VICTORIA_LOGS_HOST, protos::VICTORIA_LOGS_PORT, protos::VICTORIA_LOGS_PROTOCOL, protos::VICTORIA_LOGS_HEADERS, protos::SSL_VERIFY},
     {{"host", "Host not found in credential yaml for victoria logs source in connector: "},
      {"port", "Port not found in credential yaml for victoria logs source in connector: "},
      {"protocol", "Protocol not found in credential yaml for victoria logs source in connector: "}}},
    {"SQL_DATABASE_CONNECTION", {"connection_string"}, {protos::SQL_DATABASE_CONNECTION_STRING_URI},
     {{"connection_string", "connection_string not found in credential yaml for database source in connector: "}}},
    {"BASH", {"remote_user", "remote_host", "remote_password", "remote_pem", "port"},
     {protos::REMOTE_SERVER_USER, protos::REMOTE_SERVER_HOST, protos::REMOTE_SERVER_PASSWORD, protos::REMOTE_SERVER_PEM, protos::REMOTE_SERVER_PORT},
     {}},
    {"CLICKHOUSE", {"host", "user", "password", "interface", "port"},
     {protos::CLICKHOUSE_HOST, protos::CLICKHOUSE_USER, protos::CLICKHOUSE_PASSWORD, protos::CLICKHOUSE_INTERFACE, protos::CLICKHOUSE_PORT},
     {{"host", "Host not found in credential yaml for clickhouse source in connector: "},
      {"port", "Port not found in credential yaml for clickhouse in connector: "},
      {"user", "User not found in credential yaml for clickhouse in connector: "},
      {"password", "Password not found in credential yaml for clickhouse in connector: "},
      {"interface", "Interface not found in credential yaml for clickhouse in connector: "}}},
    {"OPEN_SEARCH", {"host", "protocol", "username", "password", "port", "verify_certs"},
     {protos::OPEN_SEARCH_HOST, protos::OPEN_SEARCH_PROTOCOL, protos::OPEN_SEARCH_USERNAME, protos::OPEN_SEARCH_PASSWORD, protos::OPEN_SEARCH_PORT, protos::SSL_VERIFY},
     {{"password", "Host, port, protocol, username or password not found in credential yaml for open search source in connector: "}}},
    {"MONGODB", {"connection_string"}, {protos::MONGODB_CONNECTION_STRING},
     {{"connection_string", "uri not found in credential yaml for mongodb source in connector: "}}},
    {"GITHUB", {"token", "org"}, {protos::GITHUB_TOKEN, protos::GITHUB_ORG},
     {{"token", "token not found in credential yaml for github source in connector: "},
      {"org", "org not found in credential yaml for github source in connector: "}}},
    {"POSTGRES", {"host", "user", "password", "port", "database"},
     {protos::POSTGRES_HOST, protos::POSTGRES_USER, protos::POSTGRES_PASSWORD, protos::POSTGRES_PORT, protos::POSTGRES_DATABASE},
     {{"database", "Host, user, password, or database not found in credential yaml for postgres source in connector: "},
      {"port", "Host, user, password, or database not found in credential yaml for postgres source in connector: "}}},
    {"ARGOCD", {"argocd_server", "argocd_token"}, {protos::ARGOCD_SERVER, protos::ARGOCD_TOKEN},
     {{"argocd_token", "Api Server or Token not found in credential yaml for ArgoCd source in connector: "}}},
    {"JIRA_CLOUD", {"jira_domain", "jira_cloud_api_key", "jira_email"},
     {protos::JIRA_DOMAIN, protos::JIRA_CLOUD_API_KEY, protos::JIRA_EMAIL},
     {{"jira_email", "Api key or domain or email not found in credential yaml for JIRA Cloud source in connector: "}}},
    {"JENKINS", {"url", "username", "api_token", "crumb"},
     {protos::JENKINS_URL, protos::JENKINS_USERNAME, protos::JENKINS_API_TOKEN, protos::JENKINS_CRUMB},
     {{"url", "Url, username or api_token not found in credential yaml for Jenkins source in connector: "}}},
    {"ELASTIC_SEARCH", {"protocol", "host", "kibana_host", "api_key_id", "api_key", "port", "verify_certs"},
     {protos::ELASTIC_SEARCH_PROTOCOL, protos::ELASTIC_SEARCH_HOST, protos::KIBANA_HOST, protos::ELASTIC_SEARCH_API_KEY_ID, protos::ELASTIC_SEARCH_API_KEY, protos::ELASTIC_SEARCH_PORT, protos::SSL_VERIFY},
     {{"kibana_host", "Host, protocol, api_key_id or api_key not found in credential yaml for elastic search source in connector: "}}},
    {"POSTHOG", {"api_key", "app_host", "project_id"}, {protos::POSTHOG_API_KEY, protos::POSTHOG_APP_HOST, protos::POSTHOG_PROJECT_ID},
     {{"app_host", "Api key, app host or project id not found in credential yaml for posthog source in connector: "}}},
    {"SIGNOZ", {"signoz_api_url", "signoz_api_token"}, {protos::SIGNOZ_API_URL, protos::SIGNOZ_API_TOKEN},
     {{"signoz_api_token", "Signoz api url or token not found in credential yaml for signoz source in connector: "}}},
    {"SENTRY", {"api_key", "org_slug"}, {protos::SENTRY_API_KEY, protos::SENTRY_ORG_SLUG},
     {{"org_slug", "Api key or org slug not found in credential yaml for sentry source in connector: "}}},
    {"NEW_RELIC", {"api_key", "app_id", "api_domain"}, {protos::NEWRELIC_API_KEY, protos::NEWRELIC_APP_ID, protos::NEWRELIC_API_DOMAIN},
     {{"api_domain", "Api key, app id or api domain not found in credential yaml for new relic source in connector: "}}},
    {"GCM", {"project_id", "service_account_json"}, {protos::GCM_PROJECT_ID, protos::GCM_SERVICE_ACCOUNT_JSON},
     {{"service_account_json", "Project id or service account json not found in credential yaml for gcm source in connector: "}}},
    {"GKE", {"project_id", "service_account_json"}, {protos::GKE_PROJECT_ID, protos::GKE_SERVICE_ACCOUNT_JSON},
     {{"project_id", "Project id or service account json not found in credential yaml for gke source in connector: "}}},
    {"AZURE", {"client_id", "client_secret", "tenant_id", "subscription_id"},
     {protos::AZURE_CLIENT_ID, protos::AZURE_CLIENT_SECRET, protos::AZURE_TENANT_ID, protos::AZURE_SUBSCRIPTION_ID},
     {{"tenant_id", "Client id, client secret, tenant id or subscription id not found in credential yaml for azure source in connector: "}}},
    {"GITHUB_ACTIONS", {"token"}, {protos::GITHUB_ACTIONS_TOKEN},
     {{"token", "Token not found in credential yaml for github actions source in connector: "}}},
    {"DATADOG", {"dd_api_key", "dd_app_key", "dd_api_domain"}, {protos::DATADOG_API_KEY, protos::DATADOG_APP_KEY, protos::DATADOG_API_DOMAIN},
     {{"dd_app_key", "Api key, app key or api domain not found in credential yaml for datadog source in connector: "}}},
    {"CORALOGIX", {"api_key", "endpoint", "domain", "ssl_verify"},
     {protos::CORALOGIX_API_KEY, protos::CORALOGIX_ENDPOINT, protos::CORALOGIX_DOMAIN, protos::SSL_VERIFY},
     {{"domain", "Api key, endpoint or domain not found in credential yaml for coralogix source in connector: "}}},
    {"MCP_SERVER", {"mcp_server_base_url", "mcp_server_auth_headers"}, {protos::MCP_SERVER_BASE_URL, protos::MCP_SERVER_AUTH_HEADERS},
     {{"mcp_server_base_url", "MCP server base url not found in credential yaml for mcp server source in connector: "}}},
    {"METABASE", {"metabase_url", "metabase_api_key"}, {protos::METABASE_URL, protos::METABASE_API_KEY},
     {{"metabase_api_key", "Metabase URL or API key not found in credential yaml for metabase source in connector: "}}},
};
// clang-format on

TEST_F(Credentials, EveryKindKeepsItsKeyOrderAndNamesWhatIsMissing) {
  for (const Branch& branch : kBranches) {
    SCOPED_TRACE(branch.type);
    // The third argument becomes the connector's id; the cases below pass none.
    auto connector = credential_yaml_to_connector_proto("mine", entry_of(branch.type, branch.keys), 9);
    ASSERT_TRUE(connector) << connector.error();
    EXPECT_EQ(protos::Source_Name(connector->type()), branch.type);
    EXPECT_EQ(connector->name().value(), "mine");
    EXPECT_EQ(connector->id().value(), 9u);
    EXPECT_EQ(key_types(*connector), branch.key_types);
    // The first key's value is its name plus "-value", so a value comes out as written.
    EXPECT_EQ(connector->keys(0).key().value(), branch.keys[0] + "-value");

    // Each required key removed in turn gives its own text followed by the connector's name.
    for (const auto& [required, message] : branch.missing) {
      SCOPED_TRACE(required);
      OrderedJson entry = entry_of(branch.type, branch.keys);
      entry.erase(required);
      auto failed = credential_yaml_to_connector_proto("mine", entry);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), message + "mine");
      // A key present as null fails the same way as one erased.
      entry[required] = nullptr;  // null counts as missing
      EXPECT_EQ(credential_yaml_to_connector_proto("mine", entry).error(), message + "mine");
    }
  }
}

TEST_F(Credentials, EntryLevelFailures) {
  struct Case {
    const char* label;
    std::string name;
    OrderedJson entry;
    std::string error;
  };
  // Cases: no type, an empty name, a kind with no toolkit conversion, a lower-case kind name,
  // CloudWatch and EKS with region but no usable credentials, and a list given where text is
  // required.
  const std::vector<Case> cases = {
      {"no type", "g", {{"grafana_host", "h"}}, "Type not found in credential yaml for connector: g"},
      {"empty name", "", {{"type", "GRAFANA"}}, "Connector name not found in credential yaml for connector: "},
      {"the cloud command-line kinds", "aws", {{"type", "AWS"}}, "Invalid type in credential yaml for connector: aws"},
      {"lower-case kind", "g", {{"type", "grafana"}}, "Invalid type in credential yaml for connector: g"},
      {"cloudwatch with a lone access key", "cw", {{"type", "CLOUDWATCH"}, {"region", "eu-west-1"}, {"aws_access_key", "AK"}},
       "No credentials found in credential yaml for cloudwatch source in connector: cw"},
      {"eks without credentials", "e", {{"type", "EKS"}, {"region", "eu-west-1"}},
       "No credentials found in credential yaml for eks source in connector: e"},
      {"a list where text belongs", "g",
       {{"type", "GRAFANA"}, {"grafana_host", "h"}, {"grafana_api_key", OrderedJson::array({"s3cr3t"})}},
       "Value of grafana_api_key is not text in credential yaml for connector: g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto connector = credential_yaml_to_connector_proto(c.name, c.entry);
    ASSERT_FALSE(connector);
    EXPECT_EQ(connector.error(), c.error);
    // The error text never contains the value of a refused key.
    EXPECT_EQ(connector.error().find("s3cr3t"), std::string::npos);
  }
}

TEST_F(Credentials, ValuesBecomeTextAndFlagsAreNormalised) {
  // An empty access key is not written; region with an assumed role alone is enough to convert.
  auto cloudwatch = credential_yaml_to_connector_proto(
      "cw", {{"type", "CLOUDWATCH"}, {"region", "eu-west-1"}, {"aws_assumed_role_arn", "arn:role"}, {"aws_access_key", ""}});
  ASSERT_TRUE(cloudwatch) << cloudwatch.error();
  EXPECT_EQ(key_types(*cloudwatch), (std::vector{protos::AWS_REGION, protos::AWS_ASSUMED_ROLE_ARN}));
  // Without the id argument the connector has no id set.
  EXPECT_FALSE(cloudwatch->has_id());

  auto postgres = credential_yaml_to_connector_proto(
      "pg", {{"type", "POSTGRES"}, {"host", "db"}, {"user", "u"}, {"password", "p"}, {"port", 5432}, {"database", "d"}});
  ASSERT_TRUE(postgres) << postgres.error();
  // The integer port is stored as the text "5432"; index 3 is the port in POSTGRES key order.
  EXPECT_EQ(postgres->keys(3).key().value(), "5432");

  struct Flag {
    std::string type;
    OrderedJson value;
    std::string stored;  // "" when no key is written
  };
  // Grafana keeps a text flag as written ("True") but writes a bool as "false"; Loki, VictoriaLogs
  // and Coralogix lower-case the text ("FALSE" becomes "false"). An empty flag writes no key.
  const std::vector<Flag> flags = {
      {"GRAFANA", "True", "True"},        {"GRAFANA", false, "false"},    {"GRAFANA", "", ""},
      {"GRAFANA_LOKI", "FALSE", "false"}, {"GRAFANA_LOKI", true, "true"}, {"VICTORIA_LOGS", "True", "true"},
      {"CORALOGIX", "False", "false"},    {"CORALOGIX", "", ""},
  };
  // One base entry holds the required keys of every kind tested, so the same entry converts for
  // each; keys a kind does not read do not make it fail.
  const OrderedJson base = {{"grafana_host", "h"}, {"grafana_api_key", "k"}, {"host", "h"}, {"port", 3100},
                            {"protocol", "http"},  {"api_key", "k"},         {"endpoint", "e"}, {"domain", "d"}};
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.type + " " + flag.value.dump());
    OrderedJson entry = base;
    entry["type"] = flag.type;
    entry["ssl_verify"] = flag.value;
    auto connector = credential_yaml_to_connector_proto("c", entry);
    ASSERT_TRUE(connector) << connector.error();
    // Stays empty when no SSL_VERIFY key is written; with several, the last one seen counts.
    std::string stored;
    for (const auto& key : connector->keys()) {
      if (key.key_type() == protos::SSL_VERIFY) stored = key.key().value();
    }
    EXPECT_EQ(stored, flag.stored);
  }
}

TEST_F(Credentials, KubernetesFollowsTheNativeModeSetting) {
  const OrderedJson entry = {{"type", "KUBERNETES"}, {"cluster_name", "c"}, {"cluster_api_server", "https://k"}};
  auto native = credential_yaml_to_connector_proto("kubernetes", entry);
  ASSERT_TRUE(native) << native.error();
  // In the default native mode the connector is written with no keys at all.
  EXPECT_EQ(native->keys_size(), 0);

  morvane::toolkit::ToolkitSettings remote_mode;
  remote_mode.native_kubernetes_api_mode = false;
  morvane::toolkit::set_toolkit_settings(remote_mode);
  // In remote mode, name and API server alone are refused; the token is also required.
  EXPECT_EQ(credential_yaml_to_connector_proto("kubernetes", entry).error(),
            "Cluster Name, Api Server or Token, or database not found in credential yaml for kubernetes source in "
            "connector: kubernetes");
  OrderedJson complete = entry;
  complete["cluster_token"] = "t";
  auto remote = credential_yaml_to_connector_proto("kubernetes", complete);
  ASSERT_TRUE(remote) << remote.error();
  // With the token, the three keys come out in name, server, token order.
  EXPECT_EQ(key_types(*remote), (std::vector{protos::KUBERNETES_CLUSTER_NAME, protos::KUBERNETES_CLUSTER_API_SERVER,
                                             protos::KUBERNETES_CLUSTER_TOKEN}));
}

// Keys are added in the given order, duplicates included, so the cases can show which of two keys
// wins.
Connector connector_with(std::vector<std::pair<protos::SourceKeyType, std::string>> keys) {
  Connector connector;
  for (const auto& [type, text] : keys) {
    auto* key = connector.add_keys();
    key->set_key_type(type);
    key->mutable_key()->set_value(text);
  }
  return connector;
}

TEST_F(Credentials, ProcessorArguments) {
  struct Case {
    const char* label;
    protos::Source kind;
    std::vector<std::pair<protos::SourceKeyType, std::string>> keys;
    Json arguments;
  };
  // Flags are read per kind: Elasticsearch maps "FALSE" to false and "yes" to true, Jenkins maps
  // "TRUE" to true and "yes" to false, and Grafana writes "true" even for "no". Elasticsearch's
  // port defaults to "9200", and keys of other kinds are ignored.
  const std::vector<Case> cases = {
      {"elasticsearch without a port", protos::ELASTIC_SEARCH,
       {{protos::ELASTIC_SEARCH_HOST, "es"}, {protos::SSL_VERIFY, "FALSE"}, {protos::GRAFANA_HOST, "ignored"}},
       {{"host", "es"}, {"verify_certs", false}, {"port", "9200"}}},
      {"elasticsearch with a port", protos::ELASTIC_SEARCH,
       {{protos::ELASTIC_SEARCH_PORT, "9243"}, {protos::SSL_VERIFY, "yes"}},
       {{"port", "9243"}, {"verify_certs", true}}},
      {"bash keeps the first host", protos::BASH,
       {{protos::REMOTE_SERVER_HOST, " ,  10.0.0.1 , 10.0.0.2"}, {protos::REMOTE_SERVER_USER, "ops"}},
       {{"remote_host", "10.0.0.1"}, {"remote_user", "ops"}}},
      {"bash with an empty host", protos::BASH, {{protos::REMOTE_SERVER_HOST, ""}}, Json::object()},
      {"jenkins crumb", protos::JENKINS, {{protos::JENKINS_URL, "u"}, {protos::JENKINS_CRUMB, "TRUE"}},
       {{"url", "u"}, {"crumb", true}}},
      {"jenkins crumb off", protos::JENKINS, {{protos::JENKINS_CRUMB, "yes"}}, {{"crumb", false}}},
      {"grafana verifies unless told false", protos::GRAFANA,
       {{protos::GRAFANA_HOST, "h"}, {protos::SSL_VERIFY, "no"}}, {{"grafana_host", "h"}, {"ssl_verify", "true"}}},
      {"grafana without the flag", protos::GRAFANA, {{protos::GRAFANA_HOST, "h"}}, {{"grafana_host", "h"}}},
      {"the later key wins", protos::SENTRY, {{protos::SENTRY_API_KEY, "old"}, {protos::SENTRY_API_KEY, "new"}},
       {{"api_key", "new"}}},
      {"grafana behind the proxy", protos::GRAFANA_VPC, {{protos::AGENT_PROXY_HOST, "p"}},
       {{"agent_proxy_host", "p"}, {"parent_source", protos::GRAFANA_VPC}}},
      {"victoria logs under upper-case names", protos::VICTORIA_LOGS,
       {{protos::VICTORIA_LOGS_HOST, "v"}, {protos::SSL_VERIFY, "False"}},
       {{"VICTORIA_LOGS_HOST", "v"}, {"SSL_VERIFY", "false"}}},
      {"github with a token", protos::GITHUB,
       {{protos::GITHUB_TOKEN, "t"}, {protos::GITHUB_ORG, "o"}}, {{"api_key", "t"}, {"org", "o"}}},
      {"github app without a private key", protos::GITHUB,
       {{protos::GITHUB_APP_ID, "1"}, {protos::GITHUB_APP_INSTALLATION_ID, "2"}, {protos::GITHUB_TOKEN, "t"}},
       {{"app_id", "1"}, {"installation_id", "2"}, {"api_key", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto arguments = generate_credentials_dict(c.kind, connector_with(c.keys).keys());
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, c.arguments);
  }
  // A kind without a processor gets no arguments at all, not an empty object.
  EXPECT_FALSE(generate_credentials_dict(protos::BROWSER, connector_with({}).keys()).has_value());

  morvane::toolkit::ToolkitSettings app_mode;
  app_mode.github_app_private_key = "-----BEGIN KEY-----";
  morvane::toolkit::set_toolkit_settings(app_mode);
  auto app = generate_credentials_dict(
      protos::GITHUB,
      connector_with({{protos::GITHUB_APP_ID, "1"}, {protos::GITHUB_ORG, "o"}, {protos::GITHUB_TOKEN, "t"}}).keys());
  // With the app key set, the app id, org and private key are passed and the token is left out.
  EXPECT_EQ(*app, (Json{{"app_id", "1"}, {"org", "o"}, {"private_key", "-----BEGIN KEY-----"}}));
}

TEST_F(Credentials, KeyTypeNames) {
  // Numbers with no key type give no name, as 48 and -1 show; 0 has the name of the unknown value.
  EXPECT_EQ(*morvane::toolkit::get_connector_key_type_string(21), "GRAFANA_HOST");
  EXPECT_EQ(*morvane::toolkit::get_connector_key_type_string(0), "UNKNOWN_SKT");
  EXPECT_FALSE(morvane::toolkit::get_connector_key_type_string(48));
  EXPECT_FALSE(morvane::toolkit::get_connector_key_type_string(-1));
}

// Each connector the interface can configure, from its form through the
// shell's writer to the processor arguments of its family.
TEST_F(Credentials, EntriesTheShellWritesReachTheirProcessors) {
  struct Case {
    std::string id;
    Json form;
    //! The arguments; null when the entry names no toolkit kind.
    Json arguments;
    // Whether has_allowed_key_set accepts the converted connector; only Elasticsearch is refused
    // here.
    bool passes_key_check = true;
  };
  // Defaults filled on the way: the Datadog domain datadoghq.com, the Postgres port 5432, the
  // Elasticsearch protocol https and port 9200. Kubernetes in native mode gives empty arguments;
  // the AWS and GCP entries name no toolkit kind.
  const std::vector<Case> cases = {
      {"grafana", {{"host", "https://g"}, {"apiKey", "k"}},
       {{"grafana_host", "https://g"}, {"grafana_api_key", "k"}, {"ssl_verify", "true"}}},
      {"sentry", {{"authToken", "t"}, {"orgSlug", "acme"}}, {{"api_key", "t"}, {"org_slug", "acme"}}},
      {"datadog", {{"apiKey", "a"}, {"appKey", "b"}},
       {{"dd_api_key", "a"}, {"dd_app_key", "b"}, {"dd_api_domain", "datadoghq.com"}}},
      {"signoz", {{"host", "https://s"}, {"apiKey", "k"}}, {{"signoz_api_url", "https://s"}, {"signoz_api_token", "k"}}},
      {"kubernetes", {{"context", "kind-dev"}, {"token", "t"}}, Json::object()},
      {"github", {{"token", "t"}, {"org", "acme"}}, {{"api_key", "t"}, {"org", "acme"}}},
      // The writer stores no verify_certs, and every allowed Elasticsearch
      // set that holds a port also holds SSL_VERIFY: the default key check
      // refuses this entry. The processor still gets what it needs.
      {"elasticsearch", {{"host", "es"}, {"apiKeyId", "i"}, {"apiKey", "k"}},
       {{"protocol", "https"}, {"host", "es"}, {"kibana_host", ""}, {"port", "9200"}, {"api_key_id", "i"}, {"api_key", "k"}},
       false},
      {"postgres", {{"host", "db"}, {"username", "u"}, {"password", "p"}, {"database", "d"}},
       {{"host", "db"}, {"user", "u"}, {"password", "p"}, {"port", "5432"}, {"database", "d"}}},
      {"aws", {{"accessKey", "A"}, {"secretKey", "S"}}, nullptr},
      {"azure", {{"subscriptionId", "s"}, {"tenantId", "t"}, {"clientId", "c"}, {"clientSecret", "x"}},
       {{"subscription_id", "s"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "x"}}},
      {"gcp", {{"projectId", "p"}, {"serviceAccountJson", "{}"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Builds the credentials entry from the form as the shell would write it.
    auto entry = shell::credentials::entry_from_form(c.id, c.form);
    ASSERT_TRUE(entry.has_value());
    auto connector = credential_yaml_to_connector_proto(c.id, *entry);
    // A null in arguments means the entry must be refused as an invalid type under the form's id.
    if (c.arguments.is_null()) {
      ASSERT_FALSE(connector);
      EXPECT_EQ(connector.error(), "Invalid type in credential yaml for connector: " + c.id);
      continue;
    }
    ASSERT_TRUE(connector) << connector.error();
    EXPECT_EQ(morvane::toolkit::has_allowed_key_set(*connector), c.passes_key_check);
    // Arguments come from the connector's own type, so a wrong type in the entry shows up here.
    auto arguments = generate_credentials_dict(connector->type(), connector->keys());
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, c.arguments);
  }
}

}  // namespace
}  // namespace credentials_test
