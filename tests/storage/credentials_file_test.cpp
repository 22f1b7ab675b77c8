// The credential commands against real files in a temporary data directory:
// the conversion table both ways, the file's layout and mode, what each
// failure leaves behind, and many writers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/storage/yaml_json.h"
#include "shell/app/setup.h"
#include "shell/credentials/connector_keys.h"
#include "shell/credentials/credentials_store.h"
#include "shell/platform/app_dirs.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace credentials_file_test {
namespace {

using morvane::OrderedJson;
using platform::CommandOutcome;
using testing::Json;
namespace fs = std::filesystem;

// Drives the connector-credential commands through the shell's invoke path against real files in a
// temporary data directory, then inspects what they leave on disk. Each test gets a fresh App from
// the fixture, and the helpers wrap the save, get and delete commands with testing::call, which
// blocks until the outcome arrives. The file is then checked either as raw text (read_text), for
// exact layout, or as parsed YAML (file_tree), to compare without regard to member order, with
// mode_of giving its permission bits. Failure cases plant files, directories or plain files on
// disk before calling the commands, and the last test runs many writer threads and a reader
// against one App at once.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Truncates first, so the planted text fully replaces any earlier file; writing "" leaves a
// zero-byte file, which the empty-file case relies on.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file-type
// bits, so a result compares directly with 0600 or 0700; a failed stat records a test failure and
// returns 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Builds one App per test over root/data. root_ is declared before working_dir_ because
// working_dir_'s initializer reads root_.path(), and members are initialized in declaration order.
class CredentialCommands : public ::testing::Test {
 protected:
  void SetUp() override { make_app(root_.path() / "data"); }

  // The previous App is destroyed before the new one is built, so two never exist at once; file_
  // is set from the data directory given here, which is where the tests expect the file outside
  // the development layout.
  void make_app(const fs::path& data_dir) {
    app_.reset();
    platform::AppOptions options;
    options.data_dir = data_dir;
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
    file_ = data_dir / "credentials.yaml";
  }

  // Sends the form under "credentials" with the id as "connectorType"; the outcome is returned
  // unchecked so failure tests can read its error.
  CommandOutcome save(const std::string& id, const Json& form) {
    return testing::call(*app_, "save_connector_credentials", {{"connectorType", id}, {"credentials", form}});
  }
  CommandOutcome get_outcome(const std::string& id) {
    return testing::call(*app_, "get_connector_credentials", {{"connectorType", id}});
  }
  //! The text that get answers, which must succeed.
  std::string get_text(const std::string& id) {
    auto outcome = get_outcome(id);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    // After the EXPECT has recorded a failed outcome, an empty string is returned instead of
    // calling value() on a failure.
    return outcome.ok() ? outcome.value().get<std::string>() : std::string();
  }
  CommandOutcome remove(const std::string& id) {
    return testing::call(*app_, "delete_connector_credentials", {{"connectorType", id}});
  }
  // ASSERT_TRUE inside a void helper only returns from the helper; the calling test keeps running
  // after a failed save.
  void save_ok(const std::string& id, const Json& form) {
    auto outcome = save(id, form);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value(), "Credentials for " + id + " saved successfully");
  }
  //! The file as the reader sees it, compared without regard to member order.
  Json file_tree() {
    // A parse failure is recorded and yields a null Json, so the caller's comparison fails instead
    // of the helper stopping the test.
    auto parsed = morvane::storage::parse_yaml(read_text(file_));
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? Json(parsed.value()) : Json();
  }

  testing::TempDir root_;
  // A working directory with no development layout beside it, so the file is
  // the data directory's.
  testing::WorkingDir working_dir_{root_.path() / "shell"};
  // Held by pointer so make_app can replace the App partway through a test with one over another
  // data directory.
  std::unique_ptr<platform::App> app_;
  fs::path file_;
};

// Every case is saved into the same file in turn; each check looks only at its own id's entry, so
// entries left by earlier cases do not matter.
TEST_F(CredentialCommands, EachConnectorsFormBecomesItsEntryAndReadsBack) {
  struct Case {
    std::string label;
    std::string id;
    Json form;
    Json entry;      // what the file holds under the id
    Json read_back;  // what get answers
  };
  const std::vector<Case> cases = {
      {"postgres port as text", "postgres",
       {{"host", "db"}, {"port", "5433"}, {"username", "u"}, {"password", "p"}, {"database", "d"}},
       {{"type", "POSTGRES"}, {"host", "db"}, {"port", 5433}, {"user", "u"}, {"password", "p"}, {"database", "d"}},
       {{"host", "db"}, {"port", "5433"}, {"username", "u"}, {"password", "p"}, {"database", "d"}}},
      {"postgres negative port", "postgres", {{"port", "-1"}},
       {{"type", "POSTGRES"}, {"host", ""}, {"port", -1}, {"user", ""}, {"password", ""}, {"database", ""}},
       {{"host", ""}, {"port", "-1"}, {"username", ""}, {"password", ""}, {"database", ""}}},
      {"elasticsearch defaults", "elasticsearch", {{"host", "es"}, {"apiKey", "k"}},
       {{"type", "ELASTIC_SEARCH"}, {"protocol", "https"}, {"host", "es"}, {"port", "9200"}, {"api_key_id", ""},
        {"api_key", "k"}, {"kibana_host", ""}},
       {{"protocol", "https"}, {"host", "es"}, {"port", "9200"}, {"apiKeyId", ""}, {"apiKey", "k"},
        {"kibanaHost", ""}}},
      {"aws default region", "aws", {{"accessKey", "A"}, {"secretKey", "S"}},
       {{"type", "AWS"}, {"aws_access_key", "A"}, {"aws_secret_key", "S"}, {"region", "us-east-1"}},
       {{"accessKey", "A"}, {"secretKey", "S"}, {"region", "us-east-1"}}},
      {"an empty text is kept, not defaulted", "aws", {{"region", ""}, {"accessKey", 12}},
       {{"type", "AWS"}, {"aws_access_key", ""}, {"aws_secret_key", ""}, {"region", ""}},
       {{"accessKey", ""}, {"secretKey", ""}, {"region", ""}}},
      {"grafana always verifies TLS", "grafana", {{"host", "g"}, {"apiKey", "k"}, {"ssl_verify", "false"}},
       {{"type", "GRAFANA"}, {"grafana_host", "g"}, {"grafana_api_key", "k"}, {"ssl_verify", "true"}},
       {{"host", "g"}, {"apiKey", "k"}}},
      {"datadog default site", "datadog", {{"apiKey", "a"}, {"appKey", "b"}},
       {{"type", "DATADOG"}, {"dd_api_key", "a"}, {"dd_app_key", "b"}, {"dd_api_domain", "datadoghq.com"}},
       {{"apiKey", "a"}, {"appKey", "b"}, {"site", "datadoghq.com"}}},
      {"kubernetes reads back its type only", "kubernetes",
       {{"display_name", "Local cluster"}, {"created_by", "unknown"}},
       {{"type", "KUBERNETES"}, {"context", ""}, {"cluster_name", "local"}, {"cluster_api_server", ""},
        {"cluster_token", ""}, {"display_name", "Local cluster"}, {"created_by", "unknown"}},
       {{"type", "KUBERNETES"}, {"display_name", "Local cluster"}, {"created_by", "unknown"}}},
      {"sentry", "sentry", {{"authToken", "t"}, {"orgSlug", "o"}},
       {{"type", "SENTRY"}, {"api_key", "t"}, {"org_slug", "o"}}, {{"authToken", "t"}, {"orgSlug", "o"}}},
      {"signoz", "signoz", {{"host", "h"}, {"apiKey", "k"}},
       {{"type", "SIGNOZ"}, {"signoz_api_url", "h"}, {"signoz_api_token", "k"}}, {{"host", "h"}, {"apiKey", "k"}}},
      {"github", "github", {{"token", "t"}, {"org", "o"}}, {{"type", "GITHUB"}, {"token", "t"}, {"org", "o"}},
       {{"token", "t"}, {"org", "o"}}},
      {"azure", "azure", {{"subscriptionId", "s"}, {"tenantId", "t"}, {"clientId", "c"}, {"clientSecret", "x"}},
       {{"type", "AZURE"}, {"subscription_id", "s"}, {"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "x"}},
       {{"subscriptionId", "s"}, {"tenantId", "t"}, {"clientId", "c"}, {"clientSecret", "x"}}},
      {"gcp keeps a multi-line key and the common keys with their types", "gcp",
       {{"projectId", "p"},
        {"serviceAccountJson", "{\n  \"type\": \"service_account\",\n  \"private_key\": \"a\\nb\"\n}\n"},
        {"tags", {"prod", "eu"}},
        {"notes", "n"},
        {"display_name", "GCP"},
        {"created_at", "2026-01-02T03:04:05Z"},
        {"updated_at", "2026-01-03T03:04:05Z"},
        {"unknownKey", "dropped"}},
       {{"type", "GCP"},
        {"project_id", "p"},
        {"service_account_json", "{\n  \"type\": \"service_account\",\n  \"private_key\": \"a\\nb\"\n}\n"},
        {"tags", {"prod", "eu"}},
        {"notes", "n"},
        {"display_name", "GCP"},
        {"created_at", "2026-01-02T03:04:05Z"},
        {"updated_at", "2026-01-03T03:04:05Z"}},
       {{"projectId", "p"},
        {"serviceAccountJson", "{\n  \"type\": \"service_account\",\n  \"private_key\": \"a\\nb\"\n}\n"},
        {"tags", {"prod", "eu"}},
        {"notes", "n"},
        {"display_name", "GCP"},
        {"created_at", "2026-01-02T03:04:05Z"},
        {"updated_at", "2026-01-03T03:04:05Z"}}},
  };
  // Trace of the first case: the text port "5433" is stored as the integer 5433, the form's
  // "username" becomes the file's "user", and get turns both back into the form's names and text.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    save_ok(test_case.id, test_case.form);
    EXPECT_EQ(file_tree()[test_case.id], test_case.entry);
    EXPECT_EQ(Json::parse(get_text(test_case.id)), test_case.read_back);
  }
  // The elasticsearch port stays text in the file.
  EXPECT_NE(read_text(file_).find("  port: \"9200\"\n"), std::string::npos) << read_text(file_);
}

// The port must be decimal text, at most one leading sign, within the signed 32-bit range;
// anything else becomes 5432.
TEST_F(CredentialCommands, PostgresPortIsASigned32BitDecimalElse5432) {
  struct Case {
    Json port;  // null: not sent
    int64_t written;
  };
  // Examples: "2147483647" is kept but "2147483648" falls back to 5432; " 5433" and "5433 " fail
  // on the space; the JSON number 5433 and true fail for not being text.
  const std::vector<Case> cases = {
      {"5433", 5433}, {"", 5432},         {"abc", 5432},        {"99999999999", 5432}, {nullptr, 5432},
      {"-1", -1},     {"+7", 7},          {"2147483647", 2147483647}, {"-2147483648", -2147483648LL},
      {"2147483648", 5432}, {" 5433", 5432}, {"5433 ", 5432},   {"54.33", 5432},       {"+-1", 5432},
      {"-", 5432},    {5433, 5432},       {true, 5432},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.port.dump());
    Json form = {{"host", "db"}};
    // A null port means the key is left out of the form, which also gives 5432.
    if (!test_case.port.is_null()) form["port"] = test_case.port;
    save_ok("postgres", form);
    EXPECT_EQ(file_tree()["postgres"]["port"], test_case.written);
    // Read back is the decimal text of the stored integer, so -2147483648 answers "-2147483648".
    EXPECT_EQ(Json::parse(get_text("postgres"))["port"], std::to_string(test_case.written));
  }
}

// Each planted entry holds a value of a type the reader does not accept, and the defaults replace
// it on the way out.
TEST_F(CredentialCommands, ReadingBackUsesDefaultsForValuesOfAnotherType) {
  fs::create_directories(file_.parent_path());
  write_text(file_,
             "postgres: {type: POSTGRES, port: '5433', host: 7}\n"
             "elasticsearch: {port: 9200, protocol: null}\n"
             "kubernetes: {type: 5, cluster_token: secret}\n"
             "datadog: just text\n"
             "jira: {type: JIRA, api_token: x, display_name: Tickets, tags: [a]}\n");
  // In YAML port: '5433' is quoted, so it is a string, not an integer, and the default 5432 is
  // answered; host: 7 is a number and becomes "".
  EXPECT_EQ(get_text("postgres"),
            R"({"database":"","host":"","password":"","port":"5432","username":""})");
  EXPECT_EQ(Json::parse(get_text("elasticsearch"))["port"], "9200");
  EXPECT_EQ(Json::parse(get_text("elasticsearch"))["protocol"], "https");
  // A non-string type still answers type KUBERNETES, and cluster_token is not part of what
  // kubernetes reads back.
  EXPECT_EQ(get_text("kubernetes"), R"({"type":"KUBERNETES"})");
  // A scalar entry instead of a mapping is read as if it held nothing, so every key takes its
  // default.
  EXPECT_EQ(get_text("datadog"), R"({"apiKey":"","appKey":"","site":"datadoghq.com"})");
  // An id outside the table gives its common keys alone.
  EXPECT_EQ(get_text("jira"), R"({"display_name":"Tickets","tags":["a"]})");
  // An id with no entry in an existing file answers the empty object.
  EXPECT_EQ(get_text("github"), "{}");
}

// Saved in the order sentry then aws, yet aws comes first, and every value, including the type, is
// written as a double-quoted string.
TEST_F(CredentialCommands, EntriesAndKeysAreWrittenInAlphabeticalOrder) {
  save_ok("sentry", {{"orgSlug", "o"}, {"authToken", "t"}, {"display_name", "S"}});
  save_ok("aws", {{"accessKey", "A"}, {"secretKey", "S"}});
  EXPECT_EQ(read_text(file_),
            "aws:\n"
            "  aws_access_key: \"A\"\n"
            "  aws_secret_key: \"S\"\n"
            "  region: \"us-east-1\"\n"
            "  type: \"AWS\"\n"
            "sentry:\n"
            "  api_key: \"t\"\n"
            "  display_name: \"S\"\n"
            "  org_slug: \"o\"\n"
            "  type: \"SENTRY\"\n");
  // Read back with keys in alphabetical order, as compact JSON.
  EXPECT_EQ(get_text("aws"), R"({"accessKey":"A","region":"us-east-1","secretKey":"S"})");
}

// Nothing of the first save survives: display_name and tags are gone and org takes its default "".
TEST_F(CredentialCommands, ASecondSaveReplacesTheWholeEntry) {
  save_ok("github", {{"token", "one"}, {"display_name", "Mine"}, {"tags", {"a"}}});
  save_ok("github", {{"token", "two"}});
  EXPECT_EQ(file_tree(), (Json{{"github", {{"type", "GITHUB"}, {"token", "two"}, {"org", ""}}}}));
}

// No file and no directory appear, so the id is refused before anything is created. The check is
// case sensitive: "Github" is refused and the file stays byte for byte the same.
TEST_F(CredentialCommands, AnUnsupportedConnectorWritesNothing) {
  auto refused = save("jira", {{"token", "t"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unsupported connector type: jira");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(file_.parent_path()));

  save_ok("github", {{"token", "t"}});
  const std::string before = read_text(file_);
  EXPECT_EQ(save("Github", Json::object()).error(), "Unsupported connector type: Github");
  EXPECT_EQ(read_text(file_), before);
}

// With no file, get answers "{}" and delete succeeds with a message of its own, creating nothing.
TEST_F(CredentialCommands, NoFileNoEntryAndDeletes) {
  EXPECT_EQ(get_text("grafana"), "{}");
  auto nothing = remove("grafana");
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(nothing.value(), "Credentials file does not exist. Nothing to delete for grafana");
  EXPECT_FALSE(fs::exists(file_));

  save_ok("grafana", {{"host", "g"}});
  save_ok("sentry", {{"orgSlug", "o"}});
  EXPECT_EQ(get_text("signoz"), "{}");

  // Deleting an id without an entry rewrites the file in the written form.
  write_text(file_, "# kept by hand\n" + read_text(file_));
  // The id has no entry, yet the file is written again from the parsed tree, which drops the
  // hand-written comment line.
  auto absent = remove("signoz");
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(absent.value(), "Credentials for signoz deleted successfully");
  EXPECT_EQ(read_text(file_).find('#'), std::string::npos);

  ASSERT_TRUE(remove("grafana").ok());
  EXPECT_EQ(get_text("grafana"), "{}");
  // Only sentry remains after grafana's removal.
  EXPECT_EQ(file_tree().size(), 1u);
  auto last = remove("sentry");
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last.value(), "Credentials for sentry deleted successfully");
  // Removing the last entry leaves an empty mapping written as "{}", not a deleted file.
  EXPECT_EQ(read_text(file_), "{}\n");
  EXPECT_EQ(file_tree(), Json::object());
}

// A file whose top level is a list: get finds no entry, and delete reports success while leaving
// the list unchanged.
TEST_F(CredentialCommands, AFileThatHoldsNoMapping) {
  fs::create_directories(file_.parent_path());
  const std::string list = "- one\n- two\n";
  write_text(file_, list);

  EXPECT_EQ(get_text("aws"), "{}");
  auto kept = remove("aws");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.value(), "Credentials for aws deleted successfully");
  EXPECT_EQ(file_tree(), Json::array({"one", "two"}));

  const std::string replaced = read_text(file_);
  // The save starts a new mapping, so the list is not merged in; the old text goes to
  // credentials.yaml.bak with mode 0600.
  save_ok("aws", {{"accessKey", "A"}});
  EXPECT_EQ(file_tree().size(), 1u);
  EXPECT_EQ(file_tree()["aws"]["aws_access_key"], "A");
  // What the save replaced is kept beside it, privately.
  fs::path backup = file_;
  backup += ".bak";
  EXPECT_EQ(read_text(backup), replaced);
  EXPECT_EQ(mode_of(backup), 0600u);

  // An empty file is no mapping either, and has nothing worth keeping.
  fs::remove(backup);
  // An empty file is replaced without a backup being written, checked by removing the earlier
  // backup first.
  write_text(file_, "");
  save_ok("aws", {{"accessKey", "B"}});
  EXPECT_EQ(file_tree()["aws"]["aws_access_key"], "B");
  EXPECT_FALSE(fs::exists(backup));
}

// Parse errors fail get and delete and leave the text untouched; only a save replaces it, keeping
// the broken text in the .bak file.
TEST_F(CredentialCommands, AFileThatDoesNotParse) {
  fs::create_directories(file_.parent_path());
  const std::string broken = "aws: {region: [unclosed\n";
  write_text(file_, broken);

  auto read = get_outcome("aws");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("Failed to parse credentials.yaml: yaml-cpp: error at line"))
      << read.error();
  auto removed = remove("aws");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().starts_with("Failed to parse credentials.yaml: ")) << removed.error();
  EXPECT_EQ(read_text(file_), broken);

  // A save starts a fresh mapping and keeps the old text aside.
  save_ok("github", {{"token", "t"}});
  EXPECT_EQ(file_tree(), (Json{{"github", {{"type", "GITHUB"}, {"token", "t"}, {"org", ""}}}}));
  fs::path backup = file_;
  backup += ".bak";
  EXPECT_EQ(read_text(backup), broken);
  EXPECT_EQ(mode_of(backup), 0600u);
}

// A directory at the file's path makes every command fail with the OS error text; the save's
// message names the existing file it tried to read.
TEST_F(CredentialCommands, AFileThatCannotBeRead) {
  fs::create_directories(file_);  // a directory where the file should be
  auto read = get_outcome("aws");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Failed to read credentials.yaml: Is a directory");
  EXPECT_EQ(remove("aws").error(), "Failed to read credentials.yaml: Is a directory");
  EXPECT_EQ(save("aws", Json::object()).error(), "Failed to read existing credentials.yaml: Is a directory");
}

// The data directory would lie under a regular file, so creating it fails; the plain file's
// content must be left as it was.
TEST_F(CredentialCommands, ADirectoryThatCannotBeCreated) {
  write_text(root_.path() / "plain-file", "x");
  make_app(root_.path() / "plain-file" / "data");
  auto saved = save("aws", Json::object());
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("Failed to create credentials directory: ")) << saved.error();
  EXPECT_EQ(read_text(root_.path() / "plain-file"), "x");
}

// A save leaves the file at 0600 and its directory at 0700.
TEST_F(CredentialCommands, TheFileIsPrivate) {
  save_ok("aws", {{"accessKey", "A"}});
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);

  // A file that others could read is brought to 0600 when it is read...
  fs::permissions(file_, fs::perms(0644));
  // Reading alone tightens a 0644 file back to 0600.
  EXPECT_EQ(Json::parse(get_text("aws"))["accessKey"], "A");
  EXPECT_EQ(mode_of(file_), 0600u);
  // ...and a save always leaves a 0600 file.
  fs::permissions(file_, fs::perms(0664));
  save_ok("sentry", Json::object());
  EXPECT_EQ(mode_of(file_), 0600u);
  // No temporary file is left behind.
  std::vector<std::string> names;
  // After a save only credentials.yaml is in the directory, so the temporary file used by the save
  // is gone.
  for (const auto& item : fs::directory_iterator(file_.parent_path())) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.yaml"});
}

// The working directory is root/shell, so a py-bridge/worker.sh under root marks the development
// layout, and the file goes into py-bridge instead of the data directory.
TEST_F(CredentialCommands, TheFirstSaveInADevelopmentLayoutCreatesTheFileBesideTheWorkerScript) {
#ifndef MORVANE_DEVELOPMENT
  GTEST_SKIP() << "only development builds use the development layout";
#endif
  fs::create_directories(root_.path() / "py-bridge");
  write_text(root_.path() / "py-bridge" / "worker.sh", "#!/bin/sh\n");
  // canonical resolves any symlinks in the temporary root so this path can be compared with the
  // one get_credentials_path returns.
  const fs::path expected = fs::canonical(root_.path()) / "py-bridge" / "credentials.yaml";
  auto path = get_credentials_path(*app_);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), expected);

  save_ok("aws", {{"accessKey", "A"}});
  // file_ is pointed at the development-layout file so file_tree reads it; the data-directory file
  // must never appear.
  file_ = expected;
  EXPECT_EQ(file_tree()["aws"]["aws_access_key"], "A");
  EXPECT_EQ(mode_of(expected), 0600u);
  EXPECT_FALSE(fs::exists(root_.path() / "data" / "credentials.yaml"));
}

TEST_F(CredentialCommands, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
  save_ok("aws", {{"accessKey", "A"}});
  const fs::path dir = file_.parent_path();
  // What a shell killed in the middle of a save leaves behind.
  const std::vector<std::string> stale = {".credentials.yaml.Ab12Cd", ".credentials.yaml.bak.XyZ789"};
  // Not ours by name, or not a file of ours.
  const std::vector<std::string> kept = {".credentials.yaml.keep", "credentials.yaml.Ab12Cd",
                                         ".credentials.yaml.Ab12C-", ".credentials.yaml.Ab12Cde", ".other.yaml.Ab12Cd"};
  for (const auto& name : stale) write_text(dir / name, "aws:\n  aws_secret_key: S\n");
  for (const auto& name : kept) write_text(dir / name, "x");
  // A directory and a symlink whose names fit the pattern are left alone, so only regular files
  // are removed.
  fs::create_directory(dir / ".credentials.yaml.Dir123");
  fs::create_symlink(dir / "credentials.yaml", dir / ".credentials.yaml.Lnk123");

  // The return value counts removed files: two here. The saved file itself must still read back
  // afterwards.
  EXPECT_EQ(credentials::remove_stale_temporary_files(file_), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".credentials.yaml.Dir123"));
  EXPECT_TRUE(fs::is_symlink(dir / ".credentials.yaml.Lnk123"));
  EXPECT_EQ(Json::parse(get_text("aws"))["accessKey"], "A");
  // A folder that does not exist (a first start) is no error.
  EXPECT_EQ(credentials::remove_stale_temporary_files(root_.path() / "nowhere" / "credentials.yaml"), 0u);
}

// Both streams are captured around a save, a get and a delete; progress lines name the connector
// and file path, and neither stream may contain a value.
TEST_F(CredentialCommands, ValuesAreNeverPrinted) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  save_ok("aws", {{"accessKey", "AKIA-VISIBLE-NOWHERE"}, {"secretKey", "s3cr3t-value"}});
  EXPECT_EQ(Json::parse(get_text("aws"))["secretKey"], "s3cr3t-value");
  ASSERT_TRUE(remove("aws").ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("💾 Saving credentials for connector: aws\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Credentials for aws saved to " + file_.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("📖 Getting credentials for connector: aws\n"), std::string::npos) << out;
  EXPECT_NE(out.find("🗑️ Deleting credentials for connector: aws\n"), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Credentials for aws deleted from " + file_.string() + "\n"), std::string::npos) << out;
  for (const std::string secret : {"AKIA-VISIBLE-NOWHERE", "s3cr3t-value"}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

// Each id writer saves 15 times and deletes after rounds 0, 3, 6, 9 and 12; round 14 is a save, so
// every id must end with "round 14". The five legacy removers delete their own planted entry 15
// times, and deletes after the first still succeed.
TEST_F(CredentialCommands, ConcurrentSavesAndDeletesLoseNothingAndReadersNeverSeeAPart) {
  // Eleven writers own one connector each; five more delete entries that
  // were there before. A reader parses the file the whole time.
  const std::vector<std::string> ids = {"sentry", "datadog", "grafana", "signoz", "kubernetes", "github",
                                        "elasticsearch", "postgres", "aws", "azure", "gcp"};
  constexpr int kRounds = 15;
  constexpr int kLegacy = 5;
  fs::create_directories(file_.parent_path());
  std::string seed;
  for (int legacy_idx = 0; legacy_idx < kLegacy; ++legacy_idx) {
    seed += "legacy_" + std::to_string(legacy_idx) + ": {type: OLD}\n";
  }
  write_text(file_, seed);

  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::vector<std::string> read_failures;
  std::thread reader([&] {
    // The reads check lets the loop end only after at least one read, even if every writer has
    // finished before the reader starts.
    while (writing.load() || reads.load() == 0) {
      auto parsed = morvane::storage::parse_yaml(read_text(file_));
      // A parse error or a top level that is not a mapping would mean the reader saw a partly
      // written file.
      if (!parsed.ok() || !parsed.value().is_object()) {
        read_failures.push_back(parsed.ok() ? parsed.value().dump() : parsed.error());
      }
      reads.fetch_add(1);
    }
  });

  // One slot per thread, ids first and then the legacy removers, so each thread appends only to
  // its own vector and no lock is needed; read_failures is touched only by the reader until it is
  // joined.
  std::vector<std::vector<std::string>> failures(ids.size() + kLegacy);
  std::vector<std::thread> writers;
  for (size_t id_idx = 0; id_idx < ids.size(); ++id_idx) {
    writers.emplace_back([&, id_idx] {
      const std::string& id = ids[id_idx];
      for (int round = 0; round < kRounds; ++round) {
        auto saved = save(id, {{"display_name", id + " round " + std::to_string(round)}});
        if (!saved.ok()) failures[id_idx].push_back(saved.error());
        if (round % 3 == 0) {
          auto removed = remove(id);
          if (!removed.ok()) failures[id_idx].push_back(removed.error());
        }
      }
    });
  }
  for (int legacy_idx = 0; legacy_idx < kLegacy; ++legacy_idx) {
    writers.emplace_back([&, legacy_idx] {
      for (int round = 0; round < kRounds; ++round) {
        auto removed = remove("legacy_" + std::to_string(legacy_idx));
        if (!removed.ok()) failures[ids.size() + legacy_idx].push_back(removed.error());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing.store(false);
  reader.join();

  // gtest evaluates the streamed message only when the expectation fails, so front() is never
  // called on an empty vector.
  for (const auto& texts : failures) EXPECT_TRUE(texts.empty()) << texts.front();
  EXPECT_TRUE(read_failures.empty()) << read_failures.front();
  Json tree = file_tree();
  // Exactly the eleven ids remain: all legacy entries are gone and no concurrent save was lost.
  ASSERT_EQ(tree.size(), ids.size()) << tree.dump();
  for (const auto& id : ids) {
    EXPECT_EQ(tree[id]["display_name"], id + " round " + std::to_string(kRounds - 1)) << tree.dump();
  }
  EXPECT_EQ(mode_of(file_), 0600u);
}

}  // namespace
}  // namespace credentials_file_test
}  // namespace shell
