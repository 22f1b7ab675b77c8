// The hosted platform's family against the loopback vendor fake at its fixed
// API host: each task's request and shaped result, the log query (times,
// filters), the family's own task resolution, hostile ids, and failures told
// as failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/framework/resolved_task.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/render/render_api_processor.h"
#include "families/render/render_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace render_toolkit_test {
namespace {

using morvane::testing::failure_text;
using morvane::testing::ToolkitLogLines;

// TearDown checks that this key never appears in any captured log line, so a key leaking into logs
// fails whichever test caused it.
constexpr std::string_view kKey = "rnd_RenderKeyNeverShown42";

// Builds one answer in the fake's shape: a status, which is 200 unless given, and a JSON body.
Json json(Json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

// The single API host that FixedHostTest leads to its loopback fake.
std::vector<std::string> render_hosts() { return {"api.render.com"}; }

// Makes the connector the way a credentials entry would be read. The result is read with value(),
// which assumes the entry is accepted.
Connector render_connector(std::string_view key = kKey) {
  OrderedJson entry = {{"type", "RENDER"}, {"api_key", std::string(key)}};
  return credential_yaml_to_connector_proto("render", entry).value();
}

class RenderToolkit : public morvane::testing::FixedHostTest<render_hosts> {
 protected:
  void TearDown() override {
    // The fake is dropped first. Then every log line gathered during the test is searched for the
    // key.
    fake_.reset();
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  // Expects exactly one result. at() throws on an empty list, so a missing result fails instead of
  // reading out of range.
  static Json only(const TaskOutcome& outcome) {
    EXPECT_EQ(outcome.results.size(), 1u);
    return proto_to_dict(&outcome.results.at(0));
  }
  //! The query's pairs of the last request, in order.
  std::vector<std::pair<std::string, std::string>> last_query() const {
    const std::string url = fake_->requests().back()["url"];
    std::vector<std::pair<std::string, std::string>> pairs;
    const size_t mark = url.find('?');
    if (mark == std::string::npos) return pairs;
    size_t start = mark + 1;
    // Taking the smaller of the next '&' position and the URL's size makes the last pair end at
    // the end of the URL.
    while (start <= url.size()) {
      const size_t amp = std::min(url.find('&', start), url.size());
      const std::string pair = url.substr(start, amp - start);
      const size_t eq = pair.find('=');
      pairs.emplace_back(pair.substr(0, eq), http::percent_decode(pair.substr(eq + 1)));
      start = amp + 1;
    }
    return pairs;
  }

  ToolkitLogLines log_;
  RenderSourceManager manager_;
};

// A time with Z is sent as is, one without a zone is taken as UTC, and an offset is shifted to
// UTC. Thirteen digits are read as epoch milliseconds and ten as seconds, so both epoch cases name
// the same instant. Text that is not a time is passed through unchanged.
TEST(RenderLogTime, IsoTextsAndEpochNumbersBecomeUtcText) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"an hour ago", "an hour ago"},
  };
  for (const auto& [given, sent] : cases) EXPECT_EQ(render_log_time(given), sent) << given;
  // Filter text is split on commas, each piece is trimmed, and empty pieces are dropped. Text
  // holding only separators gives no values.
  EXPECT_EQ(render_filter_values(" error , warn ,"), (std::vector<std::string>{"error", "warn"}));
  EXPECT_TRUE(render_filter_values(" , ").empty());
}

TEST_F(RenderToolkit, TasksAskTheirPathAndShapeListsAndObjects) {
  // Routes are keyed by method and path. A listing answer is a JSON array of wrapper objects, each
  // holding one deploy or service.
  start_fake({{"GET /v1/services/srv-1/deploys", json({{{"deploy", {{"id", "dep-1"}}}}, {{"deploy", {{"id", "dep-2"}}}}})},
              {"GET /v1/services/srv-1/deploys/dep-1", json({{"id", "dep-1"}, {"status", "live"}})},
              {"GET /v1/services", json({{{"service", {{"id", "srv-1"}}}}})},
              {"GET /v1/services/srv-1", json({{"id", "srv-1"}, {"ownerId", "tea-1"}})}});
  const Connector render = render_connector();
  struct Case {
    RenderTask::TaskType type;
    std::function<void(RenderTask&)> fill;
    std::string path;
    std::string request_url;
    Json body;
  };
  // path is the URL the fake received, with the /v1 prefix and any query. request_url is what the
  // result reports, without either. A listing is shaped into its plural name plus a count, and a
  // single object is returned as it came.
  const Case cases[] = {
      {RenderTask::LIST_DEPLOYS, [](RenderTask& t) { t.mutable_list_deploys()->mutable_service_id()->set_value("srv-1"); },
       "/v1/services/srv-1/deploys", "/services/srv-1/deploys",
       {{"deploys", {{{"deploy", {{"id", "dep-1"}}}}, {{"deploy", {{"id", "dep-2"}}}}}}, {"count", 2}}},
      {RenderTask::GET_DEPLOY,
       [](RenderTask& t) {
         t.mutable_get_deploy()->mutable_service_id()->set_value("srv-1");
         t.mutable_get_deploy()->mutable_deploy_id()->set_value("dep-1");
       },
       "/v1/services/srv-1/deploys/dep-1", "/services/srv-1/deploys/dep-1", {{"id", "dep-1"}, {"status", "live"}}},
      {RenderTask::LIST_SERVICES, [](RenderTask&) {}, "/v1/services?limit=100", "/services",
       {{"services", {{{"service", {{"id", "srv-1"}}}}}}, {"count", 1}}},
      {RenderTask::GET_SERVICE, [](RenderTask& t) { t.mutable_get_service()->mutable_service_id()->set_value("srv-1"); },
       "/v1/services/srv-1", "/services/srv-1", {{"id", "srv-1"}, {"ownerId", "tea-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RenderTask task;
    task.set_type(c.type);
    c.fill(task);
    PlaybookTask playbook_task;
    playbook_task.set_source(core::protos::RENDER);
    *playbook_task.mutable_render() = task;
    // The LIST_SERVICES case fills nothing, so an empty list_services member is set here to give
    // the task a definition before resolution.
    if (task.task_case() == RenderTask::TASK_NOT_SET) playbook_task.mutable_render()->mutable_list_services();
    // The task goes through resolution and then through the executor from the manager's callable
    // map, the same dispatch the family registers, not a direct call.
    const ResolvedTask resolved = manager_.get_resolved_task(Json::object(), playbook_task);
    const auto& entry = manager_.get_task_type_callable_map().at(c.type);
    TaskOutcome outcome = entry.executor({}, *resolved.task_message, &render);
    // Any bulk texts are folded into the results first, so the response body can be compared as
    // JSON.
    fold_bulk_texts(outcome);
    const Json result = only(outcome);
    ASSERT_EQ(result["type"], "API_RESPONSE") << result.dump();
    EXPECT_EQ(result["api_response"]["request_url"], c.request_url);
    EXPECT_EQ(result["api_response"]["response_body"], c.body);
    const Json request = fake_->requests().back();
    EXPECT_EQ(request["url"], c.path);
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + std::string(kKey));
    EXPECT_EQ(request["headers"]["accept"], "application/json");
  }
}

// The service is read first to find its ownerId. The log query is then sent as ownerId, resource,
// startTime and endTime, followed by one level pair per filter value.
TEST_F(RenderToolkit, LogsReadTheOwnerThenAskTheWindowAndFilters) {
  start_fake({{"GET /v1/services/srv-1", json({{"id", "srv-1"}, {"ownerId", "tea-9"}})},
              {"GET /v1/services/srv-2", json({{"id", "srv-2"}})},
              {"GET /v1/logs", json({{"logs", Json::array()}, {"hasMore", false}})}});
  const Connector render = render_connector();
  RenderTask task;
  task.set_type(RenderTask::FETCH_LOGS);
  auto* logs = task.mutable_fetch_logs();
  logs->mutable_service_id()->set_value("srv-1");
  logs->mutable_level()->set_value(" error , warn ,");
  Json result = only(manager_.execute_fetch_logs({}, task, &render));
  EXPECT_EQ(result["api_response"]["request_url"], "/services/srv-1/logs");
  auto query = last_query();
  // Six pairs: owner and resource, the two window ends, and the two levels left after trimming,
  // with the empty last piece dropped.
  ASSERT_EQ(query.size(), 6u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"ownerId", "tea-9"}));
  EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"resource", "srv-1"}));
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(query[2].second, utc)) << query[2].second;
  EXPECT_TRUE(std::regex_match(query[3].second, utc)) << query[3].second;
  // Both ends use the same fixed-width UTC format, so comparing them as strings compares them as
  // times: the default window starts before it ends.
  EXPECT_LT(query[2].second, query[3].second);
  EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"level", "error"}));
  EXPECT_EQ(query[5], (std::pair<std::string, std::string>{"level", "warn"}));

  // Milliseconds and seconds name one time; a limit of 0 is not sent.
  for (const char* start : {"1700000000000", "1700000000"}) {
    logs->mutable_start_time()->set_value(start);
    logs->mutable_end_time()->set_value("2023-11-15T00:00:00Z");
    logs->mutable_limit()->set_value(0);
    logs->clear_level();
    logs->mutable_status_code()->set_value("5*");
    (void)manager_.execute_fetch_logs({}, task, &render);
    query = last_query();
    EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"startTime", "2023-11-14T22:13:20Z"})) << start;
    EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"endTime", "2023-11-15T00:00:00Z"}));
    EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"statusCode", "5*"}));
    EXPECT_EQ(query.size(), 5u);
  }

  // The service answer for srv-2 has no ownerId, so the log fetch stops before asking for logs.
  logs->mutable_service_id()->set_value("srv-2");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_logs({}, task, &render); }),
            "Error executing fetch logs task: Failed to fetch logs: Could not find ownerId in service data");
  // An id made only of spaces counts as missing.
  logs->mutable_service_id()->set_value(" ");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_logs({}, task, &render); }),
            "Error executing fetch logs task: Service ID is required");
}

// A page of logs is written straight as the body's text; one listing more
// entries than were asked for keeps the first ones and says so, and a page
// without entries reads as answered.
TEST_F(RenderToolkit, LogPagesAreWrittenAsTextAndOnePastTheLimitIsCut) {
  // The fake hands out its three log answers in turn, one per call: a full page, a page whose logs
  // are null, and a 400 refusal.
  const Json entries = {{{"id", "l1"}, {"message", "GET /health 200"}, {"labels", {{{"name", "level"}, {"value", "info"}}}}},
                        {{"id", "l2"}, {"message", "timeout"}, {"timestamp", "2024-05-01T10:00:00Z"}},
                        {{"id", "l3"}, {"message", "retry"}}};
  start_fake({{"GET /v1/services/srv-1", json({{"id", "srv-1"}, {"ownerId", "tea-9"}})},
              {"GET /v1/logs",
               Json::array({json({{"logs", entries}, {"hasMore", true}, {"nextStartTime", "2024-05-01T10:00:01Z"}}),
                            json({{"logs", nullptr}, {"hasMore", false}}),
                            json({{"message", "invalid ownerId"}}, 400)})}});
  const Connector render = render_connector();
  RenderTask task;
  task.set_type(RenderTask::FETCH_LOGS);
  task.mutable_fetch_logs()->mutable_service_id()->set_value("srv-1");
  task.mutable_fetch_logs()->mutable_limit()->set_value(2);
  TaskOutcome outcome = manager_.execute_fetch_logs({}, task, &render);
  // The page arrives as one bulk text, which is folded into the result below.
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  fold_bulk_texts(outcome);
  Json result = only(outcome);
  EXPECT_EQ(result["api_response"]["response_body"],
            (Json{{"logs", {entries[0], entries[1]}}, {"hasMore", true}, {"nextStartTime", "2024-05-01T10:00:01Z"}}));
  // With a limit of 2 against 3 entries, the first 2 are kept. hasMore and nextStartTime are kept
  // as the vendor sent them, and the metadata tells how many were listed and how many returned.
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 3 logs; the first 2 are returned");

  // A page with null logs is returned unchanged and counts as answered, with no cut noted.
  outcome = manager_.execute_fetch_logs({}, task, &render);
  fold_bulk_texts(outcome);
  result = only(outcome);
  EXPECT_EQ(result["api_response"]["response_body"], (Json{{"logs", nullptr}, {"hasMore", false}}));
  EXPECT_FALSE(result.contains("metadata") && result["metadata"].contains("cut")) << result.dump();

  // The refusal's status and the vendor's message both appear in the failure text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_logs({}, task, &render); }),
            "Error executing fetch logs task: Failed to fetch logs: Render answered 400: invalid ownerId");
}

// Resolution leaves the {{service}} placeholder untouched even when a value for it is given, and
// adds no task-local variables.
TEST_F(RenderToolkit, ResolutionChecksTheTaskAndKeepsItUnchanged) {
  PlaybookTask task;
  task.set_source(core::protos::RENDER);
  auto* render = task.mutable_render();
  render->set_type(RenderTask::GET_DEPLOY);
  render->mutable_get_deploy()->mutable_service_id()->set_value("{{service}}");
  render->mutable_get_deploy()->mutable_deploy_id()->set_value("dep-1");
  const ResolvedTask resolved = manager_.get_resolved_task({{"{{service}}", "srv-9"}}, task);
  EXPECT_EQ(dynamic_cast<const RenderTask&>(*resolved.task_message).get_deploy().service_id().value(), "{{service}}");
  EXPECT_TRUE(resolved.task_local_variables.empty());

  const std::string prefix = "RenderSourceManager.get_resolved_task:: ";
  struct Case {
    std::function<void(PlaybookTask&)> change;
    std::string told;
  };
  // Each case breaks one thing: the source, the presence of the family's task, the task type
  // number, or a required id, here missing from an empty get_service. Each failure text is
  // prefixed with the manager and method name.
  const Case cases[] = {
      {[](PlaybookTask& t) { t.set_source(core::protos::SENTRY); }, "Applicable Source not found for task"},
      {[](PlaybookTask& t) { t.clear_render(); }, "No task definition found for: render"},
      {[](PlaybookTask& t) { t.mutable_render()->set_type(static_cast<RenderTask::TaskType>(9)); },
       "Task type 9 not supported for source: render"},
      {[](PlaybookTask& t) { t.mutable_render()->mutable_get_service(); t.mutable_render()->set_type(RenderTask::GET_SERVICE); },
       "Required fields missing for task type: GET_SERVICE"},
  };
  for (const auto& c : cases) {
    // Each case starts from a copy of the valid task, so only that case's change is tested.
    PlaybookTask changed = task;
    c.change(changed);
    EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.get_resolved_task(Json::object(), changed); }), prefix + c.told);
  }
}

// Each id is percent-encoded into a single path segment: '/', '?' and '#' are escaped, and '%'
// itself becomes %25, so an id that already looks encoded is not decoded into a path step.
TEST_F(RenderToolkit, HostileIdsStayOneSegment) {
  start_fake({{"/", json(Json::object())}});
  const Connector render = render_connector();
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "/v1/services/..%2Fx/deploys"},
      {"a?b", "/v1/services/a%3Fb/deploys"},
      {"a#b", "/v1/services/a%23b/deploys"},
      {"%2e%2e", "/v1/services/%252e%252e/deploys"},
  };
  RenderTask task;
  task.set_type(RenderTask::LIST_DEPLOYS);
  for (const auto& [id, path] : cases) {
    task.mutable_list_deploys()->mutable_service_id()->set_value(id);
    EXPECT_THROW(manager_.execute_list_deploys({}, task, &render), ToolkitError);  // the fake knows no such path
    EXPECT_EQ(fake_->requests().back()["url"], path) << id;
  }
}

// The service listing is read page after page by cursor to its end or the
// bound; a later page that fails, or the bound, keeps what was listed and
// says where the walk stopped, while a first page that fails is the failure.
TEST_F(RenderToolkit, ServicesAreReadToTheirEndOrTheBound) {
  // Each item carries its own cursor, c0, c1 and so on. A page starting at 0 with 100 items ends
  // with c99, which is why the second route asks for cursor=c99.
  const auto page = [](int first, int count) {
    Json items = Json::array();
    for (int i = first; i < first + count; ++i) {
      items.push_back({{"cursor", "c" + std::to_string(i)}, {"service", {{"id", "srv-" + std::to_string(i)}}}});
    }
    return json(items);
  };
  // A 200 answer whose body is a sign-in HTML page rather than JSON.
  const Json html = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<html><head><title>Sign in to continue</title></head></html>"}};
  struct Case {
    std::string name;
    Json second_page;  // null: one page only
    Json first_page;
    size_t bound;
    size_t kept;
    std::vector<std::string> cut;  // empty: none
  };
  // Two pages give 100 + 2 = 102 services with no cut. A bound of 3 over a page of 5 keeps 3. A
  // failing second page, or an HTML one, keeps the first 100, and the cut names the page, the
  // status or page, and the vendor's words or the page title.
  const Case cases[] = {
      {"two pages to the end", page(100, 2), page(0, 100), 5000, 102, {}},
      {"more than the bound", nullptr, page(0, 5), 3, 3, {"stopped at 3 services; the rest was not listed"}},
      {"a later page fails", json({{"message", "backend down"}}, 500), page(0, 100), 5000, 100,
       {"page 2 of services failed after 100 were listed", "Render answered 500: backend down"}},
      {"an HTML page mid-walk", html, page(0, 100), 5000, 100, {"page 2 of services", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json routes = {{"GET /v1/services", c.first_page}};
    if (!c.second_page.is_null()) routes["GET /v1/services?cursor=c99"] = c.second_page;
    start_fake(routes);
    std::string cut;
    // The cut text stays empty unless the walk stopped early.
    const Json services = RenderAPIProcessor(std::string(kKey)).list_services(false, &cut, c.bound);
    EXPECT_EQ(services.size(), c.kept);
    if (c.cut.empty()) {
      EXPECT_EQ(cut, "");
    }
    for (const auto& part : c.cut) EXPECT_NE(cut.find(part), std::string::npos) << cut;
  }
  // Each page asks for the most Render gives, after the last item's cursor.
  const auto sent = fake_->requests();
  EXPECT_NE(sent.back()["url"].get<std::string>().find("cursor=c99"), std::string::npos) << sent.back().dump();
  EXPECT_NE(sent.back()["url"].get<std::string>().find("limit=100"), std::string::npos) << sent.back().dump();

  // The task answers what was listed next to the cut; a first page that
  // fails fails the task.
  start_fake({{"GET /v1/services", page(0, 100)}, {"GET /v1/services?cursor=c99", json({{"message", "down"}}, 503)}});
  const Connector render = render_connector();
  RenderTask task;
  task.set_type(RenderTask::LIST_SERVICES);
  // The task still answers: the count covers the first page only, and the body carries the cut
  // naming the 503.
  const Json body = only(manager_.execute_list_services({}, task, &render))["api_response"]["response_body"];
  EXPECT_EQ(body["count"], 100);
  EXPECT_NE(body.value("cut", "").find("Render answered 503: down"), std::string::npos) << body.dump();
  // When the first page itself fails, nothing has been listed, so the whole task fails.
  start_fake({{"GET /v1/services", json({{"message", "unauthorized"}}, 401)}});
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_list_services({}, task, &render); }),
            "Error executing list services task: Failed to list services: Render answered 401: unauthorized");
}

TEST_F(RenderToolkit, FailuresAreToldAsFailures) {
  const morvane::testing::ClosedPort closed;  // where nothing listens
  // Each row of the table through a task and through the connection test,
  // on one fake; the closed port is the API host led where nothing listens.
  const auto outcome = [&](const Json& answer, const std::function<void()>& body) {
    // Only rows marked closed_port set MORVANE_TEST_CONNECT_TO, which leads the API host's port
    // 443 to the closed loopback port. The optional resets it when the lambda returns.
    std::optional<morvane::testing::ScopedEnv> nowhere;
    if (answer.value("closed_port", false)) {
      nowhere.emplace("MORVANE_TEST_CONNECT_TO",
                      "api.render.com:443:127.0.0.1:" + std::to_string(closed.port()));
    }
    try {
      body();
      // The outcome is success, or failure with the error text, which is the shape
      // expect_vendor_failures_told compares against each table row.
      return Json{{"success", true}};
    } catch (const ToolkitError& error) {
      return Json{{"success", false}, {"error", error.what()}};
    }
  };
  const auto call = [&](const Json& answer) {
    start_fake({{"GET /v1/services", answer}});
    const Connector render = render_connector();
    RenderTask task;
    task.set_type(RenderTask::LIST_SERVICES);
    return outcome(answer, [&] { (void)manager_.execute_list_services({}, task, &render); });
  };
  // Builds a vendor-style error body from a message.
  const auto words = [](const std::string& text) { return Json{{"message", text}}; };
  // The empty list of services is passed as the well-formed answer, next to the shape-failure rows
  // for a services listing.
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "not a list of services"), call, json(Json::array()));
  // One service: an object with its id, never a sign-in page's "service".
  const auto service_call = [&](const Json& answer) {
    start_fake({{"GET /v1/services/srv-1", answer}});
    const Connector render = render_connector();
    RenderTask task;
    task.set_type(RenderTask::GET_SERVICE);
    task.mutable_get_service()->mutable_service_id()->set_value("srv-1");
    return outcome(answer, [&] { (void)manager_.execute_get_service({}, task, &render); });
  };
  morvane::testing::expect_vendor_failures_told(morvane::testing::vendor_shape_failure_cases(words, "not a service"),
                                                service_call, json({{"id", "srv-1"}, {"name", "web"}}));

  // The connection test passes only on the vendor's list of services.
  const auto test_call = [&](const Json& answer) {
    start_fake({{"GET /v1/services", answer}});
    return outcome(answer, [&] {
      // A false result from the connection test is turned into a ToolkitError, so it is told the
      // same way as a thrown failure.
      if (!manager_.test_connector_processor(render_connector())) throw ToolkitError("not connected");
    });
  };
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "not a list of services"), test_call, json(Json::array()));

  // Previews the server refuses are asked for once more without.
  start_fake({{"GET /v1/services?includePreviews=true", json({{"message", "unknown parameter"}}, 400)},
              {"GET /v1/services", json(Json::array())}});
  RenderTask previews;
  previews.set_type(RenderTask::LIST_SERVICES);
  previews.mutable_list_services()->mutable_include_previews()->set_value(true);
  const Connector render = render_connector();
  // The request count is taken before the call: the first request, with previews, is refused with
  // a 400, and exactly one more is sent without the parameter.
  const size_t earlier = fake_->requests().size();  // the fakes of one test share their record
  EXPECT_EQ(only(manager_.execute_list_services({}, previews, &render))["api_response"]["response_body"]["count"], 0);
  EXPECT_EQ(fake_->requests().size() - earlier, 2u);

  // The connection test, and connectors without a key.
  const std::pair<Json, std::string> tests[] = {
      {json({{"message", "unauthorized"}}, 401),
       "Render API connection failed: Invalid API key (Render answered 401: unauthorized)"},
      {json({{"message", "forbidden"}}, 403),
       "Render API connection failed: API key lacks required permissions (Render answered 403: forbidden)"},
      // A sign-in page under the refusal is named as a page, with the hint.
      {{{"status", 401},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<!DOCTYPE html><html><head><title>Sign in to Render</title></head><body>...</body></html>"}},
       "Render API connection failed: Invalid API key (Render answered 401 with an HTML page: Sign in to Render)"},
      {json({{"message", "down"}}, 503), "Render API connection failed: Render answered 503: down"},
  };
  for (const auto& [answer, told] : tests) {
    start_fake({{"GET /v1/services", answer}});
    // A 401 or 403 gets a hint about the key, an HTML refusal is named by its page title, and any
    // other status is told plainly.
    EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.test_connector_processor(render_connector("wrong")); }), told);
  }
  // A connector with no keys at all fails with one text. One that has an API key entry with no
  // value set fails with another.
  Connector keyless;
  keyless.set_type(core::protos::RENDER);
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_list_services({}, previews, &keyless); }),
            "Error executing list services task: Render connector keys are required");
  auto* other = keyless.add_keys();
  other->set_key_type(core::protos::RENDER_API_KEY);
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_list_services({}, previews, &keyless); }),
            "Error executing list services task: Render API key is required in connector keys");
}

}  // namespace
}  // namespace render_toolkit_test
}  // namespace morvane::toolkit
