/*
 * Registers five Google Cloud Monitoring task types and carries them out: an MQL query over the
 * task window and its offsets, a log listing whose filter is bounded by the window, one dashboard
 * widget's metric, rows of a Google Sheet, and a Cloud Run service's metrics from a fixed table of
 * MQL queries. Each task builds its own GcmApiProcessor from the connector's credentials, and
 * every request of that task shares one deadline. Helpers in namespace gcm rewrite query text
 * before it is sent: they strip a user's `within` clause, lift timestamp bounds out of a log
 * filter, and fit a Cloud Run query to a bucket, service and region. Points are read as (epoch
 * milliseconds, value) pairs and sorted. Most tasks wrap failures in ToolkitError; the Sheets and
 * Cloud Run tasks answer with text instead.
 */
#include "families/gcp/gcm_source_manager.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <ctime>
#include <random>

#include "common/http/url.h"
#include "common/regex.h"
#include "common/text.h"
#include "families/gcp/gcm_api_processor.h"
#include "core/framework/store_text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

// Cloud Run region names, kept in a fixed order.
const std::vector<std::string_view> GCM_REGIONS = {
    "us-central1",     "us-east1",        "us-east4",           "us-west1",           "us-west2",
    "us-west3",        "us-west4",        "europe-west1",       "europe-west2",       "europe-west3",
    "europe-west4",    "europe-west6",    "europe-west8",       "europe-west9",       "europe-west10",
    "europe-west12",   "europe-central2", "asia-east1",         "asia-east2",         "asia-northeast1",
    "asia-northeast2", "asia-northeast3", "asia-south1",        "asia-south2",        "asia-southeast1",
    "asia-southeast2", "australia-southeast1", "australia-southeast2", "southamerica-east1", "southamerica-west1",
    "northamerica-northeast1", "northamerica-northeast2"};

namespace {

// The shared head of every Cloud Run query below, joined to the rest of each query by adjacent
// string literals; it is undefined after the table.
#define CR "fetch cloud_run_revision | metric 'run.googleapis.com/"
// Each entry holds a panel title and its labelled MQL queries. The labels "50", "95" and "99" are
// percentiles, and any other label names the aggregation. The 1m alignments, `every 1m` and
// `group_by 1m,` are the forms that gcm::cloud_run_query rescales.
const std::vector<CloudRunMetric> kCloudRunMetrics = {
    {"Billable container instance time",
     {{"rate", CR "container/billable_instance_time' | align rate(1m) | every 1m"
               " | group_by [resource.service_name], [value: sum(value.billable_instance_time)]"}}},
    {"Container startup latency",
     {{"50", CR "container/startup_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.startup_latencies, 50)]"},
      {"95", CR "container/startup_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.startup_latencies, 95)]"},
      {"99", CR "container/startup_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.startup_latencies, 99)]"}}},
    {"Container CPU utilisation",
     {{"50", CR "container/cpu/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 50)]"},
      {"95", CR "container/cpu/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 95)]"},
      {"99", CR "container/cpu/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 99)]"}}},
    {"Container memory utilisation",
     {{"50", CR "container/memory/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 50)]"},
      {"95", CR "container/memory/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 95)]"},
      {"99", CR "container/memory/utilizations' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.utilizations, 99)]"}}},
    {"Sent bytes",
     {{"rate", CR "container/network/sent_bytes_count' | align rate(1m) | every 1m"
               " | group_by [resource.service_name], [value: sum(value.sent_bytes_count)]"}}},
    {"Received bytes",
     {{"rate", CR "container/network/received_bytes_count' | align rate(1m) | every 1m"
               " | group_by [resource.service_name], [value: sum(value.received_bytes_count)]"}}},
    {"Request count",
     {{"sum", CR "request_count' | align delta(1m) | every 1m"
              " | group_by [resource.service_name], [value: sum(value.request_count)]"}}},
    {"Request latencies",
     {{"50", CR "request_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.request_latencies, 50)]"},
      {"95", CR "request_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.request_latencies, 95)]"},
      {"99", CR "request_latencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.request_latencies, 99)]"}}},
    {"Container instance count",
     {{"max", CR "container/instance_count' | group_by 1m, [value: max(value.instance_count)] | every 1m"}}},
    {"Maximum concurrent requests",
     {{"95", CR "container/max_request_concurrencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.max_request_concurrencies, 95)]"},
      {"99", CR "container/max_request_concurrencies' | align delta(1m) | every 1m"
             " | group_by [resource.service_name], [value: percentile(value.max_request_concurrencies, 99)]"}}},
};
#undef CR

constexpr Source kGcmSource = protos::GCM;
// A log message matched in full; entries whose jsonPayload.message equals it are left out of log
// results.
constexpr std::string_view kLeaseNoise = "failed to acquire lease gke-managed-filestorecsi/filestore-csi-storage-gke-io-node";

// Throws unless the connector's credentials give a non-empty project_id; a missing
// service_account_json is passed on as an empty string.
std::unique_ptr<GcmApiProcessor> gcm_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // A credentials dictionary that cannot be built and one with an empty project_id fail the same
  // way.
  if (!arguments || arguments->value("project_id", "").empty()) {
    throw ToolkitError("GCM project ID not configured for GCM connector");
  }
  return std::make_unique<GcmApiProcessor>(arguments->value("project_id", ""),
                                           arguments->value("service_account_json", ""));
}

//! A task's processor: all of the task's requests share kTaskDeadline.
std::unique_ptr<GcmApiProcessor> task_processor_for(const Connector& connector) {
  auto processor = gcm_processor_for(connector);
  // Setting the deadline once here makes the Monitoring, Logging and Sheets requests of one task
  // draw on the same kTaskDeadline.
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Formats epoch seconds as UTC, independent of the local time zone.
std::string utc_text(uint64_t seconds, const char* format) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&when, &parts);
  char buffer[64];
  // strftime returns 0 when the text does not fit the 64 bytes, which makes the result an empty
  // string.
  const size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}
// MQL date literals carry minutes only, so seconds in the window's ends are dropped.
std::string mql_time(uint64_t seconds) { return utc_text(seconds, "%Y/%m/%d %H:%M"); }
// Gives " | within d'<start>', d'<end>'", the MQL window appended after a query.
std::string within(uint64_t start, uint64_t end) {
  return " | within d'" + mql_time(start) + "', d'" + mql_time(end) + "'";
}
//! "%Y-%m-%dT%H:%M:%S.%fZ": seconds and microseconds.
std::string log_time(uint64_t seconds, int64_t micros = 0) {
  // Six digits plus the terminator fit in 8 bytes, as long as micros stays within 0..999999.
  char fraction[8];
  // Zero-padded, so 25 micros becomes "000025" and the text reads "...:SS.000025Z".
  std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros));
  return utc_text(seconds, "%Y-%m-%dT%H:%M:%S.") + fraction + "Z";
}

//! Epoch milliseconds of a point's `timeInterval.endTime`, if readable.
std::optional<int64_t> point_time(const Json& point) {
  // `value` falls back to an empty object when the point has no timeInterval, and the checks below
  // make any unusable endTime yield no point.
  const Json interval = point.value("timeInterval", Json::object());
  if (!interval.is_object() || !interval.contains("endTime") || !interval["endTime"].is_string()) return std::nullopt;
  std::string cause;
  auto seconds = parse_iso8601(interval["endTime"].get<std::string>(), IsoNoZone::utc, cause);
  if (!seconds) return std::nullopt;
  // Whole seconds from parse_iso8601 become milliseconds, so 90 seconds is 90000.
  return *seconds * 1000;
}

//! The first value of a point: double, else int64 (a text), else a
//! distribution's mean (0 without one).
std::optional<double> point_value(const Json& point) {
  // Only the first entry of `values` is read; a point with no values, or whose first value is not
  // an object, is skipped.
  const Json values = point.value("values", Json::array());
  if (!values.is_array() || values.empty() || !values[0].is_object()) return std::nullopt;
  const Json& value = values[0];
  if (value.contains("doubleValue") && value["doubleValue"].is_number()) return value["doubleValue"].get<double>();
  // The proto3 JSON mapping writes int64 values as strings, so both a number and a text such as
  // "42" are accepted here.
  if (value.contains("int64Value")) {
    const Json& number = value["int64Value"];
    if (number.is_number()) return number.get<double>();
    if (number.is_string()) {
      try {
        return std::stod(number.get<std::string>());
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  // A distribution counts by its mean, and one that has no numeric mean counts as 0.
  if (value.contains("distributionValue") && value["distributionValue"].is_object()) {
    const Json& mean = value["distributionValue"].value("mean", Json());
    return mean.is_number() ? mean.get<double>() : 0.0;
  }
  // The keys of the unknown value are listed in the warning, joined by ", ".
  std::string keys;
  for (const auto& [key, _] : value.items()) keys += (keys.empty() ? "" : ", ") + key;
  log_warning("Unknown value type in point: " + keys);
  return std::nullopt;
}

//! Adds the readable points of `item`, one series of a `timeSeriesData`
//! answer, to `points`.
void add_datapoints(const Json& item, std::vector<std::pair<int64_t, double>>& points) {
  // A series that is not an object, or has no pointData array, adds nothing.
  if (!item.is_object()) return;
  const auto found = item.find("pointData");
  if (found == item.end() || !found->is_array()) return;
  for (const auto& point : *found) {
    const auto when = point_time(point);
    const auto value = point_value(point);
    // A point is kept only when both its time and its value could be read.
    if (when && value) points.emplace_back(*when, *value);
  }
}

//! Every point of every series the query answers, oldest first: the
//! answer read in place, its points kept alone.
std::vector<std::pair<int64_t, double>> query_datapoints(GcmApiProcessor& processor, const std::string& query) {
  std::vector<std::pair<int64_t, double>> points;
  // Each series is handed over and flattened into `points` while the answer is read, so the series
  // themselves are never all held at once.
  processor.each_mql_series(query, [&points](const Json& item) { add_datapoints(item, points); });
  // Pairs sort by time first, and by value among equal times.
  std::sort(points.begin(), points.end());
  return points;
}

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so `a"b`
// becomes `"a\"b"`.
std::string mql_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // The next search starts just past the inserted text, so a replacement that contains `from` is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


// Builds the console link for a dashboard, limited to the custom time range from start to end.
std::string dashboard_console(std::string_view dashboard_id, std::string_view project, uint64_t start, uint64_t end) {
  // A full name (projects/<p>/dashboards/<id>) links by its id.
  const std::string_view id = dashboard_id.substr(dashboard_id.rfind('/') + 1);
  // When `dashboard_id` has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole id is
  // used. The id and project are percent-encoded, and both range ends are UTC seconds.
  return "https://console.cloud.google.com/monitoring/dashboards/builder/" + http::percent_encode(id) +
         "?project=" + http::percent_encode(project) + "&timeRange=custom:" +
         utc_text(start, "%Y-%m-%dT%H:%M:%SZ") + ":" + utc_text(end, "%Y-%m-%dT%H:%M:%SZ");
}

//! The metric type of a widget's time-series filter: the text after
//! "metric.type=" up to the first blank, without quotes; empty when none.
std::string widget_metric_type(const Json& query) {
  // Reads `timeSeriesFilter.filter` of a widget's query; any other query shape gives an empty
  // type.
  if (!query.is_object()) return "";
  const Json filter = query.value("timeSeriesFilter", Json::object());
  if (!filter.is_object() || !filter.value("filter", Json()).is_string()) return "";
  const std::string text = filter["filter"].get<std::string>();
  const size_t at = text.find("metric.type=");
  if (at == std::string::npos) return "";
  // The 12 skipped characters are "metric.type=". With no blank after it, find_first_of gives
  // npos, and substr clamps the length to the end of the text.
  std::string type = text.substr(at + 12, text.find_first_of(" \t\n", at + 12) - (at + 12));
  // Both quote kinds are removed, so `metric.type="a/b"` gives a/b.
  std::erase(type, '"');
  std::erase(type, '\'');
  return type;
}

//! One CSV field: quoted when it holds a comma, quote or line break.
std::string csv_field(const std::string& cell) {
  // A field with no comma, quote, CR or LF is written bare.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    // A quote inside the field is doubled, so x"y is written as "x""y".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Every cell must be a JSON string, because get<std::string> throws for any other kind.
std::string csv_line(const Json& row) {
  std::string line;
  bool first = true;
  for (const auto& cell : row) {
    line += (first ? "" : ",") + csv_field(cell.get<std::string>());
    first = false;
  }
  // Each line ends in CRLF, the header line included.
  return line + "\r\n";
}

// Builds the same console metrics page that cloud_run_metrics_url builds, from string views.
std::string cloud_run_console(std::string_view service, std::string_view region, std::string_view project) {
  return "https://console.cloud.google.com/run/detail/" + std::string(region) + "/" + std::string(service) +
         "/metrics?project=" + std::string(project);
}

//! A pattern of this file over query text, read as bytes with ASCII classes.
Regex query_pattern(std::string_view pattern, bool case_sensitive = true) {
  // The patterns are fixed in this file, and `.value()` assumes each one compiles.
  RegexOptions options;
  // With UTF off, \w, \s and \d match ASCII only and the text is read byte by byte.
  options.utf = false;
  options.case_sensitive = case_sensitive;
  return Regex::compile(pattern, options).value();
}

}  // namespace

// The table under a name visible outside this file; the Cloud Run task lists and matches metrics
// against it.
const std::vector<CloudRunMetric> GCM_SERVICE_DASHBOARD_QUERIES = kCloudRunMetrics;

namespace gcm {

// Removes everything from the first "| within " (any case, with any spacing after the bar) to the
// end, and trims what is left. For example, "fetch x | within 1h" becomes "fetch x".
std::string without_within(std::string_view query) {
  std::string text(trim(query));
  // The clause also matches when a single whitespace character separates `within` from what
  // follows.
  static const Regex clause = query_pattern(R"(\|\s*within\s)", false);
  const auto found = clause.search(text);
  // Anything after the clause is dropped too, because the task appends its own window later.
  if (found.outcome == Regex::Outcome::found) text = std::string(trim(std::string_view(text).substr(0, found.begin)));
  return text;
}

// Returns the filter with its own `timestamp` bounds replaced by one closing clause. A start or
// end written in the filter overrides the window for that side only. For example, `severity=ERROR`
// becomes `(severity=ERROR) AND timestamp >= "<start>.000000Z" AND timestamp <= "<end>.000000Z"`.
std::string bounded_log_filter(std::string_view filter, uint64_t window_start, uint64_t window_end) {
  std::string rest(trim(filter));
  // A bound that the filter itself gives wins over the window; the clause
  // leaves the filter so that it is not sent twice.
  struct Bound {
    // Each bound pairs a pattern with the side it sets: the start for > and >=, the end for < and
    // <=.
    const Regex* pattern;
    uint64_t* seconds;
    int64_t* micros;
  };
  // The window is the default for both sides until a clause from the filter takes its place.
  uint64_t start = window_start, end = window_end;
  int64_t start_micros = 0, end_micros = 0;
  // The entry's own `timestamp` only: a field that merely ends in the word
  // (jsonPayload.timestamp, last_timestamp) is the user's condition.
  // The clause starts where no name character stands before it.
  static const Regex patterns[] = {query_pattern(R"re((?<![\w.])timestamp\s*>=\s*"([^"]*)")re"),
                                   query_pattern(R"re((?<![\w.])timestamp\s*>(?!=)\s*"([^"]*)")re"),
                                   query_pattern(R"re((?<![\w.])timestamp\s*<=\s*"([^"]*)")re"),
                                   query_pattern(R"re((?<![\w.])timestamp\s*<(?!=)\s*"([^"]*)")re")};
  const Bound bounds[] = {{&patterns[0], &start, &start_micros},
                          {&patterns[1], &start, &start_micros},
                          {&patterns[2], &end, &end_micros},
                          {&patterns[3], &end, &end_micros}};
  // Each side takes the first clause that parses. Because >= is tried before >, a filter that
  // holds both keeps its > clause in the text.
  bool start_taken = false, end_taken = false;
  for (const auto& bound : bounds) {
    // The side is chosen by comparing the target's address with that of `start`.
    bool& taken = bound.seconds == &start ? start_taken : end_taken;
    if (taken) continue;
    // No match, or a search past its limits: the clause stays in the filter.
    const auto found = bound.pattern->search(rest);
    if (found.outcome != Regex::Outcome::found) continue;
    // Capture group 1 is the quoted time text.
    const std::string when = rest.substr(found.group_begin, found.group_end - found.group_begin);
    std::string cause;
    const auto seconds = parse_iso8601(when, IsoNoZone::utc, cause);
    // A time that cannot be read, or that lies before the epoch, leaves its clause in the filter
    // and the default bound in place.
    if (!seconds || *seconds < 0) continue;
    *bound.seconds = static_cast<uint64_t>(*seconds);
    // Sub-second digits are read separately, because only whole seconds come from parse_iso8601.
    static const Regex fraction = query_pattern(R"(\.(\d{1,6}))");
    const auto digits = fraction.search(when);
    if (digits.outcome == Regex::Outcome::found) {
      std::string six = when.substr(digits.group_begin, digits.group_end - digits.group_begin);
      // Padding on the right turns ".25" into "250000" micros; digits past the sixth are not
      // captured.
      six.resize(6, '0');
      *bound.micros = std::stoll(six);
    }
    // The whole clause is cut out so the time is not sent twice; the removal can leave a stray
    // AND, which the steps below tidy.
    rest = rest.substr(0, found.begin) + rest.substr(found.end);
    taken = true;
  }
  // Tidy the joins that a removed clause leaves behind; a tidy past its
  // limits leaves the text as it was.
  static const Regex doubled = query_pattern(R"(\bAND\s+AND\b)");
  // A leading AND, left when the filter opened with a removed clause.
  static const Regex leading = query_pattern(R"(^\s*AND\b)");
  static const Regex trailing = query_pattern(R"(\bAND\s*\z)");
  // When a replacement fails, the text is left as it was.
  const auto tidy = [&rest](const Regex& join, std::string_view replacement) {
    auto replaced = join.replace_all(rest, replacement);
    if (replaced.ok()) rest = std::move(*replaced);
  };
  // Each round folds pairs of ANDs, so the run of three that two removed clauses can leave needs
  // two rounds.
  for (int round = 0; round < 3; ++round) tidy(doubled, "AND");
  tidy(leading, "");
  tidy(trailing, "");
  // When every clause of the filter was a timestamp bound, `rest` is now empty and only the time
  // clause is returned.
  rest = std::string(trim(rest));
  const std::string time_clause =
      "timestamp >= \"" + log_time(start, start_micros) + "\" AND timestamp <= \"" + log_time(end, end_micros) + "\"";
  // The user's part is wrapped in parentheses so that an OR inside it cannot take in the time
  // clause.
  return rest.empty() ? time_clause : "(" + rest + ") AND " + time_clause;
}

// Fits one table query to the chosen bucket, service and region, and adds the window unless the
// query already has one.
std::string cloud_run_query(std::string_view mql, std::string_view service, std::string_view region, int64_t minutes,
                            uint64_t start, uint64_t end) {
  // With minutes = 5, "align delta(1m) | every 1m" becomes "align delta(5m) | every 5m", and
  // "group_by 1m," becomes "group_by 5m,".
  const std::string m = std::to_string(minutes) + "m";
  // Whether the table's query brings its own window, asked before the names
  // go in: a service or region may hold the word.
  const bool windowed = mql.find("within") != std::string_view::npos;
  // The replacements match only these exact 1m forms; any other spacing in the text is left
  // unchanged.
  std::string query(mql);
  query = replace_all(query, "align delta(1m)", "align delta(" + m + ")");
  query = replace_all(query, "align rate(1m)", "align rate(" + m + ")");
  query = replace_all(query, "every 1m", "every " + m);
  query = replace_all(query, "group_by 1m,", "group_by " + m + ",");
  // The service and region are quoted with mql_literal, so a quote inside either cannot end the
  // string.
  const std::string filter =
      " | filter resource.service_name = " + mql_literal(service) + " | filter resource.location = " + mql_literal(region);
  // The 10 skipped characters are "| metric '", so the search below finds the quote that closes
  // the metric name.
  const size_t metric = query.find("| metric '");
  const size_t closing = metric == std::string::npos ? std::string::npos : query.find('\'', metric + 10);
  if (closing != std::string::npos) {
    // The filters go right after the metric name, ahead of the align and group_by stages. With no
    // metric stage found, they are appended at the end.
    query.insert(closing + 1, filter);
  } else {
    query += filter;
  }
  // Only the literal word `within` is checked, so any occurrence of it in the table query keeps
  // the window off.
  if (!windowed) query += within(start, end);
  return query;
}

}  // namespace gcm

// Fills the registry that the framework reads: the source, the task proto, one entry per task
// type, and the connector's authentication form.
GcmSourceManager::GcmSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kGcmSource;
  task_proto = &GcmTask::default_instance();
  // A multiline text box, since MQL queries run over several lines.
  auto query = form_field("query", "MQL Expression", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  // MQL_EXECUTION gives a time series. The final true on a field seems to mark it as optional,
  // since every field that also gets a default carries it.
  task_type_callable_map[GcmTask::MQL_EXECUTION] = TaskTypeEntry{
      bind(this, &GcmSourceManager::execute_mql_execution), {}, PlaybookTaskResultType::TIMESERIES,
      "Execute MQL in GCM", "Metrics",
      std::vector<protos::FormField>{query, form_field("interval", "Interval (Seconds)", LONG, true)}};
  // These defaults repeat the ones execute_filter_log_events applies when a field is empty or
  // unset.
  task_type_callable_map[GcmTask::FILTER_LOG_EVENTS] = TaskTypeEntry{
      bind(this, &GcmSourceManager::execute_filter_log_events), {}, PlaybookTaskResultType::TABLE,
      "Fetch Logs from GCM", "Logs",
      std::vector<protos::FormField>{form_field("filter_query", "Filter Query", STRING),
                                     with_default(form_field("order_by", "Order By", STRING, true), "timestamp desc"),
                                     with_default(form_field("page_size", "Page Size", LONG, true), int64_t{2000})}};
  task_type_callable_map[GcmTask::DASHBOARD_VIEW] = TaskTypeEntry{
      bind(this, &GcmSourceManager::execute_dashboard_view), {}, PlaybookTaskResultType::TIMESERIES,
      "View GCM Dashboard Widget", "Dashboards",
      std::vector<protos::FormField>{form_field("dashboard_id", "Dashboard ID", STRING),
                                     form_field("widget_name", "Widget Name", STRING, true),
                                     form_field("interval", "Interval (Seconds)", LONG, true)}};
  // The defaults of 500 rows and JSON match the fallbacks in execute_sheets_data_fetch.
  task_type_callable_map[GcmTask::SHEETS_DATA_FETCH] = TaskTypeEntry{
      bind(this, &GcmSourceManager::execute_sheets_data_fetch), {}, PlaybookTaskResultType::TEXT,
      "Fetch Google Sheets Data", "Google Sheets",
      std::vector<protos::FormField>{form_field("spreadsheet_name", "Spreadsheet Name", STRING),
                                     form_field("sheet_name", "Sheet Name", STRING),
                                     with_default(form_field("max_rows", "Max Rows", LONG, true), int64_t{500}),
                                     with_default(form_field("output_format", "Output Format", STRING, true), "JSON")}};
  // "Metric Type" is matched, ignoring case, against the titles of GCM_SERVICE_DASHBOARD_QUERIES;
  // an empty value lists them.
  task_type_callable_map[GcmTask::CLOUD_RUN_SERVICE_DASHBOARD] = TaskTypeEntry{
      bind(this, &GcmSourceManager::execute_cloud_run_service_dashboard), {}, PlaybookTaskResultType::TIMESERIES,
      "View Cloud Run Service Metrics", "Cloud Run",
      std::vector<protos::FormField>{form_field("service_name", "Service Name", STRING),
                                     form_field("region", "Region", STRING),
                                     form_field("widget_name", "Metric Type", STRING, true)}};

  // A single authentication form: a project id and a service-account key marked sensitive, entered
  // in a multiline box.
  FormConfig config;
  config.name = "Google Cloud Monitoring Authentication";
  config.description = "Connect to Google Cloud Monitoring using a Project ID and Service Account JSON.";
  auto key = form_field("service_account_json", "Service Account JSON", STRING);
  key.set_form_field_type(protos::MULTILINE_FT);
  config.form_fields = {{"GCM_PROJECT_ID", form_field("project_id", "Project ID", STRING)},
                        {"GCM_SERVICE_ACCOUNT_JSON", sensitive(key)}};
  connector_form_configs = {config};
  connector_type_details = {"GOOGLE CLOUD MONITORING", std::string(CLOUD_MANAGED_SERVICES)};
}

// The options are not read; any connector without a project id throws here.
std::unique_ptr<Processor> GcmSourceManager::get_connector_processor(const Connector& connector,
                                                                     const Json& /*options*/) const {
  return gcm_processor_for(connector);
}

TaskOutcome GcmSourceManager::execute_mql_execution(const TimeRange& time_range, const GcmTask& gcm_task,
                                                    const Connector* gcm_connector) const {
  // A missing connector throws before the try, so its message is not given the task-error prefix.
  if (gcm_connector == nullptr) throw ToolkitError(missing_connector_text("GCM"));
  try {
    const auto& task = gcm_task.mql_execution();
    // Any `within` the user wrote is removed, because each offset window appends its own.
    const std::string query = gcm::without_within(task.query().value());
    auto processor = task_processor_for(*gcm_connector);
    const std::string project = processor->project_id();
    const std::vector<uint32_t> offsets(task.timeseries_offsets().begin(), task.timeseries_offsets().end());
    // The callback runs once per window: the task range first, then each range moved back by an
    // offset.
    auto series = query_with_offsets(
        time_range, offsets,
        [&](const TimeRange& window) {
          // The window runs from the window's time_geq to its time_lt, both written to the minute.
          const std::string windowed = query + within(window.time_geq(), window.time_lt());
          // With a task range starting at 10000 and a window starting at 6400, the logged offset
          // is 3600.
          const uint32_t this_offset = static_cast<uint32_t>(time_range.time_geq() - window.time_geq());
          log_downstream_request(
              "Playbook Task Downstream Request: Type -> RUN_MQL_QUERY, Account -> {}, Project -> {}, Query -> {}, "
              "Start_Time -> {}, End_Time -> {}, Offset -> {}",
              {account_text(*gcm_connector), project, windowed, mql_time(window.time_geq()),
               mql_time(window.time_lt()), std::to_string(this_offset)});
          auto points = query_datapoints(*processor, windowed);
          std::vector<Series> found;
          // An empty window adds no series; the trailing message text is handed to
          // query_with_offsets along with the windows.
          if (!points.empty()) found.push_back(Series{{{"query", query}}, std::nullopt, std::move(points)});
          return found;
        },
        "No data returned from GCM for offset ");
    // Reached only when no window returned any points.
    if (series.empty()) return TaskOutcome::one(text_result(kGcmSource, "No data returned from GCM for query: " + query));
    // The points go straight to the series' text, each series let go once
    // written.
    TimeseriesText text;
    for (auto& one : series) {
      text.add(one);
      // Swapping with a temporary empties the series' points and releases their storage once they
      // are written to the text.
      Series().datapoints.swap(one.datapoints);
    }
    // The result carries the query and project, while the points travel separately as text.
    return TaskOutcome::one(timeseries_result(kGcmSource, query, project, {}), text.take());
  } catch (const std::exception& error) {
    // Any failure, including a missing project id, becomes one ToolkitError with this prefix.
    throw ToolkitError(std::string("Error while executing GCM task: ") + error.what());
  }
}

TaskOutcome GcmSourceManager::execute_filter_log_events(const TimeRange& time_range, const GcmTask& gcm_task,
                                                        const Connector* gcm_connector) const {
  if (gcm_connector == nullptr) throw ToolkitError(missing_connector_text("GCM"));
  try {
    const auto& task = gcm_task.filter_log_events();
    // Bounds written in the filter override the task window for their side.
    const std::string filter = gcm::bounded_log_filter(task.filter_query().value(), time_range.time_geq(),
                                                       time_range.time_lt());
    // An empty or unset order falls back to "timestamp desc", and a page size of zero or less
    // falls back to 2000.
    const std::string order_by = task.has_order_by() && !task.order_by().value().empty() ? task.order_by().value()
                                                                                         : "timestamp desc";
    const int64_t page_size =
        task.has_page_size() && task.page_size().value() > 0 ? static_cast<int64_t>(task.page_size().value()) : 2000;
    const std::vector<std::string> resources(task.resource_names().begin(), task.resource_names().end());
    auto processor = task_processor_for(*gcm_connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}, Start_Time -> {}, "
                           "End_Time -> {}",
                           {"GCM_Logs", account_text(*gcm_connector), filter,
                            std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt())});
    // An empty resource list makes the processor list the connector's project.
    AnswerItems entries = processor->fetch_logs(filter, order_by, page_size, task.page_token().value(), resources);
    // The empty check happens before any rows are written, so a query that returns nothing gives
    // text instead of a table.
    if (entries.empty()) return TaskOutcome::one(text_result(kGcmSource, "No data returned from GCM Logs for query: " + filter));
    TableSpec table;
    table.raw_query = filter;
    // Written straight as the rows' text, one entry of the answer at a time.
    TableRowsText rows;
    // Entries are handled one at a time as the answer is read, so the entries never all stand as
    // parsed objects at once.
    entries.for_each([&rows](Json& entry) {
      if (!entry.is_object()) return;
      const Json payload = entry.value("jsonPayload", Json::object());
      // The exact lease message is logged as info and its entry is left out of the table.
      if (payload.is_object() && payload.value("message", Json()) == Json(std::string(kLeaseNoise))) {
        log_info("Error: Failed to acquire lease for GKE-managed Filestore CSI.");
        return;
      }
      Row row;
      // Each top-level key of the entry becomes a cell, and nested values are written as text by
      // store_value_text.
      for (const auto& [key, value] : entry.items()) row.push_back({key, store_value_text(value), std::nullopt});
      rows.add(row);
    });
    // The count covers only rows actually written, so skipped lease entries and entries that are
    // not objects are excluded.
    table.total_count = rows.count();
    return TaskOutcome::one(table_result(kGcmSource, table), rows.take());
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing GCM task: ") + error.what());
  }
}

TaskOutcome GcmSourceManager::execute_dashboard_view(const TimeRange& time_range, const GcmTask& gcm_task,
                                                     const Connector* gcm_connector) const {
  if (gcm_connector == nullptr) throw ToolkitError(missing_connector_text("GCM"));
  try {
    const auto& task = gcm_task.dashboard_view();
    // Either a bare id or a full "projects/<p>/dashboards/<id>" name is accepted.
    const std::string dashboard = task.dashboard_id().value();
    const std::string widget = task.widget_name().value();
    const uint64_t start = time_range.time_geq(), end = time_range.time_lt();
    auto processor = task_processor_for(*gcm_connector);
    const std::string project = processor->project_id();
    // With no widget named, the task fetches nothing and returns the console link for the window.
    if (widget.empty()) {
      return TaskOutcome::one(text_result(kGcmSource, "GCM Dashboard\nProject: " + project + "\nDashboard URL: " +
                                                       dashboard_console(dashboard, project, start, end) + "\n"));
    }
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> VIEW_DASHBOARD_WIDGET, Account -> {}, Project -> {}, "
        "Dashboard ID -> {}, Widget name -> {}",
        {account_text(*gcm_connector), project, dashboard, widget});
    // Throws when the dashboard holds no widget with this title, which ends the task in
    // ToolkitError.
    const Json found = processor->fetch_dashboard_widget(dashboard, widget);
    // Falls back to the name asked for when the answer carries no title.
    const std::string title = found.value("widget_title", widget);
    const Json query = found.value("query", Json());
    // Only a filter with a `metric.type=` can be run; any other widget query falls through to the
    // text answer below.
    const std::string metric_type = widget_metric_type(query);
    if (!metric_type.empty()) {
      // The widget's aggregation is not carried over; the plain metric is fetched for the task
      // window.
      const std::string mql = "fetch " + metric_type + within(start, end);
      const auto points = query_datapoints(*processor, mql);
      if (!points.empty()) {
        return TaskOutcome::one(
            timeseries_result(kGcmSource, title, mql, {Series{{{"widget", title}, {"metric", metric_type}}, std::nullopt, points}}));
      }
      log_info("No data returned from MQL query: " + mql);
    }
    // Reached when no metric type was found or the query returned no points; the widget's raw
    // query is dumped for the reader.
    return TaskOutcome::one(text_result(kGcmSource, "Unable to extract executable query from widget " + widget +
                                                     " in dashboard " + dashboard + ".\nWidget title: " + title +
                                                     "\nQuery details: " + query.dump()));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing GCM dashboard task: ") + error.what());
  }
}

TaskOutcome GcmSourceManager::execute_sheets_data_fetch(const TimeRange& /*time_range*/, const GcmTask& gcm_task,
                                                        const Connector* gcm_connector) const {
  if (gcm_connector == nullptr) throw ToolkitError(missing_connector_text("GCM"));
  try {
    const auto& task = gcm_task.sheets_data_fetch();
    const std::string spreadsheet = task.spreadsheet_name().value();
    const std::string sheet = task.sheet_name().value();
    // A row limit of zero falls back to 500, as does an unset one.
    const uint64_t limit = task.has_max_rows() && task.max_rows().value() > 0 ? task.max_rows().value() : 500;
    const std::string format = task.has_output_format() && !task.output_format().value().empty()
                                   ? task.output_format().value()
                                   : "JSON";
    auto processor = task_processor_for(*gcm_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> SHEETS_DATA_FETCH, Account -> {}, Spreadsheet -> {}, Sheet -> {}, "
        "Max_Rows -> {}",
        {account_text(*gcm_connector), spreadsheet, sheet, std::to_string(limit)});
    // A null result means no spreadsheet with this exact name is visible to the account.
    const Json file = processor->find_spreadsheet(spreadsheet);
    if (file.is_null()) return TaskOutcome::one(text_result(kGcmSource, "No spreadsheet found with name: " + spreadsheet));
    // The header and up to `limit` rows under it.
    const Json values = processor->fetch_sheet_values(file["id"].get<std::string>(), sheet, limit + 1);
    if (values.empty()) {
      return TaskOutcome::one(
          text_result(kGcmSource, "No data found in spreadsheet '" + spreadsheet + "' in sheet '" + sheet + "'"));
    }
    const Json& header = values[0];
    // The first row is the header and every row after it is data.
    std::vector<Json> rows(values.begin() + 1, values.end());
    // A set shuffle_seed_ makes the order repeatable; without one, each run draws a fresh seed.
    std::mt19937_64 generator(shuffle_seed_ ? *shuffle_seed_ : std::random_device{}());
    std::shuffle(rows.begin(), rows.end(), generator);

    // The format is matched ignoring case, so "JSON", "json" and "Json" all pick the JSON output.
    const std::string wanted = ascii_lower(format);
    if (wanted == "json") {
      OrderedJson data = OrderedJson::array();
      for (const auto& row : rows) {
        OrderedJson record = OrderedJson::object();
        // A row is paired with the header only up to the shorter of the two, so cells past the
        // header are dropped. A header cell that is not a string throws.
        for (size_t i = 0; i < row.size() && i < header.size(); ++i) record[header[i].get<std::string>()] = row[i];
        data.push_back(std::move(record));
      }
      // Because at most `limit` data rows are fetched, `truncated` is true exactly when the row
      // count reaches the limit, whether or not more rows exist.
      const OrderedJson metadata = {{"spreadsheet_name", spreadsheet}, {"sheet_name", sheet}, {"total_rows", rows.size()},
                                    {"row_limit", limit}, {"truncated", rows.size() >= limit}};
      return TaskOutcome::one(
          text_result(kGcmSource, "Metadata: " + metadata.dump(2) + "\n\nData: " + data.dump(2)));
    }
    if (wanted == "table") {
      TableSpec table;
      table.raw_query = "Spreadsheet: " + spreadsheet + ", Sheet: " + sheet + ", Rows: " + std::to_string(rows.size());
      for (const auto& cells : rows) {
        Row row;
        for (size_t i = 0; i < cells.size(); ++i) {
          // Cells beyond the header are named by their 1-based position, so the fourth cell under
          // a three-column header is "Column4".
          row.push_back({i < header.size() ? header[i].get<std::string>() : "Column" + std::to_string(i + 1),
                         cells[i].get<std::string>(), std::nullopt});
        }
        table.rows.push_back(std::move(row));
      }
      table.total_count = table.rows.size();
      return TaskOutcome::one(table_result(kGcmSource, table));
    }
    if (wanted == "csv") {
      // The header is written first, then the shuffled rows, each line quoted as CSV needs.
      std::string text = csv_line(header);
      for (const auto& row : rows) text += csv_line(row);
      return TaskOutcome::one(text_result(kGcmSource, text));
    }
    // Any other format gives this text rather than an error.
    return TaskOutcome::one(text_result(
        kGcmSource, "Data retrieved from " + spreadsheet + ", but could not format with output_format=" + format));
  } catch (const std::exception& error) {
    // Failures come back as a text result instead of a ToolkitError, so a Sheets task does not
    // fail the playbook.
    return TaskOutcome::one(text_result(kGcmSource, std::string("Error while executing Google Sheets task: ") + error.what()));
  }
}

TaskOutcome GcmSourceManager::execute_cloud_run_service_dashboard(const TimeRange& time_range,
                                                                  const GcmTask& gcm_task,
                                                                  const Connector* gcm_connector) const {
  if (gcm_connector == nullptr) throw ToolkitError(missing_connector_text("GCM"));
  // The task fields are read before the try, and only a missing connector throws past it.
  const auto& task = gcm_task.cloud_run_service_dashboard();
  const std::string service = task.service_name().value();
  const std::string region = task.region().value();
  try {
    auto processor = task_processor_for(*gcm_connector);
    const std::string console = cloud_run_console(service, region, processor->project_id());
    // With no metric named, the task lists the table's titles, numbered from 1, along with the
    // console link.
    if (task.widget_name().value().empty()) {
      std::string text = "Cloud Run Service: '" + service + "' in region '" + region + "'\n\nAvailable metrics:\n";
      int n = 0;
      // `++n` numbers the titles 1, 2, 3 in table order.
      for (const auto& metric : GCM_SERVICE_DASHBOARD_QUERIES) text += std::to_string(++n) + ". " + std::string(metric.name) + "\n";
      return TaskOutcome::one(text_result(kGcmSource, text + "\nCloud Run console URL: " + console));
    }
    const std::string wanted = ascii_lower(task.widget_name().value());
    const CloudRunMetric* metric = nullptr;
    // No break follows a match, so if two titles differed only in case, the later one would win.
    for (const auto& candidate : GCM_SERVICE_DASHBOARD_QUERIES) {
      if (ascii_lower(candidate.name) == wanted) metric = &candidate;
    }
    if (metric == nullptr) {
      std::string text = "Unknown metric type '" + task.widget_name().value() + "'. Available metrics are:\n";
      for (const auto& candidate : GCM_SERVICE_DASHBOARD_QUERIES) text += "- " + std::string(candidate.name) + "\n";
      return TaskOutcome::one(text_result(kGcmSource, text));
    }
    const uint64_t start = time_range.time_geq(), end = time_range.time_lt();
    // A window whose end is not after its start counts as 0 seconds.
    const int64_t total = end > start ? static_cast<int64_t>(end - start) : 0;
    const int64_t bucket = calculate_timeseries_bucket_size(total);
    // A bucket of 300 seconds gives 5 minutes, and any bucket under 60 seconds still gives 1.
    const int64_t minutes = std::max<int64_t>(1, bucket / 60);
    log_info("Time range: " + std::to_string(total) + " seconds, using bucket size: " + std::to_string(bucket) +
             " seconds (" + std::to_string(minutes) + " minutes)");
    std::vector<Series> series;
    const std::string name(metric->name);
    // No query answered at all (a refused key, a failing server) is that
    // failure, not "no data".
    std::optional<std::string> first_failure;
    // `answered` becomes true once a query or its fallback returns without error, even when that
    // answer holds no points.
    bool answered = false;
    for (const auto& [label, mql] : metric->queries) {
      // Each labelled query is rewritten for the bucket, the service, the region and the window.
      const std::string query = gcm::cloud_run_query(mql, service, region, minutes, start, end);
      // Each series of the answer, its points alone.
      std::vector<std::vector<std::pair<int64_t, double>>> data;
      // Each series gets its own point list, so percentiles and aggregations stay in separate
      // series.
      const auto each = [&data](const Json& item) {
        data.emplace_back();
        add_datapoints(item, data.back());
      };
      try {
        // When this throws, the plain fallback below is tried.
        processor->each_mql_series(query, each);
      } catch (const std::exception& error) {
        log_warning(std::string("Cloud Run query failed, trying the plain metric: ") + error.what());
        if (!first_failure) first_failure = error.what();
        // Recovers the metric name from the text between "metric '" (8 characters) and its closing
        // quote.
        const size_t open = query.find("metric '");
        const size_t close = open == std::string::npos ? open : query.find('\'', open + 8);
        if (close == std::string::npos) continue;
        // For example, "request_count" gives "fetch
        // cloud_run_revision::run.googleapis.com/request_count" with service and location filters
        // and the window.
        const std::string fallback = "fetch cloud_run_revision::" + query.substr(open + 8, close - open - 8) +
                                     " | filter service_name = " + mql_literal(service) + " | filter location = " +
                                     mql_literal(region) + within(start, end);
        try {
          // Series that the failed query handed over before it threw are dropped before the retry.
          data.clear();
          processor->each_mql_series(fallback, each);
        } catch (const std::exception& again) {
          log_warning(std::string("Cloud Run fallback query failed: ") + again.what());
          continue;
        }
      }
      // Reached only when the first query or its fallback succeeded.
      answered = true;
      const std::string aggregation(label);
      // The labels "95" and "request" kinds name their series as "Request latencies (95th
      // percentile)" or "Request count (sum)".
      const bool percentile = aggregation == "50" || aggregation == "95" || aggregation == "99";
      const std::string series_name =
          name + (percentile ? " (" + aggregation + "th percentile)" : " (" + aggregation + ")");
      for (auto& points : data) {
        // Series without points are skipped, and each kept one is sorted by time.
        if (points.empty()) continue;
        std::sort(points.begin(), points.end());
        series.push_back(Series{{{"service", service}, {"region", region}, {"aggregation", aggregation},
                                 {"series", series_name}},
                                std::nullopt,
                                std::move(points)});
      }
    }
    // When every query failed, the first error is thrown, and the catch below turns it into the
    // permissions advice with that cause attached.
    if (series.empty() && !answered && first_failure) throw ToolkitError(*first_failure);
    // At least one query answered but none returned points, so the task gives the possible reasons
    // and the console link.
    if (series.empty()) {
      return TaskOutcome::one(text_result(
          kGcmSource, "No data found for metric '" + name + "' from Cloud Run service '" + service + "' in '" + region +
                       "'.\n\nThis could be because:\n1. The service doesn't exist\n2. The service exists but has no "
                       "activity for this metric\n3. You may not have sufficient permissions\n\nVerify the service in "
                       "the Cloud Run console: " +
                       console));
    }
    // Each series carries the service, region, aggregation and series name as its labels.
    return TaskOutcome::one(timeseries_result(kGcmSource, name, "Cloud Run Service: " + service, series));
  } catch (const std::exception& error) {
    // The answer keeps its fixed advice; the real cause goes to the log.
    log_error(std::string("Cloud Run metrics failed: ") + error.what());
    // Every failure inside the try, the rethrown first failure included, becomes this fixed advice
    // text rather than a thrown error.
    return TaskOutcome::one(text_result(
        kGcmSource, std::string("Authentication error accessing Google Cloud Run: ") + error.what() +
                     "\n\nPlease verify your service account has the correct permissions:\n1. Ensure the service "
                     "account has the 'Cloud Run Admin' role\n2. Ensure the service account has the 'Monitoring "
                     "Viewer' role\n3. Verify the service account key is valid and not expired"));
  }
}

}  // namespace morvane::toolkit
