// The worker's copy of the credentials: loading at start and on reload, the
// methods that answer from it, and the whole path from the shell's save
// through the real worker, embedded in the shell and started in a temporary
// data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app/setup.h"
#include "shell/credentials/credentials_commands.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"
#include "tests/worker/worker_test_support.h"
#include "worker/credentials/credentials_loader.h"
#include "worker/dispatcher.h"

namespace credentials_worker_test {
namespace {

namespace fs = std::filesystem;

// Opens in binary mode with truncation, so the file ends up holding exactly `text` with no newline
// translation. An empty `text` leaves an empty file, which the "an empty file" and reload cases
// rely on.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

//! Sets MORVANE_CREDENTIALS for one scope.
using CredentialsEnv = shell::testing::ScopedEnv;

}  // namespace
}  // namespace credentials_worker_test

namespace morvane::worker {
namespace credentials_worker_test {
namespace {

using namespace ::credentials_worker_test;

//! The log's messages without their time stamps: "INFO: ✅ ...".
std::vector<std::string> messages(const testing::TestContext& test) {
  // Keeps everything after the first "] " of each log line. For example, a line "[time] INFO: ✅
  // Credentials loaded from …" becomes "INFO: ✅ Credentials loaded from …", so expected prefixes
  // never depend on time stamps.
  std::vector<std::string> found;
  for (const auto& line : test.log_file.lines()) found.push_back(line.substr(line.find("] ") + 2));
  return found;
}

// Written into credential files by several tests. Each of those tests then searches the whole log
// text for it, so loading and reloading may log paths and connector ids but never a credential
// value.
const std::string kSecret = "never-in-the-log-0451";

// Five cases in a table. The missing file gives only a warning. The mapping is loaded with one
// line for the path and one listing the sources. Text that is not YAML, an empty file and a list
// each give an error line plus a traceback line. Only the mapping case leaves a copy.
TEST(WorkerCredentialsAtStart, TheFourOutcomes) {
  morvane::testing::TempDir dir;
  const fs::path file = dir.path() / "credentials.yaml";
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nullopt: no file
    // Compared through dump(), so member order counts. "sentry" must come before "aws" as in the
    // file, which shows the loader keeps file order rather than sorting.
    std::optional<std::string> loaded;   // the loaded mapping as JSON text; nullopt: none
    std::vector<std::string> log_prefixes;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, {"WARNING: ⚠️ Credentials file not found: " + file.string()}},
      {"a mapping, in file order",
       "sentry:\n  api_key: \"" + kSecret + "\"\naws: {region: eu-west-1, aws_secret_key: " + kSecret + "}\n",
       R"({"sentry":{"api_key":")" + kSecret + R"("},"aws":{"region":"eu-west-1","aws_secret_key":")" + kSecret +
           R"("}})",
       {"INFO: ✅ Credentials loaded from " + file.string(), "INFO: 📋 Configured sources: ['sentry', 'aws']"}},
      {"text that is not YAML", "sentry: {api_key: " + kSecret + "\n", std::nullopt,
       {"ERROR: ❌ Failed to load credentials: yaml-cpp: error at line", "ERROR: 💡 Traceback: "}},
      {"an empty file", "", std::nullopt,
       {"ERROR: ❌ Failed to load credentials: the file holds null, not a mapping of connector ids",
        "ERROR: 💡 Traceback: "}},
      {"a list", "- sentry\n", std::nullopt,
       {"ERROR: ❌ Failed to load credentials: the file holds an array, not a mapping of connector ids",
        "ERROR: 💡 Traceback: "}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    // Every case reuses the same path, so the previous case's file is removed first. fs::remove on
    // a path that does not exist returns false rather than throwing.
    fs::remove(file);
    if (test_case.content) write_text(file, *test_case.content);
    testing::TestContext test;
    // A stale copy is installed before loading. The cases that expect nullptr then prove that a
    // failed or missing load clears the earlier copy instead of leaving it in place.
    test.context.credentials.set(std::make_shared<OrderedJson>(OrderedJson::object({{"stale", 1}})));
    load_credentials_at_start(test.context, file);

    const auto credentials = test.context.credentials.get();
    if (test_case.loaded) {
      ASSERT_NE(credentials, nullptr);
      EXPECT_EQ(credentials->dump(), *test_case.loaded);
    } else {
      EXPECT_EQ(credentials, nullptr);
    }
    const auto logged = messages(test);
    // The number of lines must match exactly, so any extra line fails the case. Lines are then
    // matched only by prefix, because error lines carry parser positions and traceback details.
    ASSERT_EQ(logged.size(), test_case.log_prefixes.size()) << ::testing::PrintToString(logged);
    for (size_t line_idx = 0; line_idx < logged.size(); ++line_idx) {
      EXPECT_TRUE(logged[line_idx].starts_with(test_case.log_prefixes[line_idx])) << logged[line_idx];
    }
    // Searches the raw log content, time stamps included, not only the stripped messages.
    EXPECT_EQ(test.log_file.content().find(kSecret), std::string::npos) << test.log_file.content();
  }
}

// Each test gets a fresh context and a temporary directory. The directory's credentials.yaml path
// is exported in MORVANE_CREDENTIALS for the test's lifetime, but the file is not created, so the
// first reload finds no file. Members initialise in declaration order, and file_ reads dir_ while
// env_ reads file_, so this order must stay.
class WorkerCredentialMethods : public ::testing::Test {
 protected:
  OrderedJson call(const std::string& method) {
    // A new Dispatcher over the fixture's context is built for every message, always with empty
    // params. A method failure leaves this call as a MethodFailure exception, not as a reply
    // value.
    return Dispatcher(test_.context).handle_message(OrderedJson{{"method", method}, {"params", OrderedJson::object()}});
  }
  // Returns the MethodFailure text. If the method succeeds, it records a test failure showing the
  // reply and returns an empty string, so the caller's comparison fails too.
  std::string failure_of(const std::string& method) {
    try {
      ADD_FAILURE() << "succeeded: " << call(method).dump();
    } catch (const MethodFailure& failure) {
      return failure.what();
    }
    return {};
  }

  morvane::testing::TempDir dir_;
  fs::path file_ = dir_.path() / "credentials.yaml";
  CredentialsEnv env_{"MORVANE_CREDENTIALS", file_.string()};
  testing::TestContext test_;
};

TEST_F(WorkerCredentialMethods, GetSourcesNeedsLoadedCredentials) {
  // With no copy at all and with an empty mapping, get_sources fails with the same text. An empty
  // mapping therefore counts as not loaded.
  EXPECT_EQ(failure_of("get_sources"), "Credentials not loaded - check credentials file");
  test_.context.credentials.set(std::make_shared<OrderedJson>(OrderedJson::object()));
  EXPECT_EQ(failure_of("get_sources"), "Credentials not loaded - check credentials file");

  test_.context.credentials.set(std::make_shared<OrderedJson>(OrderedJson::parse(R"({"postgres": {}, "aws": {}})")));
  // "supported" is a fixed list. "configured" follows the mapping's own order: postgres before
  // aws, unsorted.
  EXPECT_EQ(call("get_sources").dump(),
            R"({"supported":["sentry","datadog","grafana","signoz","kubernetes","github","elasticsearch",)"
            R"("postgres","aws","azure","gcp"],"configured":["postgres","aws"]})");
}

TEST_F(WorkerCredentialMethods, ReloadReplacesTheCopyOnlyWhenTheFileLoads) {
  // Missing: the earlier copy stays, and nothing is logged as loaded.
  auto earlier = std::make_shared<const OrderedJson>(OrderedJson::parse(R"({"github": {"token": "t"}})"));
  test_.context.credentials.set(earlier);
  EXPECT_EQ(call("reload_credentials"),
            (OrderedJson{{"success", false}, {"message", "Credentials file not found: " + file_.string()}}));
  // Compares pointers, so the very same object must still be installed, not an equal copy.
  EXPECT_EQ(test_.context.credentials.get(), earlier);

  // Not YAML: the earlier copy stays, and the cause is logged and answered.
  write_text(file_, "github: [\n");
  OrderedJson failed = call("reload_credentials");
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("Failed to reload credentials: yaml-cpp: error"))
      << failed.dump();
  EXPECT_EQ(test_.context.credentials.get(), earlier);

  // Loaded: replaced whole; a reader that took the old snapshot keeps it.
  const auto snapshot = test_.context.credentials.get();
  write_text(file_, "sentry: {api_key: " + kSecret + "}\ngrafana: {grafana_host: h}\n");
  EXPECT_EQ(call("reload_credentials").dump(),
            R"({"success":true,"message":"Credentials reloaded from )" + file_.string() +
                R"(","configured_sources":["sentry","grafana"]})");
  EXPECT_EQ(test_.context.credentials.get()->dump(),
            R"({"sentry":{"api_key":")" + kSecret + R"("},"grafana":{"grafana_host":"h"}})");
  EXPECT_EQ(snapshot->dump(), R"({"github":{"token":"t"}})");

  // A file that is no mapping fails like text that is not YAML.
  write_text(file_, "");
  EXPECT_EQ(call("reload_credentials"),
            (OrderedJson{{"success", false},
                  {"message", "Failed to reload credentials: the file holds null, not a mapping of connector ids"}}));
  // After the empty file fails to load, the copy from the last successful reload still answers.
  EXPECT_EQ(call("get_sources")["configured"], OrderedJson::array({"sentry", "grafana"}));

  const auto logged = messages(test_);
  const std::vector<std::string> expected_tail = {
      "ERROR: ❌ Failed to reload credentials: yaml-cpp: error",
      "INFO: ✅ Credentials reloaded from " + file_.string(),
      "INFO: 📋 Configured sources: ['sentry', 'grafana']",
      "ERROR: ❌ Failed to reload credentials: the file holds null",
  };
  // Drops the dispatcher's per-call "Received method" lines and keeps only the loader's own lines.
  // The missing-file reload contributes none of its own, so the expected lines begin with the YAML
  // failure.
  std::vector<std::string> own;
  for (const auto& line : logged) {
    if (line.find("📨 Received method") == std::string::npos) own.push_back(line);
  }
  ASSERT_EQ(own.size(), expected_tail.size()) << ::testing::PrintToString(own);
  for (size_t line_idx = 0; line_idx < own.size(); ++line_idx) {
    EXPECT_TRUE(own[line_idx].starts_with(expected_tail[line_idx])) << own[line_idx];
  }
  EXPECT_EQ(test_.log_file.content().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace credentials_worker_test
}  // namespace morvane::worker

namespace shell {
namespace credentials_worker_test {
namespace {

using namespace ::credentials_worker_test;

using platform::CommandOutcome;
using testing::Json;

// A reply counts as a failure only when the bridge call itself failed, or when it is an object
// whose `success` member is anything but the boolean true. The string "true" fails as well. A
// reply with no `success` member counts as completed, including a worker's {"error": …} and a
// reply that is not an object. The failure text uses `message` only when it is a string, otherwise
// "Unknown error".
TEST(ReloadCommand, JudgesTheWorkersReply) {
  struct Case {
    std::string label;
    morvane::Result<Json> reply;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"success", Json{{"success", true}, {"message", "m"}}, true, "Credentials reloaded successfully"},
      {"no success member", Json{{"message", "m"}}, true, "Credentials reload completed"},
      {"a worker failure carries no success member", Json{{"error", "boom"}}, true, "Credentials reload completed"},
      {"not an object", Json("text"), true, "Credentials reload completed"},
      {"failure with a message", Json{{"success", false}, {"message", "Credentials file not found: /x"}}, false,
       "Failed to reload credentials: Credentials file not found: /x"},
      {"success that is not the boolean true", Json{{"success", "true"}, {"message", "m"}}, false,
       "Failed to reload credentials: m"},
      {"failure without a text message", Json{{"success", false}, {"message", 3}}, false,
       "Failed to reload credentials: Unknown error"},
      {"the bridge call failed", morvane::Failure{"Worker bridge request timed out"}, false,
       "Failed to reload credentials: Worker bridge request timed out"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    auto outcome = credentials::judge_reload_reply(test_case.reply);
    ASSERT_EQ(outcome.ok(), test_case.ok);
    EXPECT_EQ(outcome.ok() ? outcome.value().get<std::string>() : outcome.error(), test_case.text);
  }
}

// Builds a real App whose data directory sits under a temporary root, then runs the shell's setup
// with a longer request timeout. TearDown stops the bridge through the same command path, ignoring
// the outcome, before the app is destroyed.
class CredentialsThroughTheWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ignore_sigpipe();
    platform::AppOptions options;
    options.data_dir = root_.path() / "data";
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    testing::set_request_timeout(*app_, testing::kPatience);
  }
  void TearDown() override {
    if (app_) (void)command("stop_python_bridge");
    app_.reset();
  }

  CommandOutcome command(const std::string& name, const Json& args = Json::object()) {
    return testing::call(*app_, name, args);
  }
  //! The worker's answer to `method`, a value even when the method failed.
  Json ask(const std::string& method) {
    // Goes through call_python_bridge. A method that fails inside the worker still comes back as a
    // successful command whose value is {"error": text}. The EXPECT therefore catches only bridge
    // failures, and an empty Json stands in when one occurs.
    auto outcome = command("call_python_bridge", {{"method", method}, {"params", Json::object()}});
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome.value() : Json();
  }
  void start() {
    auto started = command("start_python_bridge");
    ASSERT_TRUE(started.ok()) << started.error();
  }
  //! Waits (boundedly) for a worker log line that holds `fragment`.
  bool worker_logged(const std::string& fragment) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& line : console_.starting_with(testing::ConsoleRecord::Stream::Err, "🐍 Worker stderr: ")) {
        if (line.find(fragment) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  fs::path file() const { return root_.path() / "data" / "credentials.yaml"; }

  // Members are destroyed in reverse order. app_ and its worker go first, then the working
  // directory is restored, then the temporary root is removed, and console_ keeps recording until
  // the very end.
  testing::ConsoleRecord console_;
  testing::TempDir root_;
  // No development layout beside the working directory: the embedded worker,
  // and the data directory's credentials file.
  testing::WorkingDir working_dir_{root_.path() / "shell"};
  std::unique_ptr<platform::App> app_;
};

TEST_F(CredentialsThroughTheWorker, AWorkerStartedWithoutTheFileSeesItAfterASaveAndAReload) {
  // The worker starts before any file exists, so it warns and serves with no copy.
  start();
  EXPECT_TRUE(worker_logged("] WARNING: ⚠️ Credentials file not found: " + file().string()));
  EXPECT_EQ(ask("get_sources"), (Json{{"error", "Credentials not loaded - check credentials file"}}));

  ASSERT_TRUE(command("save_connector_credentials",
                      {{"connectorType", "sentry"}, {"credentials", {{"authToken", "t"}, {"orgSlug", "o"}}}})
                  .ok());
  ASSERT_TRUE(command("save_connector_credentials",
                      {{"connectorType", "postgres"}, {"credentials", {{"host", "db"}, {"port", "5433"}}}})
                  .ok());
  // A save reaches the running worker before it answers.
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"postgres", "sentry"}));

  auto reloaded = command("reload_credentials");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(reloaded.value(), "Credentials reloaded successfully");
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"postgres", "sentry"}));
  EXPECT_TRUE(worker_logged("] INFO: 📋 Configured sources: ['postgres', 'sentry']"));

  // A reload while the file is missing keeps the worker's copy.
  fs::remove(file());
  // The shell prefixes its own "Failed to reload credentials: " to the worker's message.
  auto missing = command("reload_credentials");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to reload credentials: Credentials file not found: " + file().string());
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"postgres", "sentry"}));

  // So does a reload of a file that does not load.
  write_text(file(), "sentry: [\n");
  auto broken = command("reload_credentials");
  ASSERT_FALSE(broken.ok());
  // The prefix appears twice: once from the shell, and once from the worker's message, which
  // already begins with it.
  EXPECT_TRUE(broken.error().starts_with("Failed to reload credentials: Failed to reload credentials: yaml-cpp"))
      << broken.error();
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"postgres", "sentry"}));
}

// Each delete rewrites the file, and the running worker's next answer already reflects it.
TEST_F(CredentialsThroughTheWorker, ADeleteReachesTheRunningWorkerBeforeItAnswers) {
  start();
  for (const char* id : {"sentry", "github"}) {
    ASSERT_TRUE(command("save_connector_credentials",
                        {{"connectorType", id}, {"credentials", {{"authToken", "t"}, {"token", "t"}}}})
                    .ok());
  }
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"github", "sentry"}));
  auto deleted = command("delete_connector_credentials", {{"connectorType", "sentry"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted.value(), "Credentials for sentry deleted successfully");
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"github"}));
  // The last one: the worker holds an empty copy, not the removed entry.
  ASSERT_TRUE(command("delete_connector_credentials", {{"connectorType", "github"}}).ok());
  // After the last delete the worker holds an empty mapping. get_sources treats that like no
  // credentials at all.
  EXPECT_EQ(ask("get_sources"), (Json{{"error", "Credentials not loaded - check credentials file"}}));
}

// The file is saved before the worker starts, so the copy is loaded at start with no reload
// needed.
TEST_F(CredentialsThroughTheWorker, AWorkerStartedWithTheFileLoadsIt) {
  ASSERT_TRUE(command("save_connector_credentials",
                      {{"connectorType", "aws"}, {"credentials", {{"accessKey", "A"}, {"secretKey", "S"}}}})
                  .ok());
  start();
  EXPECT_EQ(ask("get_sources")["configured"], Json::array({"aws"}));
  EXPECT_EQ(ask("sdk_status")["credentials_loaded"], true);
  EXPECT_TRUE(worker_logged("] INFO: ✅ Credentials loaded from " + file().string()));
  EXPECT_TRUE(worker_logged("] INFO: 📋 Configured sources: ['aws']"));
}

// The traceback line spells out the call chain down to the parser's error. A worker whose file is
// broken still answers other methods such as ping.
TEST_F(CredentialsThroughTheWorker, AWorkerStartedWithABrokenFileServesWithoutCredentials) {
  fs::create_directories(file().parent_path());
  write_text(file(), "aws: {region: [\n");
  start();
  EXPECT_TRUE(worker_logged("] ERROR: 💡 Traceback: load_credentials_at_start -> read_credentials_file(" +
                            file().string() + ") -> parse: yaml-cpp: error at line "));
  EXPECT_EQ(ask("get_sources"), (Json{{"error", "Credentials not loaded - check credentials file"}}));
  EXPECT_EQ(ask("ping")["message"], "pong");
}

TEST_F(CredentialsThroughTheWorker, AReloadWithoutAWorkerFailsWithTheBridgesText) {
  // No worker was started, so the bridge's own error text comes back under the reload prefix.
  auto outcome = command("reload_credentials");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "Failed to reload credentials: Worker bridge is not running. Call start_python_bridge first.");
}

}  // namespace
}  // namespace credentials_worker_test
}  // namespace shell
