/*
 * Checks, and optionally saves, credentials for the AWS, Azure and Google Cloud command-line tools
 * by running the installed program and reading its answer. Each setup function validates the
 * entry, finds the program through locate and runs a short sequence of commands through run.
 * Inside the try, a time-out or other exception becomes a failure reply, so the caller gets JSON
 * with connected and source. Without persist, each tool is pointed through environment variables
 * at a private temporary folder. With persist, AWS profile files are written through
 * write_profile, while az and gcloud keep their default configuration. Azure and gcloud share one
 * RunDeadline across their steps.
 */
#include "worker/connections/cloud_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/command/private_directory.h"
#include "common/http/client.h"
#include "common/text.h"
#include "worker/connections/local_programs.h"

namespace morvane::worker::connections {
namespace fs = std::filesystem;

namespace {

// program is the name given to find_cli, source the reply's source member, product the name used
// in logs and messages.
struct Cli {
  const char* program;
  const char* source;
  const char* product;
  const char* install;  // how to install it, after "Install it with: "
};

constexpr Cli kAws{"aws", "aws", "AWS CLI", "sudo apt install awscli"};
constexpr Cli kAzure{"az", "azure", "Azure CLI", "sudo apt install azure-cli"};
constexpr Cli kGcloud{"gcloud", "gcp", "Google Cloud CLI", "see https://cloud.google.com/sdk/docs/install"};

//! A run that passed its time-out; caught once per set-up.
struct TimedOut {};

//! The one deadline of a set-up's runs: a login that takes its whole time
//! leaves none for the steps after it, so a test answers within the deadline
//! whatever the CLI does.
class RunDeadline {
 public:
  explicit RunDeadline(std::chrono::seconds budget) : end_(std::chrono::steady_clock::now() + budget) {}
  //! `own`, cut to what is left; a run with nothing left times out at once.
  std::chrono::seconds within(std::chrono::seconds own) const {
    // Rounds the time left up to whole seconds, so 0.3 s left allows 1 s, not 0. With a 60 s
    // budget and a login that took 55.4 s, a 30 s step gets min(30, ceil(4.6)) = 5 s.
    const auto left = std::chrono::ceil<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::seconds::zero()) throw TimedOut{};
    return std::min(own, left);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Every refusal or failed step is returned in this shape rather than thrown.
OrderedJson failure(const Cli& cli, const std::string& error) {
  return OrderedJson{{"connected", false}, {"source", cli.source}, {"error", error}};
}

// An empty string counts as missing here, so a region of "" becomes the fallback "us-east-1".
std::string text_of(const OrderedJson& entry, const char* key, std::string fallback = {}) {
  const auto found = entry.is_object() ? entry.find(key) : entry.end();
  if (found == entry.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return fallback;
  return found->get<std::string>();
}

// Unlike text_of, an empty string is kept; only a missing or non-string member gives the fallback.
std::string member_text(const OrderedJson& value, const char* key, const std::string& fallback) {
  const auto found = value.is_object() ? value.find(key) : value.end();
  if (found == value.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

//! The program's path, or the reply that says how to install it.
std::optional<std::string> locate(Logger& log, const Cli& cli, OrderedJson& reply) {
  log.info(std::string("🔧 Setting up ") + cli.product + "...");
  auto path = find_cli(cli.program);
  if (!path) {
    log.warning(std::string("⚠️ ") + cli.product + " not found");
    reply = failure(cli, std::string(cli.product) + " not installed. Install it with: " + cli.install);
    return std::nullopt;
  }
  log.info(std::string("✅ Found ") + cli.product + " at: " + path->string());
  return path->string();
}

// A failed launch throws runtime_error and a time-out throws TimedOut. A non-zero exit does not
// throw and is left to the caller through exit_code and stderr_text.
command::RunOutcome run(std::vector<std::string> argv, std::chrono::seconds timeout, const Environment& environment) {
  auto outcome = run_program(std::move(argv), timeout, environment);
  if (!outcome) throw std::runtime_error(outcome.error());
  if (outcome->timed_out) throw TimedOut{};
  return std::move(*outcome);
}

// Unparsable output becomes an empty object, so the member_text fallbacks such as "unknown" fill
// the reply instead of failing the check.
OrderedJson parse_answer(const std::string& text) {
  auto parsed = http::parse_json(text, 64);
  if (!parsed) return OrderedJson::object();
  OrderedJson answer = *parsed;
  return answer;
}

command::PrivateDirectory private_directory(const char* prefix) {
  auto directory = command::PrivateDirectory::create(prefix);
  // A folder that cannot be created throws, and the setup function's catch turns this into a
  // failure reply.
  if (!directory) throw std::runtime_error("Cannot create a private folder: " + directory.error());
  return std::move(*directory);
}

// Names the first value holding a carriage return or line feed. A Secret Key ending in "\n" gives
// "Secret Key holds a line break".
std::optional<std::string> line_break_refusal(std::initializer_list<std::pair<const char*, const std::string*>> values) {
  for (const auto& [name, value] : values) {
    if (value->find_first_of("\r\n") != std::string::npos) return std::string(name) + " holds a line break";
  }
  return std::nullopt;
}

// ---- The AWS profile files ----

std::filesystem::path aws_file(const char* variable, const char* name) {
  // A set, non-empty variable names the file; otherwise it is name under .aws in home_directory().
  if (const char* configured = std::getenv(variable); configured != nullptr && *configured != '\0') return configured;
  return home_directory() / ".aws" / name;
}

//! `text` (an INI file) with `values` set in [section]: existing keys of that
//! section replaced in place, missing ones added at its end, a missing
//! section added at the end of the file. Everything else is kept as it was.
std::string with_section_values(const std::string& text, const std::string& section,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) lines.push_back(line);
  const auto header_name = [](std::string_view line) -> std::optional<std::string> {
    line = morvane::trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
    return std::string(morvane::trim(line.substr(1, line.size() - 2)));
  };
  const auto key_of = [](std::string_view line) -> std::string {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return {};
    return std::string(morvane::trim(line.substr(0, equals)));
  };
  // done marks each value once it is written. A key repeated in the section is written once at its
  // first line and later copies are dropped, and close_section appends only the values never seen.
  std::vector<bool> done(values.size(), false);
  std::vector<std::string> out;
  bool inside = false;
  bool seen = false;
  const auto close_section = [&] {
    for (size_t index = 0; index < values.size(); ++index) {
      if (!done[index]) out.push_back(values[index].first + " = " + values[index].second);
      done[index] = true;
    }
  };
  for (const auto& line : lines) {
    // Any header ends the current section. Missing keys are appended just before the next header,
    // after any blank or comment lines already copied.
    if (auto name = header_name(line)) {
      if (inside) close_section();
      inside = *name == section;
      seen = seen || inside;
      out.push_back(line);
      continue;
    }
    if (inside) {
      // Lines without '=' give an empty key and are never replaced. Keys are compared trimmed, so
      // "region=eu-west-1" becomes "region = " plus the new value.
      const std::string key = key_of(line);
      bool replaced = false;
      for (size_t index = 0; index < values.size() && !key.empty(); ++index) {
        if (values[index].first != key) continue;
        if (!done[index]) out.push_back(key + " = " + values[index].second);
        done[index] = true;
        replaced = true;
      }
      if (replaced) continue;
    }
    out.push_back(line);
  }
  if (inside) close_section();
  // For a file without the section, a blank separator is added unless the output is empty or
  // already ends blank, then the header and every value. An empty file gives just "[default]" and
  // its lines.
  if (!seen) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.push_back("[" + section + "]");
    close_section();
  }
  std::string result;
  // Every line gets "\n", the last one too, since getline dropped the originals.
  for (const auto& line : out) result += line + "\n";
  return result;
}

//! Sets `values` in [section] of the file at `path`: the new text goes to a
//! 0600 temporary file beside it, the old file is kept as `.bak`, and a
//! rename puts the new one in place.
void write_profile(const fs::path& path, const std::string& section,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) throw std::runtime_error("Cannot create " + path.parent_path().string() + ": " + error.message());
  fs::permissions(path.parent_path(), fs::perms::owner_all, error);
  std::string old_text;
  const bool had_file = fs::is_regular_file(path, error);
  // A missing or non-regular file starts from empty text.
  if (had_file) {
    std::ifstream in(path, std::ios::binary);
    old_text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string text = with_section_values(old_text, section, values);
  // mkstemp fills XXXXXX with a unique suffix in the same directory, so the final rename stays on
  // one filesystem.
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::runtime_error("Cannot write " + path.string());
  ::fchmod(fd, 0600);
  size_t written = 0;
  // write can write fewer bytes than asked, hence the loop; a zero or negative count removes the
  // temporary and throws.
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::runtime_error("Cannot write " + path.string());
    }
    written += static_cast<size_t>(count);
  }
  // The sync comes before the rename, so the new text is on disk before it replaces the old file;
  // a failed sync also removes the temporary.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path.string());
  }
  // The backup is a copy, so the original stays in place until the rename. Errors from the copy or
  // its chmod do not stop the rename.
  if (had_file) {
    fs::path backup = path;
    backup += ".bak";
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write, error);
  }
  // rename swaps the file in one step, so a reader sees the old or the new text, never a partial
  // one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot replace " + path.string());
  }
}

}  // namespace

OrderedJson setup_and_test_aws_cli(Logger& log, const OrderedJson& entry, bool persist) {
  const std::string access_key = text_of(entry, "aws_access_key");
  const std::string secret_key = text_of(entry, "aws_secret_key");
  const std::string region = text_of(entry, "region", "us-east-1");
  // Region is checked with '-' allowed. Both keys must be free of line breaks because they become
  // "key = value" lines of the credentials file.
  if (access_key.empty() || secret_key.empty()) return failure(kAws, "AWS Access Key and Secret Key are required");
  if (auto refusal = name_refusal("Region", region, "-")) return failure(kAws, *refusal);
  if (auto refusal = line_break_refusal({{"Access Key", &access_key}, {"Secret Key", &secret_key}})) {
    return failure(kAws, *refusal);
  }
  OrderedJson reply;
  const auto aws = locate(log, kAws, reply);
  if (!aws) return reply;
  try {
    // The keys go into the test run's environment in both modes, not only into the profile files.
    Environment environment{{"AWS_ACCESS_KEY_ID", access_key},
                            {"AWS_SECRET_ACCESS_KEY", secret_key},
                            {"AWS_DEFAULT_REGION", region},
                            {"AWS_PROFILE", "default"}};
    // Holds the test's private folder. It must outlive the run below, because the environment
    // points the CLI at files inside it.
    std::optional<command::PrivateDirectory> own;
    if (persist) {
      log.info("📝 Configuring AWS CLI default profile...");
      write_profile(aws_file("AWS_SHARED_CREDENTIALS_FILE", "credentials"), "default",
                    {{"aws_access_key_id", access_key}, {"aws_secret_access_key", secret_key}});
      write_profile(aws_file("AWS_CONFIG_FILE", "config"), "default", {{"region", region}});
      log.info("✅ AWS CLI configured");
    } else {
      own.emplace(private_directory("morvane-aws-"));
      environment.emplace_back("AWS_SHARED_CREDENTIALS_FILE", (own->path() / "credentials").string());
      environment.emplace_back("AWS_CONFIG_FILE", (own->path() / "config").string());
    }
    log.info("🔍 Testing AWS connection...");
    const auto outcome = run({*aws, "sts", "get-caller-identity", "--output", "json"},
                             connection_settings().cli_timeout, environment);
    // An empty stderr is reported as "Unknown error".
    if (outcome.exit_code != 0) {
      const std::string error = trimmed_or(outcome.stderr_text, "Unknown error");
      log.error("❌ AWS connection failed: " + error);
      return failure(kAws, "AWS authentication failed: " + error);
    }
    const OrderedJson answer = parse_answer(outcome.stdout_text);
    // Account, Arn and UserId come from the sts answer, each "unknown" when missing; region is
    // echoed from the input.
    log.info("✅ AWS connection successful: " + member_text(answer, "Arn", "unknown"));
    return OrderedJson{{"connected", true},
                {"source", "aws"},
                {"account", member_text(answer, "Account", "unknown")},
                {"arn", member_text(answer, "Arn", "unknown")},
                {"user_id", member_text(answer, "UserId", "unknown")},
                {"region", region}};
  } catch (const TimedOut&) {
    return failure(kAws, "AWS CLI command timed out");
  } catch (const std::exception& error) {
    log.error(std::string("❌ AWS setup failed: ") + error.what());
    return failure(kAws, error.what());
  }
}

OrderedJson setup_and_test_azure_cli(Logger& log, const OrderedJson& entry, bool persist) {
  const std::string subscription_id = text_of(entry, "subscription_id");
  const std::string tenant_id = text_of(entry, "tenant_id");
  const std::string client_id = text_of(entry, "client_id");
  const std::string client_secret = text_of(entry, "client_secret");
  // All four fields are required. The three ids are checked as names allowing '-', '.' and '_'.
  // The secret only needs to be free of line breaks.
  if (subscription_id.empty() || tenant_id.empty() || client_id.empty() || client_secret.empty()) {
    return failure(kAzure, "All Azure credentials are required: subscription_id, tenant_id, client_id, client_secret");
  }
  for (const auto& [what, value] : {std::pair{"Subscription id", &subscription_id}, {"Tenant id", &tenant_id},
                                    {"Client id", &client_id}}) {
    if (auto refusal = name_refusal(what, *value, "-._")) return failure(kAzure, *refusal);
  }
  if (auto refusal = line_break_refusal({{"Client Secret", &client_secret}})) return failure(kAzure, *refusal);
  OrderedJson reply;
  const auto az = locate(log, kAzure, reply);
  if (!az) return reply;
  try {
    Environment environment;
    // The secret goes to az in a private file it reads itself (`@FILE`), so
    // that it never stands on a command line; az drops a trailing line break.
    // For a test, the folder is az's own configuration too.
    const auto own = private_directory("morvane-azure-");
    auto secret_file = own.write_file("client-secret", client_secret);
    if (!secret_file) throw std::runtime_error("Cannot write the client secret file: " + secret_file.error());
    if (!persist) environment.emplace_back("AZURE_CONFIG_DIR", (own.path() / "config").string());
    const auto& settings = connection_settings();
    // One deadline covers login, subscription and verification. Each step's own limit is cut to
    // what remains, and a step that would start after the deadline throws TimedOut without
    // running.
    const RunDeadline deadline(settings.cli_test_deadline);
    log.info("🔐 Logging into Azure with service principal...");
    auto outcome = run({*az, "login", "--service-principal", "--username", client_id,
                        "--password=@" + secret_file->string(), "--tenant", tenant_id, "--output", "none"},
                       deadline.within(settings.cli_login_timeout), environment);
    if (outcome.exit_code != 0) {
      const std::string error = trimmed_or(outcome.stderr_text, "Unknown error");
      log.error("❌ Azure login failed: " + error);
      return failure(kAzure, "Azure login failed: " + error);
    }
    log.info("✅ Azure login successful");
    log.info("📝 Setting subscription to: " + subscription_id);
    // Runs in the same environment as the login, so it uses the configuration that login wrote.
    outcome = run({*az, "account", "set", "--subscription", subscription_id}, deadline.within(settings.cli_timeout),
                  environment);
    if (outcome.exit_code != 0) {
      const std::string error = trimmed_or(outcome.stderr_text, "Unknown error");
      log.error("❌ Failed to set subscription: " + error);
      return failure(kAzure, "Failed to set subscription: " + error);
    }
    log.info("🔍 Verifying Azure connection...");
    outcome = run({*az, "account", "show", "--output", "json"}, deadline.within(settings.cli_timeout), environment);
    if (outcome.exit_code != 0) {
      return failure(kAzure, "Failed to verify Azure connection: " + trimmed_or(outcome.stderr_text, "Unknown error"));
    }
    const OrderedJson answer = parse_answer(outcome.stdout_text);
    log.info("✅ Azure connection successful: " + member_text(answer, "name", "unknown"));
    // subscription_id and tenant_id fall back to the input when the answer lacks them; name and
    // state fall back to "unknown".
    return OrderedJson{{"connected", true},
                {"source", "azure"},
                {"subscription_name", member_text(answer, "name", "unknown")},
                {"subscription_id", member_text(answer, "id", subscription_id)},
                {"tenant_id", member_text(answer, "tenantId", tenant_id)},
                {"state", member_text(answer, "state", "unknown")}};
  } catch (const TimedOut&) {
    return failure(kAzure, "Azure CLI command timed out");
  } catch (const std::exception& error) {
    log.error(std::string("❌ Azure setup failed: ") + error.what());
    return failure(kAzure, error.what());
  }
}

OrderedJson setup_and_test_gcp_cli(Logger& log, const OrderedJson& entry, bool persist) {
  const std::string project_id = text_of(entry, "project_id");
  const std::string key_json = text_of(entry, "service_account_json");
  if (project_id.empty() || key_json.empty()) return failure(kGcloud, "Project ID and Service Account JSON are required");
  // Only project_id is checked as a name, allowing '-', '.' and ':'. The key text is written as
  // given and not parsed here.
  if (auto refusal = name_refusal("Project ID", project_id, "-.:")) return failure(kGcloud, *refusal);
  OrderedJson reply;
  const auto gcloud = locate(log, kGcloud, reply);
  if (!gcloud) return reply;
  try {
    // The key file and, for a test, gcloud's own configuration: both go with
    // the folder, however the set-up ends.
    auto own = private_directory("morvane-gcloud-");
    Environment environment;
    // For a test, gcloud's configuration goes into an owner-only folder inside the private one.
    // With persist, its default configuration is used and changed.
    if (!persist) {
      const fs::path config = own.path() / "config";
      fs::create_directory(config);
      fs::permissions(config, fs::perms::owner_all);
      environment.emplace_back("CLOUDSDK_CONFIG", config.string());
    }
    auto key_file = own.write_file("service-account.json", key_json);
    if (!key_file) throw std::runtime_error("Cannot write the service account key: " + key_file.error());
    log.info("📝 Service account key written to temp file");
    const auto& settings = connection_settings();
    const RunDeadline deadline(settings.cli_test_deadline);
    log.info("🔐 Activating service account...");
    auto outcome = run({*gcloud, "auth", "activate-service-account", "--key-file", key_file->string()},
                       deadline.within(settings.cli_login_timeout), environment);
    // The key is removed right after activation, whatever the outcome, so it lies on disk only
    // during that run. A removal error is ignored.
    std::error_code ignored;
    fs::remove(*key_file, ignored);
    if (outcome.exit_code != 0) {
      const std::string error = trimmed_or(outcome.stderr_text, "Unknown error");
      log.error("❌ Service account activation failed: " + error);
      return failure(kGcloud, "Service account activation failed: " + error);
    }
    log.info("✅ Service account activated");
    log.info("📝 Setting project to: " + project_id);
    outcome = run({*gcloud, "config", "set", "project", project_id}, deadline.within(settings.cli_timeout),
                  environment);
    if (outcome.exit_code != 0) {
      const std::string error = trimmed_or(outcome.stderr_text, "Unknown error");
      log.error("❌ Failed to set project: " + error);
      return failure(kGcloud, "Failed to set project: " + error);
    }
    log.info("🔍 Verifying GCP connection...");
    outcome = run({*gcloud, "config", "list", "--format", "json"}, deadline.within(settings.cli_timeout), environment);
    if (outcome.exit_code != 0) {
      return failure(kGcloud, "Failed to verify GCP connection: " + trimmed_or(outcome.stderr_text, "Unknown error"));
    }
    const OrderedJson answer = parse_answer(outcome.stdout_text);
    // The answer groups properties by section. account and project are read from core, with
    // "unknown" and the input project as fallbacks.
    const OrderedJson core = answer.is_object() && answer.contains("core") ? answer["core"] : OrderedJson::object();
    const std::string account = member_text(core, "account", "unknown");
    const std::string project = member_text(core, "project", project_id);
    log.info("✅ GCP connection successful: " + account + " @ " + project);
    return OrderedJson{{"connected", true}, {"source", "gcp"}, {"account", account}, {"project", project}};
  } catch (const TimedOut&) {
    // Reached from any of the three steps, whether a run timed out or the shared deadline ran out
    // before it.
    return failure(kGcloud, "GCP CLI command timed out");
  } catch (const std::exception& error) {
    log.error(std::string("❌ GCP setup failed: ") + error.what());
    return failure(kGcloud, error.what());
  }
}

}  // namespace morvane::worker::connections
