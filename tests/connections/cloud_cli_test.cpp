// The AWS, Azure and Google Cloud set-up and tests through the worker's
// dispatcher, with fake aws, az and gcloud first on PATH that log their argv
// and the environment they were given, in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fake_cli.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/worker_test_support.h"
#include "worker/connections/local_programs.h"
#include "worker/dispatcher.h"

namespace morvane::worker {
namespace cloud_cli_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeCliPath;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

// TearDown searches the worker's log for each of these three values after every test. The Azure
// one starts with '-', so on a command line it would read as an option; the Azure test checks that
// it reaches az through a file instead.
constexpr std::string_view kAwsSecret = "aws-secret-Zq81-never-shown";
constexpr std::string_view kAzureSecret = "-azure-secret-starting-with-dash";
constexpr std::string_view kKeyMarker = "PRIVATE-KEY-never-shown";

// Entries in the worker's own key names. The region given here shows up as AWS_DEFAULT_REGION in
// the fake's environment and in the saved config file.
const OrderedJson kAwsEntry = {{"aws_access_key", "AKIAEXAMPLE"}, {"aws_secret_key", kAwsSecret}, {"region", "eu-west-1"}};
const OrderedJson kAzureEntry = {{"subscription_id", "sub-1"}, {"tenant_id", "tenant-1"}, {"client_id", "client-1"},
                          {"client_secret", kAzureSecret}};
// The service account JSON carries kKeyMarker as its private_key, so TearDown's log search shows
// whether the key body ever reached the log.
const OrderedJson kGcpEntry = {{"project_id", "my-proj"},
                        {"service_account_json", "{\"type\":\"service_account\",\"private_key\":\"" +
                                                     std::string(kKeyMarker) + "\"}"}};

//! The body of a fake: it logs its argv ("arg:") and the variables the
//! set-up may give it ("env:"), the mode of a --key-file and of its folder,
//! and writes into its configuration folder as the real program would.
//! `behaviour`: "ok", "fail" (exit 1 with a text) or "hang".
std::string fake_body(const std::string& program, const std::string& behaviour, const std::string& answer,
                      const std::string& config_dir) {
  // The fake appends to $MORVANE_FAKE_CLI_LOG: a line with the program's name, one "arg:" line per
  // argument, and an "env:" line for each listed variable that is set and non-empty. For a
  // --password=@file argument it adds the file's mode and copies the file to "<log>.password". For
  // the value after --key-file it adds the file's path, its mode and its folder's mode.
  std::string body = "log=\"$MORVANE_FAKE_CLI_LOG\"\n{ echo " + program + R"sh(; for a in "$@"; do echo "arg:$a"; done
  for v in AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_DEFAULT_REGION AWS_PROFILE AWS_SHARED_CREDENTIALS_FILE AWS_CONFIG_FILE AZURE_CONFIG_DIR CLOUDSDK_CONFIG; do
    eval "val=\${$v-}"; [ -n "$val" ] && echo "env:$v=$val"; done
  for a in "$@"; do case "$a" in --password=@*) f=${a#--password=@}; echo "passwordmode:$(stat -c %a "$f")"; cp "$f" "$log.password" ;; esac; done
  prev=; for a in "$@"; do if [ "$prev" = --key-file ]; then echo "keyfile:$a"; echo "keymode:$(stat -c %a "$a")"; echo "keydirmode:$(stat -c %a "$(dirname "$a")")"; fi; prev=$a; done
} >>"$log"
)sh";
  // config_dir is shell text expanded when the fake runs, so "touched" lands in whatever folder
  // the worker's environment points to. The tests look for it under HOME to tell a save, which
  // uses the user's folder, from a test, which does not.
  body += "mkdir -p \"" + config_dir + "\" && echo used >\"" + config_dir + "/touched\"\n";
  // "fail" and "hang" stop before the answer is printed. The 30-second sleep outlasts the
  // one-second time-outs SetUp sets, so the worker's time-out is what ends the run.
  body += "case " + behaviour + R"sh( in
  fail) echo "ERROR: denied by the fake" >&2; exit 1 ;;
  hang) sleep 30; exit 0 ;;
esac
)sh";
  // The answer sits inside single quotes, so it must hold none; the answers passed by install hold
  // none.
  return body + "echo '" + answer + "'\n";
}

class CloudCli : public ::testing::Test {
 protected:
  // Settings go through a setter rather than a member, so TearDown resets them to a
  // default-constructed value for the tests that follow.
  void SetUp() override {
    connections::ConnectionSettings settings;
    // One-second time-outs keep the "hang" cases short.
    settings.cli_timeout = std::chrono::seconds(1);
    settings.cli_login_timeout = std::chrono::seconds(1);
    connections::set_connection_settings(settings);
    // Every test starts with all three fakes succeeding; tests that need failures call install
    // again, which replaces the fakes.
    install("ok");
  }
  void TearDown() override {
    connections::set_connection_settings({});
    // Any secret found in the worker's log fails the test and prints the whole log.
    const std::string log = test_.log_file.content();
    for (auto secret : {kAwsSecret, kAzureSecret, kKeyMarker}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }

  //! The three fakes; `gcloud_behaviour` for gcloud's activation only.
  void install(const std::string& behaviour, const std::string& gcloud_activation = "ok") {
    // aws writes into the folder of AWS_CONFIG_FILE; az and gcloud write into their configuration
    // variable's folder, or the default under HOME when it is unset.
    path_.add_program("aws", fake_body("aws", behaviour,
                                       R"({"Account":"123456789012","Arn":"arn:aws:iam::123456789012:user/ci","UserId":"AIDAX"})",
                                       "${AWS_CONFIG_FILE%/*}"));
    path_.add_program("az", fake_body("az", behaviour, R"({"name":"Prod","id":"sub-1","tenantId":"tenant-1","state":"Enabled"})",
                                      "${AZURE_CONFIG_DIR:-$HOME/.azure}"));
    // gcloud branches on its first argument. An "auth" run, the key activation, follows
    // gcloud_activation, prints an empty answer and exits 0 unless it failed. Every other run
    // follows `behaviour`.
    path_.add_program("gcloud",
                      "if [ \"$1\" = auth ]; then\n" +
                          fake_body("gcloud", gcloud_activation, "", "${CLOUDSDK_CONFIG:-$HOME/.config/gcloud}") +
                          "exit 0\nfi\n" +
                          fake_body("gcloud", behaviour, R"({"core":{"account":"sa@my-proj.iam","project":"my-proj"}})",
                                    "${CLOUDSDK_CONFIG:-$HOME/.config/gcloud}"));
  }
  OrderedJson call(std::string_view method, OrderedJson params) {
    // The request always carries id 1. Tests compare the returned value with the method's result
    // fields; a request that fails outright throws MethodFailure instead, as the last check of
    // IncompleteOrRefusedCredentialsRunNothing shows.
    return dispatcher_.handle_message(OrderedJson{{"id", 1}, {"method", method}, {"params", std::move(params)}});
  }
  //! The logged lines that start with `prefix`, without it.
  std::vector<std::string> logged(std::string_view prefix) const {
    std::vector<std::string> found;
    // logged_argv holds the lines of every fake run since the last clear_log, so several runs'
    // lines appear together in run order.
    for (const auto& line : path_.logged_argv()) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
  std::vector<std::string> runs() const {
    // Each run's log block starts with the bare program name, so this gives one entry per run.
    std::vector<std::string> programs;
    for (const auto& line : path_.logged_argv()) {
      if (line == "aws" || line == "az" || line == "gcloud") programs.push_back(line);
    }
    return programs;
  }
  bool home_has(const char* relative) const { return fs::exists(home_.path() / relative); }

  TempDir home_{"morvane-cloud-home"};
  TempDir bin_{"morvane-cloud-bin"};
  // These members are built in declaration order. HOME points at the fresh folder before the fakes
  // and the dispatcher exist, and the old value comes back when the fixture ends.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // With these four given no value, the fakes see only what the worker itself sets, and the
  // defaults fall under the temporary HOME.
  ScopedEnv aws_credentials_env_{"AWS_SHARED_CREDENTIALS_FILE", nullptr};
  ScopedEnv aws_config_env_{"AWS_CONFIG_FILE", nullptr};
  ScopedEnv azure_env_{"AZURE_CONFIG_DIR", nullptr};
  ScopedEnv gcloud_env_{"CLOUDSDK_CONFIG", nullptr};
  FakeCliPath path_{bin_.path(), ""};
  worker::testing::TestContext test_;
  // The dispatcher is declared last so it is built from test_'s context after the environment is
  // in place.
  Dispatcher dispatcher_{test_.context};
};

TEST_F(CloudCli, AwsTestKeepsKeysOffArgvAndTheUsersProfileAlone) {
  // Without persist, the AWS test passes the keys only through the environment.
  EXPECT_EQ(call("test_aws_connection", {{"credentials", kAwsEntry}}),
            (OrderedJson{{"connected", true}, {"source", "aws"}, {"account", "123456789012"},
                  {"arn", "arn:aws:iam::123456789012:user/ci"}, {"user_id", "AIDAX"}, {"region", "eu-west-1"}}));
  // Exactly these four arguments: neither key appears on the command line.
  EXPECT_EQ(logged("arg:"), (std::vector<std::string>{"sts", "get-caller-identity", "--output", "json"}));
  const auto env = logged("env:");
  EXPECT_NE(std::find(env.begin(), env.end(), "AWS_SECRET_ACCESS_KEY=" + std::string(kAwsSecret)), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "AWS_DEFAULT_REGION=eu-west-1"), env.end());
  // Its own configuration, in a private folder that is gone afterwards.
  std::string config_file;
  for (const auto& line : env) {
    // substr(16) drops the 16 characters of "AWS_CONFIG_FILE=".
    if (line.starts_with("AWS_CONFIG_FILE=")) config_file = line.substr(16);
  }
  ASSERT_FALSE(config_file.empty());
  // The config file lies outside HOME, and by the time call returns its folder has been removed.
  EXPECT_FALSE(fs::path(config_file).string().starts_with(home_.path().string()));
  EXPECT_FALSE(fs::exists(fs::path(config_file).parent_path()));
  EXPECT_FALSE(home_has(".aws"));
}

TEST_F(CloudCli, AwsSaveWritesTheDefaultProfileAndKeepsTheOthers) {
  // The pre-existing file holds a second profile, a [default] section whose secret key is missing,
  // and an unrelated setting.
  fs::create_directories(home_.path() / ".aws");
  const std::string old_text = "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = worksecret\n\n"
                               "[default]\naws_access_key_id = AKIAOLD\nmetadata_service_timeout = 5\n";
  std::ofstream(home_.path() / ".aws" / "credentials") << old_text;
  EXPECT_EQ(call("test_aws_connection", {{"credentials", kAwsEntry}, {"persist", true}})["connected"], true);

  std::ifstream in(home_.path() / ".aws" / "credentials");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Only [default] changes. The key id is replaced in place, metadata_service_timeout stays, and
  // the missing secret is appended at the section's end; [work] is untouched.
  EXPECT_EQ(text, "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = worksecret\n\n"
                  "[default]\naws_access_key_id = AKIAEXAMPLE\nmetadata_service_timeout = 5\n"
                  "aws_secret_access_key = " + std::string(kAwsSecret) + "\n");
  std::ifstream backup(home_.path() / ".aws" / "credentials.bak");
  // The previous text is kept in credentials.bak, and the region goes into config under [default].
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), old_text);
  std::ifstream config(home_.path() / ".aws" / "config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[default]\nregion = eu-west-1\n");
  // All three files, the backup included, must end with mode 0600.
  for (const char* file : {"credentials", "credentials.bak", "config"}) {
    struct stat info{};
    ASSERT_EQ(::stat((home_.path() / ".aws" / file).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  // Even when saving, no argument holds the secret.
  for (const auto& argument : logged("arg:")) EXPECT_EQ(argument.find(kAwsSecret), std::string::npos);
}

TEST_F(CloudCli, AzureLogsInWithTheExactArgvInItsOwnConfigurationUnlessSaving) {
  const OrderedJson expected{{"connected", true}, {"source", "azure"}, {"subscription_name", "Prod"},
                      {"subscription_id", "sub-1"}, {"tenant_id", "tenant-1"}, {"state", "Enabled"}};
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}}), expected);
  // The secret reaches az in a private file it reads itself, never on its
  // command line; the file is gone afterwards.
  auto arguments = logged("arg:");
  // The 17 arguments come from three az runs: login (9), account set (4) and account show (4).
  ASSERT_EQ(arguments.size(), 17u);
  // Index 4 is login's password argument. Its path starts after the 12 characters of
  // "--password=@", and that file must be gone once call returns.
  const std::string password = arguments[4];
  ASSERT_EQ(password.rfind("--password=@", 0), 0u) << password;
  EXPECT_FALSE(fs::exists(password.substr(12)));
  // With the temporary path replaced, the rest of the command lines must match exactly.
  arguments[4] = "--password=@FILE";
  EXPECT_EQ(arguments, (std::vector<std::string>{"login", "--service-principal", "--username", "client-1",
                                                 "--password=@FILE", "--tenant", "tenant-1", "--output", "none",
                                                 "account", "set", "--subscription", "sub-1", "account", "show",
                                                 "--output", "json"}));
  // az saw the file with mode 600, and the copy the fake made shows it held the secret and nothing
  // else.
  EXPECT_EQ(logged("passwordmode:"), std::vector<std::string>{"600"});
  std::ifstream copied(path_.log_path().string() + ".password");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), kAzureSecret);
  for (const auto& line : path_.logged_argv()) EXPECT_EQ(line.find(kAzureSecret), std::string::npos) << line;
  // There is one AZURE_CONFIG_DIR line per az run. The first names a folder that no longer exists,
  // and nothing was written to HOME.
  EXPECT_EQ(logged("env:AZURE_CONFIG_DIR=").size(), 3u);
  EXPECT_FALSE(fs::exists(logged("env:AZURE_CONFIG_DIR=").front()));
  EXPECT_FALSE(home_has(".azure"));

  // The log is cleared so that the checks below see only the persisting call's runs.
  path_.clear_log();
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}, {"persist", true}}), expected);
  // When saving, no AZURE_CONFIG_DIR is set, so az falls back to HOME/.azure, where its fake
  // leaves "touched".
  EXPECT_TRUE(logged("env:AZURE_CONFIG_DIR=").empty());
  EXPECT_TRUE(home_has(".azure/touched"));
}

TEST_F(CloudCli, GcloudKeyFileIsPrivateAndGoneOnEveryPath) {
  struct Case {
    std::string behaviour, activation;
    OrderedJson reply;
  };
  // Success, an activation that fails with its stderr carried into the error, and an activation
  // that hangs until the one-second time-out.
  const Case cases[] = {
      {"ok", "ok", OrderedJson{{"connected", true}, {"source", "gcp"}, {"account", "sa@my-proj.iam"}, {"project", "my-proj"}}},
      {"ok", "fail",
       OrderedJson{{"connected", false}, {"source", "gcp"},
            {"error", "Service account activation failed: ERROR: denied by the fake"}}},
      {"ok", "hang", OrderedJson{{"connected", false}, {"source", "gcp"}, {"error", "GCP CLI command timed out"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation);
    // Reinstall before clearing the log, so each case sees only its own runs.
    install(c.behaviour, c.activation);
    path_.clear_log();
    EXPECT_EQ(call("test_gcp_connection", {{"credentials", kGcpEntry}}), c.reply);
    const auto key_files = logged("keyfile:");
    // Exactly one key file is made per call. The activation run saw it as mode 600 in a 700
    // folder, and the file and its folder are gone whatever the outcome.
    ASSERT_EQ(key_files.size(), 1u);
    EXPECT_EQ(logged("keymode:"), std::vector<std::string>{"600"});
    EXPECT_EQ(logged("keydirmode:"), std::vector<std::string>{"700"});
    EXPECT_FALSE(fs::exists(key_files.front()));
    EXPECT_FALSE(fs::exists(fs::path(key_files.front()).parent_path()));
    EXPECT_FALSE(home_has(".config/gcloud"));
  }
  install("ok");
  path_.clear_log();
  EXPECT_EQ(call("test_gcp_connection", {{"credentials", kGcpEntry}, {"persist", true}})["connected"], true);
  const auto arguments = logged("arg:");
  // The first four arguments belong to the activation run, whose key-file path changes every time,
  // so they are left out. The remaining eight are the project set and the config list.
  ASSERT_EQ(arguments.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 4, arguments.end()),
            (std::vector<std::string>{"config", "set", "project", "my-proj", "config", "list", "--format", "json"}));
  // When saving, CLOUDSDK_CONFIG stays unset, so gcloud writes into HOME/.config/gcloud.
  EXPECT_TRUE(logged("env:CLOUDSDK_CONFIG=").empty());
  EXPECT_TRUE(home_has(".config/gcloud/touched"));
}

TEST_F(CloudCli, IncompleteOrRefusedCredentialsRunNothing) {
  struct Case {
    std::string method;
    OrderedJson entry;
    std::string error;
  };
  // Each case is either missing a required field or has a value that a check refuses, so the
  // method answers with an error field.
  const Case cases[] = {
      {"test_aws_connection", {{"aws_access_key", "AKIA"}, {"aws_secret_key", ""}},
       "AWS Access Key and Secret Key are required"},
      {"test_aws_connection", {{"aws_access_key", "AKIA"}, {"aws_secret_key", "s"}, {"region", "-x"}},
       "Region may not start with '-'"},
      {"test_azure_connection", {{"subscription_id", "sub"}, {"tenant_id", "t"}, {"client_id", "c"}},
       "All Azure credentials are required: subscription_id, tenant_id, client_id, client_secret"},
      {"test_azure_connection", {{"subscription_id", "--debug"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}},
       "Subscription id may not start with '-'"},
      {"test_gcp_connection", {{"project_id", "p"}}, "Project ID and Service Account JSON are required"},
      {"test_gcp_connection", {{"project_id", "-x"}, {"service_account_json", "{}"}}, "Project ID may not start with '-'"},
      {"test_gcp_connection", {{"project_id", "a b"}, {"service_account_json", "{}"}},
       "Project ID holds a character that is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(call(c.method, {{"credentials", c.entry}})["error"], c.error);
  }
  // No fake ran for any of the seven cases: each was refused before a program started.
  EXPECT_TRUE(runs().empty());
  // No entry at all fails the request.
  test_.context.credentials.set(std::make_shared<const OrderedJson>(OrderedJson::object()));
  EXPECT_THROW(call("test_aws_connection", OrderedJson::object()), MethodFailure);
}

TEST_F(CloudCli, AMissingProgramAnswersHowToInstallIt) {
  TempDir empty("morvane-cloud-empty");
  // For the rest of this test PATH holds only an empty folder, so no program is found. Each method
  // answers with install advice and nothing runs.
  ScopedEnv bare_path("PATH", empty.path().string());
  EXPECT_EQ(call("test_aws_connection", {{"credentials", kAwsEntry}})["error"],
            "AWS CLI not installed. Install it with: sudo apt install awscli");
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}})["error"],
            "Azure CLI not installed. Install it with: sudo apt install azure-cli");
  EXPECT_EQ(call("test_gcp_connection", {{"credentials", kGcpEntry}})["error"],
            "Google Cloud CLI not installed. Install it with: see https://cloud.google.com/sdk/docs/install");
  EXPECT_TRUE(runs().empty());
}

TEST_F(CloudCli, FailuresAndTimeOutsOfEachProgram) {
  // With "fail", each program exits 1. The worker puts a method-specific prefix before the fake's
  // stderr text.
  install("fail");
  EXPECT_EQ(call("test_aws_connection", {{"credentials", kAwsEntry}})["error"],
            "AWS authentication failed: ERROR: denied by the fake");
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}})["error"],
            "Azure login failed: ERROR: denied by the fake");
  // With "hang", each run outlasts the one-second per-run time-out.
  install("hang");
  EXPECT_EQ(call("test_aws_connection", {{"credentials", kAwsEntry}})["error"], "AWS CLI command timed out");
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}})["error"], "Azure CLI command timed out");
}

// A set-up's runs share one deadline: a CLI whose runs would each end
// within their own time-outs still fails once the whole deadline is spent
// (the fake's hang would otherwise end as a success after its sleep).
TEST_F(CloudCli, RunsShareOneDeadline) {
  connections::ConnectionSettings settings;
  // Per-run time-outs of 120 seconds are well above the fake's 30-second sleep, so only the shared
  // one-second deadline can end these calls early.
  settings.cli_timeout = std::chrono::seconds(120);
  settings.cli_login_timeout = std::chrono::seconds(120);
  settings.cli_test_deadline = std::chrono::seconds(1);
  connections::set_connection_settings(settings);
  install("hang");
  EXPECT_EQ(call("test_azure_connection", {{"credentials", kAzureEntry}})["error"], "Azure CLI command timed out");
  // gcloud's activation stays "ok" here, since install was given no second argument; its next run
  // is the one that hangs.
  EXPECT_EQ(call("test_gcp_connection", {{"credentials", kGcpEntry}})["error"], "GCP CLI command timed out");
}

}  // namespace
}  // namespace cloud_cli_test
}  // namespace morvane::worker
