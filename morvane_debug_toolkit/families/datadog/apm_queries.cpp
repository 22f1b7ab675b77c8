/*
 * Builds Datadog APM metric queries for a service. A fixed table of traced operations is turned,
 * once, into a map from operation name to query groups. build_queries reduces each trace metric
 * name to an operation key, looks up that key's groups and fills in {service} and {env}.
 * operation_key may consult the same map to choose its key.
 */
#include "families/datadog/apm_queries.h"

#include <array>
#include <set>

#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::datadog {

namespace {

// These 20 operations get hits, errors and percentile groups; the 4 in kTwoGroupOperations get no
// errors group.
constexpr std::array<std::string_view, 20> kThreeGroupOperations = {
    "trace.django.request",       "trace.flask.request",        "trace.postgres.query",
    "trace.redis.command",        "trace.celery.run",           "trace.requests.request",
    "trace.jinja2.request",       "trace.s3.command",           "trace.celery.beat.tick",
    "trace.redis.query",          "trace.postgresql.query",     "trace.Internal",
    "trace.http.server.request",  "trace.http.client.request",  "trace.grpc.server.request",
    "trace.grpc.client.request",  "trace.graphql.server.request", "trace.Consumer",
    "trace.client.request",       "trace.bullmq.process",
};
constexpr std::array<std::string_view, 4> kTwoGroupOperations = {
    "trace.bullmq.publish", "trace.bullmq.create", "trace.better_sqlite3.query", "trace.aws.mappings.request"};

constexpr std::array<std::string_view, 14> kMetricSuffixes = {"hits", "errors", "duration", "apdex", "p50",
                                                              "p75",  "p90",    "p95",      "p99",   "p99.9",
                                                              "max",  "mean",   "min",      "stddev"};

// For "trace.flask.request" with errors this gives three groups: the hits count, the errors count,
// and a p95/p99 pair. The doubled braces in the filter stay until fill_template turns them into
// single ones.
QueryGroups groups_for(std::string_view operation, bool with_errors) {
  const std::string op(operation);
  const std::string filter = "{{env:{env},service:{service}}}";
  QueryGroups groups = {{"sum:" + op + ".hits" + filter + ".as_count()"}};
  if (with_errors) groups.push_back({"sum:" + op + ".errors" + filter + ".as_count()"});
  groups.push_back({"p95:" + op + filter, "p99:" + op + filter});
  return groups;
}

//! The operation name of a template: between "sum:" and ".hits" of its
//! first query.
std::string template_name(const QueryGroups& groups) {
  const std::string& first = groups.at(0).at(0);
  const auto hits = first.find(".hits");
  if (hits == std::string::npos) throw ToolkitError("Unexpected query format (no '.hits' found): " + first);
  // rfind from the ".hits" position finds the last "sum:" before it, and a missing "sum:" makes
  // the name start at 0. For "sum:trace.redis.command.hits{...}" start is 0, so substr(4, hits -
  // 4) gives "trace.redis.command".
  const auto start = first.rfind("sum:", hits);
  return first.substr(start == std::string::npos ? 0 : start + 4, hits - (start == std::string::npos ? 0 : start + 4));
}

std::vector<std::string> split_dots(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    // Consecutive or trailing dots give empty parts: "a..b." splits into "a", "", "b", "".
    parts.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) joined += (i ? "." : "") + parts[i];
  return joined;
}

bool is_suffix(std::string_view part) {
  for (const auto suffix : kMetricSuffixes) {
    if (part == suffix) return true;
  }
  return false;
}

}  // namespace

const std::map<std::string, QueryGroups>& apm_query_templates() {
  // The map is a function-local static, so it is built on the first call and shared afterwards;
  // emplace keeps the first entry if two operations ever yield the same name.
  static const std::map<std::string, QueryGroups> templates = [] {
    std::map<std::string, QueryGroups> built;
    for (const auto op : kThreeGroupOperations) {
      auto groups = groups_for(op, true);
      built.emplace(template_name(groups), std::move(groups));
    }
    for (const auto op : kTwoGroupOperations) {
      auto groups = groups_for(op, false);
      built.emplace(template_name(groups), std::move(groups));
    }
    return built;
  }();
  return templates;
}

std::string fill_template(std::string_view text, std::string_view service, std::string_view env) {
  std::string filled;
  for (size_t at = 0; at < text.size();) {
    // "{{" and "}}" are checked before the placeholders, so "{{env:{env}}}" with env "prod"
    // becomes "{env:prod}" and not a literal brace around an unfilled name.
    if (text.substr(at, 2) == "{{") {
      filled += '{';
      at += 2;
    } else if (text.substr(at, 2) == "}}") {
      filled += '}';
      at += 2;
    } else if (text.substr(at, 9) == "{service}") {
      filled += service;
      at += 9;
    } else if (text.substr(at, 5) == "{env}") {
      filled += env;
      at += 5;
    } else {
      filled += text[at++];
    }
  }
  return filled;
}

// Names with two parts give their first part ("trace.x" gives "trace"). Longer names are cut
// before the first known suffix found from the second part on ("trace.flask.request.hits" gives
// "trace.flask.request"). Failing that, the longest prefix that is a template key is used, and
// otherwise all parts but the last.
std::string operation_key(std::string_view metric_name) {
  const auto parts = split_dots(metric_name);
  if (parts.size() < 2) return {};
  if (parts.size() == 2) return parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    if (is_suffix(parts[i])) return join_parts(parts, i);
  }
  const auto& templates = apm_query_templates();
  // Counting down from the whole name makes the longest matching template key win.
  for (size_t count = parts.size(); count > 0; --count) {
    const std::string candidate = join_parts(parts, count);
    if (templates.count(candidate)) return candidate;
  }
  // For example, "trace.foo.bar.baz", with no suffix and no template match, gives "trace.foo.bar".
  return join_parts(parts, parts.size() - 1);
}

QueryGroups build_queries(const std::vector<std::string>& metric_names, std::string_view service,
                          std::string_view env) {
  QueryGroups queries;
  std::set<std::string> seen;
  const auto& templates = apm_query_templates();
  for (const auto& name : metric_names) {
    const std::string key = operation_key(name);
    // Empty keys and keys already handled are skipped, so each operation adds its groups once, in
    // order of first appearance. An unknown key is still recorded in `seen`, so it is logged only
    // once.
    if (key.empty() || !seen.insert(key).second) continue;
    const auto found = templates.find(key);
    if (found == templates.end()) {
      log_info("No query templates found for framework: " + key);
      continue;
    }
    // Each template group becomes one output group, with every query in it filled.
    for (const auto& group : found->second) {
      std::vector<std::string> filled;
      for (const auto& text : group) filled.push_back(fill_template(text, service, env));
      queries.push_back(std::move(filled));
    }
  }
  // This is only logged; the caller still gets the empty list.
  if (queries.empty()) {
    log_info("No queries generated for any of the " + std::to_string(metric_names.size()) + " matching metrics");
  }
  return queries;
}

}  // namespace morvane::toolkit::datadog
