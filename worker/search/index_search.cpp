#include "worker/search/index_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "worker/logging.h"

namespace morvane::worker::search {

namespace {

std::string quoted_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string any_of_field(std::string_view field, const std::vector<std::string>& values) {
  std::string part = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) part += " OR ";
    part += std::string(field) + ":" + quoted_value(values[i]);
  }
  return part + ")";
}

std::string first_value(const EngineHit& hit, const char* field) {
  auto found = hit.fields.find(field);
  return found == hit.fields.end() ? "" : found->second;
}

Json parsed(const std::string& text) { return parse_json_or_discarded<Json>(text); }

Json result_of(const EngineHit& hit) {
  Json result = {{"doc_id", first_value(hit, "doc_id")},
                 {"doc_type", first_value(hit, "doc_type")},
                 {"name", first_value(hit, "name")},
                 {"description", first_value(hit, "description")},
                 {"platform", first_value(hit, "platform")},
                 {"score", std::round(hit.score * 100.0) / 100.0}};
  const std::string doc_type = first_value(hit, "doc_type");
  const Json metadata = parsed(first_value(hit, "metadata_json"));
  if (doc_type == "dashboard") {
    Json dashboard = {{"dashboard_name", first_value(hit, "dashboard_name")},
                      {"dashboard_uid", first_value(hit, "dashboard_uid")},
                      {"connector_name", first_value(hit, "connector_name")}};
    if (metadata.is_object()) {
      dashboard["panel_count"] = metadata.value("panel_count", Json(0));
      dashboard["variables"] = metadata.value("variables", Json::array());
    }
    result["dashboard"] = dashboard;
  } else if (doc_type == "panel") {
    Json panel = {{"panel_title", first_value(hit, "panel_title")},
                  {"panel_id", first_value(hit, "panel_id")},
                  {"dashboard_name", first_value(hit, "dashboard_name")},
                  {"dashboard_uid", first_value(hit, "dashboard_uid")},
                  {"connector_name", first_value(hit, "connector_name")}};
    if (metadata.is_object()) {
      panel["panel_type"] = metadata.value("panel_type", Json(""));
      panel["queries"] = metadata.value("queries", Json::array());
    }
    result["panel"] = panel;
  } else if (doc_type == "service") {
    Json service = {{"service_name", first_value(hit, "service_name")},
                    {"connector_name", first_value(hit, "connector_name")}};
    for (const char* field : {"families", "alternate_names"}) {
      const std::string words = first_value(hit, field);
      if (words.empty()) continue;
      Json list = Json::array();
      std::istringstream in(words);
      for (std::string word; in >> word;) list.push_back(word);
      service[field] = list;
    }
    const Json related = parsed(first_value(hit, "related_services").empty() ? "{}" : first_value(hit, "related_services"));
    if (related.is_object()) {
      service["upstream_services"] = related.value("upstream", Json::array());
      service["downstream_services"] = related.value("downstream", Json::array());
    }
    result["service"] = service;
  } else if (doc_type == "infra_component") {
    result["infra_component"] = {{"component_type", first_value(hit, "component_type")},
                                 {"category", first_value(hit, "category")},
                                 {"connector_name", first_value(hit, "connector_name")},
                                 {"metadata", metadata.is_object() ? metadata : Json::object()}};
  }
  const std::string tags_text = first_value(hit, "tags");
  const Json tags = parsed(tags_text.empty() ? "[]" : tags_text);
  result["tags"] = tags.is_discarded() ? Json::array() : tags;
  return result;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

Result<std::string> build_query_text(const SearchRequest& request) {
  std::vector<std::string> parts;
  if (request.query) {
    if (request.query->size() > kMaxQueryLength) {
      return Failure{fmt::format("Query is too long (at most {} characters)", kMaxQueryLength)};
    }
    std::istringstream in(*request.query);
    std::vector<std::string> terms;
    for (std::string term; in >> term;) terms.push_back(term.size() >= 3 ? term + "~1" : term);
    if (terms.size() > kMaxQueryTerms) {
      return Failure{fmt::format("Query has too many terms (at most {})", kMaxQueryTerms)};
    }
    if (!terms.empty()) {
      std::string part = "(";
      for (std::size_t i = 0; i < terms.size(); ++i) part += (i > 0 ? " OR " : "") + terms[i];
      parts.push_back(part + ")");
    }
  }
  if (!request.doc_types.empty()) parts.push_back(any_of_field("doc_type", request.doc_types));
  if (!request.platforms.empty()) parts.push_back(any_of_field("platform", request.platforms));
  if (request.category) parts.push_back("category:" + quoted_value(*request.category));
  if (parts.empty()) return std::string("*");
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? " AND " : "") + parts[i];
  return text;
}

Json search_resources(IndexStore& store, const SearchRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const int limit = static_cast<int>(std::clamp<long long>(request.limit, 1, 100));
  auto elapsed = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto failed = [&](const std::string& error, bool timed) {
    worker_log().error("Search error: " + error);
    return Json{{"total", 0}, {"limit", limit}, {"limited", false}, {"results", Json::array()},
                {"took_ms", timed ? elapsed() : 0}, {"error", error}};
  };
  try {
    auto searcher = store.searcher();
    if (!searcher) return failed(searcher.error(), true);
    if (!*searcher) return failed("Index not found. Run indexing first.", false);
    auto text = build_query_text(request);
    if (!text) return failed(text.error(), true);
    auto hits = (*searcher)->search(*text, limit);
    if (!hits) return failed(hits.error(), true);
    Json results = Json::array();
    for (const auto& hit : *hits) {
      const std::string doc_type = first_value(hit, "doc_type");
      if (!request.doc_types.empty() && !contains(request.doc_types, doc_type)) continue;
      if (!request.platforms.empty() && !contains(request.platforms, first_value(hit, "platform"))) continue;
      if (request.category && doc_type == "infra_component" && first_value(hit, "category") != *request.category) {
        continue;
      }
      results.push_back(result_of(hit));
    }
    const std::size_t kept = results.size();
    return Json{{"total", kept}, {"limit", limit}, {"limited", kept >= static_cast<std::size_t>(limit)},
                {"results", results}, {"took_ms", elapsed()}};
  } catch (const std::exception& error) {
    return failed(error.what(), true);
  }
}

}  // namespace morvane::worker::search
