// Which commands of the three cloud programs only read, so that they run
// without the user's approval: the operations of the table in
// cloud_read_operations.h, without the options and values that send the
// request elsewhere, change the identity or read a file or a URL. Everything
// else asks.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "common/command/command_line.h"
#include "common/text.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/cloud_read_operations.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/kql_rules.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;

namespace {

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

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

// The table row whose words (path, then operation) stand in `words` from
// `at` on; null when none does. `whole`: the operation is the last word
// before the options.
template <typename Table>
const CloudReadOperation* find_operation(const Table& table, const Argv& words, std::size_t at, bool whole) {
  for (const CloudReadOperation& row : table) {
    std::size_t index = at;
    bool matches = true;
    for (std::string_view path = row.path; matches && !path.empty();) {
      const std::string_view part = path.substr(0, path.find(' '));
      path.remove_prefix(std::min(path.size(), part.size() + 1));
      matches = index < words.size() && words[index] == part;
      ++index;
    }
    if (!matches || index >= words.size() || words[index] != row.operation) continue;
    if (whole && index + 1 < words.size() && !begins_with(words[index + 1], "-")) continue;
    return &row;
  }
  return nullptr;
}

// A value the program would fetch or read: the aws CLI loads a parameter
// given as a URL (http, https) or a local file (file, fileb) and prints what
// it got in its errors. Found anywhere in a word, so also after `=` and
// inside a JSON or shorthand list.
bool holds_url(std::string_view word) {
  const std::string lowered = ascii_lower(word);
  for (std::string_view scheme : {"http://", "https://", "file://", "fileb://"}) {
    if (lowered.find(scheme) != std::string::npos) return true;
  }
  return false;
}

bool any_word_holds_url(const Argv& words) {
  return std::any_of(words.begin() + 1, words.end(), [](const std::string& word) { return holds_url(word); });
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

// Every option an aws read may take: the global ones and those of the
// operations in kAwsReadOperations. Any other option asks, among them
// logs --unmask (masked values in clear) and cross-account identifiers.
constexpr auto kAwsKnownOptions = std::to_array<std::string_view>({
    // global
    "region", "output", "query", "color", "cli-read-timeout", "cli-connect-timeout", "cli-binary-format",
    "no-paginate", "no-cli-pager", "no-cli-auto-prompt", "page-size", "max-items", "starting-token",
    // operations
    "activity-ids", "action-prefix", "alarm-name", "alarm-name-prefix", "alarm-names", "alarm-types",
    "all-availability-zones", "all-regions", "auto-scaling-group-names", "children-of-alarm-name", "cluster",
    "clusters", "container-instance", "db-cluster-identifier", "db-instance-identifier", "descending",
    "desired-status", "dimensions", "end-date", "end-time", "exclusive-start-table-name", "extended-statistics",
    "family", "filter", "filter-pattern", "filters", "follow", "format", "group-ids", "group-names",
    "history-item-type", "human-readable", "include", "include-all-instances", "include-deleted-groups",
    "include-linked-accounts", "include-shared", "instance-ids", "interleaved", "label-options", "launch-type",
    "limit", "load-balancer-arns", "locale", "log-group-name", "log-group-name-pattern", "log-group-name-prefix",
    "log-stream-name", "log-stream-name-prefix", "log-stream-names", "marker", "max-records", "max-results",
    "metric-data-queries", "metric-name", "namespace", "names", "next-token", "order-by", "parents-of-alarm-name",
    "period", "query-id", "recently-active", "recursive", "region-names", "scan-by", "service-name", "services",
    "since", "start-date", "start-from-head", "start-time", "started-by", "state-value", "statistics",
    "subnet-ids", "summarize", "target-group-arn", "target-group-arns", "targets", "unit", "volume-ids",
    "vpc-ids", "zone-ids", "zone-names",
});

// Whether every option word of a command (from `from` on) is one of `known`.
// A word with a single dash is an option too (none of the programs' reads
// takes one this code lets through), except a negative number.
template <typename List>
bool only_known_options(const Argv& words, std::size_t from, const List& known,
                        std::string_view short_known = {}) {
  for (std::size_t index = from; index < words.size(); ++index) {
    const std::string_view word = words[index];
    if (word.size() < 2 || word[0] != '-') continue;
    if (word[1] == '-') {
      if (!listed(known, long_option_name(word))) return false;
    } else if (word.find_first_not_of("0123456789.", 1) != std::string_view::npos) {
      if (word.size() != 2 || short_known.find(word[1]) == std::string_view::npos) return false;
    }
  }
  return true;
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
  const CloudReadOperation* row = find_operation(kAwsReadOperations, words, index, false);
  if (row == nullptr) return false;
  // `s3 ls` of a bucket or path the model names: the listing request lands
  // in the bucket owner's logs, whoever owns it. Only the list of the user's
  // own buckets runs unasked.
  if (row->path == "s3") {
    for (std::size_t at = index + 2; at < words.size(); ++at) {
      if (!begins_with(words[at], "-")) return false;
    }
  }
  if (!only_known_options(words, 1, kAwsKnownOptions)) return false;
  return std::none_of(words.begin() + 1, words.end(),
                      [](const std::string& word) { return names_option(word, kAwsAskingOptions); });
}

// ---------------------------------------------------------------------------
// gcloud: [alpha|beta] GROUP... COMMAND [positionals] [flags], the command
// path right after the program.

// Options that change the account or the configuration, read flags or a
// token from a file, or print the requests with their tokens.
constexpr std::array<std::string_view, 8> kGcloudAskingOptions = {
    "account",   "impersonate-service-account", "configuration", "access-token-file",
    "flags-file", "log-http",                   "verbosity",     "credential-file-override"};

// On the rows that print only their default table, the options that would
// reach the hidden fields: another format, and --filter and --sort-by, which
// read any field (`--filter=metadata.items.value~^abc` answers yes or no).
constexpr std::array<std::string_view, 4> kGcloudFormatOptions = {"format", "flatten", "filter", "sort-by"};

// Every option a gcloud read may take: gcloud's global options that change
// neither the identity nor the configuration, the list options, and the
// options of the operations in kGcloudReadOperations. Others ask, among them
// hidden globals such as --authorization-token-file.
constexpr auto kGcloudKnownOptions = std::to_array<std::string_view>({
    // global
    "project", "format", "flatten", "quiet", "help", "user-output-enabled", "no-user-output-enabled",
    // list commands
    "filter", "sort-by", "limit", "page-size", "uri",
    // operations
    "zones", "zone", "regions", "region", "location", "cluster", "platform", "freshness", "order", "bucket",
    "view", "organization", "folder", "billing-account", "resource-names",
});

bool gcloud_only_reads(const Argv& words) {
  const std::size_t first = words.size() > 1 && (words[1] == "alpha" || words[1] == "beta") ? 2 : 1;
  const CloudReadOperation* row = find_operation(kGcloudReadOperations, words, first, false);
  if (row == nullptr) return false;
  if (!only_known_options(words, 1, kGcloudKnownOptions, "q")) return false;
  return std::none_of(words.begin() + 1, words.end(), [row](const std::string& word) {
    return names_option(word, kGcloudAskingOptions) || (row->table_only && names_option(word, kGcloudFormatOptions));
  });
}

// ---------------------------------------------------------------------------
// az: GROUP... COMMAND [options]. The whole command path is the leading words
// (az takes no positionals); `@FILE` as any value makes az read that file.

constexpr std::array<std::string_view, 5> kAzAskingOptions = {"debug", "url", "uri", "endpoint", "auth-mode"};

// Every option an az read may take: az's global options and those of the
// operations in kAzReadOperations, long and short.
constexpr auto kAzKnownOptions = std::to_array<std::string_view>({
    // global
    "help", "only-show-errors", "output", "query", "subscription", "verbose",
    // operations
    "all", "refresh", "name", "resource-group", "tag", "workspace", "analytics-query", "timespan", "workspaces",
    "resource", "metric", "metrics", "aggregation", "interval", "start-time", "end-time", "offset", "filter",
    "dimension", "namespace", "orderby", "top", "resource-type", "resource-namespace", "resource-parent",
    "location", "show-details", "vmss",
});

// The query texts of `monitor log-analytics query` (--analytics-query VALUE
// or --analytics-query=VALUE); none when the option has no value.
std::optional<std::vector<std::string>> analytics_queries(const Argv& words) {
  std::vector<std::string> queries;
  for (std::size_t index = 1; index < words.size(); ++index) {
    const std::string_view word = words[index];
    if (long_option_name(word) != "analytics-query") continue;
    const auto equals = word.find('=');
    if (equals != std::string_view::npos) {
      queries.emplace_back(word.substr(equals + 1));
    } else if (index + 1 < words.size()) {
      queries.push_back(words[++index]);
    } else {
      return std::nullopt;
    }
  }
  return queries;
}

bool az_only_reads(const Argv& words) {
  const CloudReadOperation* row = find_operation(kAzReadOperations, words, 1, true);
  if (row == nullptr) return false;
  if (!only_known_options(words, 1, kAzKnownOptions, "hogwnld")) return false;
  if (row->path == "monitor log-analytics") {
    const auto queries = analytics_queries(words);
    if (!queries) return false;
    for (const auto& query : *queries) {
      if (!is_fetch_free_kql(query)) return false;
    }
  }
  return std::none_of(words.begin() + 1, words.end(), [](const std::string& word) {
    return names_option(word, kAzAskingOptions) || begins_with(word, "@") || word.find("=@") != std::string::npos;
  });
}

}  // namespace

bool is_cloud_read_command(CloudCli cli, std::string_view command) {
  auto stages = split_cloud_command(cli, command);
  if (!stages) return false;
  const Argv& words = stages->front();
  if (any_word_holds_url(words)) return false;
  switch (cli) {
    case CloudCli::aws: return aws_only_reads(words);
    case CloudCli::azure: return az_only_reads(words);
    case CloudCli::gcloud: return gcloud_only_reads(words);
  }
  return false;
}

}  // namespace morvane::worker::tools
