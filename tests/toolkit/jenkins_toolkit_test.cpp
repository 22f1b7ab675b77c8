// The CI family against the loopback vendor fake: job paths, the crumb and
// its one retry after 403, the two tasks' requests and tables, the console
// text's cap, and failures told as failures.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/storage/base64.h"
#include "core/errors.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/jenkins/jenkins_api_processor.h"
#include "families/jenkins/jenkins_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace jenkins_toolkit_test {
namespace {

using morvane::testing::FakeVendorSeries;
using morvane::testing::failure_text;
using morvane::testing::ToolkitLogLines;

constexpr std::string_view kToken = "11a2b3c4d5e6f7jenkins-token-never-shown";
constexpr const char* kFreestyle = "hudson.model.FreeStyleProject";
constexpr const char* kMultibranch = "org.jenkinsci.plugins.workflow.multibranch.WorkflowMultiBranchProject";

Json json(Json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }
Json crumb(const std::string& value) { return json({{"crumb", value}, {"crumbRequestField", "Jenkins-Crumb"}}); }

class JenkinsToolkit : public ::testing::Test {
 protected:
  // Runs after every fixture test and scans every captured log line for the token, printing any
  // line that contains it, so a credential echoed into any log fails the test that caused it.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  // Starts a fresh fake with these routes and makes it the current one; connector, processor and
  // sent all read fake_, so start must come first in each test. A later start call redirects them
  // to the new fake.
  morvane::testing::FakeVendor& start(const Json& routes) { return *(fake_ = &fakes_.start(routes)); }
  // Builds the connector from a credential entry shaped like a config file entry, so the
  // conversion code is exercised too; the crumb flag is the string "true", not a boolean, and the
  // conversion is assumed to succeed.
  Connector connector(bool with_crumb = false, const std::string& token = std::string(kToken)) const {
    OrderedJson entry = {{"type", "JENKINS"}, {"url", fake_->url("/ci")}, {"username", "ops"}, {"api_token", token}};
    if (with_crumb) entry["crumb"] = "true";
    return credential_yaml_to_connector_proto("jenkins", entry).value();
  }
  // Builds the API processor directly, skipping the source manager, for tests that need its own
  // methods such as run_job, crumb or get_all_branches.
  JenkinsAPIProcessor processor(bool with_crumb = false) const {
    return JenkinsAPIProcessor(fake_->url("/ci"), "ops", std::string(kToken), with_crumb);
  }
  // Method and URL of each request the current fake received, in arrival order, so a test can
  // compare the exact request sequence.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& request : fake_->requests()) {
      lines.push_back(std::string(request["method"]) + " " + std::string(request["url"]));
    }
    return lines;
  }
  // Expects exactly one result and returns the first row's columns as name and value pairs in
  // their given order, so comparisons also check column order.
  static std::vector<std::pair<std::string, std::string>> columns(const TaskOutcome& outcome) {
    EXPECT_EQ(outcome.results.size(), 1u);
    std::vector<std::pair<std::string, std::string>> found;
    const Json table = proto_to_dict(&outcome.results.at(0))["table"];
    for (const auto& column : table["rows"][0]["columns"]) found.emplace_back(column["name"], column["value"]);
    return found;
  }

  ToolkitLogLines log_;
  FakeVendorSeries fakes_{"morvane-jenkins"};
  morvane::testing::FakeVendor* fake_ = nullptr;
  JenkinsSourceManager manager_;
};

// job_path splits on '/', drops empty parts, and puts each remaining part, percent-encoded, behind
// /job/. Space, '?' and '#' are encoded (release%201.2, deploy%3Fnow%23x); '..' stays a literal
// segment of its own.
TEST(JenkinsJobPath, OnlyNonEmptyPartsEachBehindJob) {
  const std::pair<std::string, std::string> cases[] = {
      {"/team-a//build/", "/job/team-a/job/build"},
      {"a/b/c", "/job/a/job/b/job/c"},
      {"release 1.2/deploy?now#x", "/job/release%201.2/job/deploy%3Fnow%23x"},
      {"../admin", "/job/../job/admin"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(JenkinsAPIProcessor::job_path(name), path) << name;
  // A processor built from only a URL and user runs without crumbs, so the missing token is
  // refused in the constructor.
  EXPECT_EQ(failure_text<ToolkitError>([] { JenkinsAPIProcessor("https://ci.example.com", "ops"); }),
            "API Token is required when not using crumb authentication");
}

TEST_F(JenkinsToolkit, RunJobSendsFormFieldsOrAnEmptyBuild) {
  start({{"POST /ci/job/deploy/job/web/build", json(Json::object(), 201)},
         {"POST /ci/job/deploy/job/web/buildWithParameters", json(Json::object(), 201)}});
  const Connector jenkins = connector();
  struct Case {
    std::string parameters;
    std::string request;
    std::string body;
    std::string told;
  };
  // An empty string, an empty object and unparseable text all trigger a plain build with no body.
  // A non-empty object goes to buildWithParameters as a form body whose fields come out ordered by
  // key (COUNT before ENV), values form-encoded ('&' to %26, '=' to %3D) and numbers as text. The
  // displayed Parameters keep the given order, pretty-printed with two-space indent.
  const Case cases[] = {
      {"", "POST /ci/job/deploy/job/web/build?delay=0sec", "", "No parameters"},
      {"{}", "POST /ci/job/deploy/job/web/build?delay=0sec", "", "No parameters"},
      {"{not json", "POST /ci/job/deploy/job/web/build?delay=0sec", "", "No parameters"},
      {"{\"ENV\": \"prod\"}", "POST /ci/job/deploy/job/web/buildWithParameters", "ENV=prod",
       "{\n  \"ENV\": \"prod\"\n}"},
      {"{\"ENV\": \"a&b=c\", \"COUNT\": 3}", "POST /ci/job/deploy/job/web/buildWithParameters",
       "COUNT=3&ENV=a%26b%3Dc", "{\n  \"ENV\": \"a&b=c\",\n  \"COUNT\": 3\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    JenkinsTask task;
    task.set_type(JenkinsTask::RUN_JOB);
    task.mutable_run_job()->mutable_job_name()->set_value("/deploy/web");
    task.mutable_run_job()->mutable_parameters()->set_value(c.parameters);
    const auto row = columns(manager_.execute_run_job({}, task, &jenkins));
    EXPECT_EQ(row, (std::vector<std::pair<std::string, std::string>>{
                       {"Status", "Job triggered successfully"},
                       {"Job Name", "/deploy/web"},
                       {"Parameters", c.told},
                       {"Next Steps", "Use FETCH_LAST_BUILD_DETAILS task to get latest build information"}}));
    // Only the last request matters per case, since each case sends one; the header must be Basic
    // auth over "ops:" plus the token.
    const Json request = fake_->requests().back();
    EXPECT_EQ(std::string(request["method"]) + " " + std::string(request["url"]), c.request);
    EXPECT_EQ(request["body"], c.body);
    EXPECT_EQ(request["headers"]["authorization"], "Basic " + base64_encode("ops:" + std::string(kToken)));
  }
  // Unparseable parameters are not an error: they are logged with the parser's message after
  // "error: " and the job runs without them.
  EXPECT_TRUE(log_.has("Received Invalid JSON in parameters: {not json, error: "));

  JenkinsTask empty;
  empty.set_type(JenkinsTask::RUN_JOB);
  // A name of only a slash and spaces counts as missing, and is refused before any request is
  // sent.
  empty.mutable_run_job()->mutable_job_name()->set_value(" / ");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_run_job({}, empty, &jenkins); }),
            "Error while executing Jenkins task: Task execution Failed:: Job Name is required");
  // A null connector is reported as a missing source, inside the same task-failure prefix.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_run_job({}, empty, nullptr); }),
            "Error while executing Jenkins task: Task execution Failed:: No Jenkins source found");
}

TEST_F(JenkinsToolkit, CrumbIsFetchedOnceAndAfterA403TriedOnceMore) {
  // The crumb issuer answers c1, c2, c3 in turn and the build answers 403, 201, 403, so the first
  // run_job fetches c1, gets 403, fetches c2 and succeeds on the retry.
  start({{"GET /ci/crumbIssuer/api/json", Json::array({crumb("c1"), crumb("c2"), crumb("c3")})},
         {"POST /ci/job/web/build", Json::array({json({{"message", "No valid crumb"}}, 403), json(Json::object(), 201),
                                                 json({{"message", "No valid crumb"}}, 403)})}});
  auto jenkins = processor(true);
  EXPECT_TRUE(jenkins.run_job("web"));
  auto requests = fake_->requests();
  ASSERT_EQ(sent(), (std::vector<std::string>{"GET /ci/crumbIssuer/api/json", "POST /ci/job/web/build?delay=0sec",
                                              "GET /ci/crumbIssuer/api/json", "POST /ci/job/web/build?delay=0sec"}));
  // Headers are read back under lower-case names, so the crumb's Jenkins-Crumb field shows as
  // jenkins-crumb.
  EXPECT_EQ(requests[1]["headers"]["jenkins-crumb"], "c1");
  EXPECT_EQ(requests[3]["headers"]["jenkins-crumb"], "c2");
  // The crumb that worked is kept on the processor for later calls.
  EXPECT_EQ(jenkins.crumb(), "c2");

  // A second 403 is final: one retry only.
  EXPECT_EQ(failure_text<ToolkitError>([&] { jenkins.run_job("web"); }),
            "Failed to trigger job build: Jenkins answered 403: No valid crumb");
  // Seven is the first call's four requests plus three from the second: its POST with the kept
  // crumb, one fresh crumb fetch and the single retry.
  EXPECT_EQ(fake_->requests().size(), 7u);

  // Without crumbs a 403 is not repeated and no crumb is asked for.
  start({{"POST /ci/job/web/build", json({{"message", "Forbidden"}}, 403)}});
  EXPECT_THROW(processor(false).run_job("web"), ToolkitError);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /ci/job/web/build?delay=0sec"}));
}

TEST_F(JenkinsToolkit, LastBuildDetailsOfAJobAndOfAMultibranchJob) {
  // The second action carries the parameters; DRY_RUN has no value, so it is shown as null. The
  // timestamp is in milliseconds.
  const Json build = {{"number", 42},
                      {"result", "SUCCESS"},
                      {"timestamp", 1714557600000},
                      {"actions",
                       {{{"_class", "hudson.model.CauseAction"}},
                        {{"parameters", {{{"name", "ENV"}, {"value", "prod"}}, {{"name", "DRY_RUN"}}}}}}}};
  // Each job name exercises one path: big has no result and 80000 repeats of 16 bytes (1,280,000
  // bytes, past 1 MB), gone answers the console request with 404, proxied answers it with a
  // sign-in HTML page, and pipeline is multibranch.
  start({{"GET /ci/job/team/job/web/api/json", json({{"_class", kFreestyle}})},
         {"GET /ci/job/team/job/web/lastBuild/api/json", json(build)},
         {"GET /ci/job/team/job/web/42/consoleText", {{"body", "Started by user ops\nFinished: SUCCESS\n"}}},
         {"GET /ci/job/big/api/json", json({{"_class", kFreestyle}})},
         {"GET /ci/job/big/lastBuild/api/json", json({{"number", 7}, {"result", nullptr}})},
         {"GET /ci/job/big/7/consoleText", {{"repeat", "0123456789abcdef"}, {"times", 80000}}},
         {"GET /ci/job/gone/api/json", json({{"_class", kFreestyle}})},
         {"GET /ci/job/gone/lastBuild/api/json", json({{"number", 3}, {"result", "FAILURE"}})},
         {"GET /ci/job/gone/3/consoleText", json({{"message", "log rotated away"}}, 404)},
         {"GET /ci/job/proxied/api/json", json({{"_class", kFreestyle}})},
         {"GET /ci/job/proxied/lastBuild/api/json", json({{"number", 5}, {"result", "SUCCESS"}})},
         {"GET /ci/job/proxied/5/consoleText",
          {{"headers", {{"Content-Type", "text/html"}}},
           {"body", "<html><head><title>Sign in [Jenkins]</title></head><body>j_username</body></html>"}}},
         {"GET /ci/job/pipeline/api/json", json({{"_class", kMultibranch}})}});
  const Connector jenkins = connector();
  JenkinsTask task;
  task.set_type(JenkinsTask::FETCH_LAST_BUILD_DETAILS);
  task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("team/web");
  const TaskOutcome outcome = manager_.execute_fetch_last_build_details({}, task, &jenkins);
  const Json table = proto_to_dict(&outcome.results.at(0))["table"];
  EXPECT_EQ(table["raw_query"], "Last Build details for ```team/web```");
  EXPECT_EQ(table["total_count"], "1");

  // The expected Time is computed from the timestamp in seconds, in the machine's local zone and
  // with the same format, so the test holds in any time zone.
  const std::time_t seconds = 1714557600;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &parts);
  EXPECT_EQ(columns(outcome), (std::vector<std::pair<std::string, std::string>>{
                                  {"Time", time},
                                  {"Build #", "42"},
                                  {"Status", "SUCCESS"},
                                  {"Parameters", "{\n  \"ENV\": \"prod\",\n  \"DRY_RUN\": null\n}"},
                                  {"Logs", "Started by user ops\nFinished: SUCCESS\n"}}));
  // The job info request is checked only by prefix, so the tree= field list can change without
  // breaking the test.
  const std::string info_url = fake_->requests().at(0)["url"];
  EXPECT_EQ(info_url.rfind("/ci/job/team/job/web/api/json?tree=", 0), 0u) << info_url;

  // A console text past 1 MB is cut, and says so.
  task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("big");
  const auto big = columns(manager_.execute_fetch_last_build_details({}, task, &jenkins));
  // Column 0 is Time; the big build has no timestamp, so it shows N/A.
  EXPECT_EQ(big[0].second, "N/A");
  const std::string& logs = big[4].second;
  // The kept text is exactly kMaxConsoleBytes, plus the 29-character marker appended after it.
  EXPECT_EQ(logs.size(), JenkinsAPIProcessor::kMaxConsoleBytes + std::string("\n[console output cut at 1 MB]").size());
  EXPECT_EQ(logs.substr(logs.size() - 29), "\n[console output cut at 1 MB]");

  // A console log that could not be read says so, with the status and
  // Jenkins's words: an empty log would read as a build that printed nothing.
  task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("gone");
  // Column 4 is Logs; a failed console read is reported in that cell with the status and Jenkins's
  // message, rather than failing the whole task.
  EXPECT_EQ(columns(manager_.execute_fetch_last_build_details({}, task, &jenkins))[4].second,
            "[the console log could not be read: Jenkins answered 404: log rotated away]");
  // Nor is a sign-in page the build's output.
  task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("proxied");
  EXPECT_EQ(columns(manager_.execute_fetch_last_build_details({}, task, &jenkins))[4].second,
            "[the console log could not be read: Jenkins answered 200 with an HTML page, not the console log: "
            "Sign in [Jenkins]]");

  // The task carries no branch: a multibranch job cannot be answered.
  task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("pipeline");
  // Multibranch is detected from the job info's class before any build is fetched.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_last_build_details({}, task, &jenkins); }),
            "Error while executing Jenkins task: Branch name must be specified for multibranch pipeline jobs. Use the "
            "'Get All Branches' task to see available branches.");
}

TEST_F(JenkinsToolkit, BranchesOfAMultibranchJob) {
  // Branch feature/x has no lastBuild in the listing; its own lastBuild URL puts the whole name in
  // one segment with the slash as %2F, unlike job_path, which would split it.
  start({{"GET /ci/job/pipeline/api/json",
          json({{"_class", kMultibranch},
                {"jobs", {{{"name", "main"}, {"lastBuild", {{"number", 9}, {"result", "FAILURE"}, {"timestamp", 0}}}},
                          {{"name", "feature/x"}}}}})},
         {"GET /ci/job/pipeline/job/feature%2Fx/lastBuild/api/json", json({{"message", "nope"}}, 404)},
         {"GET /ci/job/web/api/json", json({{"_class", kFreestyle}})}});
  auto jenkins = processor();
  const OrderedJson branches = jenkins.get_all_branches("pipeline");
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0]["Last Build Status"], "FAILURE");
  // A branch without a lastBuild is listed with Has Builds "No" and time "N/A" rather than being
  // dropped.
  EXPECT_EQ(branches[1]["Has Builds"], "No");
  EXPECT_EQ(branches[1]["Last Build Time"], "N/A");
  // The 404 on the branch's lastBuild is reported as a branch missing from that job.
  EXPECT_EQ(failure_text<ToolkitError>([&] { jenkins.get_last_build("pipeline", "feature/x"); }),
            "Branch 'feature/x' not found in multibranch job 'pipeline'");
  // A job that is not multibranch is refused, with its class quoted in the message.
  EXPECT_EQ(failure_text<ToolkitError>([&] { jenkins.get_all_branches("web"); }),
            std::string("Job 'web' is not a multibranch pipeline job (class: ") + kFreestyle + ")");
}

TEST_F(JenkinsToolkit, FailuresAreToldAsFailures) {
  const morvane::testing::ClosedPort closed;  // where nothing listens
  // Each row of the table once through a task and once through the
  // connection test, on one fake; the closed port is one where nothing
  // listens.
  const auto outcome = [](const std::function<void()>& body) {
    try {
      body();
      return Json{{"success", true}};
    } catch (const ToolkitError& error) {
      return Json{{"success", false}, {"error", error.what()}};
    }
  };
  // An answer flagged closed_port points the connector at the closed port instead of the fake, to
  // test connection failures.
  const auto address = [&](const Json& answer) {
    return answer.value("closed_port", false)
               ? "http://127.0.0.1:" + std::to_string(closed.port()) + "/ci"
               : fake_->url("/ci");
  };
  const auto with_url = [](const std::string& url) {
    const OrderedJson entry = {{"type", "JENKINS"}, {"url", url}, {"username", "ops"}, {"api_token", std::string(kToken)}};
    return credential_yaml_to_connector_proto("jenkins", entry).value();
  };
  // The job info answer varies per case while lastBuild stays fixed; the last argument below is
  // the answer that must succeed.
  const auto task_call = [&](const Json& answer) {
    start({{"GET /ci/job/web/api/json", answer}, {"GET /ci/job/web/lastBuild/api/json", json({{"number", 7}})}});
    const Connector jenkins = with_url(address(answer));
    JenkinsTask task;
    task.set_type(JenkinsTask::FETCH_LAST_BUILD_DETAILS);
    task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("web");
    return outcome([&] { (void)manager_.execute_fetch_last_build_details({}, task, &jenkins); });
  };
  const auto words = [](const std::string& text) { return Json{{"message", text}}; };
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "the job's description"), task_call,
      json({{"_class", kFreestyle}}));

  // Triggering a job: only Jenkins' 201 queued a build; a 200 of any body
  // (a sign-in page, a proxy's) queued nothing.
  const auto run_call = [&](const Json& answer) {
    start({{"POST /ci/job/web/build", answer}});
    const Connector jenkins = with_url(address(answer));
    JenkinsTask task;
    task.set_type(JenkinsTask::RUN_JOB);
    task.mutable_run_job()->mutable_job_name()->set_value("web");
    return outcome([&] { (void)manager_.execute_run_job({}, task, &jenkins); });
  };
  auto run_cases = morvane::testing::vendor_shape_failure_cases(words, "a queued build");
  for (auto& c : run_cases) {
    // Because the run's body is never read, a malformed JSON body is reported only as a 200 that
    // is not a queued build.
    if (c.name == "malformed JSON") c.told = {"200", "not a queued build"};
  }
  morvane::testing::expect_vendor_failures_told(run_cases, run_call, {{"status", 201}, {"body", ""}});
  // A build without its number is no table of "N/A".
  {
    // A build number that is not a number must fail the task, not yield a row of N/A values.
    start({{"GET /ci/job/web/api/json", json({{"_class", kFreestyle}})},
           {"GET /ci/job/web/lastBuild/api/json", json({{"number", "x"}, {"result", "SUCCESS"}})}});
    const Connector jenkins = with_url(fake_->url("/ci"));
    JenkinsTask task;
    task.set_type(JenkinsTask::FETCH_LAST_BUILD_DETAILS);
    task.mutable_fetch_last_build_details()->mutable_job_name()->set_value("web");
    const Json told = outcome([&] { (void)manager_.execute_fetch_last_build_details({}, task, &jenkins); });
    EXPECT_FALSE(told.value("success", true)) << told.dump();
    EXPECT_NE(told.value("error", "").find("not a build"), std::string::npos) << told.dump();
  }

  // The connection test passes only on the server's own description.
  const auto test_call = [&](const Json& answer) {
    start({{"GET /ci/api/json", answer}});
    return outcome([&] {
      if (!manager_.test_connector_processor(with_url(address(answer)))) throw ToolkitError("not connected");
    });
  };
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "not the server's description"), test_call,
      json({{"_class", "hudson.model.Hudson"}}));

  // A 401 reaches the caller as an error with its status and Jenkins's message, and is logged as
  // well; TearDown then checks that the wrong token is not logged either.
  start({{"GET /ci/api/json", json({{"message", "Invalid password/token for user: ops"}}, 401)}});
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.test_connector_processor(connector(false, "wrong")); }),
            "Jenkins answered 401: Invalid password/token for user: ops");
  EXPECT_TRUE(log_.has("Exception occurred while testing Jenkins connection with error: Jenkins answered 401"));
}

}  // namespace
}  // namespace jenkins_toolkit_test
}  // namespace morvane::toolkit
