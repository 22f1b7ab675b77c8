/*
 * Builds the Grafana page links that task results carry, from a connector's host keys. Dashboard
 * and variables links share one query builder with a fixed parameter order. Explore links carry
 * the whole pane as percent-encoded JSON. The orgId parameter depends on whether the host came
 * from GRAFANA_TEAM_HOST.
 */
#include "families/grafana/links.h"

#include <vector>

#include "common/http/url.h"

namespace morvane::toolkit::grafana {

namespace {

using http::percent_encode;

// Every key is scanned and `found` is overwritten on each match, so the last non-empty key of that
// type wins; keys with an empty value are skipped, and no match gives nullopt.
std::optional<std::string> key_value(const core::protos::connectors::Connector& connector,
                                     core::protos::SourceKeyType type) {
  std::optional<std::string> found;
  for (const auto& key : connector.keys()) {
    if (key.key_type() == type && key.has_key() && !key.key().value().empty()) found = key.key().value();
  }
  return found;
}

// Turns the window's bounds from epoch seconds into milliseconds, so time_geq 120 gives "120000".
// A null window gives "now" for both from and to.
std::string epoch_ms_or_now(const core::protos::TimeRange* window, bool end) {
  if (window == nullptr) return "now";
  return std::to_string((end ? window->time_lt() : window->time_geq()) * 1000);
}

// A text is used raw without JSON quotes and null becomes empty; anything else is dumped as JSON,
// so 5 gives "5" and true gives "true".
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return to_json_text(value);
}

std::string dashboard_query(const LinkHost& host, std::string_view dashboard_uid,
                            const core::protos::TimeRange* window, const Json& variables,
                            const std::optional<std::string>& org_id) {
  // The order is fixed: from, to and timezone come first, then the variables in the object's
  // iteration order, then orgId.
  std::vector<std::string> parameters = {"from=" + epoch_ms_or_now(window, false),
                                         "to=" + epoch_ms_or_now(window, true), "timezone=utc"};
  if (variables.is_object()) {
    for (const auto& [name, value] : variables.items()) {
      const std::string prefix = "var-" + percent_encode(name) + "=";
      // A list value repeats its parameter: {"env": ["a", "b"]} gives var-env=a&var-env=b, and an
      // empty list adds nothing.
      if (value.is_array()) {
        for (const auto& item : value) parameters.push_back(prefix + percent_encode(value_text(item)));
      } else {
        parameters.push_back(prefix + percent_encode(value_text(value)));
      }
    }
  }
  if (org_id && !host.team_host) parameters.push_back("orgId=" + percent_encode(*org_id));
  std::string link = host.host + "/d/" + percent_encode(dashboard_uid) + "?";
  for (size_t index = 0; index < parameters.size(); ++index) {
    if (index > 0) link += '&';
    link += parameters[index];
  }
  return link;
}

}  // namespace

std::string clean_host(std::string_view host) {
  std::string cleaned(host.substr(0, host.find('#')));
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  if (!cleaned.empty() && cleaned.find("://") == std::string::npos) cleaned = "https://" + cleaned;
  return cleaned;
}

LinkHost link_host(const core::protos::connectors::Connector& connector) {
  // A team host wins even when GRAFANA_HOST is also set; with neither key the host is empty and
  // links start at "/d/".
  if (auto team = key_value(connector, core::protos::GRAFANA_TEAM_HOST)) return {clean_host(*team), true};
  return {clean_host(key_value(connector, core::protos::GRAFANA_HOST).value_or("")), false};
}

std::string dashboard_link(const LinkHost& host, std::string_view dashboard_uid,
                           const core::protos::TimeRange* window, const Json& variables,
                           std::optional<std::string> org_id) {
  return dashboard_query(host, dashboard_uid, window, variables, org_id);
}

std::string variables_link(const LinkHost& host, std::string_view dashboard_uid,
                           const core::protos::TimeRange* window, const Json& variables) {
  // The "&" is always correct here because the query always holds from, to and timezone. No orgId
  // is ever passed to the variables editor link.
  return dashboard_query(host, dashboard_uid, window, variables, std::nullopt) + "&editview=variables";
}

std::string explore_link(const LinkHost& host, std::string_view datasource_uid, std::string_view datasource_type,
                         std::string_view expression, const core::protos::TimeRange* window) {
  OrderedJson query = {{"refId", "A"},
                       {"expr", expression},
                       {"range", true},
                       {"datasource", {{"type", datasource_type}, {"uid", datasource_uid}}},
                       {"editorMode", "code"},
                       {"legendFormat", "__auto"}};
  OrderedJson pane = {
      {"vzh",
       {{"datasource", datasource_uid},
        {"queries", OrderedJson::array({query})},
        {"range",
         {{"from", window ? std::to_string(window->time_geq() * 1000) : "now-1h"},
          {"to", window ? std::to_string(window->time_lt() * 1000) : "now"}}}}}};
  // The whole pane JSON travels as one percent-encoded value of `panes`.
  std::string link = host.host + "/explore?schemaVersion=1&panes=" + percent_encode(to_json_text(pane));
  // Unlike dashboard_link, which takes the caller's org_id, a non-team host gets a fixed orgId=1.
  if (!host.team_host) link += "&orgId=1";
  return link;
}

std::string alerting_link(const LinkHost& host) { return host.host + "/alerting/list"; }

std::string datasources_link(const LinkHost& host) { return host.host + "/connections/datasources"; }

}  // namespace morvane::toolkit::grafana
