// The messaging families against what they talk to: Microsoft Teams'
// incoming webhook on the loopback vendor fake, and SMTP against a real
// mail server (aiosmtpd) on 127.0.0.1 with STARTTLS or implicit TLS on the
// test CA. What arrived, what was refused before any connection, and that
// every failure is a failure with no secret in its text or the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "common/http/client.h"
#include "common/http/smtp.h"
#include "core/errors.h"
#include "core/framework/source_facade.h"
#include "core/utils/proto_utils.h"
#include "families/ms_teams/ms_teams_api_processor.h"
#include "families/ms_teams/ms_teams_source_manager.h"
#include "families/smtp/mail_message.h"
#include "families/slack/slack_api_processor.h"
#include "families/slack/slack_source_manager.h"
#include "families/smtp/smtp_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace messaging_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeSmtp;
using morvane::testing::FakeVendor;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::TestCa;

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// ---------------------------------------------------------------- Teams

constexpr const char* kWebhookKey = "a1f0c9e2-teams-hook-key-never-shown";

Connector teams_connector(const std::string& url) {
  Connector connector;
  connector.set_type(core::protos::MS_TEAMS);
  connector.mutable_name()->set_value("teams");
  add_key(connector, core::protos::MS_TEAMS_CONNECTOR_WEBHOOK_URL, url);
  return connector;
}

MSTeamsTask teams_task(const Json& payload, const std::string& webhook = "channel-webhook") {
  MSTeamsTask task;
  task.set_type(MSTeamsTask::SEND_MESSAGE_WEBHOOK);
  task.mutable_send_message_webhook()->mutable_webhook()->set_value(webhook);
  if (!payload.is_null()) *task.mutable_send_message_webhook()->mutable_payload() = json_to_struct(payload);
  return task;
}

class TeamsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kWebhookKey), std::string::npos) << line;
  }
  FakeVendor& start(const Json& answers) {
    return morvane::testing::start_or_replace(fake_, dir_.path(), Json{{"routes", {{"POST " + path(), answers}}}}, true,
                                              "v" + std::to_string(count_++));
  }
  static std::string path() { return std::string("/webhookb2/") + kWebhookKey + "/IncomingWebhook/7f3e"; }
  std::string webhook() const { return fake_->url(path()); }

  TempDir dir_{"morvane-teams"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

TEST_F(TeamsTest, TheTaskPostsThePayloadToTheConnectorsWebhook) {
  auto& fake = start({{"body", "1"}});
  const Connector connector = teams_connector(webhook());
  const Json card = {{"@type", "MessageCard"}, {"summary", "checkout p99 above 2 s"},
                     {"sections", {{{"activityTitle", "Alert"}, {"facts", {{{"name", "service"}, {"value", "checkout"}}}}}}}};
  MSTeamsSourceManager manager;
  const auto outcome = manager.execute_send_message_webhook({}, teams_task(card), &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].source(), core::protos::MS_TEAMS);
  EXPECT_EQ(outcome.results[0].result_case(), PlaybookTaskResult::RESULT_NOT_SET);

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), card);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  // The downstream line names the webhook's host, never its key.
  EXPECT_TRUE(log_.has("Playbook Task Downstream Request: Type -> MSTeams, Webhook -> 127.0.0.1"));
}

TEST_F(TeamsTest, EveryAnswerButSuccessFailsTheTask) {
  struct Case {
    std::string name;
    Json answer;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"200 without 1", {{"body", "Webhook message delivery failed with error: Microsoft Teams endpoint returned HTTP error 429"}},
       "MSTeams answered 200 with a body that is not 1: Webhook message delivery failed"},
      {"400", {{"status", 400}, {"body", "Bad payload received by generic incoming webhook."}},
       "MSTeams answered 400: Bad payload received"},
      {"dropped", {{"drop", true}}, "POST 127.0.0.1"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    start(test.answer);
    const Connector connector = teams_connector(webhook());
    MSTeamsSourceManager manager;
    const std::string text = failure_text<ToolkitError>(
        [&] { manager.execute_send_message_webhook({}, teams_task({{"text", "hello"}}), &connector); });
    EXPECT_EQ(text.rfind("Error while executing MSTeams task: ", 0), 0u) << text;
    EXPECT_NE(text.find(test.told), std::string::npos) << text;
    EXPECT_EQ(text.find(kWebhookKey), std::string::npos) << text;
  }
  EXPECT_TRUE(log_.has("Error in sending message to MSTeams with error: MSTeams answered 400: Bad payload received"));
}

// The connection test and the task pass only on the webhook's one success,
// 200 with the body 1: every other answer (1 under an error status too)
// fails naming its status and words, in one fake switching scripts.
TEST_F(TeamsTest, TheTestAndTheTaskPassOnlyOn200WithOne) {
  auto cases = morvane::testing::vendor_answer_failure_cases([](const std::string& words) { return Json(words); });
  for (auto& c : cases) {
    if (c.name == "malformed JSON") c.told = {"200", "not 1"};
  }
  cases.push_back({"500 with 1", {{"status", 500}, {"body", "1"}}, {"MSTeams answered 500: 1"}});
  const morvane::testing::ClosedPort closed;
  const auto call = [&](const Json& answer, bool test) {
    start(answer);
    const std::string address = answer.value("closed_port", false)
                                    ? "http://127.0.0.1:" + std::to_string(closed.port()) + path()
                                    : webhook();
    const Connector connector = teams_connector(address);
    if (test) {
      const auto outcome = source_facade().test_source_connection(connector);
      return outcome.ok ? Json{{"success", true}} : Json{{"success", false}, {"error", outcome.message.value_or("")}};
    }
    MSTeamsSourceManager manager;
    const std::string text = failure_text<ToolkitError>(
        [&] { manager.execute_send_message_webhook({}, teams_task({{"text", "hello"}}), &connector); });
    EXPECT_EQ(text.find(kWebhookKey), std::string::npos) << text;
    return text == "(no failure)" ? Json{{"success", true}} : Json{{"success", false}, {"error", text}};
  };
  SCOPED_TRACE("connection test");
  // A webhook that drips its answer is cut at the test's deadline.
  auto test_cases = cases;
  test_cases.push_back(morvane::testing::vendor_drip_case());
  morvane::testing::expect_vendor_failures_told(test_cases, [&](const Json& answer) { return call(answer, true); },
                                                Json{{"body", "1"}});
  SCOPED_TRACE("message task");
  morvane::testing::expect_vendor_failures_told(cases, [&](const Json& answer) { return call(answer, false); },
                                                Json{{"body", "1"}});
}

TEST_F(TeamsTest, MissingPartsAndUnsafeAddressesFailBeforeAnyPost) {
  auto& fake = start({{"body", "1"}});
  const Connector connector = teams_connector(webhook());
  MSTeamsSourceManager manager;
  auto text = [&](const MSTeamsTask& task, const Connector* target) {
    return failure_text<ToolkitError>([&] { manager.execute_send_message_webhook({}, task, target); });
  };
  EXPECT_EQ(text(teams_task({{"text", "x"}}), nullptr), "Task execution Failed:: No MSTeams Webhook source found");
  EXPECT_EQ(text(teams_task({{"text", "x"}}, ""), &connector),
            "Error while executing MSTeams task: Task execution Failed:: No MSTeams webhook found");
  EXPECT_EQ(text(teams_task(nullptr), &connector), "Error while executing MSTeams task: No message content found");
  // A webhook in the clear to another host would hand its key to the path.
  const Connector plain = teams_connector(std::string("http://outlook.example.com/webhookb2/") + kWebhookKey);
  EXPECT_EQ(text(teams_task({{"text", "x"}}), &plain),
            "Error while executing MSTeams task: Invalid MSTeams webhook address: it must use https");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TeamsTest, ConnectionTestPostsATestMessage) {
  auto& fake = start(Json::array({{{"body", "1"}}, {{"status", 403}, {"body", "Forbidden"}}}));
  const Connector connector = teams_connector(webhook());
  EXPECT_TRUE(source_facade().test_source_connection(connector).ok);
  EXPECT_EQ(Json::parse(fake.requests().at(0)["body"].get<std::string>()), (Json{{"text", "Test message"}}));
  const auto refused = source_facade().test_source_connection(connector);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message.value_or(""), "MSTeams answered 403: Forbidden");
  EXPECT_TRUE(log_.has("Error in sending message to MSTeams with error: MSTeams answered 403: Forbidden"));
  EXPECT_TRUE(log_.has("Error posting MSTeams message: MSTeams answered 403: Forbidden"));
  MSTeamsApiProcessor processor(webhook());
  EXPECT_FALSE(processor.files_upload("/tmp/report.pdf"));
}

// ---------------------------------------------------------------- Slack

constexpr const char* kBotToken = "xoxb-2210-slack-bot-token-never-shown";

std::vector<std::string> slack_hosts() { return {"slack.com", "files.slack.com"}; }

Json slack_ok(Json more = Json::object()) {
  more["ok"] = true;
  return {{"json", more}};
}
Json slack_error(const std::string& error) { return {{"json", {{"ok", false}, {"error", error}}}}; }

class SlackTest : public morvane::testing::FixedHostTest<slack_hosts> {
 protected:
  void SetUp() override {
    FixedHostTest::SetUp();
    if (IsSkipped()) return;
    uploads_ = files_.path() / "uploads";
    std::filesystem::create_directories(uploads_);
    SlackSourceManager::set_upload_folders_for_testing({uploads_});
  }
  void TearDown() override {
    SlackSourceManager::set_upload_folders_for_testing({});
    fake_.reset();
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
  }
  void start(Json routes) {
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    start_fake(routes);
  }
  //! Routes where every step of an upload succeeds, `changes` replacing some.
  static Json routes(const Json& changes = Json::object()) {
    Json all = {{"POST /api/chat.postMessage", slack_ok({{"ts", "1718000000.000100"}, {"channel", "C024BE91L"}})},
                {"POST /api/files.getUploadURLExternal",
                 slack_ok({{"upload_url", "https://files.slack.com/upload/v1/CwABAAAAXgsA"}, {"file_id", "F07B2P1L1"}})},
                {"POST /upload/v1/CwABAAAAXgsA", {{"body", "OK - 27"}}},
                {"POST /api/files.completeUploadExternal", slack_ok({{"files", {{{"id", "F07B2P1L1"}}}}})},
                {"POST /api/auth.test", slack_ok({{"team", "Acme"}})}};
    all.update(changes);
    return all;
  }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto path = uploads_ / name;
    std::ofstream(path) << content;
    return path;
  }
  static Connector connector() {
    Connector made;
    made.set_type(core::protos::SLACK);
    made.mutable_name()->set_value("slack");
    add_key(made, core::protos::SLACK_BOT_AUTH_TOKEN, kBotToken);
    return made;
  }
  static SlackTask message(const std::string& channel, const std::string& text,
                           const std::vector<std::string>& files = {}) {
    SlackTask task;
    task.set_type(SlackTask::SEND_MESSAGE);
    auto* send = task.mutable_send_message();
    send->mutable_channel()->set_value(channel);
    if (!text.empty()) send->mutable_text()->set_value(text);
    for (const auto& file : files) {
      auto* upload = send->add_file_uploads();
      upload->mutable_file_path()->set_value(file);
      upload->mutable_title()->set_value("Latency report");
    }
    return task;
  }
  //! The recorded calls as "METHOD path".
  std::vector<std::string> calls() const {
    std::vector<std::string> made;
    for (const auto& request : fake_->requests()) made.push_back(request["method"].get<std::string>() + " " +
                                                                 request["url"].get<std::string>());
    return made;
  }

  TempDir files_{"morvane-slack-files"};
  std::filesystem::path uploads_;
  SlackSourceManager manager_;
  morvane::testing::ToolkitLogLines log_;
};

TEST_F(SlackTest, BlocksWinOverTextAndEachFileIsUploadedThenDeleted) {
  start(routes());
  const auto report = write("p99.csv", "minute,p99_ms\n10:40,2410\n");
  SlackTask task = message("C024BE91L", "fallback text", {report.string()});
  *task.mutable_send_message()->add_blocks() =
      json_to_struct({{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", "*checkout* p99 above 2 s"}}}});
  const Connector slack = connector();
  const auto outcome = manager_.execute_send_message({}, task, &slack);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].source(), core::protos::SLACK);
  EXPECT_EQ(outcome.results[0].text().output().value(), "");

  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /api/chat.postMessage", "POST /api/files.getUploadURLExternal",
                                               "POST /upload/v1/CwABAAAAXgsA",
                                               "POST /api/files.completeUploadExternal"}));
  const auto sent = fake_->requests();
  const Json posted = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(posted["channel"], "C024BE91L");
  EXPECT_FALSE(posted.contains("text"));
  EXPECT_EQ(posted["blocks"][0]["text"]["text"], "*checkout* p99 above 2 s");
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + kBotToken);
  EXPECT_EQ(sent[1]["body"], "filename=p99.csv&length=25");
  EXPECT_EQ(sent[2]["body"], "minute,p99_ms\n10:40,2410\n");
  EXPECT_EQ(Json::parse(sent[3]["body"].get<std::string>()),
            (Json{{"files", {{{"id", "F07B2P1L1"}, {"title", "Latency report"}}}},
                  {"channel_id", "C024BE91L"},
                  {"initial_comment", "Report"}}));
  EXPECT_FALSE(std::filesystem::exists(report)) << "deleted once the completion answered ok";
  EXPECT_TRUE(log_.has("Playbook Task Downstream Request: Type -> Slack, Account -> , Channel -> C024BE91L"));
}

TEST_F(SlackTest, AFailingUploadStepKeepsItsFileTheNextStillGoesAndTheTaskFails) {
  struct Case {
    std::string name;
    Json changes;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"no upload address", {{"POST /api/files.getUploadURLExternal", slack_error("invalid_auth")}}, "invalid_auth"},
      {"address off slack.com",
       {{"POST /api/files.getUploadURLExternal",
         slack_ok({{"upload_url", "https://uploads.evil.test/take"}, {"file_id", "F1"}})}},
       "no upload address on slack.com"},
      {"upload refused", {{"POST /upload/v1/CwABAAAAXgsA", {{"status", 500}, {"body", "upload failed"}}}},
       "file upload: Slack answered 500: upload failed"},
      {"completion refused", {{"POST /api/files.completeUploadExternal", slack_error("channel_not_found")}},
       "files.completeUploadExternal failed: channel_not_found"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The failing step fails for the first file only; the second goes through.
    Json changes = test.changes;
    for (auto& [route, answer] : changes.items()) answer = Json::array({answer, routes()[route]});
    start(routes(changes));
    const auto first = write("first.txt", "one");
    const auto second = write("second.txt", "two");
    const Connector slack = connector();
    const std::string text = failure_text<ToolkitError>([&] {
      manager_.execute_send_message({}, message("C024BE91L", "hello", {first.string(), second.string()}), &slack);
    });
    EXPECT_EQ(text.rfind("Error while executing Slack send message task: the message was posted, but the upload of "
                         "first.txt failed (", 0), 0u) << text;
    EXPECT_NE(text.find(test.told), std::string::npos) << text;
    EXPECT_NE(text.find("; the local file first.txt was kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("second.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find(kBotToken), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(log_.has("Error uploading file to slack: ")) << test.told;
    std::filesystem::remove(first);
  }
}

// The connection test (auth.test) and the message task (chat.postMessage)
// meet every answer that is not Slack's own JSON: each fails naming the
// status and Slack's words, in one fake switching scripts.
TEST_F(SlackTest, EveryAnswerButSlacksJsonFailsTheTestAndTheMessage) {
  const auto cases = morvane::testing::vendor_answer_failure_cases(
      [](const std::string& words) { return Json{{"ok", false}, {"error", words}}; });
  const morvane::testing::ClosedPort closed;
  const auto call = [&](const std::string& route, const Json& answer, const std::function<void()>& body) {
    start(routes({{route, answer}}));
    std::optional<ScopedEnv> nowhere;
    if (answer.value("closed_port", false)) {
      nowhere.emplace("MORVANE_TEST_CONNECT_TO", "slack.com:443:127.0.0.1:" + std::to_string(closed.port()));
    }
    const std::string text = failure_text<ToolkitError>(body);
    EXPECT_EQ(text.find(kBotToken), std::string::npos) << text;
    return text == "(no failure)" ? Json{{"success", true}} : Json{{"success", false}, {"error", text}};
  };
  SCOPED_TRACE("connection test");
  auto test_cases = cases;
  test_cases.push_back(morvane::testing::vendor_drip_case());
  morvane::testing::expect_vendor_failures_told(
      test_cases,
      [&](const Json& answer) {
        return call("POST /api/auth.test", answer, [&] {
          const auto outcome = source_facade().test_source_connection(connector());
          if (!outcome.ok) throw ToolkitError(outcome.message.value_or("(no text)"));
        });
      },
      slack_ok({{"team", "Acme"}}));
  SCOPED_TRACE("message task");
  const Connector slack = connector();
  morvane::testing::expect_vendor_failures_told(
      cases,
      [&](const Json& answer) {
        return call("POST /api/chat.postMessage", answer,
                    [&] { manager_.execute_send_message({}, message("C024BE91L", "hello"), &slack); });
      },
      slack_ok({{"ts", "1718000000.000100"}}));
}

TEST_F(SlackTest, FilesOutsideTheUploadFolderAreRefusedBeforeAnythingIsRead) {
  start(routes());
  const auto outside = files_.path() / "outside.txt";
  std::ofstream(outside) << "private";
  std::filesystem::create_symlink(outside, uploads_ / "link-out.txt");
  std::filesystem::create_directories(files_.path() / "elsewhere");
  std::filesystem::create_directory_symlink(files_.path() / "elsewhere", uploads_ / "dir-out");
  std::ofstream(files_.path() / "elsewhere" / "notes.txt") << "private";
  const std::vector<std::string> refused = {
      (uploads_ / ".." / "outside.txt").string(),
      (uploads_ / "link-out.txt").string(),
      (uploads_ / "dir-out" / "notes.txt").string(),
      outside.string(),
      "/etc/hostname",
      "uploads/relative.txt",
      uploads_.string(),
  };
  const Connector slack = connector();
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    const std::string text =
        failure_text<ToolkitError>([&] { manager_.execute_send_message({}, message("C024BE91L", "hello", {path}), &slack); });
    EXPECT_NE(text.find("the message was posted, but the upload of "), std::string::npos) << text;
  }
  EXPECT_EQ(calls(), std::vector<std::string>(refused.size(), "POST /api/chat.postMessage"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(uploads_ / "link-out.txt"));
  EXPECT_TRUE(std::filesystem::exists(files_.path() / "elsewhere" / "notes.txt"));
  EXPECT_TRUE(log_.has("File path lies outside the folders files may be taken from"));
  EXPECT_TRUE(log_.has("File path must be absolute"));
}

TEST_F(SlackTest, ThreadRepliesCarryTheThreadAndMissingPartsFail) {
  start(routes());
  const auto report = write("report.txt", "done");
  SlackTask task = message("C024BE91L", "rolled back", {report.string()});
  task.mutable_send_message()->mutable_thread_ts()->set_value("1718000000.000100");
  const Connector slack = connector();
  manager_.execute_send_thread_reply({}, task, &slack);
  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>())["thread_ts"], "1718000000.000100");
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>())["text"], "rolled back");
  EXPECT_EQ(Json::parse(sent[3]["body"].get<std::string>())["thread_ts"], "1718000000.000100");

  auto failure = [&](const SlackTask& made, bool thread) {
    return failure_text<ToolkitError>([&] {
      thread ? manager_.execute_send_thread_reply({}, made, &slack) : manager_.execute_send_message({}, made, &slack);
    });
  };
  EXPECT_EQ(failure(message("C024BE91L", "no thread"), true),
            "Error while executing Slack send thread reply task: Task execution Failed:: No Slack channel or thread_ts "
            "found");
  EXPECT_EQ(failure(message("", "hello"), false),
            "Error while executing Slack send message task: Task execution Failed:: No Slack channel found");
  EXPECT_EQ(failure(message("C024BE91L", ""), false),
            "Error while executing Slack send message task: No message content found");
  start(routes({{"POST /api/chat.postMessage", slack_error("not_in_channel")}}));
  EXPECT_EQ(failure(message("C024BE91L", "hello"), false),
            "Error while executing Slack send message task: chat.postMessage failed: not_in_channel");
}

TEST_F(SlackTest, ConnectionTestAndConnectorValidation) {
  start(routes({{"POST /api/auth.test", Json::array({slack_ok(), slack_error("invalid_auth")})}}));
  EXPECT_TRUE(source_facade().test_source_connection(connector()).ok);
  const auto refused = source_facade().test_source_connection(connector());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message.value_or(""), "auth.test failed: invalid_auth");
  EXPECT_TRUE(log_.has("Auth test failed: auth.test failed: invalid_auth"));

  Connector proxied;
  proxied.set_type(core::protos::SLACK);
  proxied.mutable_is_proxy_enabled()->set_value(true);
  EXPECT_TRUE(manager_.validate_connector(proxied));
  EXPECT_TRUE(manager_.validate_connector(connector()));
  Connector app = connector();
  add_key(app, core::protos::SLACK_APP_ID, "");
  EXPECT_TRUE(manager_.validate_connector(app));
  Connector empty;
  empty.set_type(core::protos::SLACK);
  add_key(empty, core::protos::SLACK_BOT_AUTH_TOKEN, "");
  EXPECT_FALSE(manager_.validate_connector(empty));
}

// ----------------------------------------------------------------- SMTP

constexpr const char* kLogin = "oncall-bot@acme.test";
constexpr const char* kPassword = "Sm7p-pass-never-shown";
// A login the server takes, whose address it refuses as a sender.
constexpr const char* kBlockedLogin = "blocked@acme.test";

Connector smtp_connector(int port, const std::string& password = kPassword, const std::string& host = "127.0.0.1",
                         const std::string& login = kLogin) {
  Connector connector;
  connector.set_type(core::protos::SMTP);
  connector.mutable_name()->set_value("mail");
  add_key(connector, core::protos::SMTP_HOST, host);
  add_key(connector, core::protos::SMTP_PORT, std::to_string(port));
  add_key(connector, core::protos::SMTP_USER, login);
  add_key(connector, core::protos::SMTP_PASSWORD, password);
  return connector;
}

SmtpTask email(const std::string& to, const std::string& subject, const std::string& body) {
  SmtpTask task;
  task.set_type(SmtpTask::SEND_EMAIL);
  task.mutable_send_email()->mutable_to()->set_value(to);
  task.mutable_send_email()->mutable_subject()->set_value(subject);
  task.mutable_send_email()->mutable_body()->set_value(body);
  return task;
}

class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test CA is trusted through development builds' hooks";
    trust_ = std::make_unique<ScopedEnv>("MORVANE_TEST_CA_FILE", ca_->ca_file().string());
  }
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  FakeSmtp serve(const std::string& mode, const std::string& certificate = "server") {
    return FakeSmtp(dir_.path(), *ca_, mode, Json{{kLogin, kPassword}, {kBlockedLogin, kPassword}}, certificate);
  }
  std::string send_failure(const Connector& connector, const SmtpTask& task) {
    SMTPSourceManager manager;
    const std::string text = failure_text<ToolkitError>([&] { manager.execute_send_email({}, task, &connector); });
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    return text;
  }

  static inline TestCa* ca_ = nullptr;
  TempDir dir_{"morvane-smtp"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<ScopedEnv> trust_;
};

TEST_F(SmtpTest, StartTlsDeliversTheMessageAndSaysQuit) {
  const FakeSmtp server = serve("starttls");
  const Connector connector = smtp_connector(server.port());
  SMTPSourceManager manager;
  const std::string body = "p99 latency of checkout is 2.4 s.\nRunbook: https://runbooks.acme.test/checkout\n";
  const auto outcome =
      manager.execute_send_email({}, email(" sre-team@acme.test ", "Incident INC-2231 résolu ✅", body), &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].source(), core::protos::SMTP);

  const auto messages = server.events("message");
  ASSERT_EQ(messages.size(), 1u);
  const Json& message = messages[0];
  EXPECT_EQ(message["login"], kLogin);
  EXPECT_EQ(message["mail_from"], kLogin);
  EXPECT_EQ(message["rcpt_tos"], Json::array({"sre-team@acme.test"}));
  EXPECT_EQ(message["from"], kLogin);
  EXPECT_EQ(message["to"], "sre-team@acme.test");
  EXPECT_EQ(message["subject"], "Incident INC-2231 résolu ✅");
  EXPECT_EQ(message["raw_subject"].get<std::string>().rfind("=?UTF-8?B?", 0), 0u) << message["raw_subject"];
  EXPECT_EQ(message["content_type"], "multipart/mixed");
  EXPECT_EQ(message["body"], "p99 latency of checkout is 2.4 s.\r\nRunbook: https://runbooks.acme.test/checkout\r\n");
  EXPECT_EQ(message["tls"], true);
  // Building the processor logged in and said NOOP; each session ended with QUIT.
  EXPECT_EQ(server.events("noop").size(), 1u);
  EXPECT_EQ(server.events("quit").size(), 2u);
  EXPECT_TRUE(log_.has("Playbook Task Downstream Request: Type -> SMTP, To -> sre-team@acme.test"));
}

TEST_F(SmtpTest, Port465SpeaksTlsFromTheFirstByte) {
  const FakeSmtp server = serve("implicit");
  // 127.0.0.1:465 is led to the server's own port.
  const ScopedEnv lead("MORVANE_TEST_CONNECT_TO", "127.0.0.1:465:127.0.0.1:" + std::to_string(server.port()));
  const Connector connector = smtp_connector(465);
  SMTPSourceManager manager;
  manager.execute_send_email({}, email("dba@acme.test", "Replica lag", "lag is 42 s"), &connector);
  const auto messages = server.events("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["body"], "lag is 42 s");
  EXPECT_EQ(messages[0]["tls"], true);
}

TEST_F(SmtpTest, HeaderInjectionAndExtraRecipientsAreRefusedBeforeConnecting) {
  const FakeSmtp server = serve("starttls");
  const Connector connector = smtp_connector(server.port());
  struct Case {
    std::string to, subject, told;
  };
  const std::vector<Case> cases = {
      {"sre@acme.test\r\nBcc: attacker@evil.test", "Alert", "the recipient is not one e-mail address"},
      {"sre@acme.test\nBcc: attacker@evil.test", "Alert", "the recipient is not one e-mail address"},
      {"sre@acme.test, attacker@evil.test", "Alert", "the recipient is not one e-mail address"},
      {"SRE <sre@acme.test>", "Alert", "the recipient is not one e-mail address"},
      {"sre@acme..test", "Alert", "the recipient is not one e-mail address"},
      {"sre@acme.test", "Alert\r\nBcc: attacker@evil.test", "the subject holds a line break"},
      {"sre@acme.test", "Alert\nX-Priority: 1", "the subject holds a line break"},
      {"sre@acme.test", "Alert\rContent-Type: text/html", "the subject holds a line break"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.to + " / " + test.subject);
    const std::string text = send_failure(connector, email(test.to, test.subject, "body"));
    EXPECT_EQ(text, "Error while executing SMTP task: " + test.told + (test.told.back() == 'k' ? " or a control character" : ""));
  }
  EXPECT_TRUE(server.events().empty()) << "nothing may reach the server";
  SMTPSourceManager manager;
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_send_email({}, email("sre@acme.test", "", "b"), &connector); }),
            "Task execution Failed:: Missing required email fields");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_send_email({}, email("a@b.test", "s", "b"), nullptr); }),
            "Task execution Failed:: No SMTP source found");
}

TEST_F(SmtpTest, RefusedLoginsCertificatesAndCleartextServersAreFailures) {
  {
    const FakeSmtp server = serve("starttls");
    const std::string text = send_failure(smtp_connector(server.port(), "wrong-password"), email("a@acme.test", "s", "b"));
    EXPECT_NE(text.find("refused the login"), std::string::npos) << text;
    EXPECT_EQ(server.events("auth_refused").size(), 1u);
    EXPECT_TRUE(server.events("message").empty());
    EXPECT_TRUE(log_.has("Error creating SMTP client: "));
  }
  {
    const FakeSmtp server = serve("starttls", "self-signed");
    const std::string text = send_failure(smtp_connector(server.port()), email("a@acme.test", "s", "b"));
    EXPECT_NE(text.find("the secure connection failed"), std::string::npos) << text;
    EXPECT_TRUE(server.events("message").empty());
  }
  {
    // No STARTTLS on offer: the password is never sent in the clear.
    const FakeSmtp server = serve("plain");
    const std::string text = send_failure(smtp_connector(server.port()), email("a@acme.test", "s", "b"));
    EXPECT_NE(text.find("does not offer STARTTLS"), std::string::npos) << text;
    EXPECT_TRUE(server.events("message").empty());
  }
}

TEST_F(SmtpTest, AStalledServerIsCutAtTheTimeOut) {
  const FakeSmtp server = serve("stall");
  const ScopedEnv cap("MORVANE_TEST_TIMEOUT_CAP_MS", "1500");
  const std::string text = send_failure(smtp_connector(server.port()), email("a@acme.test", "s", "b"));
  EXPECT_NE(text.find("no complete session within the time-out of 1500 ms"), std::string::npos) << text;
}

// Whatever the server refuses, the failure quotes its reply, code and
// words, and the session still ends with QUIT, the server still listening.
TEST_F(SmtpTest, EveryRefusalQuotesTheServerAndEndsWithQuit) {
  struct Case {
    std::string name, mode, login, password, to, told, event;
    size_t quits;  // the processor's NOOP session, when it logged in, then the refused one
  };
  const std::vector<Case> cases = {
      {"refused recipient", "starttls", kLogin, kPassword, "nobody@acme.test",
       "the server refused the recipient <nobody@acme.test>: 550 5.1.1 Recipient address rejected: no such mailbox "
       "here",
       "rcpt_refused", 2},
      {"refused sender", "starttls", kBlockedLogin, kPassword, "a@acme.test",
       "the server refused the sender <blocked@acme.test>: 553 5.7.1 Sender address rejected: not owned by user",
       "mail_refused", 2},
      {"refused message", "starttls", kLogin, kPassword, "spam@acme.test",
       "the server refused the message: 554 5.7.1 Message refused: looks like spam", "data_refused", 2},
      {"refused login", "starttls", kLogin, "wrong-password", "a@acme.test",
       "the server refused the login: 535 5.7.8 Authentication credentials invalid", "auth_refused", 1},
      // No STARTTLS on offer: the password is never sent in the clear.
      {"no STARTTLS", "plain", kLogin, kPassword, "a@acme.test",
       "the server does not offer STARTTLS, which is required; it answered EHLO with: 250 fake-smtp.test", "", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const FakeSmtp server = serve(test.mode);
    // The rows' servers of one mode write to one record: count this row's.
    const size_t quits_before = server.events("quit").size();
    const size_t events_before = test.event.empty() ? 0 : server.events(test.event).size();
    const std::string text =
        send_failure(smtp_connector(server.port(), test.password, "127.0.0.1", test.login), email(test.to, "s", "b"));
    EXPECT_EQ(text.rfind("Error while executing SMTP task: SMTP 127.0.0.1:" + std::to_string(server.port()) + ": " +
                             test.told,
                         0),
              0u)
        << text;
    if (!test.event.empty()) {
      EXPECT_EQ(server.events(test.event).size(), events_before + 1);
    }
    EXPECT_TRUE(server.events("message").empty());
    EXPECT_EQ(server.events("quit").size(), quits_before + test.quits);
    EXPECT_EQ(text.find("wrong-password"), std::string::npos) << text;
  }
}

// A reply is quoted without its control characters and cut to a bound.
TEST_F(SmtpTest, AQuotedReplyIsBoundedAndPrintable) {
  const FakeSmtp server = serve("starttls");
  const std::string text = send_failure(smtp_connector(server.port()), email("noisy@acme.test", "s", "b"));
  EXPECT_NE(text.find("the server refused the recipient <noisy@acme.test>: 550 5.1.1 [2Jno such mailbox here here"),
            std::string::npos)
      << text;
  EXPECT_LT(text.size(), 700u);
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
}

// Lines of the message that start with a dot reach the server as written:
// the session doubles them on the wire and the server takes them back.
TEST_F(SmtpTest, LinesStartingWithADotArriveWhole) {
  const FakeSmtp server = serve("starttls");
  http::SmtpServer smtp;
  smtp.host = "127.0.0.1";
  smtp.port = server.port();
  smtp.username = kLogin;
  smtp.password = kPassword;
  http::MailEnvelope envelope;
  envelope.from = kLogin;
  envelope.recipients = {"sre@acme.test"};
  envelope.message = "From: " + std::string(kLogin) + "\r\nTo: sre@acme.test\r\nSubject: dots\r\n\r\n"
                     "first\r\n.\r\n..two\r\n.three\r\nlast";
  const auto failure = http::smtp_send(smtp, envelope);
  ASSERT_FALSE(failure) << failure->text;
  const auto messages = server.events("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["body"], "first\r\n.\r\n..two\r\n.three\r\nlast\r\n");
  EXPECT_EQ(server.events("quit").size(), 1u);
}

// A port where nothing listens fails the task and the connection test with
// the client's cause.
TEST_F(SmtpTest, AClosedPortIsAFailure) {
  const morvane::testing::ClosedPort closed;
  const std::string nowhere = send_failure(smtp_connector(closed.port()), email("a@acme.test", "s", "b"));
  EXPECT_NE(nowhere.find("could not connect"), std::string::npos) << nowhere;
  const auto outcome = source_facade().test_source_connection(smtp_connector(closed.port()));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.message.value_or("").find("could not connect"), std::string::npos) << outcome.message.value_or("");
}

TEST_F(SmtpTest, ConnectionTestLogsInAndSaysNoop) {
  const FakeSmtp server = serve("starttls");
  EXPECT_TRUE(source_facade().test_source_connection(smtp_connector(server.port())).ok);
  EXPECT_EQ(server.events("noop").size(), 2u);  // building the processor, then the test
  const auto outcome = source_facade().test_source_connection(smtp_connector(server.port(), "wrong-password"));
  EXPECT_FALSE(outcome.ok);
  const std::string refused = outcome.message.value_or("");
  EXPECT_NE(refused.find("the server refused the login: 535 5.7.8 Authentication credentials invalid"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("wrong-password"), std::string::npos) << refused;
  EXPECT_EQ(server.events("quit").size(), 3u);
}

TEST(MailMessage, SubjectsAreEncodedInWholeCharactersAndAddressesAreOneEach) {
  EXPECT_EQ(smtp::encode_subject("Disk full on db-1"), "Disk full on db-1");
  // 30 two-byte characters: two encoded words, no character split between them.
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "é";
    return text;
  }();
  const std::string encoded = smtp::encode_subject(accents);
  const size_t fold = encoded.find("\r\n ");
  ASSERT_NE(fold, std::string::npos);
  EXPECT_LE(fold, 75u);
  EXPECT_EQ(encoded.substr(0, fold), "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=");
  for (const auto* good : {"a@b.test", "first.last+tag@mail.acme-corp.test", "o'brien@acme.test"}) {
    EXPECT_TRUE(smtp::is_mail_address(good)) << good;
  }
  for (const auto* bad : {"", "a", "@b.test", "a@", "a@@b", ".a@b.test", "a.@b.test", "a@-b.test", "a b@c.test",
                          "a@b.test,c@d.test", "\"a\"@b.test"}) {
    EXPECT_FALSE(smtp::is_mail_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace messaging_toolkit_test
