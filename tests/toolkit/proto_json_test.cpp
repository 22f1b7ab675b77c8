// The JSON form of the toolkit's messages: a golden file of forms that the
// tool results rely on, built from messages and parsed back; the parser's
// refusals; text that is not UTF-8, non-finite numbers and deep vendor bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"
#include "core/protos/playbooks/playbook.pb.h"
#include "core/protos/playbooks/playbook_commons.pb.h"
#include "core/protos/playbooks/source_task_definitions/coralogix_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/datadog_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/github_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/grafana_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/sentry_task.pb.h"
#include "core/utils/proto_utils.h"

namespace proto_json_test {
namespace {

namespace pb = google::protobuf;
namespace protos = core::protos;
namespace playbooks = core::protos::playbooks;
using morvane::Json;
using morvane::toolkit::ProtoException;

// The whole file named by MORVANE_JSON_FORMS is read through its stream buffer and parsed once,
// giving one object keyed by form name, with each form's expected JSON as the value.
Json load_forms() {
  std::ifstream file(MORVANE_JSON_FORMS);
  std::stringstream text;
  text << file.rdbuf();
  return Json::parse(text.str());
}

using Builder = std::function<std::unique_ptr<pb::Message>()>;

// Wraps a fill function for one concrete message type into a Builder. The lambda keeps its own
// copy of fill, and each call makes a new, independent message, so one test can print a message
// and still compare a reparsed copy against it.
template <class M>
Builder build(std::function<void(M&)> fill) {
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return message;
  };
}

// The keys here must match the golden file's keys one to one. Adding a form means adding both a
// builder and its expected JSON, or the size check fails.
std::map<std::string, Builder> builders() {
  using Result = playbooks::PlaybookTaskResult;
  return {
      {"text_result", build<Result>([](Result& r) {
         r.set_type(playbooks::TEXT);
         r.set_source(protos::GRAFANA);
         r.mutable_text()->mutable_output()->set_value("hello");
       })},
      {"text_result_unknown_source", build<Result>([](Result& r) {
         // No source is set, so this form records how a result with the default source prints. The
         // output wrapper is present but holds an empty string.
         r.set_type(playbooks::TEXT);
         r.mutable_text()->mutable_output()->set_value("");
       })},
      {"table_total_count_zero", build<Result>([](Result& r) {
         r.set_type(playbooks::TABLE);
         r.set_source(protos::POSTGRES);
         // The total count is set explicitly to zero, so its wrapper is present with the value 0.
         // The next form leaves it unset, and the pair shows how the two differ when printed.
         r.mutable_table()->mutable_total_count()->set_value(0);
         r.mutable_table()->mutable_limit()->set_value(10);
       })},
      {"table_total_count_unset", build<Result>([](Result& r) {
         r.set_type(playbooks::TABLE);
         r.set_source(protos::POSTGRES);
         // The total count is never touched here, so the wrapper is absent. The single row and
         // column show how nested repeated messages print.
         r.mutable_table()->mutable_raw_query()->set_value("select 1");
         auto* column = r.mutable_table()->add_rows()->add_columns();
         column->mutable_name()->set_value("n");
         column->mutable_value()->set_value("1");
       })},
      {"timeseries", build<Result>([](Result& r) {
         r.set_type(playbooks::TIMESERIES);
         auto* series = r.mutable_timeseries()->add_labeled_metric_timeseries();
         auto* label = series->add_metric_label_values();
         label->mutable_name()->set_value("pod");
         label->mutable_value()->set_value("api-1");
         auto* point = series->add_datapoints();
         // The timestamp is in milliseconds. 0.25 is exact in binary, so the value compares equal
         // after a print and parse round trip.
         point->set_timestamp(1700000000000);
         point->mutable_value()->set_value(0.25);
       })},
      {"datadog_query_metric_without_interval", build<playbooks::Datadog>([](playbooks::Datadog& d) {
         d.set_type(playbooks::Datadog::QUERY_METRIC_EXECUTION);
         d.mutable_query_metric_execution()->add_queries("avg:system.cpu.user{*}");
         // This form and the next one are a pair: the first has no interval, the second has only
         // an interval.
         d.mutable_query_metric_execution()->add_timeseries_offsets(3600);
       })},
      {"datadog_query_metric_interval", build<playbooks::Datadog>([](playbooks::Datadog& d) {
         d.set_type(playbooks::Datadog::QUERY_METRIC_EXECUTION);
         d.mutable_query_metric_execution()->set_interval(60);
       })},
      {"datadog_generic_query_without_interval", build<playbooks::Datadog>([](playbooks::Datadog& d) {
         d.set_type(playbooks::Datadog::GENERIC_QUERY);
         d.mutable_generic_query()->mutable_query()->set_value("service:web");
       })},
      {"datadog_generic_query_interval", build<playbooks::Datadog>([](playbooks::Datadog& d) {
         d.set_type(playbooks::Datadog::GENERIC_QUERY);
         d.mutable_generic_query()->mutable_interval()->set_value(300);
       })},
      {"datadog_create_monitor", build<playbooks::Datadog>([](playbooks::Datadog& d) {
         d.set_type(playbooks::Datadog::CREATE_MONITOR);
         auto* monitor = d.mutable_create_monitor();
         monitor->mutable_name()->set_value("cpu");
         monitor->mutable_priority()->set_value(2);
         monitor->mutable_critical_threshold()->set_value(0.9);
         (*monitor->mutable_options()->mutable_fields())["notify_no_data"].set_bool_value(true);
       })},
      {"sentry_fetch_projects", build<playbooks::Sentry>([](playbooks::Sentry& s) {
         s.set_type(playbooks::Sentry::FETCH_PROJECTS);
         // The oneof member is set but empty, while the next form sets only the type. The pair
         // separates an empty submessage from an absent one.
         s.mutable_fetch_projects();
       })},
      {"sentry_fetch_projects_unset",
       build<playbooks::Sentry>([](playbooks::Sentry& s) { s.set_type(playbooks::Sentry::FETCH_PROJECTS); })},
      {"coralogix_fetch_metrics_step", build<playbooks::Coralogix>([](playbooks::Coralogix& c) {
         c.set_type(playbooks::Coralogix::FETCH_METRICS);
         c.mutable_fetch_metrics()->mutable_step()->set_value("60s");
       })},
      {"coralogix_fetch_dashboard_widgets_step", build<playbooks::Coralogix>([](playbooks::Coralogix& c) {
         c.set_type(playbooks::Coralogix::FETCH_DASHBOARD_WIDGETS);
         c.mutable_fetch_dashboard_widgets()->mutable_step()->set_value(60);
       })},
      {"github_analyze_sentry_create_pr", build<playbooks::Github>([](playbooks::Github& g) {
         // Only the type is set and no oneof member is chosen.
         g.set_type(playbooks::Github::ANALYZE_SENTRY_CREATE_PR);
       })},
      {"grafana_prometheus_datasource", build<playbooks::Grafana>([](playbooks::Grafana& g) {
         g.set_type(playbooks::Grafana::PROMETHEUS_DATASOURCE_METRIC_EXECUTION);
         auto* query = g.mutable_prometheus_datasource_metric_execution();
         query->mutable_datasource_uid()->set_value("prom");
         query->mutable_promql_expression()->set_value("up");
         query->mutable_interval()->set_value(60);
         query->mutable_query_type()->set_value("PromQL");
       })},
      {"playbook_task", build<playbooks::PlaybookTask>([](playbooks::PlaybookTask& t) {
         t.set_source(protos::GRAFANA);
         t.mutable_id()->set_value(42);
         auto* configuration = t.mutable_execution_configuration();
         // A zero offset sits next to a nonzero one, so the form shows whether a zero element in a
         // repeated field is kept.
         configuration->add_timeseries_offsets(0);
         configuration->add_timeseries_offsets(86400);
         configuration->mutable_result_transformer_lambda_function()->mutable_definition()->set_value(
             "def transform(r): return r");
         t.mutable_grafana()->set_type(playbooks::Grafana::FETCH_ALERT_RULES);
         t.mutable_grafana()->mutable_fetch_alert_rules();
       })},
      {"connector", build<protos::connectors::Connector>([](protos::connectors::Connector& c) {
         c.mutable_id()->set_value(7);
         c.set_type(protos::GRAFANA);
         c.mutable_name()->set_value("grafana");
         auto* host = c.add_keys();
         host->set_key_type(protos::GRAFANA_HOST);
         host->mutable_key()->set_value("https://grafana.example");
         auto* ssl = c.add_keys();
         ssl->set_key_type(protos::SSL_VERIFY);
         ssl->mutable_key()->set_value("true");
       })},
      {"time_range", build<protos::TimeRange>([](protos::TimeRange& t) {
         t.set_time_geq(1700000000);
         // Both bounds are equal; nothing here checks their order, and the form only fixes the
         // printed shape.
         t.set_time_lt(1700000000);
       })},
  };
}

// Each builder's message is checked three ways: proto_to_dict and proto_to_json must both print
// exactly the golden form, and parsing the golden form back must rebuild the same message. The two
// size and name checks together make the map and the file hold the same set of names.
TEST(ProtoJson, GoldenFormsPrintAndParseBack) {
  const Json forms = load_forms();
  const auto all = builders();
  ASSERT_EQ(forms.size(), all.size());
  for (const auto& [name, make] : all) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(forms.contains(name));
    auto message = make();
    EXPECT_EQ(morvane::toolkit::proto_to_dict(message.get()), forms[name]);
    EXPECT_EQ(Json::parse(morvane::toolkit::proto_to_json(message.get())), forms[name]);

    // New() gives an empty message of the same concrete type, so dict_to_proto parses against the
    // right descriptor. On a mismatch the parsed message is printed for the diff.
    std::unique_ptr<pb::Message> parsed(message->New());
    morvane::toolkit::dict_to_proto(forms[name], parsed.get());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *message)) << parsed->DebugString();
  }
}

TEST(ProtoJson, CamelCaseNamesOutAndBothFormsIn) {
  playbooks::PlaybookTaskResult result;
  result.mutable_table()->mutable_total_count()->set_value(3);
  // Passing false selects camelCase field names. The total count prints as the text "3" because
  // the protobuf JSON mapping writes 64-bit integers as strings.
  EXPECT_EQ(morvane::toolkit::proto_to_dict(&result, false), Json::parse(R"({"table": {"totalCount": "3"}})"));

  // The parser takes both the camelCase JSON names and the original snake_case field names. Both
  // spellings must give identical messages.
  auto camel = morvane::toolkit::json_to_proto_as<playbooks::Datadog>(
      R"({"type": "SERVICE_METRIC_EXECUTION", "serviceMetricExecution": {"serviceName": "web", "timeseriesOffsets": [60]}})");
  auto snake = morvane::toolkit::json_to_proto_as<playbooks::Datadog>(
      R"({"type": "SERVICE_METRIC_EXECUTION", "service_metric_execution": {"service_name": "web", "timeseries_offsets": [60]}})");
  EXPECT_EQ(camel.service_metric_execution().service_name().value(), "web");
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(camel, snake));
}

TEST(ProtoJson, SecondOneofMemberReplacesTheFirstAndKeepsTheType) {
  playbooks::Grafana task;
  task.set_type(playbooks::Grafana::PROMQL_METRIC_EXECUTION);
  task.mutable_promql_metric_execution()->mutable_promql_expression()->set_value("up");
  // Setting a second member of the same oneof clears the first. The separate type field keeps its
  // earlier value, so the printed form names PROMQL_METRIC_EXECUTION next to fetch_alert_rules;
  // the printer does not reconcile the two.
  task.mutable_fetch_alert_rules();
  EXPECT_EQ(morvane::toolkit::proto_to_dict(&task),
            Json::parse(R"({"type": "PROMQL_METRIC_EXECUTION", "fetch_alert_rules": {}})"));
}

TEST(ProtoJson, UnknownFieldsAreSkippedUnknownEnumNamesRefused) {
  // json_to_proto_as skips unknown keys at any depth here: vendor_extra at the top and colour
  // inside a list entry. The known fields around them still parse.
  auto connector = morvane::toolkit::json_to_proto_as<protos::connectors::Connector>(
      R"({"type": "GRAFANA", "vendor_extra": {"a": [1, 2]}, "keys": [{"key_type": "GRAFANA_HOST", "colour": "red"}]})");
  EXPECT_EQ(connector.type(), protos::GRAFANA);
  EXPECT_EQ(connector.keys(0).key_type(), protos::GRAFANA_HOST);

  struct Case {
    const char* name;
    const char* text;
    bool ignore_unknown_fields;
  };
  // Enum names are case sensitive. An unknown enum name is refused even while unknown fields are
  // ignored, including inside a list. Unknown fields are refused only when ignore_unknown_fields
  // is false, and wrong JSON types fail like broken JSON.
  const Case refused[] = {
      {"lower-case kind", R"({"type": "grafana"})", true},
      {"unknown key kind in a list", R"({"keys": [{"key_type": "GRAFANA_HOSTS"}]})", true},
      {"unknown field when asked to refuse them", R"({"vendor_extra": 1})", false},
      {"not JSON", R"({"type": )", true},
      {"a list where a message belongs", R"({"keys": 5})", true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    protos::connectors::Connector parsed;
    try {
      morvane::toolkit::json_to_proto(c.text, &parsed, c.ignore_unknown_fields);
      ADD_FAILURE() << "parsed";
    } catch (const ProtoException& error) {
      // Using rfind with position 0 is a starts-with test: every refusal's text must begin with
      // kParseError.
      EXPECT_EQ(std::string(error.what()).rfind(morvane::toolkit::kParseError, 0), 0u) << error.what();
    }
  }
}

TEST(ProtoJson, MissingMessageOrKindHasItsFixedText) {
  // Returns the caught text, or "no error" when the call does not throw, so a missing refusal
  // shows as a text mismatch. Any other exception type is not caught and fails the test.
  auto text_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const ProtoException& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(text_of([] { morvane::toolkit::proto_to_dict(nullptr); }), "Trying to serialize None obj");
  EXPECT_EQ(text_of([] { morvane::toolkit::proto_to_json(nullptr); }), "Trying to serialize None obj");
  EXPECT_EQ(text_of([] { morvane::toolkit::json_to_proto("{}", nullptr); }), "No message class defined");
  EXPECT_EQ(text_of([] { morvane::toolkit::dict_to_proto(Json::object(), nullptr); }), "No message class defined");
}

TEST(ProtoJson, IllFormedUtf8IsRepairedBeforeItReachesThePrinter) {
  playbooks::TextResult text;
  // The explicit length of 9 keeps the raw bytes: 3 for "ok ", 2 ill-formed bytes and 4 for "
  // end". set_text is given them, so any repair happens before printing.
  morvane::toolkit::set_text(text.mutable_output(), std::string("ok \xff\xfe end", 9));
  ::testing::internal::CaptureStderr();
  Json printed = morvane::toolkit::proto_to_dict(&text);
  // Empty stderr means the printer logged no complaint about invalid UTF-8.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Each of the two ill-formed bytes became its own three-byte replacement sequence, and the
  // readable text around them is unchanged.
  EXPECT_EQ(printed["output"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");

  // The key stops after a lead byte and the value stops two bytes into a three-byte sequence. Each
  // cut sequence becomes one replacement, which shows that json_to_struct repairs keys as well as
  // values.
  Json body = {{std::string("k\xc3", 2), std::string("v\xe2\x82", 3)}};
  auto object = morvane::toolkit::json_to_struct(body);
  ::testing::internal::CaptureStderr();
  printed = morvane::toolkit::proto_to_dict(&object);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(printed, Json::parse("{\"k\xEF\xBF\xBD\": \"v\xEF\xBF\xBD\"}"));
}

TEST(ProtoJson, NonFiniteNumbersPrintAsText) {
  playbooks::TimeseriesResult::LabeledMetricTimeseries series;
  series.add_datapoints()->mutable_value()->set_value(std::numeric_limits<double>::quiet_NaN());
  series.add_datapoints()->mutable_value()->set_value(std::numeric_limits<double>::infinity());
  series.add_datapoints()->mutable_value()->set_value(-std::numeric_limits<double>::infinity());
  // Non-finite doubles print as the strings of the protobuf JSON mapping. As strings they also
  // compare equal here, which a NaN number never would.
  EXPECT_EQ(morvane::toolkit::proto_to_dict(&series),
            Json::parse(R"({"datapoints": [{"value": "NaN"}, {"value": "Infinity"}, {"value": "-Infinity"}]})"));
}

TEST(ProtoJson, StructKeepsNullsAndTypes) {
  // The body covers a null, a list of mixed kinds, an empty object and a fraction. Both
  // struct_to_json and the printer must return it unchanged.
  const Json body = Json::parse(R"({"a": null, "b": [1, "two", false, {"c": null}], "d": {}, "e": 2.5})");
  playbooks::ApiResponseResult response;
  *response.mutable_response_body() = morvane::toolkit::json_to_struct(body);
  EXPECT_EQ(morvane::toolkit::struct_to_json(response.response_body()), body);
  EXPECT_EQ(morvane::toolkit::proto_to_dict(&response)["response_body"], body);
  // A default Value has no kind set and maps to JSON null.
  EXPECT_EQ(morvane::toolkit::value_to_json(pb::Value()), nullptr);
}

// Builds a chain of the given number of {"n": ...} objects ending in "bottom". For example,
// nested(0) is "bottom" and nested(2) is {"n": {"n": "bottom"}}.
Json nested(int levels) {
  Json value = "bottom";
  for (int level = 0; level < levels; ++level) value = Json{{"n", value}};
  return value;
}

TEST(ProtoJson, DeepVendorBodyIsCutAndStillRoundTrips) {
  playbooks::PlaybookTaskResult result;
  result.set_type(playbooks::API_RESPONSE);
  *result.mutable_api_response()->mutable_response_body() = morvane::toolkit::json_to_struct(nested(200));

  Json printed = morvane::toolkit::proto_to_dict(&result);
  // The walk counts the response body itself as depth 1 and steps through "n" until it meets a
  // value that is not an object.
  const Json* level = &printed["api_response"]["response_body"];
  int depth = 1;
  while (level->is_object()) {
    level = &(*level)["n"];
    ++depth;
  }
  ASSERT_TRUE(level->is_string());
  // The printer keeps kMaxStructDepth object levels and then writes a string, so the string is
  // found at depth kMaxStructDepth + 1.
  EXPECT_EQ(depth, morvane::toolkit::kMaxStructDepth + 1);
  // The string holds the JSON text of the levels that were cut, so none of the 200 levels is lost.
  EXPECT_EQ(Json::parse(level->get<std::string>()), nested(200 - morvane::toolkit::kMaxStructDepth));

  playbooks::PlaybookTaskResult parsed;
  morvane::toolkit::dict_to_proto(printed, &parsed);
  // Parsing the cut form gives back a message equal to the original, so dict_to_proto turns the
  // cut text back into nested levels instead of keeping a string.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, result));
}

TEST(ProtoJson, LibraryMessagesGoToTheSink) {
  std::vector<std::string> lines;
  // The sink gets a level and a message from the protobuf library's log. Here each is stored as
  // one "level: message" line.
  morvane::toolkit::set_protobuf_log_sink(
      [&](std::string_view level, std::string_view message) { lines.push_back(std::string(level) + ": " + std::string(message)); });
  playbooks::TextResult text;
  // set_value skips the repair that set_text does, so the raw byte reaches serialization and the
  // library complains about UTF-8.
  text.mutable_output()->set_value(std::string("\xff", 1));  // set without repair
  std::string wire;
  ::testing::internal::CaptureStderr();
  text.SerializeToString(&wire);
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // The sink is cleared before any assertion can stop the test. A later log line would otherwise
  // be written into `lines` after it has gone out of scope.
  morvane::toolkit::set_protobuf_log_sink(nullptr);
  // Nothing reached stderr, so the complaint went to the sink instead.
  EXPECT_EQ(stderr_text, "");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("UTF-8"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace proto_json_test
