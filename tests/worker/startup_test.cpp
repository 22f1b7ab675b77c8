// Start-up: the toolkit settings and log, where the credentials file is
// looked for, and the start-up log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/protos/playbooks/playbook_commons.pb.h"
#include "core/settings.h"
#include "core/utils/proto_utils.h"
#include "common/log_gathering.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/credentials/credentials_loader.h"
#include "worker/startup.h"
#include "worker_test_support.h"

namespace morvane::worker {
namespace startup_test {
namespace {

using morvane::testing::ScopedEnv;

using morvane::testing::TempDir;

// Three cases for the secret key: unset gives the placeholder along with every other default,
// empty also gives the placeholder, and a set value is taken unchanged.
TEST(ToolkitSettings, DefaultsAndTheSecretKeyFromTheEnvironment) {
  using toolkit::kPlaceholderSecretKey;
  {
    ScopedEnv unset("MORVANE_TOOLKIT_SECRET_KEY", nullptr);
    const toolkit::ToolkitSettings settings = toolkit_settings_from_environment();
    EXPECT_TRUE(settings.debug);
    EXPECT_FALSE(settings.is_prod_env);
    EXPECT_EQ(settings.master_assets_token, std::nullopt);
    EXPECT_EQ(settings.mrv_cloud_api_token, std::nullopt);
    EXPECT_TRUE(settings.installed_apps.empty());
    EXPECT_TRUE(settings.native_kubernetes_api_mode);
    EXPECT_EQ(settings.github_app_private_key, std::nullopt);
    // The placeholder is pinned both by its exact text and by its length of 37 characters.
    EXPECT_EQ(settings.secret_key, "morvane-local-placeholder-secret-keys");
    EXPECT_EQ(settings.secret_key.size(), 37u);
  }
  {
    // An empty value counts as unset, so the result is kPlaceholderSecretKey, the same text
    // checked above.
    ScopedEnv empty("MORVANE_TOOLKIT_SECRET_KEY", "");
    EXPECT_EQ(toolkit_settings_from_environment().secret_key, kPlaceholderSecretKey);
  }
  ScopedEnv set("MORVANE_TOOLKIT_SECRET_KEY", "a-real-key");
  EXPECT_EQ(toolkit_settings_from_environment().secret_key, "a-real-key");
}

// TestContext passes toolkit::toolkit_settings() into its WorkerContext, so whatever start-up
// stored is what the context reads.
TEST(ToolkitSettings, TheContextSeesWhatStartUpSet) {
  toolkit::ToolkitSettings settings;
  settings.secret_key = "set-at-start";
  toolkit::set_toolkit_settings(settings);
  testing::TestContext test;
  EXPECT_EQ(test.context.settings.secret_key, "set-at-start");
  // The address check proves the context refers to the process-wide settings object rather than
  // holding its own copy.
  EXPECT_EQ(&test.context.settings, &toolkit::toolkit_settings());
  // Restores default settings so that "set-at-start" does not reach later tests.
  toolkit::set_toolkit_settings({});
}

// After connect_toolkit_log, the protobuf library's messages go to the worker's Logger, and the
// test watches standard error to see that nothing goes there.
TEST(ToolkitLog, LibraryMessagesReachTheWorkerLogNotStandardError) {
  testing::TestContext test;
  connect_toolkit_log(test.log);
  ::core::protos::playbooks::TextResult text;
  // A single 0xff byte is not valid UTF-8, so serializing the message makes the protobuf library
  // report a UTF-8 error.
  text.mutable_output()->set_value(std::string("\xff", 1));  // invalid UTF-8, set without repair
  std::string wire;
  ::testing::internal::CaptureStderr();
  text.SerializeToString(&wire);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // The sink is detached before the TestContext and its Logger are destroyed at the end of the
  // test.
  toolkit::set_protobuf_log_sink(nullptr);

  EXPECT_EQ(stderr_text, "");
  const auto lines = test.log_file.lines();
  // Exactly one line must be logged, and it must be the library's error at ERROR level.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] ERROR: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("UTF-8"), std::string::npos) << lines[0];
}

// An unset or empty MORVANE_CREDENTIALS falls back to the relative name, which is resolved against
// the working directory. A set value is returned as given.
TEST(StartupCredentials, PathComesFromTheEnvironmentElseTheWorkingDirectory) {
  {
    ScopedEnv unset("MORVANE_CREDENTIALS", nullptr);
    EXPECT_EQ(credentials_path(), "credentials.yaml");
  }
  {
    ScopedEnv empty("MORVANE_CREDENTIALS", "");
    EXPECT_EQ(credentials_path(), "credentials.yaml");
  }
  ScopedEnv set("MORVANE_CREDENTIALS", "/data/credentials.yaml");
  EXPECT_EQ(credentials_path(), "/data/credentials.yaml");
}

TEST(StartupCredentials, AMissingFileLeavesThemNone) {
  TempDir dir;
  const auto file = dir.path() / "credentials.yaml";
  // The file inside the fresh temporary directory is never created.
  ScopedEnv env("MORVANE_CREDENTIALS", file.c_str());
  testing::TestContext test;
  // Credentials are filled in first, so the test shows that a failed load clears them instead of
  // merely leaving them unset.
  test.context.credentials.set(std::make_shared<OrderedJson>(OrderedJson::object()));
  load_startup_credentials(test.context);
  EXPECT_EQ(test.context.credentials.get(), nullptr);
  const auto lines = test.log_file.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The warning ends with the full path that was looked for.
  EXPECT_TRUE(lines[0].ends_with("] WARNING: ⚠️ Credentials file not found: " + file.string())) << lines[0];
}

// announce_start runs twice: first with no credentials, then with two configured sources. Both
// rounds repeat the three start-up lines.
TEST(AnnounceStart, NamesTheExecutableTheDirectoryAndTheCredentials) {
  testing::TestContext test;
  announce_start(test.context);
  auto credentials = std::make_shared<OrderedJson>(OrderedJson::object());
  (*credentials)["sentry"] = OrderedJson::object();
  (*credentials)["aws"] = OrderedJson::object();
  test.context.credentials.set(credentials);
  announce_start(test.context);

  std::vector<std::string> messages;
  // Drops everything up to "] " so only the level and the message are compared.
  for (const auto& line : test.log_file.lines()) messages.push_back(line.substr(line.find("] ") + 2));
  // On Linux, /proc/self/exe links to the running test binary, which is what announce_start is
  // expected to name.
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string directory = std::filesystem::current_path().string();
  // OrderedJson keeps insertion order, so the sources are listed as 'sentry' then 'aws'.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "INFO: 🚀 Morvane SDK Worker starting...",
                          "INFO: 📍 Worker executable: " + executable,
                          "INFO: 📂 Working directory: " + directory,
                          "WARNING: ⚠️ Credentials not loaded - will return errors for most methods",
                          "INFO: 🚀 Morvane SDK Worker starting...",
                          "INFO: 📍 Worker executable: " + executable,
                          "INFO: 📂 Working directory: " + directory,
                          "INFO: ✅ Direct source managers ready with 2 configured sources: ['sentry', 'aws']",
                      }));
}

// The gathered log forms its lines when it writes them, after the logging
// thread went on: a line logged before a reload replaced the credentials is
// written after it, and the replaced secret is still masked, as is the new one.
TEST(RedactWorkerLog, GatheredLinesAreRedactedWhenWrittenAlsoAfterAReload) {
  // The credentials file lives in its own temporary directory and is rewritten between the two
  // loads.
  TempDir dir("morvane-redact-log");
  const auto file = dir.path() / "credentials.yaml";
  const auto write_password = [&](const std::string& password) {
    std::ofstream(file) << "postgres:\n  host: 127.0.0.1\n  user: reader\n  password: " << password << "\n";
  };
  ScopedEnv set("MORVANE_CREDENTIALS", file.string());
  testing::TestContext test;
  write_password("Old-Canary-Pass-0001");
  {
    // As in the worker: every line is gathered, from the start on.
    LogGathering gathering(test.log, test.log_file.fd(), std::chrono::hours(1));
    // Redaction is hooked up before any credentials are loaded, as start-up does.
    redact_worker_log(test.context);
    load_startup_credentials(test.context);
    // This line is still unwritten when the reload below replaces the old password.
    test.log.info("connecting with Old-Canary-Pass-0001");
    write_password("New-Canary-Pass-0002");
    // The reload reads the rewritten file with the new password.
    EXPECT_EQ(reload_credentials_method(test.context, OrderedJson::object())["success"], true);
    test.log.info("connecting with New-Canary-Pass-0002");
    // Gathered lines are formatted and written only now, after both passwords have been loaded.
    gathering.flush();
  }
  const std::string written = test.log_file.content();
  // Neither password may appear, and the lines must show the masked form.
  EXPECT_EQ(written.find("Canary-Pass"), std::string::npos) << written;
  EXPECT_NE(written.find("connecting with [redacted]\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace startup_test
}  // namespace morvane::worker
