// The incident services' processors and tasks against a loopback fake of
// each vendor's API at its fixed host: what each task sends (method, path,
// key, body) and what it answers, ids that cannot change the path, and
// vendor failures told as failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/resolved_task.h"
#include "core/framework/source_facade.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/opsgenie/opsgenie_api_processor.h"
#include "families/opsgenie/opsgenie_source_manager.h"
#include "families/rootly/rootly_api_processor.h"
#include "families/zenduty/zenduty_api_processor.h"
#include "tests/support/failure_text.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace incident_toolkit_test {
namespace {

using morvane::testing::ToolkitLogLines;

// Each key is sent only to its own vendor. TearDown looks for every one of them in each captured
// log line.
constexpr std::string_view kPdKey = "pd_u+TestKeyNeverLogged_7c1";
constexpr std::string_view kRootlyKey = "rootly_TestKeyNeverLogged_2be";
constexpr std::string_view kZendutyKey = "zd_TestKeyNeverLogged_9a4";
constexpr std::string_view kGenieKey = "genie-TestKeyNeverLogged-51d";

// The hosts the fixture serves from the loopback fake, one per incident service.
std::vector<std::string> incident_hosts() {
  return {"api.pagerduty.com", "api.rootly.com", "www.zenduty.com", "api.opsgenie.com"};
}

// Writes pass 201 or 202. Reads use the default 200.
Json ok(Json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

class IncidentToolkit : public morvane::testing::FixedHostTest<incident_hosts> {
 protected:
  void TearDown() override {
    // The fake is released before the log lines are read. Then every key is checked against every
    // line.
    fake_.reset();
    for (const auto& line : log_.lines()) {
      for (auto key : {kPdKey, kRootlyKey, kZendutyKey, kGenieKey}) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
      }
    }
  }

  void start(const Json& routes) {
    // Removes the file the fake's request log is named after before each start, so the requests
    // read afterwards are only those made since this start. The one-request and no-request checks
    // rely on this.
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    start_fake(routes);
  }
  std::vector<Json> requests() const { return fake_->requests(); }

  //! The credentials-file entry of each kind, under the connector name "c".
  static OrderedJson entry(const std::string& source) {
    // PagerDuty also needs configured_email, which the note case expects to see as the From
    // header.
    if (source == "PAGER_DUTY") {
      return {{"type", source}, {"api_key", std::string(kPdKey)}, {"configured_email", "oncall@acme.test"}};
    }
    if (source == "ROOTLY") return {{"type", source}, {"api_key", std::string(kRootlyKey)}};
    if (source == "ZENDUTY") return {{"type", source}, {"api_key", std::string(kZendutyKey)}};
    // Any other source falls through to the Opsgenie key.
    return {{"type", source}, {"api_key", std::string(kGenieKey)}};
  }

  //! Runs `member` (the kind's task message as JSON) through the source
  //! facade, as a playbook step does: the result as a dictionary.
  static Json run(const std::string& source, const std::string& member_name, const Json& member) {
    // The task names the connector "c", which is the one key in the credentials map built below.
    Json task = {{"source", source}, {"task_connector_sources", {{{"name", "c"}}}}, {member_name, member}};
    const auto parsed = dict_to_proto_as<PlaybookTask>(task);
    const OrderedJson loaded = {{"c", entry(source)}};
    TimeRange range;
    // A fixed range 7200 seconds long, so every run sees the same times.
    range.set_time_geq(1714557600);
    range.set_time_lt(1714564800);
    // The facade runs the task the way a playbook step does, and its first result comes back as a
    // dictionary.
    const auto outcome = source_facade().execute_task(range, Json::object(), parsed, &loaded);
    EXPECT_EQ(outcome.results.size(), 1u);
    // With no result, a null Json is returned, after the expectation above has already failed.
    return outcome.results.empty() ? Json() : proto_to_dict(&outcome.results.at(0));
  }
  static Json opsgenie(const std::string& type, const std::string& member, const Json& fields) {
    // Opsgenie tasks nest the operation under its own member next to "type".
    return run("OPS_GENIE", "ops_genie", {{"type", type}, {member, fields}});
  }
  //! {"success": false, "error": ...} for a failed result, else {"success": true}.
  static Json told(const Json& result) {
    // Reduces a result to the outcome shape the failure table reads.
    if (result.contains("error")) return {{"success", false}, {"error", result["error"]}};
    return {{"success", true}};
  }

  ToolkitLogLines log_;
};

// --- PagerDuty, Rootly, Zenduty: one write each --------------------------------

TEST_F(IncidentToolkit, NoteAndEventTasksSendTheVendorsRequestAndAnswerItsReply) {
  // `route` is what the fake answers, `reply` is its body, and `path`, `authorization`,
  // `content_type` and `body` are what the single request must carry.
  struct Case {
    std::string name, source, member;
    Json task;
    std::string route;
    Json reply;
    std::string path, authorization, content_type;
    Json body;
  };
  // Each family authorizes differently: "Token token=", "Bearer" and "Token". Rootly's body
  // follows the JSON:API type, with the content under attributes.event and visibility internal.
  const Case cases[] = {
      {"pagerduty", "PAGER_DUTY", "pager_duty",
       {{"type", "SEND_NOTE"}, {"send_note", {{"incident_id", "Q1ZNG1"}, {"note", "Rolled back checkout"}}}},
       "POST /incidents/Q1ZNG1/notes", {{"note", {{"id", "PWL7QXS"}, {"content", "Rolled back checkout"}}}},
       "/incidents/Q1ZNG1/notes", "Token token=" + std::string(kPdKey), "application/json",
       {{"note", {{"content", "Rolled back checkout"}}}}},
      {"rootly", "ROOTLY", "rootly",
       {{"type", "SEND_TIMELINE_EVENT"}, {"send_timeline_event", {{"incident_id", "inc-7"}, {"content", "Paged db"}}}},
       "POST /v1/incidents/inc-7/events/", {{"data", {{"id", "ev-1"}, {"type", "incident_events"}}}},
       "/v1/incidents/inc-7/events/", "Bearer " + std::string(kRootlyKey), "application/vnd.api+json",
       {{"data", {{"type", "incident_events"}, {"attributes", {{"event", "Paged db"}, {"visibility", "internal"}}}}}}},
      {"zenduty", "ZENDUTY", "zenduty",
       {{"type", "SEND_NOTE"}, {"send_note", {{"incident_number", "42"}, {"note", "Failover done"}}}},
       "POST /api/incidents/42/note/", {{"unique_id", "n-9"}, {"note", "Failover done"}},
       "/api/incidents/42/note/", "Token " + std::string(kZendutyKey), "application/json",
       {{"note", "Failover done"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each write is answered 201 with the case's reply.
    start({{c.route, ok(c.reply, 201)}});
    const Json result = run(c.source, c.member, c.task);
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    // The vendor's reply comes back unchanged as the response body.
    EXPECT_EQ(result["api_response"]["response_body"], c.reply);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["url"], c.path);
    EXPECT_EQ(sent[0]["headers"]["authorization"], c.authorization);
    EXPECT_EQ(sent[0]["headers"]["content-type"], c.content_type);
    // The body is compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), c.body);
    if (c.source == "PAGER_DUTY") {
      // The PagerDuty note must carry the entry's configured_email as the From header.
      EXPECT_EQ(sent[0]["headers"]["from"], "oncall@acme.test");
    }
  }
}

TEST_F(IncidentToolkit, NoteTasksWithoutAnIncidentSendNothing) {
  // No routes are configured, so any request would still be recorded and caught by the final
  // check.
  start(Json::object());
  // The PagerDuty message is checked in full. It shows the wrapping each failure gets from the
  // facade and the source.
  EXPECT_EQ(run("PAGER_DUTY", "pager_duty", {{"type", "SEND_NOTE"}, {"send_note", {{"note", "x"}}}})["error"],
            "Error while executing task: Error while executing task for source: pager_duty with error: "
            "Task execution Failed:: No PagerDuty incident found");
  EXPECT_NE(run("ROOTLY", "rootly", {{"type", "SEND_TIMELINE_EVENT"}, {"send_timeline_event", {{"content", "x"}}}})
                ["error"].get<std::string>().find("No Rootly incident found"),
            std::string::npos);
  EXPECT_NE(run("ZENDUTY", "zenduty", {{"type", "SEND_NOTE"}, {"send_note", {{"note", "x"}}}})["error"]
                .get<std::string>()
                .find("No ZenDuty incident found"),
            std::string::npos);
  // A task with no incident fails before it sends anything.
  EXPECT_TRUE(requests().empty());
}

// Ids from a task reach the vendor as one encoded segment: nothing in them
// can climb the path, start a query or cut it with a fragment.
TEST_F(IncidentToolkit, HostileIdsReachTheVendorAsOneEncodedSegment) {
  struct Case {
    std::string id, segment;
  };
  // Path, query and fragment characters are percent-encoded. An id that is already encoded has its
  // "%" encoded again ("%2e%2e" becomes "%252e%252e"), so it cannot be decoded into "..".
  const Case cases[] = {{"../x", "..%2Fx"}, {"a?b", "a%3Fb"}, {"a#b", "a%23b"}, {"%2e%2e", "%252e%252e"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One route per call below, each at the encoded segment. Requests to any other path would not
    // match.
    start({{"POST /incidents/" + c.segment + "/notes", ok({{"note", {{"id", "N1"}}}}, 201)},
           {"POST /v1/incidents/" + c.segment + "/events/", ok({{"data", Json::object()}}, 201)},
           {"GET /v2/alerts/" + c.segment, ok({{"data", {{"id", "a"}}}})},
           {"POST /v1/incidents/" + c.segment + "/notes", ok({{"result", "Request will be processed"}}, 202)}});
    EXPECT_FALSE(run("PAGER_DUTY", "pager_duty",
                     {{"type", "SEND_NOTE"}, {"send_note", {{"incident_id", c.id}, {"note", "n"}}}})
                     .contains("error"));
    const Json event = {{"incident_id", c.id}, {"content", "n"}};
    EXPECT_FALSE(run("ROOTLY", "rootly", {{"type", "SEND_TIMELINE_EVENT"}, {"send_timeline_event", event}})
                     .contains("error"));
    // Opsgenie's alert read and incident note put the id in the path too.
    EXPECT_FALSE(opsgenie("GET_ALERT", "get_alert", {{"alert_id", c.id}}).contains("error"));
    EXPECT_FALSE(
        opsgenie("ADD_INCIDENT_NOTE", "add_incident_note", {{"incident_id", c.id}, {"note", "n"}}).contains("error"));
    const auto sent = requests();
    // Four calls must make exactly four requests, read back in the order made.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["url"], "/incidents/" + c.segment + "/notes");
    EXPECT_EQ(sent[1]["url"], "/v1/incidents/" + c.segment + "/events/");
    // identifierType=id comes after the encoded segment, so the query begins only where Opsgenie's
    // own parameter does.
    EXPECT_EQ(sent[2]["url"], "/v2/alerts/" + c.segment + "?identifierType=id");
    EXPECT_EQ(sent[3]["url"], "/v1/incidents/" + c.segment + "/notes?identifierType=id");
  }
}

// Each family's writes and reads meet the same refusals: each is a failure
// naming the vendor's status and words, within the time-out, never a
// "success" carrying nothing.
TEST_F(IncidentToolkit, VendorFailuresAreToldAsFailures) {
  // These services share the error body shape {"message": words}.
  const auto error_body = [](const std::string& words) { return Json{{"message", words}}; };
  // The stall row is met by every family at once, after the others.
  auto cases = morvane::testing::without_row(morvane::testing::vendor_failure_cases(error_body), "stall");
  // An incident that is not there is a failure too, not an empty success.
  cases.push_back({"404", morvane::testing::with_error_body({{"status", 404}}, error_body("Incident Not Found")),
                   {"404", "Incident Not Found"}});
  // `route` is the one path the family's call reaches. `empty` is the well-formed answer passed
  // last to the table.
  struct Family {
    std::string name, route;
    std::function<Json()> call;
    Json empty;
  };
  const std::vector<Family> families = {
      {"pagerduty", "POST /incidents/P1/notes",
       [] {
         return told(run("PAGER_DUTY", "pager_duty",
                         {{"type", "SEND_NOTE"}, {"send_note", {{"incident_id", "P1"}, {"note", "n"}}}}));
       },
       ok({{"note", Json::object()}}, 201)},
      {"rootly", "POST /v1/incidents/R1/events/",
       [] {
         const Json event = {{"incident_id", "R1"}, {"content", "n"}};
         return told(run("ROOTLY", "rootly", {{"type", "SEND_TIMELINE_EVENT"}, {"send_timeline_event", event}}));
       },
       ok({{"data", Json::object()}}, 201)},
      {"zenduty", "POST /api/incidents/3/note/",
       [] {
         const Json note = {{"incident_number", "3"}, {"note", "n"}};
         return told(run("ZENDUTY", "zenduty", {{"type", "SEND_NOTE"}, {"send_note", note}}));
       },
       ok(Json::object(), 201)},
      {"opsgenie", "GET /v2/alerts",
       [] { return told(opsgenie("LIST_ALERTS", "list_alerts", {{"query", "status:open"}})); },
       ok({{"data", Json::array()}})},
  };
  // Each family's route is added here with a stall, so the side-by-side run needs one fake for all
  // of them.
  Json stalled = Json::object();
  std::vector<std::pair<std::string, std::function<Json()>>> stall_calls;
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const Json& answer) {
          // Each row restarts the fake with only the family's route answering as that row says.
          start({{family.route, answer}});
          return family.call();
        },
        family.empty);
    stalled[family.route] = {{"stall", true}};
    stall_calls.emplace_back(family.name, family.call);
  }
  // A single start serves every stalled route at once.
  start(stalled);
  morvane::testing::expect_stalls_told_side_by_side(stall_calls);
}

TEST_F(IncidentToolkit, EveryServiceTellsEveryFailureOfItsTestAndATask) {
  // Rows marked closed_port are led here.
  const morvane::testing::ClosedPort closed;  // where nothing listens
  const auto words = [](const std::string& text) { return Json{{"message", text}}; };
  struct Family {
    // `host` is the API host the closed-port row leads away. `test_route` and `task_route` are
    // what the connection test and the task reach.
    std::string name, source, host, test_route, task_route;
    std::function<Json()> task;
    Json test_success, task_success;
    std::vector<morvane::testing::VendorFailureCase> more_test_cases, more_task_cases;
  };
  const std::vector<Family> families = {
      {"pagerduty", "PAGER_DUTY", "api.pagerduty.com", "GET /users", "POST /incidents/P1/notes",
       [] {
         return told(run("PAGER_DUTY", "pager_duty",
                         {{"type", "SEND_NOTE"}, {"send_note", {{"incident_id", "P1"}, {"note", "n"}}}}));
       },
       ok({{"users", Json::array()}, {"more", false}}), ok({{"note", {{"id", "N1"}}}}, 201),
       {{"JSON of another shape", ok({{"status", "ok"}}), {"200", "not a list of users"}}},
       // A note is written only when the vendor answers with it.
       {{"empty 201", {{"status", 201}, {"body", ""}}, {"201", "empty body"}},
        {"JSON of another shape", ok(Json::object(), 201), {"201", "not the note created"}}}},
      {"opsgenie", "OPS_GENIE", "api.opsgenie.com", "GET /v2/escalations", "GET /v2/alerts",
       [] { return told(opsgenie("LIST_ALERTS", "list_alerts", {{"query", "status:open"}})); },
       ok({{"data", Json::array()}, {"took", 0.01}}), ok({{"data", Json::array()}}),
       {{"JSON of another shape", ok({{"result", "ok"}}), {"200", "not a list of escalations"}}},
       // Never "No alerts found" for an answer that is not Opsgenie's list.
       {{"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}},
        {"JSON of another shape", ok({{"result", "ok"}}), {"200", "not a list under data"}}}},
      {"rootly", "ROOTLY", "api.rootly.com", "GET /v1/users/me", "POST /v1/incidents/R1/events/",
       [] {
         const Json event = {{"incident_id", "R1"}, {"content", "n"}};
         return told(run("ROOTLY", "rootly", {{"type", "SEND_TIMELINE_EVENT"}, {"send_timeline_event", event}}));
       },
       ok({{"data", {{"id", "u1"}}}}), ok({{"data", {{"id", "e1"}}}}, 201),
       {{"JSON of another shape", ok({{"status", "ok"}}), {"200", "not the key's user"}}},
       // An event is written only when Rootly answers with it.
       {{"empty 201", {{"status", 201}, {"body", ""}}, {"201", "empty body"}},
        {"JSON of another shape", ok({{"errors", Json::array()}}, 201), {"201", "not the event created"}}}},
      {"zenduty", "ZENDUTY", "www.zenduty.com", "GET /api/account/members", "POST /api/incidents/3/note/",
       [] {
         const Json note = {{"incident_number", "3"}, {"note", "n"}};
         return told(run("ZENDUTY", "zenduty", {{"type", "SEND_NOTE"}, {"send_note", note}}));
       },
       ok(Json::array({{{"unique_id", "m1"}}})), ok({{"unique_id", "n1"}}, 201),
       {{"JSON of another shape", ok({{"status", "ok"}}), {"200", "not a list of the account's members"}}},
       {{"empty 201", {{"status", 201}, {"body", ""}}, {"201", "empty body"}},
        {"JSON of another shape", ok(Json::array(), 201), {"201", "not the note created"}}}},
  };
  // A server that never answers is met by every test and task at once,
  // after the tables: the stall rows cost one short time-out together.
  Json stalled = Json::object();
  std::vector<std::pair<std::string, std::function<Json()>>> stall_calls;
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    const auto test_call = [&family] {
      // The connector is built from the same credentials entry the tasks use. value() expects that
      // conversion to succeed.
      const auto connector = credential_yaml_to_connector_proto("c", entry(family.source)).value();
      const auto outcome = source_facade().test_source_connection(connector);
      // A failed test with no message gives an empty error, which the table then reports as
      // missing its fragments.
      return outcome.ok ? Json{{"success", true}} : Json{{"success", false}, {"error", outcome.message.value_or("")}};
    };
    // Both routes stall together in the final run, and each call is named by family and by test or
    // task.
    stalled[family.test_route] = {{"stall", true}};
    stalled[family.task_route] = {{"stall", true}};
    stall_calls.emplace_back(family.name + " test", test_call);
    stall_calls.emplace_back(family.name + " task", family.task);
    // The closed port is the API host led where nothing listens.
    const auto reach = [&](const Json& answer, const std::string& route, const std::function<Json()>& call) {
      start({{route, answer}});
      std::optional<morvane::testing::ScopedEnv> nowhere;
      if (answer.value("closed_port", false)) {
        nowhere.emplace("MORVANE_TEST_CONNECT_TO",
                        family.host + ":443:127.0.0.1:" + std::to_string(closed.port()));
      }
      return call();
    };
    // The stall row is taken out here, because every stall is run together after the loop.
    auto test_cases = morvane::testing::without_row(morvane::testing::vendor_answer_failure_cases(words), "stall");
    // The test rows add the shared empty-200 row, the family's own rows, and the drip row last.
    test_cases.push_back({"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}});
    test_cases.insert(test_cases.end(), family.more_test_cases.begin(), family.more_test_cases.end());
    test_cases.push_back(morvane::testing::vendor_drip_case());
    morvane::testing::expect_vendor_failures_told(
        test_cases, [&](const Json& answer) { return reach(answer, family.test_route, test_call); },
        family.test_success);
    // Task rows get no shared empty row. Each family adds its own, as 201 for writes and 200 for
    // Opsgenie's read.
    auto task_cases = morvane::testing::without_row(morvane::testing::vendor_answer_failure_cases(words), "stall");
    task_cases.insert(task_cases.end(), family.more_task_cases.begin(), family.more_task_cases.end());
    morvane::testing::expect_vendor_failures_told(
        task_cases,
        [&](const Json& answer) { return reach(answer, family.task_route, family.task); },
        family.task_success);
  }
  start(stalled);
  morvane::testing::expect_stalls_told_side_by_side(stall_calls);
}

TEST_F(IncidentToolkit, RootlyAndZendutyConnectionTests) {
  struct Case {
    std::string name;
    Json routes;
    bool rootly;
    bool connected;
  };
  // JSON of another shape fails with what came instead, never an empty reason.
  const Case cases[] = {
      {"rootly user", {{"GET /v1/users/me", ok({{"data", {{"id", "u1"}}}})}}, true, true},
      {"rootly without data", {{"GET /v1/users/me", ok({{"errors", Json::array()}})}}, true, false},
      {"zenduty members", {{"GET /api/account/members", ok(Json::array({{{"unique_id", "m1"}}}))}}, false, true},
      {"zenduty no members", {{"GET /api/account/members", ok(Json::array())}}, false, false},
      {"zenduty object", {{"GET /api/account/members", ok({{"detail", "ok"}})}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.routes);
    // Picks the processor for the row, each built with only its key.
    const auto test = [&] {
      return c.rootly ? RootlyApiProcessor(std::string(kRootlyKey)).test_connection()
                      : ZenDutyApiProcessor(std::string(kZendutyKey)).test_connection();
    };
    if (c.connected) {
      EXPECT_TRUE(test());
    } else {
      // A failed connection is thrown as a ToolkitError that names the 200 and what was expected,
      // rather than returning false.
      const std::string failure = morvane::testing::failure_text<ToolkitError>([&] { (void)test(); });
      EXPECT_NE(failure.find("answered 200"), std::string::npos) << failure;
      EXPECT_NE(failure.find(c.rootly ? "not the key's user" : "not a list of the account's members"),
                std::string::npos)
          << failure;
    }
    // Even a failing row must have sent the family's own authorization header.
    EXPECT_EQ(requests().at(0)["headers"]["authorization"],
              c.rootly ? "Bearer " + std::string(kRootlyKey) : "Token " + std::string(kZendutyKey));
  }
  // A refused key says so in the vendor's words rather than a bare false.
  start({{"GET /v1/users/me", {{"status", 401}, {"json", {{"errors", {{{"title", "Unauthorized key"}}}}}}}}});
  const std::string failure = morvane::testing::failure_text<ToolkitError>(
      [] { (void)RootlyApiProcessor(std::string(kRootlyKey)).test_connection(); });
  // The vendor's 401 must appear in the failure.
  EXPECT_NE(failure.find("401"), std::string::npos) << failure;
}

// --- Opsgenie: seventeen operations over REST ---------------------------------

TEST_F(IncidentToolkit, OpsgenieOperationsSendTheirRequestsAndShapeTheirAnswers) {
  // Opsgenie's reply for an accepted asynchronous write. Every write case below answers with it.
  const Json accepted = {{"result", "Request will be processed"}, {"requestId", "req-1"}};
  const Json alert = {{"id", "al-1"}, {"message", "Disk full"}, {"status", "open"}, {"priority", "P2"},
                      {"createdAt", "2024-05-01T10:00:00Z"}, {"lastOccurredAt", "2024-05-01T11:00:00Z"},
                      {"count", 3}};
  const Json incident = {{"id", "inc-1"}, {"message", "Checkout down"}, {"status", "open"}, {"priority", "P1"},
                         {"serviceId", "svc-1"}, {"assignee", "ann"}, {"createdAt", "2024-05-01T10:00:00Z"},
                         {"updatedAt", "2024-05-01T10:30:00Z"}};
  // `route` is what the fake answers, and `method`, `url` and `body` are what the request must
  // carry. `message` is what the answer must say.
  struct Case {
    std::string type, member;
    Json fields;
    std::string route;
    Json reply;
    std::string method, url;
    Json body;  // null: none sent
    std::string message;  // the answer's message, or a table's query
    std::string data_member;  // empty: a table
  };
  // Responders are read by prefix, and an unprefixed name is a team. The empty alias is left out
  // of the body, while visibleTo and actions go as empty arrays.
  const std::vector<Case> cases = {
      {"CREATE_ALERT", "create_alert",
       {{"message", "Disk full"}, {"priority", "P2"}, {"responders", {"team:ops", "user:ann@acme.test", "dba"}},
        {"tags", {"disk"}}, {"details", {{"host", "db-1"}}}, {"alias", ""}},
       "POST /v2/alerts", accepted, "POST", "/v2/alerts",
       {{"message", "Disk full"},
        {"responders",
         {{{"type", "team"}, {"name", "ops"}}, {{"type", "user"}, {"username", "ann@acme.test"}},
          {{"type", "team"}, {"name", "dba"}}}},
        {"visibleTo", Json::array()}, {"actions", Json::array()}, {"tags", {"disk"}},
        {"details", {{"host", "db-1"}}}, {"priority", "P2"}},
       "Successfully created alert: Disk full", "alert_data"},
      {"UPDATE_ALERT", "update_alert", {{"alert_id", "al-1"}, {"priority", "P1"}},
       "PUT /v2/alerts/al-1/priority", accepted, "PUT", "/v2/alerts/al-1/priority?identifierType=id",
       {{"priority", "P1"}}, "Successfully updated alert: al-1", "alert_data"},
      {"GET_ALERT", "get_alert", {{"alert_id", "al-1"}}, "GET /v2/alerts/al-1", {{"data", alert}}, "GET",
       "/v2/alerts/al-1?identifierType=id", nullptr, "Retrieved alert: al-1", "alert_data"},
      {"LIST_ALERTS", "list_alerts", {{"query", "status:open"}, {"limit", "5"}}, "GET /v2/alerts",
       {{"data", {alert}}}, "GET", "/v2/alerts?query=status%3Aopen&limit=5&offset=0", nullptr, "Found 1 alerts", ""},
      {"CLOSE_ALERT", "close_alert", {{"alert_id", "al-1"}, {"note", "fixed"}, {"source", ""}},
       "POST /v2/alerts/al-1/close", accepted, "POST", "/v2/alerts/al-1/close?identifierType=id", {{"note", "fixed"}},
       "Successfully closed alert: al-1", "close_data"},
      {"FETCH_TEAMS", "fetch_teams", Json::object(), "GET /v2/teams",
       {{"data", {{{"id", "t1"}, {"name", "ops"}}, {{"id", "t2"}, {"name", "dba"}}}}}, "GET", "/v2/teams", nullptr,
       "Successfully fetched 2 teams", "teams_data"},
      {"FETCH_ESCALATION_POLICIES", "fetch_escalation_policies", Json::object(), "GET /v2/escalations",
       {{"data", {{{"id", "e1"}}}}}, "GET", "/v2/escalations", nullptr, "Successfully fetched 1 escalation policies",
       "policies_data"},
      // Two team names with an empty item between them: two team responders.
      {"CREATE_INCIDENT", "create_incident",
       {{"message", "Checkout down"}, {"responders", "team:payments, ,team:web"}, {"tags", "sev1, checkout"},
        {"notify_stakeholders", true}},
       "POST /v1/incidents/create", accepted, "POST", "/v1/incidents/create",
       {{"message", "Checkout down"},
        {"responders", {{{"type", "team"}, {"name", "payments"}}, {{"type", "team"}, {"name", "web"}}}},
        {"tags", {"sev1", "checkout"}}, {"notifyStakeholders", true}},
       "Successfully created incident: Checkout down", "incident_data"},
      {"GET_INCIDENT", "get_incident", {{"incident_id", "inc-1"}}, "GET /v1/incidents/inc-1", {{"data", incident}},
       "GET", "/v1/incidents/inc-1?identifierType=id", nullptr, "Retrieved incident: inc-1", "incident_data"},
      {"LIST_INCIDENTS", "list_incidents", {{"query", "status:open"}}, "GET /v1/incidents", {{"data", {incident}}},
       "GET", "/v1/incidents?query=status%3Aopen&limit=100&offset=0", nullptr, "Found 1 incidents", ""},
      {"CLOSE_INCIDENT", "close_incident", {{"incident_id", "inc-1"}}, "POST /v1/incidents/inc-1/close", accepted,
       "POST", "/v1/incidents/inc-1/close?identifierType=id", Json::object(), "Successfully closed incident: inc-1",
       "close_data"},
      {"GET_REQUEST_STATUS", "get_request_status", {{"request_id", "req-1"}}, "GET /v2/alerts/requests/req-1",
       {{"data", {{"success", true}, {"action", "Create"}}}}, "GET", "/v2/alerts/requests/req-1", nullptr,
       "Retrieved request status: req-1", "request_status"},
      // Only a priority: one PUT, and only the priority named.
      {"UPDATE_INCIDENT", "update_incident", {{"incident_id", "inc-1"}, {"priority", "P2"}, {"message", ""}},
       "PUT /v1/incidents/inc-1/priority", accepted, "PUT", "/v1/incidents/inc-1/priority", {{"priority", "P2"}},
       "Successfully updated incident inc-1 (priority)", "update_results"},
      // Without a note the body is an empty object.
      {"RESOLVE_INCIDENT", "resolve_incident", {{"incident_id", "inc-1"}}, "POST /v1/incidents/inc-1/resolve",
       accepted, "POST", "/v1/incidents/inc-1/resolve?identifierType=id", Json::object(),
       "Successfully resolved incident: inc-1", "resolve_data"},
      {"REOPEN_INCIDENT", "reopen_incident", {{"incident_id", "inc-1"}, {"note", "again"}},
       "POST /v1/incidents/inc-1/reopen", accepted, "POST", "/v1/incidents/inc-1/reopen?identifierType=id",
       {{"note", "again"}}, "Successfully reopened incident: inc-1", "reopen_data"},
      {"ADD_INCIDENT_NOTE", "add_incident_note", {{"incident_id", "inc-1"}, {"note", "Paged DBA"}},
       "POST /v1/incidents/inc-1/notes", accepted, "POST", "/v1/incidents/inc-1/notes?identifierType=id",
       {{"note", "Paged DBA"}}, "Successfully added note to incident: inc-1", "note_data"},
      {"LIST_INCIDENT_NOTES", "list_incident_notes", {{"incident_id", "inc-1"}, {"order", "desc"}},
       "GET /v1/incidents/inc-1/notes",
       {{"data", {{{"id", "n1"}, {"note", "Paged DBA"}, {"owner", "ann"}, {"createdAt", "2024-05-01T10:05:00Z"}}}}},
       "GET", "/v1/incidents/inc-1/notes?identifierType=id&limit=10&order=desc", nullptr,
       "Found 1 notes for incident inc-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Reads are answered 200 and writes 202, matching the routes above.
    start({{c.route, ok(c.reply, c.method == "GET" ? 200 : 202)}});
    const Json result = opsgenie(c.type, c.member, c.fields);
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.method);
    EXPECT_EQ(sent[0]["url"], c.url);
    // Every Opsgenie request carries "GenieKey" with the key.
    EXPECT_EQ(sent[0]["headers"]["authorization"], "GenieKey " + std::string(kGenieKey));
    if (c.body.is_null()) {
      // A case with a null body must send an empty body.
      EXPECT_EQ(sent[0]["body"], "");
    } else {
      EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), c.body);
    }
    if (c.data_member.empty()) {
      // For listings, the table's raw_query carries the summary message.
      EXPECT_EQ(result["table"]["raw_query"], c.message);
      EXPECT_EQ(result["table"]["searchable"], true);
      EXPECT_EQ(result["table"]["rows"].size(), 1u);
    } else {
      const Json& body = result["api_response"]["response_body"];
      EXPECT_EQ(body["message"], c.message);
      // Each write or read answer names its data under its own member, for example "alert_data".
      EXPECT_TRUE(body.contains(c.data_member)) << body.dump(2);
    }
  }
}

TEST_F(IncidentToolkit, OpsgenieListsAndUpdatesAtTheirEdges) {
  // An alert listing as its table: the columns in order, values as text.
  start({{"GET /v2/alerts",
          ok({{"data",
               {{{"id", "al-1"}, {"message", "Disk full"}, {"status", "open"}, {"priority", "P2"},
                 {"createdAt", "2024-05-01T10:00:00Z"}, {"lastOccurredAt", "2024-05-01T11:00:00Z"},
                 {"count", 3}}}}})}});
  // (A task's sub-message holds at least one field: an empty one is refused
  // before it runs.)
  Json table = opsgenie("LIST_ALERTS", "list_alerts", {{"query", ""}})["table"];
  std::vector<std::pair<std::string, std::string>> cells;
  // Each cell is read as a name and its value. A number such as count 3 comes back as the text
  // "3".
  for (const auto& column : table["rows"][0]["columns"]) cells.emplace_back(column["name"], column["value"]);
  EXPECT_EQ(cells, (std::vector<std::pair<std::string, std::string>>{
                       {"Alert ID", "al-1"}, {"Message", "Disk full"}, {"Status", "open"}, {"Priority", "P2"},
                       {"Created At", "2024-05-01T10:00:00Z"}, {"Last Occurred At", "2024-05-01T11:00:00Z"},
                       {"Count", "3"}}));
  // The empty query is left out of the URL, which keeps only the default limit and offset.
  EXPECT_EQ(requests().at(0)["url"], "/v2/alerts?limit=100&offset=0");

  // A page with more alerts than asked for keeps the first ones and tells
  // the cut.
  start({{"GET /v2/alerts", ok({{"data", {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}}}, {"took", 0.1}})}});
  // The limit of 2 is sent, but the fake answers three. The task keeps a and b.
  const Json cut = opsgenie("LIST_ALERTS", "list_alerts", {{"limit", "2"}});
  EXPECT_EQ(cut["table"]["raw_query"], "Found 2 alerts");
  ASSERT_EQ(cut["table"]["rows"].size(), 2u);
  EXPECT_EQ(cut["table"]["rows"][1]["columns"][0]["value"], "b");
  // The metadata tells how many alerts the answer listed and how many were returned.
  EXPECT_EQ(cut["metadata"]["cut"], "the answer listed 3 alerts; the first 2 are returned");

  // No incidents: the table says so and has no rows.
  start({{"GET /v1/incidents", ok({{"data", Json::array()}})}});
  table = opsgenie("LIST_INCIDENTS", "list_incidents", {{"query", ""}})["table"];
  EXPECT_EQ(table["raw_query"], "No incidents found");
  // An empty listing gives the message and no "rows" member at all.
  EXPECT_FALSE(table.contains("rows"));

  // Nothing to update: no request, and the answer names no field.
  start(Json::object());
  const Json body =
      opsgenie("UPDATE_INCIDENT", "update_incident", {{"incident_id", "inc-1"}})["api_response"]["response_body"];
  // The answer names "(no fields)" where a real update would name its fields.
  EXPECT_EQ(body["message"], "Successfully updated incident inc-1 (no fields)");
  EXPECT_TRUE(requests().empty());

  // A create without responders sends none.
  start({{"POST /v1/incidents/create", ok({{"requestId", "r"}}, 202)}});
  opsgenie("CREATE_INCIDENT", "create_incident", {{"message", "m"}});
  // With no responders or tags, the body is the message alone.
  EXPECT_EQ(Json::parse(requests().at(0)["body"].get<std::string>()), (Json{{"message", "m"}}));
}

TEST_F(IncidentToolkit, OpsgenieFailuresAndEmptyAnswersAreNeverSuccesses) {
  struct Case {
    std::string name, type, member;
    Json fields, routes;
    std::string told;
  };
  // Each row's `told` must appear inside the task's error. Rows without routes must fail before
  // any request.
  const Case cases[] = {
      {"an alert write the vendor refuses", "CREATE_ALERT", "create_alert", {{"message", "m"}},
       {{"POST /v2/alerts", {{"status", 422}, {"json", {{"message", "Message can not be empty"}}}}}},
       "Error while executing OpsGenie create_alert task: Opsgenie answered 422: Message can not be empty"},
      {"an alert write answered with nothing", "CLOSE_ALERT", "close_alert", {{"alert_id", "al-1"}},
       {{"POST /v2/alerts/al-1/close", {{"status", 202}, {"body", ""}}}},
       "Error while executing OpsGenie close_alert task: Opsgenie gave an empty answer for closing alert al-1"},
      {"an update with nothing to update", "UPDATE_ALERT", "update_alert", {{"alert_id", "al-1"}}, Json::object(),
       "Error while executing OpsGenie update_alert task: nothing to update"},
      {"an alert without an id", "GET_ALERT", "get_alert", {{"alert_id", ""}}, Json::object(),
       "Error while executing OpsGenie get_alert task: No alert id given"},
      {"an incident failure", "GET_INCIDENT", "get_incident", {{"incident_id", "inc-9"}},
       {{"GET /v1/incidents/inc-9", {{"status", 404}, {"json", {{"message", "No incident exists"}}}}}},
       "Error while executing OpsGenie get_incident task: Failed to fetch incident inc-9: Opsgenie answered 404: "
       "No incident exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.routes);
    // A result without an error gives "", which then fails the find.
    const std::string error = opsgenie(c.type, c.member, c.fields).value("error", "");
    EXPECT_NE(error.find(c.told), std::string::npos) << error;
  }
}

TEST(OpsgenieResponders, EntriesAreReadFromTheirPrefix) {
  // A "team:" prefix gives a team responder with its name.
  EXPECT_EQ(opsgenie_responder("team:ops"), (Json{{"type", "team"}, {"name", "ops"}}));
  // Spaces around the entry and after the prefix are trimmed. "user:" gives a username.
  EXPECT_EQ(opsgenie_responder(" user: ann@acme.test "), (Json{{"type", "user"}, {"username", "ann@acme.test"}}));
  // An entry with no prefix is taken as a team.
  EXPECT_EQ(opsgenie_responder("payments"), (Json{{"type", "team"}, {"name", "payments"}}));
  // Items are trimmed, and empty ones, including the trailing one, are dropped.
  EXPECT_EQ(parse_comma_separated_string(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  // An empty string gives an empty list.
  EXPECT_TRUE(parse_comma_separated_string("").empty());
}

}  // namespace
}  // namespace incident_toolkit_test
}  // namespace morvane::toolkit
