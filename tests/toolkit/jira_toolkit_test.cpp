// Jira Cloud's processor and manager against the vendor fake at the site's
// fixed host (acme.atlassian.net, through the HTTP client's test hooks):
// each task's recorded request and its result, the creation retries, issue
// type matching, keys kept inside their path segment, and the texts of
// missing answers and failures. No token in any log line or result.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/storage/base64.h"
#include "core/errors.h"
#include "core/framework/source_facade.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/jira/jira_api_processor.h"
#include "families/jira/jira_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace jira_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;

// The secret passed as the API key: TearDown checks every log line and result_of checks every
// result for it, so any test that lets it leak fails.
constexpr const char* kToken = "ATATT3xFfGF0-jira-token-never-shown";
constexpr const char* kEmail = "oncall@acme.test";
// The account id that the user search, the assign request and the connection test's signed-in user
// all carry.
constexpr const char* kAccount = "5b10ac8d82e05b22cc7d4ef5";
// An assignee in this account-id form goes straight into the ticket's accountId, so the create
// test expects no user search among its requests.
constexpr const char* kAccountUuid = "712020:4f1c3a2e-9b7d-4e6a-8c2f-0d1e2f3a4b5c";

// The template argument of FixedHostTest: the single host whose traffic the fake answers.
std::vector<std::string> site_hosts() { return {"acme.atlassian.net"}; }

// The fake records each request body as a string, so tests parse it before comparing fields.
Json body_of(const Json& request) { return Json::parse(request["body"].get<std::string>()); }

class JiraToolkit : public morvane::testing::FixedHostTest<site_hosts> {
 protected:
  // The fake is released first, then every collected log line is scanned for the token, so a leak
  // fails the test that caused it.
  void TearDown() override {
    fake_.reset();
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  // The default domain is a full URL with a path slash; tests also pass the bare site name "acme",
  // and both must reach the same host.
  static Connector connector(const std::string& domain = "https://acme.atlassian.net/") {
    OrderedJson entry = {{"type", "JIRA_CLOUD"}, {"jira_domain", domain}, {"jira_cloud_api_key", kToken},
                         {"jira_email", kEmail}};
    return credential_yaml_to_connector_proto("jira", entry).value();
  }
  // The recorded requests in the order they were sent, read from the fake's record.
  std::vector<Json> requests() const { return fake_->requests(); }
  //! The fake with a fresh script, its record starting empty.
  void start(const Json& routes) {
    // Removing the record file keeps requests from an earlier script out of this one's count,
    // which matters in tests that call start inside a loop.
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    start_fake(routes);
  }
  //! The result as JSON, the token never in it.
  static Json result_of(const TaskOutcome& outcome) {
    // Each task outcome here must hold exactly one result; at(0) then reads it.
    EXPECT_EQ(outcome.results.size(), 1u);
    const Json result = proto_to_dict(&outcome.results.at(0));
    EXPECT_EQ(result.dump().find(kToken), std::string::npos);
    return result;
  }
  // For outcomes given back as text rather than as an API answer, such as a task with required
  // fields left empty.
  static std::string text_of(const TaskOutcome& outcome) { return result_of(outcome)["text"]["output"]; }
  // The parsed vendor answer that the manager placed in the result, compared whole or by key.
  static Json body_answer(const TaskOutcome& outcome) { return result_of(outcome)["api_response"]["response_body"]; }

  // Builds a CREATE_TICKET task for project OPS; priority, labels and assignee are set only when
  // non-empty, while issue_type is always set, so create("") yields the "Missing required fields:
  // issue_type" text.
  static JiraTask create(const std::string& issue_type, const std::string& assignee = "",
                         const std::string& priority = "", const std::string& labels = "") {
    JiraTask task;
    task.set_type(JiraTask::CREATE_TICKET);
    auto* fields = task.mutable_create_ticket();
    fields->mutable_project_key()->set_value("OPS");
    fields->mutable_summary()->set_value("Checkout p99 above 2 s");
    fields->mutable_description()->set_value("Since 10:40 UTC; see the dashboard.");
    fields->mutable_issue_type()->set_value(issue_type);
    if (!priority.empty()) fields->mutable_priority()->set_value(priority);
    if (!labels.empty()) fields->mutable_labels()->set_value(labels);
    if (!assignee.empty()) fields->mutable_assignee()->set_value(assignee);
    return task;
  }
  // The fake's answer to GET project, with issue type ids counting up from 10001: {"Task",
  // "Story", "Bug"} gives ids 10001, 10002 and 10003. Only the names feed the type choice.
  static Json project(const std::vector<std::string>& types) {
    Json issue_types = Json::array();
    int id = 10001;
    for (const auto& name : types) issue_types.push_back({{"id", std::to_string(id++)}, {"name", name}});
    return {{"json", {{"key", "OPS"}, {"name", "Operations"}, {"issueTypes", issue_types}}}};
  }
  // A 201 carrying the new issue's id and key; the manager builds ticket_url from the site host,
  // "/browse/" and the key.
  static Json created() { return {{"status", 201}, {"json", {{"id", "10420"}, {"key", "OPS-12"}}}}; }

  // One manager shared by every task in a test, each call given its own connector.
  JiraSourceManager manager_;
  // Collects the toolkit's log lines for the token scan in TearDown and for the has() checks.
  morvane::testing::ToolkitLogLines log_;
};

// Independent of the fake: only name parsing and constructor checks.
TEST(JiraSite, TheSiteNameComesFromAnyFormOfTheDomain) {
  // Surrounding spaces, a scheme, a port and any path are stripped; a space inside the name, or
  // text before an '@', gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acme", "acme"},
      {"acme.atlassian.net", "acme"},
      {"https://acme.atlassian.net/", "acme"},
      {"https://acme.atlassian.net/jira/software/projects/OPS", "acme"},
      {"  acme-eu.atlassian.net:443  ", "acme-eu"},
      {"", ""},
      {"https://", ""},
      {"ac me.atlassian.net", ""},
      {"evil.test@acme.atlassian.net", ""},
  };
  // The domain is streamed on failure so the failing case is named.
  for (const auto& [domain, site] : cases) EXPECT_EQ(jira_site_name(domain), site) << domain;
  // A domain that yields no site name makes the processor constructor throw, before any request is
  // sent.
  EXPECT_EQ(morvane::testing::failure_text<ToolkitError>([] { JiraApiProcessor("k", "https://ac me/", "e"); }),
            "Invalid JIRA domain: it must be the site's name on the vendor's cloud");
  // An empty API key fails with the message naming all three credentials.
  EXPECT_EQ(morvane::testing::failure_text<ToolkitError>([] { JiraApiProcessor("", "acme", "e"); }),
            "All JIRA credentials (api_key, domain, email) are required");
}

TEST_F(JiraToolkit, CreateTicketSendsTheDocumentLabelsAndMatchedIssueType) {
  start({{"GET /rest/api/3/project/OPS", project({"Task", "Story", "Bug"})},
              {"POST /rest/api/3/issue", created()}});
  // The labels string " backend, on call,,db " is split on commas, spaces are removed inside each
  // piece and empty pieces are dropped, giving ["backend", "oncall", "db"].
  JiraTask task = create("story", kAccountUuid, "High", " backend, on call,,db ");
  // Surrounding spaces are trimmed from the image URL.
  task.mutable_create_ticket()->add_image_urls("  https://grafana.acme.test/render/p99.png ");
  // A blank URL adds no media node, so the description ends up with one mediaSingle.
  task.mutable_create_ticket()->add_image_urls("   ");
  const Connector jira = connector();
  EXPECT_EQ(body_answer(manager_.execute_create_ticket({}, task, &jira)),
            (Json{{"ticket_key", "OPS-12"},
                  {"ticket_id", "10420"},
                  {"ticket_url", "https://acme.atlassian.net/browse/OPS-12"},
                  {"status", "Created"},
                  {"assignee", kAccountUuid}}));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);  // the project's issue types, then the ticket: no user search for an account id
  // Basic auth carries base64 of "email:token"; the header is checked on the ticket POST, the
  // second request.
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Basic " + base64_encode(std::string(kEmail) + ":" + kToken));
  EXPECT_EQ(sent[1]["headers"]["accept"], "application/json");
  const Json fields = body_of(sent[1])["fields"];
  EXPECT_EQ(fields["project"], (Json{{"key", "OPS"}}));
  EXPECT_EQ(fields["issuetype"], (Json{{"name", "Story"}}));
  EXPECT_EQ(fields["labels"], (Json{"backend", "oncall", "db"}));
  EXPECT_EQ(fields["priority"], (Json{{"name", "High"}}));
  EXPECT_EQ(fields["assignee"], (Json{{"accountId", kAccountUuid}}));
  // The description goes out as a document node: one paragraph holding the plain text, then one
  // mediaSingle with an external media per kept image URL.
  EXPECT_EQ(fields["description"],
            (Json{{"type", "doc"},
                  {"version", 1},
                  {"content",
                   {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Since 10:40 UTC; see the dashboard."}}}}},
                    {{"type", "mediaSingle"},
                     {"content",
                      {{{"type", "media"},
                        {"attrs", {{"type", "external"}, {"url", "https://grafana.acme.test/render/p99.png"}}}}}}}}}}));
  // "story" matched the project's "Story" ignoring case, and the substitution is logged.
  EXPECT_TRUE(log_.has("Using issue type 'Story' instead of 'story'"));
}

// A free function over a list of names, so no fake is started.
TEST_F(JiraToolkit, IssueTypesFallBackToTaskOrTheProjectsFirst) {
  const std::vector<std::string> task_story = {"Task", "Story"};
  // A match that ignores case wins first.
  EXPECT_EQ(choose_jira_issue_type("story", task_story), "Story");
  // With no match of any kind, "Task" is used when the project has it.
  EXPECT_EQ(choose_jira_issue_type("Incident", task_story), "Task");
  // With neither a match nor "Task", the project's first type is used.
  EXPECT_EQ(choose_jira_issue_type("Incident", {"Bug", "Epic"}), "Bug");
  // A partial match outranks the Task fallback: "Sub" appears in "Subtask" and "Sub-task", and the
  // later one is chosen even though "Task" is present.
  EXPECT_EQ(choose_jira_issue_type("Sub", {"Subtask", "Sub-task", "Task"}), "Sub-task");  // the last partial match
  // An empty project list returns the requested name unchanged.
  EXPECT_EQ(choose_jira_issue_type("Story", {}), "Story");
}

TEST_F(JiraToolkit, RefusedPriorityAndAssigneeAreDroppedOneRetryAtATime) {
  struct Case {
    std::string name;
    Json first_errors;
    size_t posts;
    bool priority_last, assignee_last;
  };
  // Each case scripts the first 400's field errors, the POST count expected and whether priority
  // and assignee are still in the last POST's fields.
  const std::vector<Case> cases = {
      {"priority", {{"priority", "Priority is not on the screen"}}, 2, false, true},
      {"priority and assignee", {{"priority", "not on screen"}, {"assignee", "cannot be assigned"}}, 3, false, false},
      {"assignee", {{"assignee", "cannot be assigned"}}, 2, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A list of answers under one route is served one per request, in order.
    Json answers = Json::array({{{"status", 400}, {"json", {{"errorMessages", Json::array()}, {"errors", test.first_errors}}}}});
    // Only the three-POST case needs the second refusal, for assignee alone.
    if (test.posts == 3) answers.push_back({{"status", 400}, {"json", {{"errors", {{"assignee", "cannot be assigned"}}}}}});
    answers.push_back(created());
    start({{"GET /rest/api/3/project/OPS", project({"Task"})}, {"POST /rest/api/3/issue", answers}});
    const Connector jira = connector();
    // Every case ends with the ticket created, whatever fields were dropped.
    EXPECT_EQ(body_answer(manager_.execute_create_ticket({}, create("Task", kAccountUuid, "Highest"), &jira))["ticket_key"],
              "OPS-12");
    std::vector<Json> posts;
    for (const auto& request : requests()) {
      // Only POSTs are kept; the project GET before them is skipped.
      if (request["method"] == "POST") posts.push_back(body_of(request)["fields"]);
    }
    ASSERT_EQ(posts.size(), test.posts);
    // The first POST always carries both fields, so any drop comes from a refusal.
    EXPECT_TRUE(posts[0].contains("priority") && posts[0].contains("assignee"));
    EXPECT_EQ(posts.back().contains("priority"), test.priority_last);
    EXPECT_EQ(posts.back().contains("assignee"), test.assignee_last);
  }
  // Refused for another reason: no retry, the task fails with the refusal.
  start({{"GET /rest/api/3/project/OPS", project({"Task"})},
              {"POST /rest/api/3/issue", {{"status", 400}, {"json", {{"errors", {{"summary", "too long"}}}}}}}});
  const Connector jira = connector();
  const std::string refused = morvane::testing::failure_text<ToolkitError>(
      [&] { manager_.execute_create_ticket({}, create("Task", "", "High"), &jira); });
  // rfind with position 0 checks that the text starts with the prefix.
  EXPECT_EQ(refused.rfind("Exception occurred while creating JIRA ticket: Jira answered 400: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("too long"), std::string::npos) << refused;
  // The project GET and one POST: the refusal was not retried.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(log_.has("JiraApiProcessor.create_ticket:: Error creating JIRA ticket for domain: acme. Status: 400."));
}

// Only Jira's new issue, with its key, is a created ticket: a 2xx of
// another shape, an empty body or a page fails the task, after a refused
// field's retry too, never a ticket without a key.
TEST_F(JiraToolkit, OnlyTheNewIssueWithItsKeyIsACreatedTicket) {
  // A sign-in page served with a 200, standing in for an answer that is not JSON.
  const std::string page = "<!DOCTYPE html><html><head><title>Log in to Atlassian</title></head></html>";
  // A priority refusal that leads into a retry, used by the last case.
  const Json refused_priority = {{"status", 400}, {"json", {{"errors", {{"priority", "not on screen"}}}}}};
  struct Case {
    std::string name;
    Json answers;
    // Fragments that the failure text must each contain.
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"another shape", Json::array({{{"status", 201}, {"json", {{"status", "ok"}}}}}),
       {"201 with a body that is not a created issue"}},
      {"an empty body", Json::array({{{"status", 201}, {"body", ""}}}), {"201 with an empty body, not a created issue"}},
      {"a sign-in page",
       Json::array({{{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}}}),
       {"200 with an HTML page", "Log in to Atlassian"}},
      {"another shape after a retry", Json::array({refused_priority, {{"status", 201}, {"json", Json::array()}}}),
       {"201 with a body that is not a created issue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"GET /rest/api/3/project/OPS", project({"Task"})}, {"POST /rest/api/3/issue", c.answers}});
    const Connector jira = connector();
    const std::string text = morvane::testing::failure_text<ToolkitError>(
        [&] { manager_.execute_create_ticket({}, create("Task", "", "High"), &jira); });
    // Every case fails with the same prefix, whatever the answer was.
    EXPECT_EQ(text.rfind("Exception occurred while creating JIRA ticket: Jira answered ", 0), 0u) << text;
    for (const auto& part : c.told) EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
  }
}

TEST_F(JiraToolkit, AnAssigneeNobodyMatchesLeavesTheTicketUnassigned) {
  start({{"GET /rest/api/3/project/OPS", project({"Task", "Story"})},
              {"GET /rest/api/3/user/search", {{"json", Json::array()}}},
              {"POST /rest/api/3/issue", created()}});
  // The bare site name as domain reaches the same host as the full URL.
  const Connector jira = connector("acme");
  // "Incident" is not among the project's types, and "Nobody Here" is a display name, which sends
  // the manager to the user search.
  const Json answer = body_answer(manager_.execute_create_ticket({}, create("Incident", "Nobody Here"), &jira));
  // The answer echoes the assignee as asked, even though none was set.
  EXPECT_EQ(answer["assignee"], "Nobody Here");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // The query is percent-encoded, the space becoming %20.
  EXPECT_EQ(sent[1]["url"], "/rest/api/3/user/search?query=Nobody%20Here");
  const Json fields = body_of(sent[2])["fields"];
  // An empty search result means no assignee field is sent at all.
  EXPECT_FALSE(fields.contains("assignee"));
  EXPECT_EQ(fields["issuetype"], (Json{{"name", "Task"}}));
  EXPECT_TRUE(log_.has("Could not find user with name 'Nobody Here', ticket will be created unassigned for domain: acme"));
  // "Incident" had no match, so "Task" was chosen and logged.
  EXPECT_TRUE(log_.has("Issue type 'Incident' not found. Using 'Task'"));
}

TEST_F(JiraToolkit, TheOtherTasksRequestsAndResults) {
  start({{"GET /rest/api/3/user/search",
               {{"json", {{{"accountId", kAccount}, {"displayName", "Dana Ops"}}}}}},
              {"PUT /rest/api/3/issue/OPS-7/assignee", {{"status", 204}}},
              {"GET /rest/api/3/issue/OPS-7", {{"json", {{"key", "OPS-7"}, {"fields", {{"summary", "Disk full"}}}}}}},
              {"GET /rest/api/3/issue/..%2F..%2Fmyself", {{"json", {{"key", "never"}}}}},
              {"POST /rest/api/3/search/jql", {{"json", {{"issues", {{{"key", "OPS-7"}}}}}}}},
              {"POST /rest/api/3/issue/OPS-7/comment",
               {{"status", 201}, {"json", {{"id", "30001"}, {"author", {{"displayName", "Morvane Bot"}}}}}}}});
  const Connector jira = connector();
  // A task of the given type with no fields filled, which each section below completes.
  auto task = [](JiraTask::TaskType type) {
    JiraTask made;
    made.set_type(type);
    return made;
  };

  JiraTask users = task(JiraTask::GET_USERS);
  users.mutable_get_users()->mutable_query()->set_value("dana");
  // The user search's list comes back under "users" as given.
  EXPECT_EQ(body_answer(manager_.execute_get_users({}, users, &jira))["users"][0]["accountId"], kAccount);

  JiraTask assign = task(JiraTask::ASSIGN_TICKET);
  assign.mutable_assign_ticket()->mutable_ticket_key()->set_value("OPS-7");
  assign.mutable_assign_ticket()->mutable_assignee()->set_value("dana");
  // Assigning searches users for "dana", then PUTs the first match's accountId; the answer echoes
  // the query, not the account id.
  EXPECT_EQ(body_answer(manager_.execute_assign_ticket({}, assign, &jira)),
            (Json{{"ticket_key", "OPS-7"}, {"assignee", "dana"}, {"status", "Assigned"}}));

  JiraTask ticket = task(JiraTask::GET_TICKET);
  ticket.mutable_get_ticket()->mutable_ticket_key()->set_value("OPS-7");
  EXPECT_EQ(body_answer(manager_.execute_get_ticket({}, ticket, &jira))["ticket"]["key"], "OPS-7");
  // A key that tries to climb the path stays inside its one segment.
  ticket.mutable_get_ticket()->mutable_ticket_key()->set_value("../../myself");
  // Getting the "never" answer shows the key reached the encoded route rather than climbing the
  // path.
  EXPECT_EQ(body_answer(manager_.execute_get_ticket({}, ticket, &jira))["ticket"]["key"], "never");

  JiraTask search = task(JiraTask::SEARCH_TICKETS);
  const std::string jql = "project = OPS AND status != Done ORDER BY created DESC";
  search.mutable_search_tickets()->mutable_query()->set_value(jql);
  // The search's answer comes back whole under "tickets".
  EXPECT_EQ(body_answer(manager_.execute_search_tickets({}, search, &jira))["tickets"]["issues"][0]["key"], "OPS-7");

  JiraTask comment = task(JiraTask::ADD_COMMENT);
  comment.mutable_add_comment()->mutable_ticket_key()->set_value("OPS-7");
  comment.mutable_add_comment()->mutable_comment_text()->set_value("Rolled back to 4.2.1.");
  // The answer takes the comment id and the author's displayName from the 201.
  EXPECT_EQ(body_answer(manager_.execute_add_comment({}, comment, &jira)),
            (Json{{"ticket_key", "OPS-7"}, {"comment_id", "30001"}, {"author", "Morvane Bot"}, {"status", "Comment Added"}}));

  const auto sent = requests();
  // In order: users search, assign's user search, the assign PUT, two ticket GETs, the JQL search
  // and the comment POST.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0]["url"], "/rest/api/3/user/search?query=dana");
  EXPECT_EQ(sent[2]["method"], "PUT");
  EXPECT_EQ(body_of(sent[2]), (Json{{"accountId", kAccount}}));
  EXPECT_EQ(sent[4]["url"], "/rest/api/3/issue/..%2F..%2Fmyself");
  EXPECT_EQ(sent[5]["url"], "/rest/api/3/search/jql");
  // The search sends the JQL unchanged with maxResults 10.
  EXPECT_EQ(body_of(sent[5]), (Json{{"jql", jql}, {"maxResults", 10}}));
  // The comment text goes in the first text node of the first paragraph of the body document.
  EXPECT_EQ(body_of(sent[6])["body"]["content"][0]["content"][0]["text"], "Rolled back to 4.2.1.");
}

TEST_F(JiraToolkit, MissingFieldsAreTextResultsAndFailuresFailTheTask) {
  // The 500 answers with a plain body, which the failure text quotes as it stands.
  start({{"GET /rest/api/3/user/search", {{"status", 500}, {"body", "upstream down"}}},
              {"GET /rest/api/3/issue/OPS-404", {{"status", 404}, {"json", {{"errorMessages", {"Issue does not exist"}}}}}},
              {"POST /rest/api/3/search/jql", {{"drop", true}}}});
  const Connector jira = connector();
  auto failure = [](const std::function<void()>& body) { return morvane::testing::failure_text<ToolkitError>(body); };
  JiraTask users;
  users.set_type(JiraTask::GET_USERS);
  users.mutable_get_users()->mutable_query()->set_value("dana");
  EXPECT_EQ(failure([&] { manager_.execute_get_users({}, users, &jira); }),
            "Exception occurred while fetching JIRA users: Jira answered 500: upstream down");
  JiraTask ticket;
  ticket.set_type(JiraTask::GET_TICKET);
  ticket.mutable_get_ticket()->mutable_ticket_key()->set_value("OPS-404");
  EXPECT_EQ(failure([&] { manager_.execute_get_ticket({}, ticket, &jira); }),
            "Exception occurred while fetching JIRA ticket: Jira answered 404: Issue does not exist");
  JiraTask search;
  search.set_type(JiraTask::SEARCH_TICKETS);
  search.mutable_search_tickets()->mutable_query()->set_value("project = OPS");
  const std::string failed = failure([&] { manager_.execute_search_tickets({}, search, &jira); });
  EXPECT_EQ(failed.rfind("Exception occurred while searching JIRA tickets: Jira could not be reached: POST "
                         "acme.atlassian.net/rest/api/3/search/jql", 0), 0u)
      << failed;
  JiraTask assign;
  assign.set_type(JiraTask::ASSIGN_TICKET);
  assign.mutable_assign_ticket()->mutable_ticket_key()->set_value("OPS-7");
  // An empty required field returns a text result rather than throwing.
  EXPECT_EQ(text_of(manager_.execute_assign_ticket({}, assign, &jira)), "Missing required fields: assignee");
  EXPECT_EQ(text_of(manager_.execute_create_ticket({}, create(""), &jira)), "Missing required fields: issue_type");
  // A null connector fails before any processor is built.
  EXPECT_EQ(failure([&] { manager_.execute_get_ticket({}, ticket, nullptr); }), "No JIRA source found");
  EXPECT_TRUE(log_.has("JiraApiProcessor.get_ticket:: Error fetching ticket OPS-404 for domain: acme. Status: 404."));

  // A connector with a type but no credentials fails when the manager builds its processor, and
  // the task's prefix wraps that message.
  Connector keyless;
  keyless.set_type(core::protos::JIRA_CLOUD);
  EXPECT_EQ(failure([&] { manager_.execute_get_ticket({}, ticket, &keyless); }),
            "Exception occurred while fetching JIRA ticket: JiraSourceManager.get_connector_processor:: Invalid JIRA "
            "connector: Missing required credentials");
}

TEST_F(JiraToolkit, ConnectionTestAsksForTheSignedInUser) {
  // Two answers in turn: the first test passes, the second is refused with a 401.
  start({{"GET /rest/api/3/myself", Json::array({{{"json", {{"accountId", kAccount}}}},
                                                      {{"status", 401}, {"body", "Client must be authenticated"}}})}});
  EXPECT_TRUE(source_facade().test_source_connection(connector()).ok);
  const auto refused = source_facade().test_source_connection(connector());
  EXPECT_FALSE(refused.ok);
  // The refusal's message quotes the status and the body text.
  EXPECT_EQ(refused.message.value_or(""), "Jira answered 401: Client must be authenticated");
  EXPECT_TRUE(log_.has("JiraApiProcessor.test_connection:: Error testing connection for domain: acme. Status: 401."));
}

// The connection test and a task meet every answer that is not the site's
// own success: each fails naming the status and the vendor's words, and the
// site's success still passes, in one fake switching scripts.
// A later page of the users walk that is not Jira's list ends the walk: the
// users read before it are kept and the cut names the page, what was read
// and what came instead.
TEST_F(JiraToolkit, AUsersPageThatIsNotJirasListEndsTheWalkKeepingWhatWasRead) {
  // A full first page of kUserPageSize ids, which makes the walk ask for a second page at
  // startAt=100.
  Json first = Json::array();
  for (int index = 0; index < JiraApiProcessor::kUserPageSize; ++index) {
    first.push_back({{"accountId", "u" + std::to_string(index)}});
  }
  const std::string page = "<!DOCTYPE html><html><head><title>Log in to Atlassian</title></head></html>";
  // Each case is the second page's answer and the fragments the cut must name: a sign-in page, a
  // 401, an object holding only an empty values, and truncated JSON.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {{{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}},
       {"HTML page", "Log in to Atlassian"}},
      {{{"status", 401}, {"json", {{"errorMessages", {"Token expired"}}}}}, {"401", "Token expired"}},
      {{{"status", 200}, {"json", {{"values", Json::array()}}}}, {"not a list"}},
      {{{"status", 200}, {"body", "[{\"accountId\": "}}, {"JSON"}},
  };
  for (const auto& [second, told] : cases) {
    start({{"GET /rest/api/3/users/search?startAt=0&maxResults=100", {{"json", first}}},
           {"GET /rest/api/3/users/search?startAt=100&maxResults=100", second}});
    JiraApiProcessor jira(kToken, "https://acme.atlassian.net/", kEmail);
    // The walk still returns a value when a page fails; the failure is kept apart in users_cut.
    const auto users = jira.list_all_users();
    ASSERT_TRUE(users.has_value());
    // The first page's 100 users are kept.
    EXPECT_EQ(users->size(), 100u);
    const std::string cut = jira.users_cut().value_or("");
    EXPECT_NE(cut.find("page 2 of users failed after 100 were listed"), std::string::npos) << cut;
    for (const auto& part : told) EXPECT_NE(cut.find(part), std::string::npos) << part << " not in: " << cut;
  }
}

// The users walk asks each page from where the one before it ended, as the
// page says: pages shorter than asked skip nobody, and a page that says it
// starts past the start asked leaves a gap that is recorded, the users of
// the other pages kept.
TEST_F(JiraToolkit, TheUsersWalkFollowsWhatEachPageSaysAndRecordsAGap) {
  // Builds count users with ids "u<first>" onward, so each page's ids continue the last.
  const auto users = [](int first, int count) {
    Json listed = Json::array();
    for (int index = first; index < first + count; ++index) listed.push_back({{"accountId", "u" + std::to_string(index)}});
    return listed;
  };
  // The route of a users page starting at start_at, always asking for 100.
  const auto route = [](int start_at) {
    return "GET /rest/api/3/users/search?startAt=" + std::to_string(start_at) + "&maxResults=100";
  };
  struct Case {
    std::string name;
    Json routes;
    size_t listed;
    std::string cut;  // empty: the walk reached the end
  };
  const std::vector<Case> cases = {
      {"short pages",
       {{route(0), {{"json", users(0, 70)}}},
        {route(70), {{"json", users(70, 100)}}},
        {route(170), {{"json", users(170, 80)}}},
        {route(250), {{"json", Json::array()}}}},
       250,
       ""},
      {"a page that starts past the start asked",
       {{route(0), {{"json", {{"startAt", 0}, {"maxResults", 100}, {"values", users(0, 100)}}}}},
        {route(100), {{"json", {{"startAt", 150}, {"maxResults", 100}, {"values", users(150, 50)}}}}},
        {route(200), {{"json", {{"startAt", 200}, {"maxResults", 100}, {"values", Json::array()}}}}}},
       150,
       "users 101 to 150 were not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.routes);
    JiraApiProcessor jira(kToken, "https://acme.atlassian.net/", kEmail);
    // The gap still counts as a walk that returned its users.
    const auto listed = jira.list_all_users();
    ASSERT_TRUE(listed.has_value());
    // 250 in the short-pages case; 100 plus 50 in the gap case.
    EXPECT_EQ(listed->size(), c.listed);
    if (c.cut.empty()) {
      EXPECT_FALSE(jira.users_cut().has_value()) << *jira.users_cut();
    } else {
      EXPECT_NE(jira.users_cut().value_or("").find(c.cut), std::string::npos) << jira.users_cut().value_or("");
    }
  }
}

using morvane::testing::VendorFailureCase;

TEST_F(JiraToolkit, EveryAnswerButTheSitesSuccessFailsTheTestAndTheTask) {
  // The two stall rows are met side by side, after the others.
  const auto cases = morvane::testing::without_row(
      morvane::testing::vendor_answer_failure_cases(
          [](const std::string& words) { return Json{{"errorMessages", {words}}, {"errors", Json::object()}}; }),
      "stall");
  // An empty 200 body fails both the connection test and the task.
  const VendorFailureCase empty_body = {"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}};
  auto test_cases = cases;
  test_cases.push_back(empty_body);
  // Added only to the connection test's rows, as is the drip case after it.
  test_cases.push_back({"JSON of another shape", {{"status", 200}, {"json", {{"status", "ok"}}}},
                        {"200", "not the signed-in user's JSON"}});
  test_cases.push_back(morvane::testing::vendor_drip_case());
  auto task_cases = cases;
  task_cases.push_back(empty_body);
  // Rows flagged closed_port send the host to this local port through the MORVANE_TEST_CONNECT_TO
  // variable.
  const morvane::testing::ClosedPort closed;
  JiraTask ticket;
  ticket.set_type(JiraTask::GET_TICKET);
  ticket.mutable_get_ticket()->mutable_ticket_key()->set_value("OPS-7");
  auto run = [&](const std::string& route, const Json& answer, const std::function<void()>& body) {
    start({{route, answer}});
    // Held in an optional so the variable is set only for closed_port rows and restored when run
    // returns.
    std::optional<morvane::testing::ScopedEnv> nowhere;
    if (answer.value("closed_port", false)) {
      nowhere.emplace("MORVANE_TEST_CONNECT_TO", "acme.atlassian.net:443:127.0.0.1:" + std::to_string(closed.port()));
    }
    // Each run ends as success or as the ToolkitError text, which expect_vendor_failures_told
    // compares with the row's fragments.
    try {
      body();
      return Json{{"success", true}};
    } catch (const ToolkitError& error) {
      return Json{{"success", false}, {"error", error.what()}};
    }
  };
  const auto test = [&] {
    const auto outcome = source_facade().test_source_connection(connector());
    // A failed connection test is turned into a ToolkitError so both bodies report failures the
    // same way through run.
    if (!outcome.ok) throw ToolkitError(outcome.message.value_or("(no text)"));
  };
  const auto task = [&] {
    const Connector jira = connector();
    (void)manager_.execute_get_ticket({}, ticket, &jira);
  };
  {
    SCOPED_TRACE("connection test");
    // The last argument is the site's success answer, which must still pass after every failure
    // row.
    morvane::testing::expect_vendor_failures_told(
        test_cases, [&](const Json& answer) { return run("GET /rest/api/3/myself", answer, test); },
        Json{{"json", {{"accountId", kAccount}, {"displayName", "On Call"}}}});
  }
  {
    SCOPED_TRACE("ticket task");
    morvane::testing::expect_vendor_failures_told(
        task_cases, [&](const Json& answer) { return run("GET /rest/api/3/issue/OPS-7", answer, task); },
        Json{{"json", {{"key", "OPS-7"}}}});
  }
  // Both routes stall in one script, so the two calls are made against the same fake.
  start({{"GET /rest/api/3/myself", {{"stall", true}}}, {"GET /rest/api/3/issue/OPS-7", {{"stall", true}}}});
  // outcome_of records each call's result, and the two stalls are compared side by side.
  morvane::testing::expect_stalls_told_side_by_side(
      {{"connection test", [&] { return morvane::testing::outcome_of(test); }},
       {"ticket task", [&] { return morvane::testing::outcome_of(task); }}});
}

}  // namespace
}  // namespace jira_toolkit_test
