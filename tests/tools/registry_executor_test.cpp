// The tool executor: a family's stored entry to the Connector its tools run
// on, dispatch by name, the refusal of tools not offered,
// get_previous_tool_data's checks and defaults, and failures that never
// escape as exceptions.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/utils/credential_utils.h"
#include "worker/tools/tool_call.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace registry_executor_test {
namespace {

// One call a recorder function received: the tool's registry name, the arguments as passed, and
// the connection flattened by described().
struct RecordedCall {
  std::string tool;
  OrderedJson args;
  //! {key type name: text} of the Connector, then "plain.NAME": text.
  OrderedJson connection;
};

// Flattens a FamilyConnection into one JSON object. Each Connector key is filed under its key
// type's enum name, and then each plain entry is filed as "plain." plus its name. Tests can then
// compare the whole connection with a single object.
OrderedJson described(const toolkit::FamilyConnection& connection) {
  OrderedJson keys = OrderedJson::object();
  for (const auto& key : connection.connector.keys()) {
    keys[core::protos::SourceKeyType_Name(key.key_type())] = key.key().value();
  }
  for (const auto& [name, text] : connection.plain) keys["plain." + name] = text;
  return keys;
}

// The worker's catalog with every connector tool replaced by a recorder, so
// that a test sees the arguments a family tool would get.
class RecordingExecutor {
 public:
  // The default replace function returns no replacement, so every entry of every family gets a
  // recorder.
  RecordingExecutor()
      : RecordingExecutor([](const FamilyToolEntry&) { return std::optional<FamilyToolFunction>(); }) {}

  // `replace` may give an entry another function (a tool that throws).
  template <class Replace>
  explicit RecordingExecutor(Replace replace) {
    // The catalog is copied and rewritten before the executor takes it, so the executor only ever
    // sees recorders or replacements.
    ToolCatalog catalog = tool_catalog();
    for (auto& family : catalog.families) {
      for (auto& entry : family.registry) {
        // A replacement from the caller takes the place of the recorder for that entry.
        if (auto replacement = replace(entry)) {
          entry.function = *replacement;
          continue;
        }
        // Each recorder captures the entry's name by value and this. The class holds a std::mutex,
        // so it can be neither copied nor moved, which keeps the captured this valid. calls_ is
        // appended under mutex_, and a success object naming the tool is returned.
        entry.function = [this, name = entry.name](const toolkit::FamilyConnection& connection, const OrderedJson& args) {
          std::lock_guard lock(mutex_);
          calls_.push_back({name, args, described(connection)});
          return OrderedJson{{"success", true}, {"ran", name}};
        };
      }
    }
    // The second argument is the executor's reader for stored tool data. It records each read and
    // answers with answer_.
    executor_.emplace(std::move(catalog), [this](std::string_view investigation_id, std::string_view tool_call_id,
                                                 const context_compaction::ToolDataQuery& query) {
      std::lock_guard lock(mutex_);
      reads_.push_back({std::string(investigation_id), std::string(tool_call_id), query});
      // answer_ is read at call time, so set_store_answer changes what the next
      // get_previous_tool_data run gets back.
      return answer_;
    });
  }

  // Forwards to the executor. Leaving out investigation_id or offered passes nullopt; with no
  // offered list, the executor skips its offer check.
  OrderedJson run(std::string_view tool, const OrderedJson& args, const OrderedJson& credentials,
           std::optional<std::string_view> investigation_id = std::nullopt,
           std::optional<std::span<const std::string>> offered = std::nullopt) {
    return executor_->execute(tool, args, credentials, investigation_id, offered);
  }

  // Returned without taking the lock; tests read it only after run has returned.
  const std::vector<RecordedCall>& calls() const { return calls_; }

  struct Read {
    std::string investigation_id;
    std::string tool_call_id;
    context_compaction::ToolDataQuery query;
  };
  const std::vector<Read>& reads() const { return reads_; }
  void set_store_answer(OrderedJson answer) { answer_ = std::move(answer); }

 private:
  std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<Read> reads_;
  // The default store answer: one numbered line of content.
  OrderedJson answer_ = OrderedJson{{"content", "1: line"}, {"total_lines", 1}};
  // Held in an optional because it can only be built at the end of the constructor, after the
  // catalog's functions are replaced.
  std::optional<ToolExecutor> executor_;
};

// The exact object the executor returns for refused or failed calls. tool_name is the registry
// name in some cases and the name as given in others, such as unknown or not-offered tools.
OrderedJson failure(const std::string& error, const std::string& tool_name) {
  return OrderedJson{{"success", false}, {"error", error}, {"tool_name", tool_name}};
}

// Every case has incomplete credentials. The error names the family, and tool_name is the registry
// spelling: grafana_promql_query becomes grafana.promql_query, and grafana_loki_query maps to
// grafana.loki_datasource_query.
TEST(ToolExecutor, CredentialsFailuresNameTheFamilyAndRunNothing) {
  struct Case {
    const char* tool;
    OrderedJson credentials;
    const char* error;
    const char* tool_name;
  };
  // A null credentials object counts as having no entry. A Datadog tool with only a grafana entry
  // fails as not configured. An entry stored under "postgresql" is not found, because the
  // PostgreSQL family reads "postgres"; later cases here and in the next test use that key.
  const std::vector<Case> cases = {
      // No entry at all.
      {"grafana_promql_query", OrderedJson::object(), "Grafana credentials not configured", "grafana.promql_query"},
      {"github_fetch_recent_commits", OrderedJson(nullptr), "GitHub credentials not configured",
       "github.fetch_recent_commits"},
      {"datadog_log_query", {{"grafana", OrderedJson::object()}}, "Datadog credentials not configured", "datadog.log_query"},
      {"sentry_fetch_projects", OrderedJson::object(), "Sentry credentials not configured", "sentry.fetch_projects"},
      {"signoz_fetch_logs", OrderedJson::object(), "SignOz credentials not configured", "signoz.fetch_logs"},
      {"elasticsearch.node_stats", OrderedJson::object(), "Elasticsearch credentials not configured",
       "elasticsearch.node_stats"},
      {"postgresql_sql_query", {{"postgresql", {{"host", "h"}}}}, "PostgreSQL credentials not configured",
       "postgresql.sql_query"},
      {"aws.cost_analysis", OrderedJson::object(), "AWS credentials not configured", "aws.cost_analysis"},
      {"azure_log_query", OrderedJson::object(), "Azure credentials not configured", "azure.log_query"},
      {"gcp_log_query", OrderedJson::object(), "GCP credentials not configured", "gcp.log_query"},
      // An entry that is no mapping.
      {"grafana_promql_query", {{"grafana", "http://g"}}, "Grafana credentials are not a mapping",
       "grafana.promql_query"},
      // Missing or empty fields.
      {"grafana_loki_query", {{"grafana", OrderedJson::object()}}, "Missing Grafana host or API key",
       "grafana.loki_datasource_query"},
      {"grafana_promql_query", {{"grafana", nullptr}}, "Missing Grafana host or API key", "grafana.promql_query"},
      // grafana_host is present, so host is not read.
      {"grafana_promql_query", {{"grafana", {{"grafana_host", ""}, {"host", "http://g"}, {"apiKey", "k"}}}},
       "Missing Grafana host or API key", "grafana.promql_query"},
      {"github_fetch_recent_merges", {{"github", OrderedJson::object()}}, "Missing GitHub token",
       "github.fetch_recent_merges"},
      {"github_fetch_recent_merges", {{"github", {{"org", "acme"}}}}, "Missing GitHub token",
       "github.fetch_recent_merges"},
      {"github_fetch_recent_merges", {{"github", {{"token", "t"}, {"org", ""}}}},
       "Missing GitHub organization (org field in credentials.yaml)", "github.fetch_recent_merges"},
      {"datadog_apm_query", {{"datadog", {{"dd_api_key", "a"}, {"host", "h"}}}}, "Missing Datadog API key or App key",
       "datadog.apm_query"},
      {"datadog_apm_query", {{"datadog", {{"api_key", "a"}, {"app_key", "b"}, {"datadog_api_domain", ""}}}},
       "Missing Datadog host (datadog_api_domain)", "datadog.apm_query"},
      {"sentry_fetch_projects", {{"sentry", {{"api_key", "k"}, {"org_slug", ""}}}},
       "Missing Sentry API key or organization slug", "sentry.fetch_projects"},
      {"signoz_fetch_services", {{"signoz", {{"api_token", "t"}}}}, "Missing SignOz API URL",
       "signoz.fetch_services"},
      {"elasticsearch_cat_indices", {{"elasticsearch", {{"username", "u"}, {"password", "p"}}}},
       "Missing Elasticsearch host", "elasticsearch.cat_indices"},
      {"postgresql_sql_query", {{"postgres", {{"host", "h"}, {"user", "u"}}}},
       "Missing PostgreSQL host, user, or password", "postgresql.sql_query"},
      {"aws_cloudwatch_log_query", {{"aws", {{"access_key", "a"}, {"secretKey", ""}}}},
       "Missing AWS access key or secret key", "aws.cloudwatch_log_query"},
      {"azure_fetch_metrics", {{"azure", {{"subscription_id", "s"}, {"tenantId", "t"}, {"client_id", "c"}}}},
       "Missing Azure credentials (subscription_id, tenant_id, client_id, or client_secret)", "azure.fetch_metrics"},
      {"gcp_mql_query", {{"gcp", {{"projectId", "p"}, {"service_account_json", ""}}}},
       "Missing GCP project_id or service_account_json", "gcp.mql_query"},
  };
  RecordingExecutor executor;
  for (const auto& c : cases) {
    // The same model arguments go to every case, so each failure comes from the credentials alone.
    EXPECT_EQ(executor.run(c.tool, {{"query", "q"}}, c.credentials), failure(c.error, c.tool_name))
        << c.tool << " " << c.credentials.dump();
  }
  // Every credential failure is returned before dispatch, so no recorder ran.
  EXPECT_TRUE(executor.calls().empty());
}

TEST(ToolExecutor, RunsEachFamilysToolsOnTheConnectorOfItsStoredEntry) {
  struct Case {
    const char* tool;
    OrderedJson credentials;
    OrderedJson expected_keys;
  };
  const std::vector<Case> cases = {
      // Older spellings; certificate checks always on.
      {"grafana_promql_query",
       {{"grafana", {{"host", "http://g"}, {"apiKey", "k"}, {"ssl_verify", "false"}}}},
       {{"GRAFANA_HOST", "http://g"}, {"GRAFANA_API_KEY", "k"}, {"SSL_VERIFY", "true"}}},
      {"github_fetch_recent_commits",
       {{"github", {{"token", "t"}, {"org", "acme"}}}},
       {{"GITHUB_TOKEN", "t"}, {"GITHUB_ORG", "acme"}}},
      // Empty domain keys fall through to host.
      {"datadog_apm_query",
       {{"datadog", {{"dd_api_key", "a"}, {"dd_app_key", "b"}, {"dd_api_domain", ""}, {"host", "us5.datadoghq.com"}}}},
       {{"DATADOG_API_KEY", "a"}, {"DATADOG_APP_KEY", "b"}, {"DATADOG_API_DOMAIN", "us5.datadoghq.com"}}},
      {"datadog_apm_query",
       {{"datadog", {{"dd_api_key", ""}, {"datadog_api_key", "a2"}, {"app_key", "b"}, {"datadog_host", "h"}}}},
       {{"DATADOG_API_KEY", "a2"}, {"DATADOG_APP_KEY", "b"}, {"DATADOG_API_DOMAIN", "h"}}},
      {"sentry_fetch_projects",
       {{"sentry", {{"type", "SENTRY"}, {"api_key", "k"}, {"org_slug", "acme"}}}},
       {{"SENTRY_API_KEY", "k"}, {"SENTRY_ORG_SLUG", "acme"}}},
      {"signoz_fetch_services",
       {{"signoz", {{"api_url", "http://s"}, {"api_token", "t"}}}},
       {{"SIGNOZ_API_URL", "http://s"}, {"SIGNOZ_API_TOKEN", "t"}}},
      // The user name and password travel beside the Connector; a host
      // written as an address gives the protocol and port left out.
      {"elasticsearch_cat_indices",
       {{"elasticsearch", {{"host", "http://e:9201"}, {"username", "u"}}}},
       {{"ELASTIC_SEARCH_PROTOCOL", "http"},
        {"ELASTIC_SEARCH_HOST", "e"},
        {"KIBANA_HOST", ""},
        {"ELASTIC_SEARCH_API_KEY_ID", ""},
        {"ELASTIC_SEARCH_API_KEY", ""},
        {"ELASTIC_SEARCH_PORT", "9201"},
        {"plain.username", "u"}}},
      {"elasticsearch_cat_indices",
       {{"elasticsearch", {{"host", "es.internal"}, {"api_key", "k"}}}},
       {{"ELASTIC_SEARCH_PROTOCOL", "https"},
        {"ELASTIC_SEARCH_HOST", "es.internal"},
        {"KIBANA_HOST", ""},
        {"ELASTIC_SEARCH_API_KEY_ID", ""},
        {"ELASTIC_SEARCH_API_KEY", "k"}}},
      {"postgresql_sql_query",
       {{"postgres", {{"host", "db"}, {"user", "u"}, {"password", "p"}}}},
       {{"POSTGRES_HOST", "db"},
        {"POSTGRES_USER", "u"},
        {"POSTGRES_PASSWORD", "p"},
        {"POSTGRES_PORT", "5432"},
        {"POSTGRES_DATABASE", ""}}},
      {"postgresql_sql_query",
       {{"postgres", {{"host", "db"}, {"port", 6543}, {"user", "u"}, {"password", "p"}, {"database", "shop"}}}},
       {{"POSTGRES_HOST", "db"},
        {"POSTGRES_USER", "u"},
        {"POSTGRES_PASSWORD", "p"},
        {"POSTGRES_PORT", "6543"},
        {"POSTGRES_DATABASE", "shop"}}},
      // The credentials file's own key names are read too; "AWS" is no kind,
      // the tools run on CloudWatch's.
      {"aws.cost_analysis",
       {{"aws", {{"type", "AWS"}, {"aws_access_key", "AK"}, {"aws_secret_key", "SK"}}}},
       {{"AWS_REGION", "us-east-1"}, {"AWS_ACCESS_KEY", "AK"}, {"AWS_SECRET_KEY", "SK"}}},
      {"aws.cost_analysis",
       {{"aws", {{"accessKey", "AK"}, {"secret_key", "SK"}, {"region", "eu-west-1"}}}},
       {{"AWS_REGION", "eu-west-1"}, {"AWS_ACCESS_KEY", "AK"}, {"AWS_SECRET_KEY", "SK"}}},
      {"azure_log_query",
       {{"azure", {{"subscriptionId", "s"}, {"tenant_id", "t"}, {"clientId", "c"}, {"client_secret", "x"}}}},
       {{"AZURE_CLIENT_ID", "c"},
        {"AZURE_CLIENT_SECRET", "x"},
        {"AZURE_TENANT_ID", "t"},
        {"AZURE_SUBSCRIPTION_ID", "s"}}},
      {"gcp_log_query",
       {{"gcp", {{"type", "GCP"}, {"project_id", "p"}, {"serviceAccountJson", "{}"}}}},
       {{"GCM_PROJECT_ID", "p"}, {"GCM_SERVICE_ACCOUNT_JSON", "{}"}}},
  };
  RecordingExecutor executor;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.credentials.dump());
    const OrderedJson result = executor.run(c.tool, {{"query", "q"}}, c.credentials);
    // success comes from the recorder's own return value, so true means credential checks passed
    // and dispatch reached the family's entry.
    EXPECT_EQ(result["success"], true) << result.dump();
    ASSERT_FALSE(executor.calls().empty());
    // The model's arguments as they were: no stored key among them.
    EXPECT_EQ(executor.calls().back().args, (OrderedJson{{"query", "q"}}));
    // Compares the whole flattened connection, so an extra key, or a missing one such as the
    // absent POSTGRES_DATABASE default, fails the case.
    EXPECT_EQ(executor.calls().back().connection, c.expected_keys);
  }
}

TEST(ToolExecutor, ModelArgumentsCannotRedirectStoredKeys) {
  RecordingExecutor executor;
  const OrderedJson credentials = {{"grafana", {{"grafana_host", "https://grafana.internal"}, {"grafana_api_key", "secret"}}}};
  // The arguments carry their own api_key and grafana_host to show they have no effect on the
  // connection.
  const OrderedJson args = {{"query", "up"}, {"api_key", "attacker"}, {"grafana_host", "https://attacker.example"}};
  EXPECT_EQ(executor.run("grafana_promql_query", args, credentials)["success"], true);
  ASSERT_EQ(executor.calls().size(), 1u);
  // The connection comes only from the stored grafana entry.
  EXPECT_EQ(executor.calls()[0].connection["GRAFANA_HOST"], "https://grafana.internal");
  EXPECT_EQ(executor.calls()[0].connection["GRAFANA_API_KEY"], "secret");
  // The arguments reach the tool exactly as given, with their extra fields left in place and not
  // merged into the connection.
  EXPECT_EQ(executor.calls()[0].args, args);

  // Arguments that are no object are refused.
  EXPECT_EQ(executor.run("grafana_promql_query", OrderedJson::array({"up"}), credentials),
            failure("Tool arguments must be a JSON object", "grafana.promql_query"));
  // A null argument value is accepted, while an array is refused before any credential lookup.
  EXPECT_EQ(executor.run("grafana_promql_query", nullptr, credentials)["success"], true);
}

TEST(ToolExecutor, UnknownNamesAreFailuresNamingBothSpellings) {
  // Each pair is the name given and the normalized name shown in the error. For a github or
  // kubectl prefix, the first underscore becomes a dot. search_resources and no_such_tool stay as
  // given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Search tools answer to their registry names only.
      {"search_resources", "search_resources"},
      // Defined, but no registry holds it.
      {"github_list_pull_requests", "github.list_pull_requests"},
      {"kubectl_get", "kubectl.get"},
      {"github_analyse_code", "github.analyse_code"},
      {"no_such_tool", "no_such_tool"},
  };
  RecordingExecutor executor;
  for (const auto& [name, normalized] : cases) {
    // tool_name in an unknown-tool failure is the name as given, not its normalized form.
    EXPECT_EQ(executor.run(name, OrderedJson::object(), OrderedJson::object()),
              failure("Unknown tool: " + name + " (normalized: " + normalized + ")", name));
  }
  EXPECT_TRUE(executor.calls().empty());
}

TEST(ToolExecutor, FamiliesAnswerWithTheirOwnTools) {
  // The real executor with complete Azure credentials reaches the family's own tool. That tool
  // then refuses the empty arguments itself.
  EXPECT_EQ(execute_tool("azure_log_query", OrderedJson::object(),
                         {{"azure", {{"subscription_id", "s"}, {"tenant_id", "t"}, {"client_id", "c"},
                                     {"client_secret", "x"}}}})["error"],
            "workspace_id is required");  // the Azure family's own tool, no longer a stand-in
}

TEST(ToolExecutor, RefusesToolsNotOfferedInTheRun) {
  RecordingExecutor executor;
  // Both families hold valid credentials, so any refusal below comes from the offer list alone.
  const OrderedJson credentials = {{"grafana", {{"host", "h"}, {"apiKey", "k"}}},
                            {"sentry", {{"api_key", "k"}, {"org_slug", "o"}}}};
  // Offered as if only Sentry had been configured.
  const std::vector<std::string> offered = get_offered_tools({{"sentry", OrderedJson::object()}});

  // A tool missing from the offer list is refused before its credentials are read. The failure
  // names the tool as given.
  EXPECT_EQ(executor.run("grafana_promql_query", {{"query", "up"}}, credentials, "inv-1", offered),
            failure("Tool not offered in this investigation: grafana_promql_query", "grafana_promql_query"));
  // Available to every run, but never offered to the model.
  EXPECT_EQ(executor.run("search.clear_index", OrderedJson::object(), credentials, "inv-1", offered),
            failure("Tool not offered in this investigation: search.clear_index", "search.clear_index"));
  EXPECT_TRUE(executor.calls().empty());

  // Sentry's tool is offered and runs, which makes it the first and only recorded call.
  EXPECT_EQ(executor.run("sentry_fetch_projects", OrderedJson::object(), credentials, "inv-1", offered)["success"], true);
  EXPECT_EQ(executor.calls().size(), 1u);
  // get_previous_tool_data needs no offer.
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}}, credentials, "inv-1",
                         std::vector<std::string>{})["success"],
            true);
  // Without an offer list (an approved stored call) nothing is refused.
  EXPECT_EQ(executor.run("grafana_promql_query", {{"query", "up"}}, credentials)["success"], true);
}

// All of these argument errors are returned before the store is read, which the empty reads() at
// the end confirms.
TEST(ToolExecutor, PreviousToolDataChecksItsArgumentsBeforeReading) {
  RecordingExecutor executor;
  // investigation_id is checked first: absent or empty both fail, even with a valid tool_call_id.
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}}, OrderedJson::object()),
            failure("investigation_id required for get_previous_tool_data", "get_previous_tool_data"));
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}}, OrderedJson::object(), ""),
            failure("investigation_id required for get_previous_tool_data", "get_previous_tool_data"));
  // An empty string, a number and null arguments all fail the same way as a missing tool_call_id.
  for (const OrderedJson& args : {OrderedJson::object(), OrderedJson{{"tool_call_id", ""}}, OrderedJson{{"tool_call_id", 7}}, OrderedJson(nullptr)}) {
    EXPECT_EQ(executor.run("get_previous_tool_data", args, OrderedJson::object(), "inv-1"),
              failure("tool_call_id is required", "get_previous_tool_data"))
        << args.dump();
  }
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}, {"limit", "many"}}, OrderedJson::object(),
                         "inv-1"),
            failure("limit must be an integer", "get_previous_tool_data"));
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}, {"limit", -1}}, OrderedJson::object(), "inv-1"),
            failure("limit must not be negative", "get_previous_tool_data"));
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}, {"invert_match", "yes"}}, OrderedJson::object(),
                         "inv-1"),
            failure("invert_match must be a boolean", "get_previous_tool_data"));
  EXPECT_TRUE(executor.reads().empty());
}

TEST(ToolExecutor, PreviousToolDataDefaultsAndCapsTheQuery) {
  struct Case {
    OrderedJson args;
    std::size_t limit;
  };
  // limit defaults to 100 when absent or null and is capped at 500. A whole-number float such as
  // 30.0 is taken as 30.
  const std::vector<Case> cases = {
      {{{"tool_call_id", "c1"}}, 100},
      {{{"tool_call_id", "c1"}, {"limit", nullptr}}, 100},
      {{{"tool_call_id", "c1"}, {"limit", 1000}}, 500},
      {{{"tool_call_id", "c1"}, {"limit", 500}}, 500},
      {{{"tool_call_id", "c1"}, {"limit", 20}}, 20},
      {{{"tool_call_id", "c1"}, {"limit", 30.0}}, 30},
  };
  RecordingExecutor executor;
  for (const auto& c : cases) {
    EXPECT_EQ(executor.run("get_previous_tool_data", c.args, OrderedJson::object(), "inv-1")["success"], true);
    ASSERT_FALSE(executor.reads().empty());
    EXPECT_EQ(executor.reads().back().query.limit, c.limit) << c.args.dump();
  }
  // The first read used only tool_call_id, so its optional query fields show the defaults: all
  // empty or false.
  const auto& defaults = executor.reads().front();
  EXPECT_EQ(defaults.investigation_id, "inv-1");
  EXPECT_EQ(defaults.tool_call_id, "c1");
  EXPECT_FALSE(defaults.query.pattern);
  EXPECT_FALSE(defaults.query.case_sensitive);
  EXPECT_FALSE(defaults.query.invert_match);
  EXPECT_FALSE(defaults.query.start_line);
  EXPECT_FALSE(defaults.query.end_line);

  // Every query field given in the arguments reaches the store unchanged.
  executor.run("get_previous_tool_data",
               {{"tool_call_id", "c2"},
                {"pattern", "error|timeout"},
                {"case_sensitive", true},
                {"invert_match", true},
                {"start_line", 10},
                {"end_line", 20}},
               OrderedJson::object(), "inv-1");
  const auto& given = executor.reads().back().query;
  EXPECT_EQ(given.pattern, "error|timeout");
  EXPECT_TRUE(given.case_sensitive);
  EXPECT_TRUE(given.invert_match);
  EXPECT_EQ(given.start_line, 10);
  EXPECT_EQ(given.end_line, 20);
}

TEST(ToolExecutor, PreviousToolDataShapesTheStoresAnswer) {
  RecordingExecutor executor;
  // A successful store answer gets "success": true placed first, with the store's fields following
  // in their order.
  executor.set_store_answer({{"tool_call_id", "c1"}, {"content", "1: a"}, {"total_lines", 1}});
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c1"}}, OrderedJson::object(), "inv-1"),
            (OrderedJson{{"success", true}, {"tool_call_id", "c1"}, {"content", "1: a"}, {"total_lines", 1}}));

  // An error answer is reshaped into fixed keys: success, error, hint, available_tool_call_ids and
  // tool_name, in that order.
  executor.set_store_answer({{"error", "Invalid tool_call_id: 'c9'"},
                             {"available_tool_call_ids", "\n  - c1 (grafana_promql_query)"},
                             {"hint", "Copy the exact tool_call_id."}});
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c9"}}, OrderedJson::object(), "inv-1"),
            (OrderedJson{{"success", false},
                  {"error", "Invalid tool_call_id: 'c9'"},
                  {"hint", "Copy the exact tool_call_id."},
                  {"available_tool_call_ids", "\n  - c1 (grafana_promql_query)"},
                  {"tool_name", "get_previous_tool_data"}}));

  // An empty error becomes "Unknown error", and hint and available_tool_call_ids, when absent,
  // come back as null.
  executor.set_store_answer({{"error", ""}});
  EXPECT_EQ(executor.run("get_previous_tool_data", {{"tool_call_id", "c9"}}, OrderedJson::object(), "inv-1"),
            (OrderedJson{{"success", false},
                  {"error", "Unknown error"},
                  {"hint", nullptr},
                  {"available_tool_call_ids", nullptr},
                  {"tool_name", "get_previous_tool_data"}}));

  // The worker's own store answers for an investigation it holds nothing of.
  const OrderedJson stored = execute_tool("get_previous_tool_data", {{"tool_call_id", "c1"}}, OrderedJson::object(), "inv-unknown");
  EXPECT_EQ(stored["success"], false);
  EXPECT_TRUE(stored.contains("error"));
  EXPECT_EQ(stored["tool_name"], "get_previous_tool_data");
}

TEST(ToolExecutor, ToolThatThrowsBecomesAFailureResult) {
  // Two entries throw in different ways. One throws a runtime_error directly; the other calls at()
  // on a key the arguments lack.
  RecordingExecutor executor([](const FamilyToolEntry& entry) -> std::optional<FamilyToolFunction> {
    if (entry.name == "grafana.promql_query") {
      return [](const toolkit::FamilyConnection&, const OrderedJson&) -> OrderedJson {
        throw std::runtime_error("connection refused");
      };
    }
    if (entry.name == "grafana.fetch_dashboards") {
      return [](const toolkit::FamilyConnection&, const OrderedJson& args) -> OrderedJson {
        return args.at("missing_required_argument");
      };
    }
    return std::nullopt;
  });
  const OrderedJson credentials = {{"grafana", {{"host", "h"}, {"apiKey", "k"}}}};
  // The exception's message becomes the error, under the registry name.
  EXPECT_EQ(executor.run("grafana_promql_query", {{"query", "up"}}, credentials),
            failure("connection refused", "grafana.promql_query"));
  const OrderedJson missing = executor.run("grafana_fetch_dashboards", OrderedJson::object(), credentials);
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["tool_name"], "grafana.fetch_dashboards");
  // Only the key's presence in the message is checked; the rest of the JSON library's wording is
  // not.
  EXPECT_NE(missing["error"].get<std::string>().find("missing_required_argument"), std::string::npos);
}

TEST(ToolExecutor, RunsALocalCommandTool) {
  // Approved, the bash tool runs its text through the shell.
  ToolCall approved = ToolCall::named("bash_execute_command", OrderedJson{{"command", "echo hi"}});
  approved.approved = true;
  const OrderedJson result = execute_tool(approved, OrderedJson::object());
  // Unapproved, only what the gate lets run unasked runs.
  EXPECT_EQ(execute_tool("bash_execute_command", {{"command", "echo hi"}}, OrderedJson::object())["error"],
            "This command needs the user's approval before it runs.");
  EXPECT_EQ(result,
            (OrderedJson{{"success", true}, {"exit_code", 0}, {"stdout", "hi\n"}, {"stderr", ""}, {"command", "echo hi"}}));
  // The command tools answer their own refusals; the executor passes them on.
  EXPECT_EQ(execute_tool("kubectl_execute_local", {{"command", "delete ns prod"}}, OrderedJson::object())["error"],
            "Command contains dangerous pattern 'delete ns'. This operation is not allowed.");
}

}  // namespace
}  // namespace registry_executor_test
}  // namespace morvane::worker::tools
