/*
 * Reads a Grafana server over its HTTP API. GrafanaApiProcessor builds each request against the
 * cleaned host with the bearer key, TLS choice and optional deadline, then turns answers into JSON
 * or a GrafanaStatusError carrying the status. It lists data sources and dashboards, with
 * dashboards fetched page by page. Prometheus and Loki calls go through Grafana's data source
 * proxy, and panel queries are posted to the query endpoint. Alert rules are tried at three
 * endpoints in turn; a ruler answer is kept as text, walked once to count its rules and again to
 * hand them out. Dashboard variables are resolved in list order, each result feeding the
 * substitutions of those after it.
 */
#include "families/grafana/grafana_api_processor.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/json_scan.h"
#include "common/text.h"
#include "common/utf8.h"
#include "families/grafana/http_calls.h"
#include "families/grafana/links.h"
#include "families/grafana/manager_support.h"
#include "families/grafana/template_variables.h"
#include "families/grafana/variable_queries.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

using namespace grafana;

// Status and a cut body for log lines, e.g. "502, body: " followed by at most kMaxQuotedAnswer
// characters of the body.
std::string status_text(const http::Response& response) {
  return std::to_string(response.status) + ", body: " + cut_for_log(response.body, http::kMaxQuotedAnswer);
}


//! Resolved variables as the object resolve_variables reads: one value a
//! text, several a list.
Json as_variables(const Json& resolved) { return resolved.is_object() ? resolved : Json::object(); }

// Each string item stays as it is, and any other item becomes its JSON text. A string gives one
// value, null gives none, and any other scalar or object gives its JSON text. For example, ["a",
// 1] gives {"a", "1"}.
std::vector<std::string> values_of(const Json& value) {
  std::vector<std::string> values;
  if (value.is_array()) {
    for (const auto& item : value) values.push_back(item.is_string() ? item.get<std::string>() : to_json_text(item));
  } else if (value.is_string()) {
    values.push_back(value.get<std::string>());
  } else if (!value.is_null()) {
    values.push_back(to_json_text(value));
  }
  return values;
}

//! `answer` when it is a list; JSON of another shape is Grafana's failure,
//! never an empty listing.
std::optional<Json> list_only(std::optional<Json> answer, std::string_view what, std::string_view expected) {
  // An absent answer passes through untouched; only present JSON that is not an array throws, as a
  // 200 with the first 200 characters of the answer.
  if (answer && !answer->is_array()) {
    log_error(std::string(what) + ": the answer is not a list");
    throw GrafanaStatusError(200, "Grafana answered 200 with a body that is not " + std::string(expected) + ": " +
                                      cut_for_log(to_json_text(*answer), 200));
  }
  return answer;
}

// The loop runs while start <= size so the part after the last comma is read, and a missing comma
// (npos) is clamped to the end. Blank parts are dropped: "a, ,b," gives {"a", "b"}, and start ends
// at size + 1.
std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const auto part = trim(text.substr(start, comma - start));
    if (!part.empty()) parts.emplace_back(part);
    start = comma + 1;
  }
  return parts;
}

}  // namespace

// The message comes from vendor_failure_text; the kept body is cut to kMaxQuotedAnswer characters.
GrafanaStatusError::GrafanaStatusError(const http::Response& response)
    : ToolkitError(vendor_failure_text("Grafana", response)),
      status_(response.status),
      body_(cut_for_log(response.body, http::kMaxQuotedAnswer)) {}

// Carries only a status and text; body_ stays empty.
GrafanaStatusError::GrafanaStatusError(long status, std::string text)
    : ToolkitError(text), status_(status) {}

// The host is cleaned once here, and the ssl_verify text is turned into the bool that every
// request carries.
GrafanaApiProcessor::GrafanaApiProcessor(std::string grafana_host, std::string grafana_api_key, std::string ssl_verify)
    : host_(clean_host(grafana_host)),
      api_key_(std::move(grafana_api_key)),
      verify_tls_(verify_from_text(ssl_verify)) {}

http::Url GrafanaApiProcessor::url(std::initializer_list<std::string_view> segments) const {
  return address_of(host_, segments, "Grafana");
}

// Every request carries the bearer key, JSON content type, timeout and TLS choice. When deadline_
// is set, the request passes through its bound before it is returned.
http::Request GrafanaApiProcessor::request(http::Url address, std::chrono::milliseconds timeout) const {
  http::Request request = http::Request::get(std::move(address));
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.total_timeout = timeout;
  request.verify_tls = verify_tls_;
  return deadline_ ? deadline_->bound(std::move(request)) : request;
}

// A 404 becomes "none" only when the caller asks for it, as for a dashboard or data source uid
// that may not exist. Any other failed read throws with the status and text that get_json_logged
// gave.
std::optional<Json> GrafanaApiProcessor::get_json(const http::Request& request, std::string_view what,
                                                  bool missing_is_none) const {
  auto answer = get_json_logged(request, what, "Grafana");
  if (answer) return std::move(*answer);
  if (missing_is_none && answer.error().status == 404) return std::nullopt;
  throw GrafanaStatusError(answer.error().status, answer.error().text);
}

// The data source listing serves as the probe, with the short timeout. Its answer is discarded,
// and test_vendor_answer's handling of a bad answer decides the outcome; true is returned once it
// comes back.
bool GrafanaApiProcessor::test_connection() {
  (void)test_vendor_answer(request(url({"api", "datasources"}), kShortTimeout), "Grafana", "a list of data sources",
                           is_json_list);
  return true;
}

// Uses the short timeout, like the connection test.
std::optional<Json> GrafanaApiProcessor::check_api_health() {
  return get_json(request(url({"api", "health"}), kShortTimeout), "Grafana health check");
}

// A listing that is JSON but not an array is reported as Grafana's failure by list_only.
std::optional<Json> GrafanaApiProcessor::fetch_data_sources() {
  return list_only(get_json(request(url({"api", "datasources"})), "Fetching Grafana data sources"),
                   "Fetching Grafana data sources", "a list of data sources");
}

std::optional<Json> GrafanaApiProcessor::fetch_dashboards() {
  // The search answers at most `limit` hits (1,000 when not given), so the
  // listing goes page by page until a page comes back short.
  constexpr std::string_view what = "Fetching Grafana dashboards";
  Json all = Json::array();
  // First hit of the last page, used to notice a server that ignores the page parameter and
  // repeats itself.
  Json previous_first;
  for (int page = 1; page <= kMaxDashboardPages; ++page) {
    // A page that fails fails the listing: part of the dashboards is no
    // answer to "which dashboards are there".
    std::optional<Json> hits = fetch_dashboard_page(page);
    // Stopping here keeps the repeated page from being added twice.
    if (page > 1 && !hits->empty() && hits->front() == previous_first) {
      log_warning(std::string(what) + ": the server answered the same page again; keeping what was listed");
      return all;
    }
    const std::size_t size = hits->size();
    if (size > 0) previous_first = hits->front();
    for (auto& hit : *hits) all.push_back(std::move(hit));
    // A short page is the last one. With 2,500 dashboards and pages of 1,000, pages 1 and 2 are
    // full and page 3 brings 500, so 2,500 are returned. With exactly 2,000, page 3 comes back
    // empty and ends the listing.
    if (size < static_cast<std::size_t>(kDashboardPageSize)) return all;
  }
  // Reached only when every allowed page was full; the dashboards gathered so far are returned.
  log_warning(std::string(what) + ": stopped after " + std::to_string(kMaxDashboardPages) + " pages");
  return all;
}

Json GrafanaApiProcessor::fetch_dashboard_page(int page) {
  auto address = url({"api", "search"});
  // The limit sent must equal kDashboardPageSize, because fetch_dashboards treats a shorter page
  // as the end.
  address.query("type", "dash-db").query("limit", std::to_string(kDashboardPageSize));
  address.query("page", std::to_string(page));
  constexpr std::string_view what = "Fetching Grafana dashboards";
  return *list_only(get_json(request(std::move(address)), what), what, "a list of dashboards");
}

std::optional<Json> GrafanaApiProcessor::fetch_dashboard_details(const std::string& uid) {
  // A dashboard uid that is not there gives none rather than an error.
  return get_json(request(url({"api", "dashboards", "uid", uid})), "Fetching Grafana dashboard", true);
}

std::optional<Json> GrafanaApiProcessor::fetch_promql_metric_labels(const std::string& datasource_uid) {
  // Goes through Grafana's data source proxy to the Prometheus labels endpoint of that data
  // source.
  return get_json(request(url({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "labels"})),
                  "Fetching PromQL metric labels");
}

std::optional<Json> GrafanaApiProcessor::fetch_promql_metric_label_values(const std::string& datasource_uid,
                                                                         const std::string& label,
                                                                         const std::optional<std::string>& match) {
  auto address = url({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "label", label, "values"});
  // The optional series selector narrows the values to matching series.
  if (match) address.query("match[]", *match);
  return get_json(request(std::move(address)), "Fetching PromQL label values");
}

std::optional<Json> GrafanaApiProcessor::fetch_promql_metric_timeseries(const std::string& datasource_uid,
                                                                       const std::string& query, int64_t start,
                                                                       int64_t end, int64_t step) {
  auto address = url({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "query_range"});
  // start, end and step are sent as decimal integers exactly as given; no unit is converted here.
  address.query("query", query).query("start", std::to_string(start)).query("end", std::to_string(end));
  address.query("step", std::to_string(step));
  return get_json(request(std::move(address)), "Fetching PromQL time series");
}

std::optional<Json> GrafanaApiProcessor::fetch_promql_instant_query(const std::string& datasource_uid,
                                                                   const std::string& query, int64_t time) {
  auto address = url({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "query"});
  address.query("query", query).query("time", std::to_string(time));
  return get_json(request(std::move(address)), "Running a variable's instant query");
}

// Sends directly rather than through get_json so that a 400 body can be inspected. When Prometheus
// refuses the match filter as a parse error, the same request is sent once more without it. The
// optional window adds start and end from time_geq and time_lt.
Json GrafanaApiProcessor::fetch_dashboard_variable_label_values(const std::string& datasource_uid,
                                                               const std::string& label,
                                                               const std::optional<std::string>& match,
                                                               const std::optional<core::protos::TimeRange>& window) {
  auto build = [&](bool with_match) {
    auto address = url({"api", "datasources", "proxy", "uid", datasource_uid, "api", "v1", "label", label, "values"});
    if (with_match && match) address.query("match[]", *match);
    if (window) {
      address.query("start", std::to_string(window->time_geq())).query("end", std::to_string(window->time_lt()));
    }
    return request(std::move(address));
  };
  // Prometheus's own answer lists the values under `data`; a refusal, a
  // sign-in page or JSON of another shape fails the variable with Grafana's
  // words, never an empty list of values.
  auto values_of_answer = [](const http::Expected<http::Response>& response) {
    // A request that never got an answer fails the variable with the transport's words.
    if (!response) {
      log_error("Fetching label values for variable failed: " + response.error().text);
      throw ToolkitError("Grafana could not be read: " + response.error().text);
    }
    if (!response->success()) {
      log_error("Fetching label values for variable answered " + status_text(*response));
      throw GrafanaStatusError(*response);
    }
    // The answer must be an object whose data member is a list; that list is what is returned.
    return vendor_answer_or_throw(*response, "Grafana", "a list of label values", object_with_list("data"))["data"];
  };
  auto response = http::send(build(true));
  // The retry happens only when a filter was sent; without one, the second request would be the
  // same as the first.
  if (response && response->status == 400 && match && response->body.find("parse error") != std::string::npos) {
    log_warning("Label values filter was refused as a parse error; retrying without it");
    // The retry's own failure throws through values_of_answer; there is no third attempt.
    return values_of_answer(http::send(build(false)));
  }
  return values_of_answer(response);
}

std::optional<Json> GrafanaApiProcessor::get_datasource_by_uid(const std::string& uid) {
  auto answer = get_json(request(url({"api", "datasources", "uid", uid})), "Fetching Grafana data source", true);
  // A uid that answers with anything but an object is treated as not found, like a 404.
  if (answer && !answer->is_object()) return std::nullopt;
  return answer;
}

std::optional<Json> GrafanaApiProcessor::get_default_datasource_by_type(const std::string& type) {
  auto sources = fetch_data_sources();
  if (!sources) return std::nullopt;
  for (const auto& source : *sources) {
    if (member_text(source, "type") != type) continue;
    const auto is_default = source.find("isDefault");
    // Only a real boolean true counts as default. The first source of the type marked so wins, and
    // none is returned when there is no such source.
    if (is_default != source.end() && is_default->is_boolean() && is_default->get<bool>()) return source;
  }
  return std::nullopt;
}

std::optional<Json> GrafanaApiProcessor::fetch_loki_labels(const std::string& datasource_uid) {
  auto answer = get_json(
      request(url({"api", "datasources", "proxy", "uid", datasource_uid, "loki", "api", "v1", "labels"}), kShortTimeout),
      "Fetching Loki labels");
  // Any answer without status "success" or a list under data gives none rather than an error. A
  // failed HTTP read still throws from get_json.
  if (!answer || !answer->is_object() || member_text(*answer, "status") != "success") return std::nullopt;
  const auto data = answer->find("data");
  if (data == answer->end() || !data->is_array()) return std::nullopt;
  return *data;
}

namespace {

// Rule groups by namespace (the ruler), or a list of rules (provisioning).
bool is_alert_rules_answer(const Json& answer) {
  // Any array is accepted as provisioning's list. An object is accepted only when every member is
  // an array, so an empty object passes too.
  if (answer.is_array()) return true;
  if (!answer.is_object()) return false;
  for (const auto& [name, groups] : answer.items()) {
    if (!groups.is_array()) return false;
  }
  return true;
}

// The ruler's answer ({namespace: [group {name, interval, rules: [...]}]})
// walked in place: the namespaces in the order a parsed tree holds them (by
// name, the last of a name given twice), each group's members but its rules
// parsed alone, each rule that is an object given to `visit` (when set)
// parsed alone with the namespace and group it stands in. Counts those
// rules. False when the text is of a form the scan does not take (escaped
// keys, another shape, too deep), which is then read whole; a walk that
// measured the text first never finds it so.
bool walk_ruler_rules(std::string_view text, const std::function<void(Json& rule)>& visit, std::size_t& count) {
  // Namespaces are at depth 1, their groups at 2, a group's rules at 3.
  constexpr int kRuleDepth = kMaxJsonDepth - 4;
  // Reset so a false return leaves no count from a partial walk behind.
  count = 0;
  // Walks one namespace's list of groups and returns the length of its text including the closing
  // bracket, or 0 when the text is of a form the scan does not take.
  const auto walk_groups = [&](const std::string& namespace_name, std::string_view groups) -> std::size_t {
    // A namespace whose value is not a list fails the walk, and the answer is then read whole.
    if (groups.empty() || groups.front() != '[') return 0;
    std::size_t at = 1 + json_blank_length(groups.substr(1));
    // An empty list "[]" is fine and holds no rules.
    if (at < groups.size() && groups[at] == ']') return at + 1;
    for (;;) {
      const std::string_view here = groups.substr(at);
      std::size_t length = 0;
      if (!here.empty() && here.front() == '{') {
        Json group = Json::object();
        std::string_view rules;
        // Each group member except rules is parsed on its own into group; only the span of the
        // rules text is remembered for the loop below.
        length = walk_json_object(here, [&](std::string_view key, std::string_view value) -> std::size_t {
          if (key == "rules") {
            // A rules member that is not a list leaves the group without rules, but its length is
            // still measured so the scan can move past it.
            rules = value.empty() || value.front() != '[' ? std::string_view() : value;
            return json_value_length(value, kRuleDepth + 1);
          }
          const std::size_t member = json_value_length(value, kRuleDepth + 1);
          if (member == 0) return 0;
          group[std::string(key)] = parse_json_bounded(value.substr(0, member), nullptr, kRuleDepth + 1);
          return member;
        });
        // The rules are walked only after the whole group is scanned, so a name member written
        // after rules is still found.
        if (length == 0) return 0;
        if (!rules.empty()) {
          const std::string group_name = member_text(group, "name");
          std::size_t pos = 1 + json_blank_length(rules.substr(1));
          while (pos < rules.size() && rules[pos] != ']') {
            // Each item is measured without parsing, so the counting pass (visit unset) never
            // builds a rule.
            const std::size_t item = json_value_length(rules.substr(pos), kRuleDepth);
            if (item == 0) return 0;
            // Only objects count as rules; other items are stepped over.
            if (rules[pos] == '{') {
              ++count;
              if (visit) {
                Json rule = parse_json_bounded(rules.substr(pos, item), nullptr, kRuleDepth);
                // These two keys overwrite any members of the same name in the rule, matching
                // flat_rules_of.
                rule["namespace"] = namespace_name;
                rule["group"] = group_name;
                visit(rule);
              }
            }
            pos += item;
            pos += json_blank_length(rules.substr(pos));
            if (pos < rules.size() && rules[pos] == ',') pos += 1 + json_blank_length(rules.substr(pos + 1));
          }
        }
      } else {
        // A group that is no object holds no rules.
        length = json_value_length(here, kRuleDepth + 2);
        if (length == 0) return 0;
      }
      at += length;
      at += json_blank_length(groups.substr(at));
      // The text ran out before the closing bracket.
      if (at >= groups.size()) return 0;
      if (groups[at] == ']') return at + 1;
      // Groups must be separated by commas; anything else fails the walk.
      if (groups[at] != ',') return 0;
      ++at;
      at += json_blank_length(groups.substr(at));
    }
  };
  // Text that is not valid UTF-8 is left to the whole-text parse.
  if (!is_valid_utf8(text)) return false;
  const std::size_t start = json_blank_length(text);
  // Ordered by name: a name given twice keeps its last value, and namespaces are walked in name
  // order.
  std::map<std::string, std::string_view> namespaces;
  try {
    const std::size_t length =
        walk_json_object(text.substr(start), [&](std::string_view key, std::string_view value) -> std::size_t {
          const std::size_t groups = json_value_length(value, kRuleDepth + 3);
          namespaces[std::string(key)] = value.substr(0, groups);
          return groups;
        });
    // The object must make up the whole text apart from surrounding blanks; trailing data sends it
    // to the whole-text parse.
    if (length == 0 || start + length + json_blank_length(text.substr(start + length)) != text.size()) return false;
    // Groups are walked only after the whole object has been measured, so a malformed tail fails
    // before any rule is visited.
    for (const auto& [name, groups] : namespaces) {
      if (walk_groups(name, groups) == 0) return false;
    }
  } catch (const Json::exception&) {
    return false;
  } catch (const JsonTooDeep&) {
    return false;
  }
  return true;
}

// The ruler's answer read whole, its rules made flat.
Json flat_rules_of(const Json& answer) {
  // Gives the same flat shape as the walk: each rule object gets its namespace and group name.
  // Groups that are not objects, or that have no rules list, are skipped.
  Json rules = Json::array();
  for (const auto& [namespace_name, groups] : answer.items()) {
    for (const auto& group : groups) {
      const auto group_rules = group.is_object() ? group.find("rules") : group.end();
      if (!group.is_object() || group_rules == group.end() || !group_rules->is_array()) continue;
      for (const auto& rule : *group_rules) {
        if (!rule.is_object()) continue;
        Json flat = rule;
        flat["namespace"] = namespace_name;
        flat["group"] = member_text(group, "name");
        rules.push_back(std::move(flat));
      }
    }
  }
  return rules;
}

// One endpoint's answer as its rules, read in place; throws as
// vendor_answer_or_throw does for anything but the endpoint's own answer.
GrafanaAlertRules alert_rules_of(http::Response&& response) {
  // Grafana's own success (its status, no page, no problem report) is read
  // in place: the ruler's groups by namespace kept as text and walked, a
  // list of rules (provisioning) as items. Anything else is read whole, for
  // the words it fails with.
  if (!is_problem_answer(response)) {
    // Throws for any answer that is not Grafana's own success, before any shape is looked at.
    const std::string_view body = vendor_body_or_throw(response, "Grafana", "alert rules");
    const std::size_t first = json_blank_length(body);
    // A list is provisioning's answer, and its items are handed on as they are.
    if (first < body.size() && body[first] == '[') {
      return GrafanaAlertRules(vendor_items_or_throw(std::move(response), "Grafana", "alert rules", {}));
    }
    std::size_t count = 0;
    // The count-only pass: nothing is parsed into trees. The text is kept only if the whole walk
    // succeeds.
    if (first < body.size() && body[first] == '{' && walk_ruler_rules(body, nullptr, count)) {
      return GrafanaAlertRules::of_ruler(std::move(response.body), count);
    }
  }
  // Reached for problem answers and for objects the scan refused; the whole parse then either
  // fails with Grafana's words or yields a tree.
  const Json answer = vendor_answer_or_throw(response, "Grafana", "alert rules", is_alert_rules_answer);
  // Frees the body's memory now that the parsed tree holds the answer.
  std::string().swap(response.body);
  return GrafanaAlertRules(AnswerItems::of_tree(answer.is_object() ? flat_rules_of(answer) : answer, {}));
}

}  // namespace

GrafanaAlertRules::GrafanaAlertRules(AnswerItems list) : list_(std::move(list)) {}

// Keeps the ruler text unparsed together with the count found by the first walk; is_ruler_
// switches size and for_each to this text.
GrafanaAlertRules GrafanaAlertRules::of_ruler(std::string text, std::size_t count) {
  GrafanaAlertRules rules;
  rules.ruler_ = std::move(text);
  rules.ruler_count_ = count;
  rules.is_ruler_ = true;
  return rules;
}

// For a ruler, the count from the first walk, so size is known without parsing any rule.
std::size_t GrafanaAlertRules::size() const { return is_ruler_ ? ruler_count_ : list_.size(); }

void GrafanaAlertRules::for_each(const std::function<void(Json& rule)>& visit) {
  if (!is_ruler_) {
    list_.for_each(visit);
    return;
  }
  std::size_t count = 0;
  // The text is moved out first, so only the first for_each on a ruler walks the rules; later
  // calls find it empty.
  const std::string text = std::move(ruler_);
  // A moved-from string has an unspecified state; clearing it makes it empty.
  ruler_.clear();
  // The text was walked once to count its rules: it walks again alike.
  if (!walk_ruler_rules(text, visit, count)) throw ToolkitError("Grafana's alert rules could not be read again");
}

// Consumes the rules: each one is moved into the list as it is visited.
Json GrafanaAlertRules::take_list() {
  Json list = Json::array();
  for_each([&list](Json& rule) { list.push_back(std::move(rule)); });
  return list;
}

// Returns a list, possibly empty, or throws; it never returns none.
std::optional<Json> GrafanaApiProcessor::fetch_alert_rules() { return alert_rules().take_list(); }

// Tries the endpoints in order and returns the first non-empty set of rules. An endpoint that
// answers with no rules gives way to the next one.
GrafanaAlertRules GrafanaApiProcessor::alert_rules() {
  struct Endpoint {
    std::vector<std::string_view> path;
    std::string_view name;
  };
  const Endpoint endpoints[] = {
      {{"api", "ruler", "grafana", "api", "v1", "rules"}, "Ruler API (grafana namespace)"},
      {{"api", "ruler", "api", "v1", "rules"}, "Ruler API (default)"},
      {{"api", "v1", "provisioning", "alert-rules"}, "Provisioning API"},
  };
  // A 404 only means that this endpoint is not there; anything else that is
  // not the endpoint's own answer is remembered, and is the failure when no
  // endpoint answers: never "no rules".
  std::optional<std::string> failure;
  std::optional<std::string> not_found;
  bool answered = false;
  for (const auto& endpoint : endpoints) {
    // Starts from the bare host and appends each path segment in turn.
    http::Url address = url({});
    for (auto segment : endpoint.path) address.segment(segment);
    auto response = http::send(request(std::move(address), kShortTimeout));
    if (!response) {
      log_warning(std::string(endpoint.name) + " failed: " + response.error().text);
      if (!failure) failure = "Grafana could not be read: " + response.error().text;
      continue;
    }
    // A 404 that is an HTML page does not count as a missing endpoint. It is read as an answer
    // below, and its failure is remembered.
    if (response->status == 404 && !is_html_answer(*response)) {
      log_info(std::string(endpoint.name) + " answered 404");
      if (!not_found) not_found = vendor_failure_text("Grafana", *response);
      continue;
    }
    GrafanaAlertRules rules;
    try {
      rules = alert_rules_of(std::move(*response));
    } catch (const std::exception& error) {
      log_warning(std::string(endpoint.name) + ": " + error.what());
      if (!failure) failure = error.what();
      continue;
    }
    answered = true;
    // An empty answer still sets answered, so "no rules" becomes the result if no later endpoint
    // has any.
    if (!rules.empty()) return rules;
  }
  // Logged whenever no endpoint gave rules, including when they answered with empty lists.
  log_warning("All alert rule API endpoints returned 404 or failed - alerting may not be enabled or configured");
  // One real answer outweighs every failure. For example, a ruler 404 with an empty provisioning
  // list gives an empty list, not an error.
  if (answered) return GrafanaAlertRules(AnswerItems::of_tree(Json::array(), {}));
  // A remembered failure is preferred over a 404. For example, two 404s and a timeout throw
  // "Grafana could not be read: " followed by the timeout's text.
  if (failure) throw ToolkitError(*failure);
  throw ToolkitError("no alert rule API answered (" + not_found.value_or("Grafana answered 404") +
                     "); alerting may not be enabled on this Grafana");
}

http::Response GrafanaApiProcessor::post_datasource_query(const core::protos::TimeRange& window, const Json& queries,
                                                          int64_t interval_ms) {
  // A missing or empty query list is refused before anything is sent.
  if (!queries.is_array() || queries.empty()) throw ToolkitError("No queries provided.");
  Json sent = queries;
  for (auto& query : sent) {
    // The interval is set on a copy; the caller's queries are left as they were, and queries that
    // are not objects are sent unchanged.
    if (query.is_object()) query["intervalMs"] = interval_ms;
  }
  // The window bounds are multiplied by 1000 and sent as strings, e.g. 100 becomes "100000".
  const Json payload = {{"queries", sent},
                        {"from", std::to_string(window.time_geq() * 1000)},
                        {"to", std::to_string(window.time_lt() * 1000)}};
  http::Request post = request(url({"api", "ds", "query"}));
  post.method = "POST";
  post.body = http::Body::json(payload);
  auto response = http::send(post);
  if (!response) throw ToolkitError(response.error().text);
  if (response->status == 429) {
    std::string headers;
    for (const auto& [name, value] : response->headers) {
      // Header names are compared in lower case, so any spelling of a rate-limit header or
      // Retry-After is logged.
      const std::string lower = ascii_lower(name);
      if (lower.find("ratelimit") != std::string::npos || lower == "retry-after") headers += name + ": " + value + "; ";
    }
    log_warning("Grafana query API responded with 429 (rate limited). Headers: " + headers);
    // A rate limit is no answer of "no data".
    throw GrafanaStatusError(*response);
  }
  if (!response->success()) throw GrafanaStatusError(*response);
  // A successful status whose body is a problem report still fails, with Grafana's words.
  if (std::string problem = vendor_problem_text("Grafana", *response); !problem.empty()) throw ToolkitError(problem);
  return std::move(*response);
}

std::optional<Json> GrafanaApiProcessor::panel_query_datasource_api(const core::protos::TimeRange& window,
                                                                   const Json& queries, int64_t interval_ms) {
  const http::Response response = post_datasource_query(window, queries, interval_ms);
  // The body of a successful post is parsed whole; text that is not JSON fails with
  // vendor_not_json_text.
  auto parsed = http::parse_json(response.body);
  if (!parsed) throw ToolkitError(vendor_not_json_text("Grafana", response, parsed.error()));
  return std::move(*parsed);
}

grafana::LokiFrames GrafanaApiProcessor::panel_query_loki_frames(const core::protos::TimeRange& window,
                                                                const Json& queries, int64_t interval_ms,
                                                                std::string_view ref_id, std::string_view kind) {
  const http::Response response = post_datasource_query(window, queries, interval_ms);
  // The body is read for the frames of ref_id and kind only; text that cannot be read fails like a
  // body that is not JSON.
  auto frames = grafana::read_loki_frames(response.body, ref_id, kind);
  if (!frames) throw ToolkitError(vendor_not_json_text("Grafana", response, frames.error()));
  return std::move(*frames);
}

// Dashboard variables.

Json GrafanaApiProcessor::resolve_query_variable(const Json& variable, const Json& resolved, bool wildcard,
                                                 const core::protos::TimeRange& window) {
  const std::string name = member_text(variable, "name");
  // The variable's data source: its uid with variables substituted; "default"
  // is the default one of its type.
  const auto datasource = variable.find("datasource");
  // Without a typed datasource object, the type is taken to be prometheus.
  std::string uid, type = "prometheus";
  if (datasource != variable.end() && datasource->is_object()) {
    uid = member_text(*datasource, "uid");
    type = member_text(*datasource, "type", "prometheus");
  } else if (datasource != variable.end() && datasource->is_string()) {
    uid = datasource->get<std::string>();
  }
  // A data source variable with several values names its first one here: a
  // uid cannot be a regex.
  Json first_values = Json::object();
  const Json known_values = as_variables(resolved);
  for (const auto& [key, value] : known_values.items()) {
    // A list gives its first value, or "" when it is empty. For example, {"ds": ["a", "b"]}
    // becomes {"ds": "a"}.
    first_values[key] = value.is_array() ? (value.empty() ? Json("") : value[0]) : value;
  }
  uid = resolve_variables(uid, first_values).text;
  // An empty uid or "default" falls back to the default data source of the type; none found leaves
  // the uid empty.
  if (uid.empty() || uid == "default") {
    auto fallback = get_default_datasource_by_type(type.empty() ? "prometheus" : type);
    uid = fallback ? member_text(*fallback, "uid") : "";
  }
  if (uid.empty()) {
    log_warning("Variable " + name + ": no data source found");
    // A variable without a data source yields no values rather than an error.
    return Json::array();
  }
  auto source = get_datasource_by_uid(uid);
  // Only Prometheus data sources are read; any other type yields no values.
  if (!source || member_text(*source, "type") != "prometheus") {
    log_warning("Variable " + name + ": data source " + uid + " is not a Prometheus data source");
    return Json::array();
  }

  std::string query;
  if (auto found = variable.find("query"); found != variable.end()) {
    if (found->is_string()) {
      query = found->get<std::string>();
    } else if (found->is_object()) {
      query = member_text(*found, "query");
    }
  }

  VariableValues known;
  if (resolved.is_object()) {
    // Every resolved variable as a list of strings, the form build_match_filter takes.
    for (const auto& [key, value] : resolved.items()) known[key] = values_of(value);
  }

  // A set, so values come back sorted and each only once.
  std::set<std::string> values;
  if (auto label_values = parse_label_values(query)) {
    std::optional<std::string> match;
    if (!label_values->selector.empty()) {
      // wildcard is set when fixed values were given but a dependency is still unknown; the
      // selector is then widened by wildcard_selector instead of filled in.
      if (wildcard) {
        match = wildcard_selector(label_values->selector);
      } else {
        match = build_match_filter(label_values->selector, known);
        // When build_match_filter gives no filter, the values are fetched unfiltered.
        if (!match) log_info("Variable " + name + ": match filter longer than 1400 characters dropped");
      }
    }
    for (const auto& value : fetch_dashboard_variable_label_values(uid, label_values->label, match, window)) {
      values.insert(value.is_string() ? value.get<std::string>() : to_json_text(value));
    }
  } else if (is_metrics_query(query)) {
    for (const auto& value : fetch_dashboard_variable_label_values(uid, "__name__", std::nullopt, window)) {
      values.insert(value.is_string() ? value.get<std::string>() : to_json_text(value));
    }
  } else if (!trim(query).empty()) {
    // The query has its variables substituted, or is widened when wildcard is set, and
    // unwrap_query_result then gives the expression to run.
    std::string expression = unwrap_query_result(
        wildcard ? wildcard_selector(query) : resolve_variables(query, as_variables(resolved)).text);
    // The instant query runs at the window's end.
    auto answer = fetch_promql_instant_query(uid, expression, static_cast<int64_t>(window.time_lt()));
    const std::string regex = member_text(variable, "regex");
    const Json* data_member = answer && answer->is_object() && answer->contains("data") ? &(*answer)["data"] : nullptr;
    // An answer without a list under data.result is Grafana's failure, never an empty list of
    // values.
    if (data_member == nullptr || !object_with_list("result")(*data_member)) {
      throw GrafanaStatusError(200, "Grafana answered 200 with a body that is not a query result: " +
                                        cut_for_log(answer ? to_json_text(*answer) : std::string(), 200));
    }
    if (answer && answer->is_object()) {
      const auto data = answer->find("data");
      const auto result = data != answer->end() && data->is_object() ? data->find("result") : answer->end();
      if (result != answer->end() && data != answer->end() && result != data->end() && result->is_array()) {
        for (const auto& item : *result) {
          const auto metric = item.is_object() ? item.find("metric") : item.end();
          if (!item.is_object() || metric == item.end()) continue;
          // Each series' metric labels go through query_result_value with the variable's regex;
          // items without a metric are skipped.
          if (auto value = query_result_value(*metric, regex)) values.insert(*value);
        }
      }
    }
  }
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

// Walks the dashboard's templating list in order. Each variable is resolved against the ones
// before it and any fixed values, and its references are recorded. The answer holds title, uid,
// values, dependencies, and errors when there are any.
Json GrafanaApiProcessor::get_dashboard_variables(const std::string& dashboard_uid, const Json& fixed_variables,
                                                  const core::protos::TimeRange& window) {
  auto details = fetch_dashboard_details(dashboard_uid);
  // A dashboard that is missing or of another shape gives an empty object, not an error.
  if (!details || !details->is_object() || !details->contains("dashboard") || !(*details)["dashboard"].is_object()) {
    log_warning("Could not fetch or parse dashboard data.");
    return Json::object();
  }
  const Json* dashboard = &(*details)["dashboard"];
  const bool has_fixed = fixed_variables.is_object() && !fixed_variables.empty();
  // Fixed values seed the substitutions and take the place of any variable of the same name.
  Json resolved = has_fixed ? fixed_variables : Json::object();
  Json variables = Json::object();
  Json dependencies = Json::object();

  const Json* list = nullptr;
  if (auto templating = dashboard->find("templating"); templating != dashboard->end() && templating->is_object()) {
    if (auto found = templating->find("list"); found != templating->end() && found->is_array()) list = &*found;
  }
  std::optional<Json> all_sources;
  Json failures = Json::object();
  if (list != nullptr) {
    for (const auto& variable : *list) {
      const std::string name = member_text(variable, "name");
      const std::string type = member_text(variable, "type");
      if (name.empty() || type.empty()) continue;
      std::string query_text;
      if (auto found = variable.find("query"); found != variable.end()) {
        query_text = found->is_string() ? found->get<std::string>() : member_text(*found, "query");
      }
      std::string dependency_text;
      if (type == "datasource") {
        const auto datasource = variable.find("datasource");
        const std::string uid = datasource != variable.end() && datasource->is_object() ? member_text(*datasource, "uid")
                                : datasource != variable.end() && datasource->is_string() ? datasource->get<std::string>()
                                                                                           : "";
        // A data source variable depends on variables named in its uid as well as in its query.
        dependency_text = uid + " " + query_text;
      } else if (type == "query" || type == "custom" || type == "constant" || type == "textbox" || type == "interval") {
        dependency_text = query_text;
      }
      const auto referenced = referenced_variables(dependency_text);
      // Recorded for every variable, fixed ones included.
      dependencies[name] = referenced;

      if (has_fixed && fixed_variables.contains(name)) {
        Json fixed = values_of(fixed_variables[name]);
        variables[name] = fixed;
        // One value is stored as a scalar and several as a list, the shape resolve_variables
        // reads.
        resolved[name] = fixed.size() == 1 ? fixed[0] : fixed;
        continue;
      }

      Json values = Json::array();
      // Only fixed values and variables earlier in the list are known at this point; a later one
      // is left unsubstituted.
      const std::string substituted = resolve_variables(query_text, as_variables(resolved)).text;
      // One variable whose values cannot be read keeps none; the others stand.
      try {
        if (type == "query") {
          bool unresolved = false;
          for (const auto& dependency : referenced) {
            if (!resolved.contains(dependency)) unresolved = true;
          }
          // The wildcard applies only when fixed values were given and some reference is still
          // unresolved.
          values = resolve_query_variable(variable, resolved, has_fixed && unresolved, window);
        } else if (type == "datasource") {
          // The data source list is fetched once, at the first data source variable, and reused by
          // the others.
          if (!all_sources) all_sources = fetch_data_sources().value_or(Json::array());
          const auto current = variable.find("current");
          const Json current_value = current != variable.end() && current->is_object() && current->contains("value")
                                         ? (*current)["value"]
                                         : Json();
          if (current_value.is_string() && current_value.get<std::string>() == "default") {
            // A current value of "default" picks the default source of the type named by the
            // query; otherwise every source of that type is listed.
            if (auto source = get_default_datasource_by_type(query_text)) values.push_back(member_text(*source, "uid"));
          } else {
            for (const auto& source : *all_sources) {
              if (member_text(source, "type") == query_text) values.push_back(member_text(source, "uid"));
            }
          }
        } else if (type == "custom" || type == "interval") {
          // For example, "1m, 5m,,10m" gives ["1m", "5m", "10m"].
          for (auto& part : split_trimmed(substituted)) values.push_back(std::move(part));
        } else if (type == "constant") {
          values.push_back(substituted);
        } else if (type == "textbox") {
          const auto current = variable.find("current");
          if (current != variable.end() && current->is_object() && current->contains("value") &&
              !(*current)["value"].is_null()) {
            // A textbox keeps its current value when one is set, and falls back to its substituted
            // query.
            values = Json(values_of((*current)["value"]));
          } else {
            values.push_back(substituted);
          }
        }
      } catch (const ToolkitError& error) {
        // The variable keeps no values and says why, in Grafana's words.
        log_warning("Variable " + name + ": its values could not be read: " + error.what());
        // Only ToolkitError, and so GrafanaStatusError, is caught here; other exceptions end the
        // whole call.
        values = Json::array();
        failures[name] = error.what();
      }
      // An empty result becomes [""], so every variable reached here gets an entry in resolved and
      // later substitutions always find it.
      if (values.empty()) values.push_back("");
      variables[name] = values;
      resolved[name] = values.size() == 1 ? values[0] : values;
    }
  }
  Json answer = Json::object();
  answer["dashboard_title"] = member_text(*dashboard, "title");
  answer["dashboard_uid"] = dashboard_uid;
  answer["variables"] = std::move(variables);
  answer["variable_dependencies"] = std::move(dependencies);
  // Present only when at least one variable failed, keyed by the variable's name.
  if (!failures.empty()) answer["variable_errors"] = std::move(failures);
  return answer;
}

}  // namespace morvane::toolkit
