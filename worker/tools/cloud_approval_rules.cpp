// Which commands of the three cloud programs only read, so that they run
// without the user's approval. Each program gets an allow-list of read
// operations in the shape that program names them; everything else asks.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/command/command_line.h"
#include "common/text.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/command_tools.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;

namespace {

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A service, group or operation name: lower-case letters, digits, hyphens.
bool is_name_word(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// `--name`, `--name=value`: the name without dashes; empty for other words.
std::string_view long_option_name(std::string_view word) {
  if (!begins_with(word, "--") || word.size() == 2) return {};
  const auto equals = word.find('=');
  return word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2);
}

// Whether `word` is one of `options` or could be read as one: the three
// programs' parsers may take a unique prefix for the whole name, so a prefix
// of a listed option counts as that option.
template <typename List>
bool names_option(std::string_view word, const List& options) {
  const std::string_view name = long_option_name(word);
  if (name.empty()) return false;
  return std::any_of(options.begin(), options.end(),
                     [name](std::string_view option) { return begins_with(option, name); });
}

// ---------------------------------------------------------------------------
// aws: [global options] SERVICE OPERATION [options]. Global options may stand
// anywhere; only those below may come before the service.

constexpr std::array<std::string_view, 7> kAwsLeadingValueOptions = {
    "--region", "--output", "--query", "--color", "--cli-read-timeout", "--cli-connect-timeout", "--cli-binary-format"};
constexpr std::array<std::string_view, 3> kAwsLeadingFlags = {"--no-paginate", "--no-cli-pager", "--no-cli-auto-prompt"};

// Options that send the request elsewhere, change who makes it, print the
// signed requests or read the input from a file.
constexpr std::array<std::string_view, 7> kAwsAskingOptions = {
    "endpoint-url", "profile", "debug", "ca-bundle", "no-verify-ssl", "cli-input-json", "cli-input-yaml"};

// Read operations that print a secret or a token, write a local file, or
// return a function's environment or an instance's user data.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kAwsAskingReads = {{
    {"secretsmanager", "get-secret-value"},
    {"sts", "get-session-token"},
    {"sts", "get-federation-token"},
    {"sts", "get-web-identity-token"},
    {"ecr", "get-login-password"},
    {"ecr", "get-authorization-token"},
    {"ecr", "get-login"},
    {"ecr-public", "get-login-password"},
    {"ecr-public", "get-authorization-token"},
    {"eks", "get-token"},
    {"codeartifact", "get-authorization-token"},
    {"redshift", "get-cluster-credentials"},
    {"redshift", "get-cluster-credentials-with-iam"},
    {"redshift-serverless", "get-credentials"},
    {"ec2", "get-password-data"},
    {"ssm", "get-parameter"},
    {"ssm", "get-parameters"},
    {"ssm", "get-parameters-by-path"},
    {"ssm", "get-parameter-history"},
    {"cognito-identity", "get-credentials-for-identity"},
    {"cognito-identity", "get-open-id-token"},
    {"cognito-identity", "get-open-id-token-for-developer-identity"},
    {"sso", "get-role-credentials"},
    {"lightsail", "get-instance-access-details"},
    {"lightsail", "get-relational-database-master-user-password"},
    {"glue", "get-connection"},
    {"glue", "get-connections"},
    {"apigateway", "get-api-key"},
    {"apigateway", "get-api-keys"},
    {"lambda", "get-function"},
    {"lambda", "get-function-configuration"},
    {"s3api", "get-object"},
    {"s3api", "get-object-torrent"},
    {"glacier", "get-job-output"},
    // An instance's user data often carries the keys it starts with.
    {"ec2", "describe-instance-attribute"},
    {"ec2", "describe-launch-template-versions"},
    {"ec2", "get-launch-template-data"},
}};

bool aws_read_operation(std::string_view service, std::string_view operation) {
  if (service == "configure") return false;  // prints and writes the saved keys
  for (const auto& [asking_service, asking_operation] : kAwsAskingReads) {
    if (service == asking_service && operation == asking_operation) return false;
  }
  if (service == "s3") return operation == "ls";
  if (service == "logs" && (operation == "filter-log-events" || operation == "tail")) return true;
  return begins_with(operation, "describe-") || begins_with(operation, "list-") || begins_with(operation, "get-");
}

bool aws_only_reads(const Argv& words) {
  std::size_t index = 1;
  while (index < words.size() && begins_with(words[index], "-")) {
    const std::string_view word = words[index];
    const std::string_view name = word.substr(0, word.find('='));
    if (listed(kAwsLeadingFlags, word)) {
      ++index;
    } else if (listed(kAwsLeadingValueOptions, name)) {
      index += name.size() == word.size() ? 2 : 1;
    } else {
      return false;
    }
  }
  if (index + 1 >= words.size()) return false;
  const std::string_view service = words[index];
  const std::string_view operation = words[index + 1];
  if (!is_name_word(service) || !is_name_word(operation) || !aws_read_operation(service, operation)) return false;
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string lowered = ascii_lower(words[at]);
    if (names_option(words[at], kAwsAskingOptions)) return false;
    // Parameter values read from local files.
    if (lowered.find("file://") != std::string::npos || lowered.find("fileb://") != std::string::npos) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// gcloud: GROUP... COMMAND [positionals] [flags]. The command path is the
// leading words; every word before the command must be a known group, so
// that a command taking a positional that looks like a read verb
// (`compute ssh list`) is never read as one.

constexpr std::array kGcloudGroups = std::to_array<std::string_view>({
    "alpha", "beta", "access-context-manager", "addresses", "ai", "ai-platform", "alerting", "alert-policies",
    "app", "artifacts", "asset", "attachments", "auth", "backend-buckets", "backend-services", "backups", "bigtable",
    "billing", "buckets", "builds", "channels", "clusters", "composer", "compute", "config", "configurations",
    "connectors", "container", "databases", "dataflow", "dataproc", "deploy", "deployments", "disks", "dns",
    "docker", "domains", "endpoints", "environments", "executions", "filestore", "firestore", "firewall-rules",
    "folders", "forwarding-rules", "functions", "health-checks", "iam", "images", "instance-groups",
    "instance-templates", "instances", "jobs", "keyrings", "keys", "kms", "locations", "logging", "logs",
    "machine-types", "managed", "managed-zones", "memcache", "metrics", "monitoring", "networks", "node-pools",
    "notification-channels", "operations", "organizations", "packages", "policies", "projects", "pubsub",
    "queues", "record-sets", "redis", "regions", "releases", "repositories", "resource-manager", "revisions",
    "roles", "rollouts", "routers", "routes", "run", "scheduler", "service-accounts", "services", "sinks",
    "snapshots", "spanner", "sql", "ssl-certificates", "storage", "subnets", "subscriptions", "tags",
    "target-pools", "targets", "tasks", "topics", "triggers", "uptime", "url-maps", "users", "versions",
    "vpn-gateways", "vpn-tunnels", "workflows", "workloads", "zones", "tiers", "flags", "objects",
    "target-http-proxies", "target-https-proxies", "ssl-policies", "security-policies"});

constexpr std::array<std::string_view, 5> kGcloudReadCommands = {"list", "describe", "read", "get-iam-policy",
                                                                 "get-value"};

// Options that change the account or the configuration, read flags or a
// token from a file, or print the requests with their tokens.
constexpr std::array<std::string_view, 8> kGcloudAskingOptions = {
    "account",   "impersonate-service-account", "configuration", "access-token-file",
    "flags-file", "log-http",                   "verbosity",     "credential-file-override"};

bool gcloud_only_reads(const Argv& words) {
  std::size_t index = 1;
  while (index < words.size() && listed(kGcloudGroups, words[index])) ++index;
  // `secrets` is not among the groups: its versions print the secret.
  if (index == 1 || index >= words.size() || !listed(kGcloudReadCommands, words[index])) return false;
  // Under `auth` only the list of accounts is a plain read.
  const std::size_t first = words[1] == "alpha" || words[1] == "beta" ? 2 : 1;
  if (words[first] == "auth" && (index != first + 1 || words[index] != "list")) return false;
  for (std::size_t at = 1; at < words.size(); ++at) {
    if (names_option(words[at], kGcloudAskingOptions)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// az: GROUP... COMMAND [options]. The command is the last of the leading
// words (az takes no positionals after it); `@FILE` as any value makes az
// read that file.

constexpr std::array<std::string_view, 3> kAzReadCommands = {"list", "show", "query"};

// Groups whose list or show prints keys, secrets, connection strings or
// application settings.
constexpr std::array<std::string_view, 12> kAzSecretGroups = {
    "keys",           "key",         "secret",     "secrets",   "credential", "credentials",
    "connection-string", "appsettings", "admin-key", "query-key", "access-key", "sas"};

constexpr std::array<std::string_view, 5> kAzAskingOptions = {"debug", "url", "uri", "endpoint", "auth-mode"};

bool az_only_reads(const Argv& words) {
  std::size_t end = 1;
  while (end < words.size() && !begins_with(words[end], "-")) {
    if (!is_name_word(words[end]) || listed(kAzSecretGroups, words[end])) return false;
    ++end;
  }
  if (end < 3 || !listed(kAzReadCommands, words[end - 1])) return false;
  if (words[1] == "find" || words[1] == "rest") return false;
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (names_option(word, kAzAskingOptions)) return false;
    if (begins_with(word, "@") || word.find("=@") != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_cloud_read_command(CloudCli cli, std::string_view command) {
  auto stages = split_cloud_command(cli, command);
  if (!stages) return false;
  const Argv& words = stages->front();
  switch (cli) {
    case CloudCli::aws: return aws_only_reads(words);
    case CloudCli::azure: return az_only_reads(words);
    case CloudCli::gcloud: return gcloud_only_reads(words);
  }
  return false;
}

}  // namespace morvane::worker::tools
