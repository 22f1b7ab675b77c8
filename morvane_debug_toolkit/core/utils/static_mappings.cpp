/*
 * Builds static tables for connector code: which sets of key types each connector source accepts,
 * and ready-made dashboard queries. The key table is built once, on first use, from the family
 * descriptors. Each kind's key-set rules become its base set plus every choice of its optional
 * keys. has_allowed_key_set compares a connector's key types with those sets regardless of order.
 * Every table is a function-local static built once and returned by reference, so all callers
 * share one copy for the rest of the program.
 */
#include "core/utils/static_mappings.h"

#include <algorithm>

#include "core/utils/descriptor_names.h"
#include "descriptors/family_descriptor.h"

namespace morvane::toolkit {
namespace {

using core::protos::Source;
using core::protos::SourceKeyType;

//! `base` together with each subset (the empty one included) of `optional`.
std::vector<KeyTypeSet> with_every_subset(const KeyTypeSet& base, const KeyTypeSet& optional) {
  // Bit i of the mask selects optional[i]. For example, base {A} with optional {B, C} runs masks 0
  // to 3 and gives {A}, {A, B}, {A, C}, {A, B, C}, so n optional keys yield 2^n sets.
  std::vector<KeyTypeSet> sets;
  // The shift needs fewer optional keys than size_t has bits.
  for (size_t mask = 0; mask < (size_t{1} << optional.size()); ++mask) {
    KeyTypeSet set = base;
    for (size_t index = 0; index < optional.size(); ++index) {
      if (mask & (size_t{1} << index)) set.push_back(optional[index]);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

std::map<Source, std::vector<KeyTypeSet>> make_key_map() {
  std::map<Source, std::vector<KeyTypeSet>> map;
  for (const families::KindDescriptor* kind : families::all_kinds()) {
    // A kind with no key-set rules gets no entry, so has_allowed_key_set answers false for its
    // source.
    if (kind->key_sets.empty()) continue;
    std::vector<KeyTypeSet> sets;
    for (const families::KeySetRule& rule : kind->key_sets) {
      KeyTypeSet base, optional;
      for (const std::string& name : rule.base) base.push_back(described_key_type(name));
      for (const std::string& name : rule.optional) optional.push_back(described_key_type(name));
      // A rule with no optional keys adds its base set alone, the same set mask 0 would give.
      if (optional.empty()) {
        sets.push_back(std::move(base));
      } else {
        for (KeyTypeSet& set : with_every_subset(base, optional)) sets.push_back(std::move(set));
      }
    }
    // If two kinds resolve to the same source, the later one in all_kinds replaces the earlier
    // one's sets rather than adding to them.
    map[described_kind(kind->kind)] = std::move(sets);
  }
  return map;
}

// Sorting makes the comparison order-blind, but duplicates still count: {A, A} does not match {A}.
KeyTypeSet sorted(KeyTypeSet set) {
  std::sort(set.begin(), set.end());
  return set;
}

// The prefix opens a quote around the metric name, and cloud_run_query closes it after the path.
const std::string kCloudRunFetch = "fetch cloud_run_revision | metric 'run.googleapis.com/";

// For example, path "request_count" gives "fetch cloud_run_revision | metric
// 'run.googleapis.com/request_count'" followed by the tail.
std::string cloud_run_query(const std::string& path, const std::string& tail) {
  return kCloudRunFetch + path + "'" + tail;
}

//! One panel with a query per percentile; `tail_before` and `tail_after`
//! surround the percentile in the query's tail.
PanelQueries percentile_panel(std::string title, const std::string& path, const std::string& tail_before,
                              const std::string& tail_after) {
  PanelQueries panel{std::move(title), {}};
  for (const char* percentile : {"50", "95", "99"}) {
    // Each query is labelled with its percentile, and the number sits between the two tails, as in
    // "...percentile(value.request_latencies, " + "95" + ")]".
    panel.queries.push_back({percentile, cloud_run_query(path, tail_before + percentile + tail_after)});
  }
  return panel;
}

std::vector<PanelQueries> make_gcm_queries() {
  // "{0}" marks where the resource name goes; the lambda below fills it in for the CPU and memory
  // panels.
  const std::string utilisation_tail = " | group_by 1m, [value_{0}_utilizations_aggregate: aggregate(value.utilizations)]"
                                       " | every 1m | group_by [resource.service_name], "
                                       "[value_{0}_utilizations_aggregate_percentile: "
                                       "percentile(value_{0}_utilizations_aggregate, ";
  auto utilisation = [&](const std::string& resource) {
    std::string tail = utilisation_tail;
    // Every "{0}" is replaced, so "value_{0}_utilizations_aggregate" becomes
    // "value_cpu_utilizations_aggregate". The search resumes where the replacement began, so the
    // resource text must not itself contain "{0}".
    for (size_t at = tail.find("{0}"); at != std::string::npos; at = tail.find("{0}", at)) {
      tail.replace(at, 3, resource);
    }
    return tail;
  };
  // Panels keep this order. A single-query panel labels its query with its aggregation, "sum" or
  // "max"; a percentile panel labels its three queries "50", "95" and "99".
  return {
      {"Billable container instance time",
       {{"sum", cloud_run_query("container/billable_instance_time",
                                " | align rate(1m) | every 1m | group_by [resource.service_name], "
                                "[value_billable_instance_time_sum: sum(value.billable_instance_time)]")}}},
      percentile_panel("Container startup latency", "container/startup_latencies",
                       " | align delta(1m) | every 1m | group_by [resource.service_name], "
                       "[value_startup_latencies_percentile: percentile(value.startup_latencies, ",
                       ")]"),
      percentile_panel("Container CPU utilisation", "container/cpu/utilizations", utilisation("cpu"), ")]"),
      percentile_panel("Container memory utilisation", "container/memory/utilizations", utilisation("memory"), ")]"),
      {"Sent bytes", {{"sum", cloud_run_query("container/network/sent_bytes_count", "| align rate(1m) | every 1m")}}},
      {"Received bytes",
       {{"sum", cloud_run_query("container/network/received_bytes_count", " | align rate(1m) | every 1m")}}},
      {"Request count",
       {{"sum", cloud_run_query("request_count",
                                " | align rate(1m) | every 1m | group_by [metric.response_code_class], "
                                "[value_request_count_aggregate: aggregate(value.request_count)]")}}},
      percentile_panel("Request latencies", "request_latencies",
                       " | align delta(1m) | every 1m | group_by [resource.service_name], "
                       "[value_request_latencies_percentile: percentile(value.request_latencies, ",
                       ")]"),
      {"Container instance count",
       {{"max", cloud_run_query("container/instance_count",
                                " | group_by 1m, [value_instance_count_max: max(value.instance_count)] | every 1m"
                                " | group_by [resource.service_name, metric.state], "
                                "[value_instance_count_max_aggregate: aggregate(value_instance_count_max)]")}}},
      percentile_panel("Maximum concurrent requests", "container/max_request_concurrencies",
                       " | align delta(1m) | every 1m | group_by [resource.service_name], "
                       "[value_max_request_concurrencies_percentile: percentile(value.max_request_concurrencies, ",
                       ")]"),
  };
}

}  // namespace

const std::map<Source, std::vector<KeyTypeSet>>& integrations_connector_type_connector_keys_map() {
  // Built on the first call; C++ runs a local static's initialisation once, even when threads call
  // concurrently.
  static const auto map = make_key_map();
  return map;
}

bool has_allowed_key_set(Source type, const std::vector<SourceKeyType>& key_types) {
  const auto& map = integrations_connector_type_connector_keys_map();
  auto allowed = map.find(type);
  // A source with no entry in the table has no allowed key set.
  if (allowed == map.end()) return false;
  const KeyTypeSet wanted = sorted(key_types);
  return std::any_of(allowed->second.begin(), allowed->second.end(),
                     [&](const KeyTypeSet& set) { return sorted(set) == wanted; });
}

bool has_allowed_key_set(const core::protos::connectors::Connector& connector) {
  std::vector<SourceKeyType> key_types;
  // Only the key types count; the keys' values and their order in the connector do not.
  for (const auto& key : connector.keys()) key_types.push_back(key.key_type());
  return has_allowed_key_set(connector.type(), key_types);
}

const std::vector<PanelQueries>& gcm_service_dashboard_queries() {
  // Built once on first call, like the key table.
  static const auto queries = make_gcm_queries();
  return queries;
}

// clang-format off
const std::vector<TitledQuery>& newrelic_apm_queries() {
  // Each entry pairs a panel title with a query. `{}` marks where the caller's value is placed,
  // and in this list it always follows entity.guid =.
  static const std::vector<TitledQuery> queries = {
      {"Web transactions time", "SELECT sum(apm.service.overview.web * 1000) FROM Metric WHERE (entity.guid = {}) FACET `segmentName` LIMIT MAX TIMESERIES"},
      {"Apdex score", "SELECT apdex(apm.service.apdex) as 'App server' , apdex(apm.service.apdex.user) as 'End user' FROM Metric WHERE (entity.guid = {}) LIMIT MAX TIMESERIES"},
      {"Error rate", "SELECT sum(apm.service.error.count['count']) / count(apm.service.transaction.duration) AS 'Web errors' FROM Metric WHERE (entity.guid = {}) AND (transactionType = 'Web') LIMIT MAX TIMESERIES"},
      {"Error User Impact", "SELECT uniqueCount(newrelic.error.group.userImpact) as 'Total' FROM Metric WHERE (entity.guid = {}) AND ((`error.expected` != true AND metricName = 'newrelic.error.group.userImpact')) LIMIT MAX TIMESERIES"},
      {"Throughput", "SELECT rate(count(apm.service.transaction.duration), 1 minute) as 'Web throughput' FROM Metric WHERE (entity.guid = {}) AND (transactionType = 'Web') LIMIT MAX TIMESERIES "},
      {"Logs", "SELECT count(apm.service.logging.lines) as Metric FROM Metric WHERE (entity.guid = {}) FACET `severity` LIMIT MAX TIMESERIES "},
      {"Non-Web Transactions", "SELECT sum(apm.service.overview.other * 1000) FROM Metric WHERE (entity.guid = {}) FACET `segmentName` LIMIT MAX TIMESERIES"},
      {"Average APM service transaction time (Non-Web)", "SELECT average(convert(apm.service.transaction.duration, unit, 'ms')) AS 'Response time' FROM Metric WHERE (entity.guid = {}) AND (transactionType = 'Other') LIMIT MAX TIMESERIES"},
  };
  return queries;
}

const NewRelicQueryCatalogue& newrelic_apm_database_queries() {
  // The catalogue has three parts in order. First comes a flat list of titled queries. Next come
  // groups, each a heading with its own titled queries. Last come chart settings, each a chart
  // kind, the query titles it refers to and a display type. The titles in the last part must match
  // titles in the first two exactly, so renaming a query means renaming every mention. "Top 20
  // Database Operations" is the title in all three groups, and its Span query uses appName = {}
  // rather than entity.guid.
  static const NewRelicQueryCatalogue catalogue = {
      {
          {"Top Databases by Query Time", "SELECT sum(convert(apm.service.datastore.operation.duration, unit, 'ms')) FROM Metric WHERE (entity.guid = {}) FACET `db.system`, `db.sql.table` LIMIT 5"},
          {"Top Databases by Throughput", "SELECT rate(count(apm.service.datastore.operation.duration), 1 minute) FROM Metric WHERE (entity.guid = {}) LIMIT 5 facet concat(db.system, ' ', db.sql.table, ' ', db.operation)"},
          {"Top 5 Database Operations by Throughput", "SELECT count(convert(apm.service.datastore.operation.duration, unit, 'ms')) FROM Metric WHERE (entity.guid = {}) FACET `db.system`, `db.sql.table`, `db.operation` LIMIT 5"},
          {"Top 5 Database Operations by Time Consumed", "SELECT sum(convert(apm.service.datastore.operation.duration, unit, 'ms')) FROM Metric WHERE (entity.guid = {}) FACET `db.system`, `db.sql.table`, `db.operation` LIMIT 5"},
      },
      {
          {"Most Time Consuming", {{"Top 20 Database Operations", "SELECT sum(duration) FROM Span WHERE category = 'datastore' AND appName = {} FACET name LIMIT 20"}}},
          {"Slowest Query Time", {{"Top 20 Database Operations", "SELECT average(convert(apm.service.datastore.operation.duration, unit, 'ms')) FROM Metric WHERE (entity.guid = {}) FACET `db.system`, `db.sql.table`, `db.operation` LIMIT 20"}}},
          {"Throughput (Calls per minute)", {{"Top 20 Database Operations", "SELECT rate(count(apm.service.datastore.operation.duration), 1 minute) FROM Metric WHERE (entity.guid = {}) FACET `db.system`, `db.sql.table`, `db.operation` LIMIT 20"}}},
      },
      {
          {"bar_chart", {"Top 20 Database Operations"}, "TABLE"},
          {"timeseries", {"Top Databases by Query Time", "Top Databases by Throughput", "Top 5 Database Operations by Throughput", "Top 5 Database Operations by Time Consumed"}, "TIMESERIES"},
      },
  };
  return catalogue;
}

const NewRelicQueryCatalogue& newrelic_apm_transaction_queries() {
  // Same three-part layout as the database catalogue. "Top 20 Transactions" is the title in every
  // group and is what bar_chart names. The timeseries entry names the three group-specific "Time
  // Consumed by Top Transactions (...)" titles and the three flat ones, so each must keep its
  // exact text.
  static const NewRelicQueryCatalogue catalogue = {
      {
          {"Throughput", "SELECT rate(count(apm.service.transaction.duration), 1 minute) as 'All' FROM Metric WHERE (entity.guid = {}) LIMIT 5 facet concat(transactionType)"},
          {"Per-Host CPU Usage", "SELECT average(apm.service.cpu.usertime.utilization) * 100 as cpuUsage FROM Metric WHERE (entity.guid = {}) FACET `host` LIMIT 20"},
          {"Per-Host Memory Usage", "SELECT (average(apm.service.memory.physical) * rate(count(apm.service.instance.count), 1 minute)) / 1000 as memoryUsage FROM Metric WHERE (entity.guid = {}) FACET `host` LIMIT 20"},
      },
      {
          {"Most Time Consuming", {
              {"Time Consumed by Top Transactions (Most Time Consuming)", "SELECT rate(sum(convert(apm.service.transaction.duration, unit OR 's', 's')), 1 second) FROM Metric WHERE entity.guid = {} FACET transactionName LIMIT 4"},
              {"Top 20 Transactions", "SELECT sum(convert(apm.service.transaction.duration, unit OR 's', 's')) as 'Total Time (s)' FROM Metric WHERE (entity.guid = {}) FACET transactionName LIMIT 20"}}},
          {"Slowest Average Response Time", {
              {"Time Consumed by Top Transactions (Slowest Average Response Time)", "SELECT average(apm.service.transaction.duration) * 1000 as 'Avg Response Time' FROM Metric WHERE (entity.guid = {}) FACET transactionName ORDER BY average(apm.service.transaction.duration) LIMIT 20"},
              {"Top 20 Transactions", "SELECT average(apm.service.transaction.duration) * 1000 as 'Avg Response Time' FROM Metric WHERE (entity.guid = {}) FACET transactionName ORDER BY average(apm.service.transaction.duration) LIMIT 20"}}},
          {"Throughput (Calls per minute)", {
              {"Time Consumed by Top Transactions (Throughput)", "SELECT rate(sum(convert(apm.service.transaction.duration, unit OR 's', 's')), 1 second) FROM Metric WHERE entity.guid = {} FACET transactionName LIMIT 4"},
              {"Top 20 Transactions", "SELECT rate(count(apm.service.transaction.duration), 1 minute) as 'Throughput (calls per minute)' FROM Metric WHERE (entity.guid = {}) FACET transactionName ORDER BY rate(count(apm.service.transaction.duration), 1 minute) LIMIT 20"}}},
      },
      {
          {"bar_chart", {"Top 20 Transactions"}, "TABLE"},
          {"timeseries", {"Time Consumed by Top Transactions (Most Time Consuming)", "Time Consumed by Top Transactions (Slowest Average Response Time)", "Time Consumed by Top Transactions (Throughput)", "Throughput", "Per-Host CPU Usage", "Per-Host Memory Usage"}, "TIMESERIES"},
      },
  };
  return catalogue;
}
// clang-format on

}  // namespace morvane::toolkit
