// A task goes through a small manager over the Grafana task message: the
// resolution texts, global variables in its field kinds, offsets, the
// connector from the loaded connections, and the two-level failure texts;
// then the facade around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/resolved_task.h"
#include "core/framework/source_facade.h"
#include "core/registry/built_families.h"
#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/datadog_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/grafana_task.pb.h"
#include "core/utils/proto_utils.h"

#include "tests/support/failure_text.h"

namespace framework_source_manager_test {
namespace {

namespace protos = core::protos;
using morvane::Json;
using morvane::OrderedJson;
using morvane::toolkit::Connector;
using morvane::toolkit::form_field;
using morvane::toolkit::PlaybookTask;
using morvane::toolkit::PlaybookTaskResult;
using morvane::toolkit::SourceFacade;
using morvane::toolkit::SourceManager;
using morvane::toolkit::TaskOutcome;
using morvane::toolkit::TaskTypeEntry;
using morvane::toolkit::TimeRange;
using morvane::toolkit::ToolkitError;
using protos::LiteralType;
using protos::Source;
using protos::playbooks::Datadog;
using protos::playbooks::Grafana;
using protos::playbooks::PlaybookTaskResultType;

//! What the executor saw on its last call.
struct Seen {
  // Stays empty until the executor runs, so a test can prove that a failure came before the
  // executor by checking that no task was recorded.
  std::optional<Grafana> task;
  // Holds a copy of the connector the executor was handed, or nothing when it got a null pointer,
  // so a test can see whether a connector source was resolved.
  std::optional<Connector> connector;
  // The time range of the last run; it is left default-constructed until the executor is called.
  TimeRange range;
};

// Builds a field flagged as composite whose sub-fields are the given parts, each moved into the
// repeated field in order. The resolution test depends on this: a variable inside a part such as
// "value" is replaced.
protos::FormField composite(std::string key_name, std::vector<protos::FormField> parts) {
  auto field = form_field(std::move(key_name), "Composite", LiteralType::UNKNOWN_LT);
  field.set_is_composite(true);
  for (auto& part : parts) *field.add_composite_fields() = std::move(part);
  return field;
}

// Registers six Grafana task types, all bound to run, and varies only the result type and the form
// fields. That lets each resolution check be hit on its own: fields given as nullopt, a result
// type given as nullopt, registered fields with no sub-message, an empty field list, and one type
// left unregistered.
class TestGrafanaManager : public SourceManager {
 public:
  // The seen record is shared with the test, which reads it after the call; when failure is set,
  // run throws it as a ToolkitError after recording its inputs.
  explicit TestGrafanaManager(std::shared_ptr<Seen> seen, std::optional<std::string> failure = std::nullopt)
      : seen_(std::move(seen)), failure_(std::move(failure)) {
    source = Source::GRAFANA;
    task_proto = &Grafana::default_instance();
    const auto metric = PlaybookTaskResultType::TIMESERIES;
    // Captures this so each entry's bound callable runs on this manager; the empty second member
    // and the two label texts are the same for every entry.
    auto entry = [this](std::optional<PlaybookTaskResultType> result_type,
                        std::optional<std::vector<protos::FormField>> fields) {
      return TaskTypeEntry{bind(this, &TestGrafanaManager::run), {}, result_type, "Test", "Metrics",
                           std::move(fields)};
    };
    // Only these three members are form fields, so dashboard_uid keeps its variable unreplaced in
    // the substitution test.
    task_type_callable_map[Grafana::PROMQL_METRIC_EXECUTION] =
        entry(metric, std::vector{form_field("datasource_uid", "Data source", LiteralType::STRING),
                                  form_field("promql_expression", "Query", LiteralType::STRING),
                                  composite("promql_label_option_values",
                                            {form_field("name", "Name", LiteralType::STRING),
                                             form_field("value", "Value", LiteralType::STRING)})});
    // panel_id is the only form field here, and this sub-message has no timeseries_offsets field,
    // so offsets get dropped for this type.
    task_type_callable_map[Grafana::QUERY_DASHBOARD_PANEL_METRIC] =
        entry(metric, std::vector{form_field("panel_id", "Panel", LiteralType::STRING)});
    // An empty field list, unlike a nullopt one, lets the task resolve even without a
    // fetch_alert_rules member.
    task_type_callable_map[Grafana::FETCH_ALERT_RULES] =
        entry(PlaybookTaskResultType::TEXT, std::vector<protos::FormField>{});
    // Has fields but the failure cases give no loki member, which gives "No definition for task
    // type".
    task_type_callable_map[Grafana::LOKI_DATASOURCE_LOG_QUERY] =
        entry(PlaybookTaskResultType::LOGS, std::vector{form_field("logql_query", "Query", LiteralType::STRING)});
    // Fields given as nullopt give "Form fields not found for task type".
    task_type_callable_map[Grafana::FETCH_DASHBOARD_VARIABLES] = entry(PlaybookTaskResultType::TEXT, std::nullopt);
    // A result type given as nullopt gives "Result type not found for task type", even though its
    // field list is present and empty.
    task_type_callable_map[Grafana::FETCH_DASHBOARD_VARIABLE_LABEL_VALUES] =
        entry(std::nullopt, std::vector<protos::FormField>{});
  }

  // Records the task, range and connector before anything else, so a failing run still leaves its
  // inputs for the test.
  TaskOutcome run(const TimeRange& range, const Grafana& task, const Connector* connector) const {
    seen_->task = task;
    seen_->range = range;
    // Copied so that Seen never keeps a pointer into the caller's data after the call returns.
    seen_->connector = connector ? std::optional(*connector) : std::nullopt;
    // The configured failure comes after recording; the facade test expects this text wrapped in
    // both levels of prefix.
    if (failure_) throw ToolkitError(*failure_);
    // Only alert rules yield a list outcome (two text results); the execute test checks that each
    // list element is post-processed.
    if (task.type() == Grafana::FETCH_ALERT_RULES) {
      return TaskOutcome::list({morvane::toolkit::text_result(source, "a"),
                                morvane::toolkit::text_result(source, "b")});
    }
    return TaskOutcome::one(morvane::toolkit::text_result(source, "done"));
  }

 private:
  // Shared with the fixture, which reads it after each call.
  std::shared_ptr<Seen> seen_;
  // When set, every run throws this text after recording its inputs.
  std::optional<std::string> failure_;
};

//! A manager over the Datadog message, for a text-list field.
class TestDatadogManager : public SourceManager {
 public:
  // A single entry whose queries field is a STRING_ARRAY, used to check that substitution reaches
  // each list item separately.
  explicit TestDatadogManager(std::shared_ptr<std::optional<Datadog>> seen) : seen_(std::move(seen)) {
    source = Source::DATADOG;
    task_proto = &Datadog::default_instance();
    task_type_callable_map[Datadog::QUERY_METRIC_EXECUTION] = TaskTypeEntry{
        bind(this, &TestDatadogManager::run), {}, PlaybookTaskResultType::TIMESERIES, "Query", "Metrics",
        std::vector{form_field("queries", "Queries", LiteralType::STRING_ARRAY),
                    form_field("formula", "Formula", LiteralType::STRING)}};
  }
  // The tests here only resolve tasks with this manager; run just records the task and returns an
  // empty list.
  TaskOutcome run(const TimeRange&, const Datadog& task, const Connector*) const {
    *seen_ = task;
    return TaskOutcome::list({});
  }

 private:
  std::shared_ptr<std::optional<Datadog>> seen_;
};

// Parses a task written as JSON text, with enum members given by name such as "GRAFANA".
PlaybookTask task_from(const std::string& json) {
  return morvane::toolkit::json_to_proto_as<PlaybookTask>(json);
}

// The execute test checks that time_geq 1000 reaches the executor unchanged.
TimeRange window() {
  TimeRange range;
  range.set_time_geq(1000);
  range.set_time_lt(2000);
  return range;
}

// The tests compare the exact ToolkitError text, prefixes included, so a change to any level of
// wording breaks them.
std::string failure_of(const std::function<void()>& body) {
  return morvane::testing::failure_text<ToolkitError>(body);
}

// A fresh Seen and a fresh manager for each test. seen is declared before manager so that it is
// initialized first; manager{seen} would otherwise copy an empty pointer.
class SourceManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  TestGrafanaManager manager{seen};
};

// Source mismatch and missing source fail in resolve_source_task_proto, and the other cases fail
// with the get_source_task prefix. "Task type 4" prints the enum's number, not its name.
TEST_F(SourceManagerTest, ResolutionFailuresNameTheirStep) {
  const std::string prefix = "PlaybookSourceManager.get_source_task:: ";
  struct Case {
    const char* task;
    std::string text;
  };
  const Case cases[] = {
      {R"({"source": "DATADOG", "grafana": {"type": "FETCH_ALERT_RULES"}})",
       "PlaybookSourceManager.resolve_source_task_proto:: Applicable Source not found for task"},
      {R"({"grafana": {"type": "FETCH_ALERT_RULES"}})",
       "PlaybookSourceManager.resolve_source_task_proto:: Applicable Source not found for task"},
      {R"({"source": "GRAFANA"})", prefix + "No task definition found for: grafana"},
      {R"({"source": "GRAFANA", "grafana": {}})", prefix + "No task definition found for: grafana"},
      {R"({"source": "GRAFANA", "grafana": {"type": "EXECUTE_ALL_DASHBOARD_PANELS"}})",
       prefix + "Task type 4 not supported for source: grafana"},
      {R"({"source": "GRAFANA", "grafana": {"type": "FETCH_DASHBOARD_VARIABLES"}})",
       prefix + "Form fields not found for task type: FETCH_DASHBOARD_VARIABLES in grafana source manager"},
      {R"({"source": "GRAFANA", "grafana": {"type": "LOKI_DATASOURCE_LOG_QUERY"}})",
       prefix + "No definition for task type: LOKI_DATASOURCE_LOG_QUERY found in task"},
      {R"({"source": "GRAFANA", "grafana": {"type": "FETCH_DASHBOARD_VARIABLE_LABEL_VALUES"}})",
       prefix + "Result type not found for task type: FETCH_DASHBOARD_VARIABLE_LABEL_VALUES in grafana source manager"},
  };
  // Each case resolves with no variables and throws before any result is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(failure_of([&] { (void)manager.get_resolved_task(Json::object(), task_from(c.task)); }), c.text);
  }
}

// Alert rules have an empty field list, so a missing sub-message and an empty one resolve alike.
TEST_F(SourceManagerTest, EmptyFormFieldsResolveWithoutSubMessage) {
  for (const char* text : {R"({"source": "GRAFANA", "grafana": {"type": "FETCH_ALERT_RULES"}})",
                           R"({"source": "GRAFANA", "grafana": {"type": "FETCH_ALERT_RULES", "fetch_alert_rules": {}}})"}) {
    SCOPED_TRACE(text);
    // $x occurs in no field, so it is not recorded: only variables actually used end up in
    // task_local_variables.
    auto resolved = manager.get_resolved_task(Json{{"$x", "1"}}, task_from(text));
    // task_message points at the resolved Grafana member, so its type can be read through a
    // downcast.
    EXPECT_EQ(dynamic_cast<const Grafana&>(*resolved.task_message).type(), Grafana::FETCH_ALERT_RULES);
    EXPECT_TRUE(resolved.task_local_variables.empty());
  }
}

TEST_F(SourceManagerTest, GlobalVariablesReplaceTextAndCompositeFieldsAndAreRecorded) {
  auto task = task_from(R"({"source": "GRAFANA", "grafana": {"type": "PROMQL_METRIC_EXECUTION",
      "promql_metric_execution": {"datasource_uid": "{{ds}}", "promql_expression": "rate(x{svc=\"$svc\"}[$w]) + $svc",
        "dashboard_uid": "$svc-board",
        "promql_label_option_values": [{"name": "service", "value": "$svc"}, {"name": "env", "value": "prod"}]}}})");
  // A key is matched as written, braces included, and a number such as 5 is put in as its text.
  // "$unused" occurs nowhere and is left out of the record.
  const Json variables = {{"$svc", "checkout"}, {"{{ds}}", "prom-1"}, {"$w", 5}, {"$unused", "nothing"}};
  auto resolved = manager.get_resolved_task(variables, task);

  const auto& sub = resolved.task.grafana().promql_metric_execution();
  EXPECT_EQ(sub.datasource_uid().value(), "prom-1");
  // Every occurrence is replaced, both inside the selector and after "+".
  EXPECT_EQ(sub.promql_expression().value(), "rate(x{svc=\"checkout\"}[5]) + checkout");
  EXPECT_EQ(sub.promql_label_option_values(0).value().value(), "checkout");
  EXPECT_EQ(sub.promql_label_option_values(1).value().value(), "prod");
  // Not a form field: left as written, though the variable occurs there.
  EXPECT_EQ(sub.dashboard_uid().value(), "$svc-board");
  // The returned task message is the resolved member itself.
  const auto& message = dynamic_cast<const Grafana&>(*resolved.task_message);
  EXPECT_EQ(message.promql_metric_execution().promql_expression().value(), sub.promql_expression().value());
  // Only the three variables that occurred are recorded, each once, though $svc appears four
  // times.
  EXPECT_EQ(Json(resolved.task_local_variables), (Json{{"$svc", "checkout"}, {"{{ds}}", "prom-1"}, {"$w", 5}}));
}

TEST_F(SourceManagerTest, GlobalVariablesReplaceTextListItems) {
  auto seen = std::make_shared<std::optional<Datadog>>();
  TestDatadogManager datadog(seen);
  auto task = task_from(R"({"source": "DATADOG", "datadog": {"type": "QUERY_METRIC_EXECUTION",
      "query_metric_execution": {"queries": ["avg:cpu{service:$svc}", "sum:hits{*}"], "formula": "q1"}}})");
  // Each string in the queries list is substituted on its own.
  auto resolved = datadog.get_resolved_task(Json{{"$svc", "api"}}, task);
  const auto& queries = resolved.task.datadog().query_metric_execution().queries();
  ASSERT_EQ(queries.size(), 2);
  EXPECT_EQ(queries[0], "avg:cpu{service:api}");
  // An item without a variable comes back unchanged.
  EXPECT_EQ(queries[1], "sum:hits{*}");
  EXPECT_EQ(Json(resolved.task_local_variables), (Json{{"$svc", "api"}}));
}

// A null value fails even though "$panel" occurs in no field of this task.
TEST_F(SourceManagerTest, AVariableWithoutValueFails) {
  auto task = task_from(R"({"source": "GRAFANA", "grafana": {"type": "QUERY_DASHBOARD_PANEL_METRIC",
      "query_dashboard_panel_metric": {"panel_id": "7"}}})");
  EXPECT_EQ(failure_of([&] { (void)manager.get_resolved_task(Json{{"$panel", nullptr}}, task); }),
            "Global variable $panel is None");
}

// Offsets from execution_configuration are copied into the sub-message when it has a field for
// them.
TEST_F(SourceManagerTest, OffsetsReachOnlySubMessagesThatHoldThem) {
  auto with_offsets = [](const std::string& member) {
    return task_from(R"({"source": "GRAFANA", "execution_configuration": {"timeseries_offsets": [3600, 86400]},
        "grafana": )" + member + "}");
  };
  auto kept = manager.get_resolved_task(
      Json::object(), with_offsets(R"({"type": "PROMQL_METRIC_EXECUTION", "promql_metric_execution":
          {"datasource_uid": "p", "promql_expression": "up"}})"));
  // Both offsets arrive in their original order.
  const auto& offsets = kept.task.grafana().promql_metric_execution().timeseries_offsets();
  EXPECT_EQ(std::vector<uint32_t>(offsets.begin(), offsets.end()), (std::vector<uint32_t>{3600, 86400}));

  // The panel task's sub-message has no offsets field: they are dropped, and
  // the rest of the task survives.
  auto dropped = manager.get_resolved_task(
      Json::object(), with_offsets(R"({"type": "QUERY_DASHBOARD_PANEL_METRIC", "query_dashboard_panel_metric":
          {"panel_id": "7"}})"));
  // The panel type has no offsets field, yet its other members still resolve.
  EXPECT_EQ(dropped.task.grafana().query_dashboard_panel_metric().panel_id().value(), "7");
  // The configuration keeps its own copy of the offsets either way.
  EXPECT_EQ(dropped.task.execution_configuration().timeseries_offsets_size(), 2);
}

// The connector is looked up by the name in task_connector_sources and built from that entry; its
// id, "42" in the JSON, reaches the executor as the number 42.
TEST_F(SourceManagerTest, ExecuteTaskRunsTheExecutorWithTheNamedConnectorAndPostprocesses) {
  auto task = task_from(R"({"source": "GRAFANA",
      "task_connector_sources": [{"name": "prod-grafana", "id": "42"}],
      "grafana": {"type": "PROMQL_METRIC_EXECUTION",
        "promql_metric_execution": {"datasource_uid": "p", "promql_expression": "up{job=\"$job\"}"}}})");
  // Loaded connections are keyed by connector name, and each entry holds the kind and its key
  // values.
  const OrderedJson loaded = {
      {"prod-grafana", {{"type", "GRAFANA"}, {"grafana_host", "https://g.example"}, {"grafana_api_key", "k1"}}}};
  auto outcome = manager.execute_task(window(), Json{{"$job", "api"}}, task, &loaded);

  // A single outcome stays single: is_list is false, with one result.
  ASSERT_FALSE(outcome.is_list);
  ASSERT_EQ(outcome.results.size(), 1u);
  const PlaybookTaskResult& result = outcome.results[0];
  EXPECT_EQ(result.status(), protos::playbooks::PlaybookExecutionStatusType::FINISHED);
  // The variable set on the result equals the variables the resolution used.
  EXPECT_EQ(morvane::toolkit::struct_to_json(result.task_local_variable_set()), (Json{{"$job", "api"}}));
  ASSERT_TRUE(seen->connector);
  EXPECT_EQ(seen->connector->name().value(), "prod-grafana");
  EXPECT_EQ(seen->connector->id().value(), 42u);
  EXPECT_EQ(seen->range.time_geq(), 1000u);
  // The executor receives the substituted task, not the task as written.
  EXPECT_EQ(seen->task->promql_metric_execution().promql_expression().value(), "up{job=\"api\"}");

  // A list outcome is post-processed element by element; no variables give
  // an empty (but present) variable set.
  auto alerts = task_from(R"({"source": "GRAFANA", "grafana": {"type": "FETCH_ALERT_RULES"}})");
  // No connector source and no loaded connections, so the executor is given a null connector, as
  // the check below shows.
  auto listed = manager.execute_task(window(), Json::object(), alerts);
  ASSERT_TRUE(listed.is_list);
  ASSERT_EQ(listed.results.size(), 2u);
  for (const auto& one : listed.results) {
    EXPECT_EQ(one.status(), protos::playbooks::PlaybookExecutionStatusType::FINISHED);
    // The set is present even when no variables were used.
    EXPECT_TRUE(one.has_task_local_variable_set());
  }
  EXPECT_FALSE(seen->connector);
}

// Each failure carries the "Error while executing task: " prefix once over its inner text, and a
// resolution failure keeps its own inner prefix as well.
TEST_F(SourceManagerTest, ExecuteTaskFailuresCarryTheirLevels) {
  auto named = [](const std::string& connector_source) {
    return task_from(R"({"source": "GRAFANA", "task_connector_sources": [)" + connector_source +
                     R"(], "grafana": {"type": "FETCH_ALERT_RULES"}})");
  };
  // The only loaded name is "other", so looking up "prod" fails.
  const OrderedJson loaded = {{"other", {{"type", "GRAFANA"}, {"grafana_host", "h"}, {"grafana_api_key", "k"}}}};
  // An unknown kind in the credentials fails with "Invalid type".
  const OrderedJson broken = {{"bad", {{"type", "NOT_A_KIND"}}}};
  struct Case {
    PlaybookTask task;
    const OrderedJson* loaded;
    std::string text;
  };
  // A missing name and an empty name give the same text; a null loaded pointer is refused before
  // any lookup by name.
  const Case cases[] = {
      {named(R"({"id": "1"})"), &loaded, "Error while executing task: Connector name not found in task"},
      {named(R"({"name": ""})"), &loaded, "Error while executing task: Connector name not found in task"},
      {named(R"({"name": "prod"})"), nullptr, "Error while executing task: No loaded connections provided"},
      {named(R"({"name": "prod"})"), &loaded,
       "Error while executing task: No loaded connections found for connector: prod"},
      {named(R"({"name": "bad"})"), &broken,
       "Error while executing task: Invalid type in credential yaml for connector: bad"},
      {task_from(R"({"source": "GRAFANA", "grafana": {"type": "EXECUTE_ALL_DASHBOARD_PANELS"}})"), nullptr,
       "Error while executing task: PlaybookSourceManager.get_source_task:: Task type 4 not supported for source: "
       "grafana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of([&] { (void)manager.execute_task(window(), Json::object(), c.task, c.loaded); }), c.text);
  }
}

// The transformer check fails the task before the executor runs, wrapped in both levels of prefix.
TEST_F(SourceManagerTest, AnEnabledResultTransformerFailsTheTaskWithoutRunningIt) {
  auto task = task_from(R"({"source": "GRAFANA", "grafana": {"type": "FETCH_ALERT_RULES"},
      "execution_configuration": {"is_result_transformer_enabled": true,
        "result_transformer_lambda_function": {"definition": "def transform(r): return {}"}}})");
  EXPECT_EQ(failure_of([&] { (void)manager.execute_task(window(), Json::object(), task); }),
            "Error while executing task: Error while executing task for source: grafana with error: Result "
            "transformers are not supported: the task's transformer was not run");
  // The task was never recorded, which proves run was not called.
  EXPECT_FALSE(seen->task) << "the executor ran";
  // Calling the static transformer step directly throws too.
  EXPECT_THROW((void)SourceManager::apply_task_result_transformer(task, PlaybookTaskResult{}), ToolkitError);
}

// A default-constructed base manager has no processor for any connector kind.
TEST_F(SourceManagerTest, TheBaseManagerHasNoProcessorToTest) {
  Connector connector;
  connector.set_type(Source::GRAFANA);
  EXPECT_EQ(failure_of([&] { (void)SourceManager{}.test_connector_processor(connector); }),
            "No manager found for source");
}

TEST(SourceManagerForms, KeysRequiredDisplayedAndMasked) {
  SourceManager manager;
  auto sensitive = [](protos::FormField field) {
    field.set_is_sensitive(true);
    return field;
  };
  // GRAFANA_HOST appears in both configurations, with different display names; SSL_VERIFY is built
  // with the extra true argument and is missing from the required keys below.
  manager.connector_form_configs = {
      {"Token", "",
       {{"GRAFANA_HOST", form_field("grafana_host", "Host", LiteralType::STRING)},
        {"GRAFANA_API_KEY", sensitive(form_field("grafana_api_key", "API key", LiteralType::STRING))},
        {"SSL_VERIFY", form_field("ssl_verify", "Verify TLS", LiteralType::BOOLEAN, true)}}},
      {"Proxy", "",
       {{"AGENT_PROXY_HOST", form_field("agent_proxy_host", "Proxy host", LiteralType::STRING)},
        {"AGENT_PROXY_API_KEY", sensitive(form_field("agent_proxy_api_key", "Proxy key", LiteralType::STRING))},
        {"GRAFANA_HOST", form_field("grafana_host", "Grafana host", LiteralType::STRING)}}},
  };
  // Required keys are listed per configuration in form order, and SSL_VERIFY is left out.
  EXPECT_EQ(manager.get_connector_required_keys(),
            (std::vector<std::vector<std::string>>{{"GRAFANA_HOST", "GRAFANA_API_KEY"},
                                                   {"AGENT_PROXY_HOST", "AGENT_PROXY_API_KEY", "GRAFANA_HOST"}}));
  // Only fields flagged sensitive are masked, listed in configuration order.
  EXPECT_EQ(manager.get_connector_masked_keys(), (std::vector<std::string>{"GRAFANA_API_KEY", "AGENT_PROXY_API_KEY"}));
  // The display name comes from the second configuration, which lists the key later.
  EXPECT_EQ(manager.get_connector_keys_display_name_map().at("GRAFANA_HOST"), "Grafana host");

  // Builds a Grafana connector holding the given key types and values.
  auto connector_with = [](std::vector<std::pair<protos::SourceKeyType, std::string>> keys) {
    Connector connector;
    connector.set_type(Source::GRAFANA);
    for (const auto& [type, value] : keys) {
      auto* key = connector.add_keys();
      key->set_key_type(type);
      key->mutable_key()->set_value(value);
    }
    return connector;
  };
  // Every key of a configuration, the optional one included, must have a value.
  EXPECT_TRUE(manager.check_required_connector_keys(connector_with(
      {{protos::GRAFANA_HOST, "h"}, {protos::GRAFANA_API_KEY, "k"}, {protos::SSL_VERIFY, "true"}})));
  // An empty value fails, even for SSL_VERIFY.
  EXPECT_FALSE(manager.check_required_connector_keys(
      connector_with({{protos::GRAFANA_HOST, "h"}, {protos::GRAFANA_API_KEY, "k"}, {protos::SSL_VERIFY, ""}})));

  // Validation is by the allowed key sets of the kind, not by the forms.
  EXPECT_TRUE(manager.validate_connector(connector_with({{protos::GRAFANA_HOST, "h"}, {protos::GRAFANA_API_KEY, "k"}})));
  // Host alone is no allowed key set; host with API key is.
  EXPECT_FALSE(manager.validate_connector(connector_with({{protos::GRAFANA_HOST, "h"}})));
}

// The facade turns a thrown manager failure into a single result whose error carries both
// prefixes, instead of throwing.
TEST(SourceFacadeTest, AFailingManagerBecomesAResultWithItsText) {
  auto seen = std::make_shared<Seen>();
  SourceFacade facade;
  // Only GRAFANA is registered, so it is the only kind the facade lists.
  facade.register_manager(Source::GRAFANA, std::make_shared<TestGrafanaManager>(seen, "connection refused"));
  auto outcome = facade.execute_task(
      window(), Json::object(), task_from(R"({"source": "GRAFANA", "grafana": {"type": "FETCH_ALERT_RULES"}})"));
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].error().value(),
            "Error while executing task: Error while executing task for source: grafana with error: connection "
            "refused");
  EXPECT_EQ(facade.get_all_available_connector_integrations(), std::vector<Source>{Source::GRAFANA});
}

TEST(SourceFacadeTest, AnUnregisteredKindHasNoExecutor) {
  // No family runs Asana's tasks.
  const auto& facade = morvane::toolkit::source_facade();
  // The message gives the enum's number, not its name.
  const std::string text = "No executor found for source: " + std::to_string(static_cast<int>(Source::ASANA));
  EXPECT_EQ(failure_of([&] { (void)facade.get_source_manager(Source::ASANA); }), text);
  // The task names a different member, but the source is looked up first, so the text is the same.
  EXPECT_EQ(failure_of([&] {
              (void)facade.execute_task(window(), Json::object(),
                                        task_from(R"({"source": "ASANA", "ops_genie": {"type": 1}})"));
            }),
            text);
  Connector connector;
  connector.set_type(Source::ASANA);
  // Connection testing reports the failure in the result, with ok false, instead of throwing.
  auto tested = facade.test_source_connection(connector);
  EXPECT_FALSE(tested.ok);
  EXPECT_EQ(tested.message, text);
}

TEST(SourceFacadeTest, EveryBuiltKindIsRegisteredInTheFixedOrderWithItsOwnManager) {
  const std::vector<Source> expected = {
      Source::CLOUDWATCH, Source::EKS, Source::DATADOG, Source::DATADOG_OAUTH, Source::NEW_RELIC, Source::GRAFANA,
      Source::GRAFANA_MIMIR, Source::AZURE, Source::GKE, Source::GCM, Source::GRAFANA_LOKI, Source::POSTGRES,
      Source::CLICKHOUSE, Source::SQL_DATABASE_CONNECTION, Source::ELASTIC_SEARCH, Source::BIG_QUERY,
      Source::MONGODB, Source::OPEN_SEARCH, Source::API, Source::BASH, Source::KUBERNETES, Source::SMTP,
      Source::SLACK, Source::MS_TEAMS, Source::DOCUMENTATION, Source::ROOTLY, Source::ZENDUTY, Source::GITHUB,
      Source::ARGOCD, Source::JIRA_CLOUD, Source::JENKINS, Source::POSTHOG, Source::SIGNOZ, Source::SENTRY,
      Source::GITHUB_ACTIONS, Source::CORALOGIX, Source::RENDER, Source::VICTORIA_LOGS, Source::METABASE,
      // Kinds the fixed order leaves out register after it, in the list's order.
      Source::PAGER_DUTY, Source::OPS_GENIE};
  // The shared global facade, filled from the built families.
  const auto& facade = morvane::toolkit::source_facade();
  EXPECT_EQ(facade.get_all_available_connector_integrations(), expected);
  // Each family's kinds once, each reaching a manager of that very kind.
  std::vector<Source> seen;
  // Each kind may appear only once across all families.
  for (const auto& kind : morvane::toolkit::built_family_kinds()) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kind.source), 0) << kind.source;
    seen.push_back(kind.source);
    // Kinds without a manager factory are still counted but are not looked up.
    if (kind.make_manager != nullptr) {
      EXPECT_EQ(facade.get_source_manager(kind.source).source, kind.source);
    }
  }
  // The families' kinds and the facade's list are the same size, so no kind is registered twice or
  // left out.
  EXPECT_EQ(seen.size(), expected.size());
}

}  // namespace
}  // namespace framework_source_manager_test
