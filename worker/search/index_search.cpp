#include "worker/search/index_search.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "worker/logging.h"
#include "worker/search/display_bounds.h"
#include "worker/search/schema.h"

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

// A stored text as a result shows it: an index written before stored values
// were bounded may hold any length.
std::string first_value(const EngineHit& hit, const char* field) {
  auto found = hit.fields.find(field);
  return found == hit.fields.end() ? "" : cut_text(found->second, kMaxShownTextBytes);
}

OrderedJson parsed(const std::string& text) { return parse_json_or_discarded<OrderedJson>(text); }

// A stored JSON field, bounded as the index now stores it.
OrderedJson parsed_field(const EngineHit& hit, const char* field) {
  auto found = hit.fields.find(field);
  if (found == hit.fields.end()) return parsed("");
  OrderedJson value = parsed(found->second);
  if (found->second.size() > kMaxShownJsonBytes && !value.is_discarded()) {
    value = bounded_json(value, kMaxShownJsonBytes);
  }
  return value;
}

// The stored fields a result shows: all but the query texts, which are
// searched and never shown.
const std::vector<std::string>& shown_fields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> names;
    for (const auto& field : kSchema) {
      if (field.name != "queries") names.emplace_back(field.name);
    }
    return names;
  }();
  return fields;
}

OrderedJson result_of(const EngineHit& hit) {
  OrderedJson result = {{"doc_id", first_value(hit, "doc_id")},
                 {"doc_type", first_value(hit, "doc_type")},
                 {"name", first_value(hit, "name")},
                 {"description", first_value(hit, "description")},
                 {"platform", first_value(hit, "platform")},
                 {"score", std::round(hit.score * 100.0) / 100.0}};
  const std::string doc_type = first_value(hit, "doc_type");
  // Details only for the kinds that show them.
  const bool shows_metadata = doc_type == "dashboard" || doc_type == "panel" || doc_type == "infra_component";
  const OrderedJson metadata = shows_metadata ? parsed_field(hit, "metadata_json") : OrderedJson();
  if (doc_type == "dashboard") {
    OrderedJson dashboard = {{"dashboard_name", first_value(hit, "dashboard_name")},
                      {"dashboard_uid", first_value(hit, "dashboard_uid")},
                      {"connector_name", first_value(hit, "connector_name")}};
    if (metadata.is_object()) {
      dashboard["panel_count"] = metadata.value("panel_count", OrderedJson(0));
      dashboard["variables"] = metadata.value("variables", OrderedJson::array());
    }
    result["dashboard"] = dashboard;
  } else if (doc_type == "panel") {
    OrderedJson panel = {{"panel_title", first_value(hit, "panel_title")},
                  {"panel_id", first_value(hit, "panel_id")},
                  {"dashboard_name", first_value(hit, "dashboard_name")},
                  {"dashboard_uid", first_value(hit, "dashboard_uid")},
                  {"connector_name", first_value(hit, "connector_name")}};
    if (metadata.is_object()) {
      panel["panel_type"] = metadata.value("panel_type", OrderedJson(""));
      panel["queries"] = metadata.value("queries", OrderedJson::array());
    }
    result["panel"] = panel;
  } else if (doc_type == "service") {
    OrderedJson service = {{"service_name", first_value(hit, "service_name")},
                    {"connector_name", first_value(hit, "connector_name")}};
    for (const char* field : {"families", "alternate_names"}) {
      const std::string words = first_value(hit, field);
      if (words.empty()) continue;
      OrderedJson list = OrderedJson::array();
      std::istringstream in(words);
      for (std::string word; in >> word;) list.push_back(word);
      service[field] = list;
    }
    const OrderedJson related = hit.fields.contains("related_services") ? parsed_field(hit, "related_services") : OrderedJson::object();
    if (related.is_object()) {
      service["upstream_services"] = related.value("upstream", OrderedJson::array());
      service["downstream_services"] = related.value("downstream", OrderedJson::array());
    }
    result["service"] = service;
  } else if (doc_type == "infra_component") {
    result["infra_component"] = {{"component_type", first_value(hit, "component_type")},
                                 {"category", first_value(hit, "category")},
                                 {"connector_name", first_value(hit, "connector_name")},
                                 {"metadata", metadata.is_object() ? metadata : OrderedJson::object()}};
  }
  const OrderedJson tags = hit.fields.contains("tags") ? parsed_field(hit, "tags") : OrderedJson::array();
  result["tags"] = tags.is_discarded() ? OrderedJson::array() : tags;
  return result;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

namespace {

// The query with a blank for every character that splits words or that the
// engine's parser cannot read: ideographic space splits terms as blanks do,
// a NUL is a word break, and the parser reads characters as 16-bit units,
// so one beyond U+FFFF (a four-byte sequence) is left out as a break.
std::string with_ascii_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0) {
      out += ' ';
      ++at;
    } else if (text.substr(at, 3) == "\u3000") {
      out += ' ';
      at += 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      out += ' ';
      for (++at; at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;) ++at;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Characters of UTF-8 text: every byte but the continuation bytes counts.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A query of blanks, or "*" alone, asks for every document, as no query does.
bool asks_for_everything(std::string_view text) {
  const std::string_view trimmed = trim(text);
  return trimmed.empty() || trimmed == "*";
}

bool has_word_character(std::string_view word) {
  // Bytes of multi-byte characters count: letters beyond ASCII are words.
  return std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c) || c >= 0x80; });
}

// The query language's marks at the end of a word ("redis~", "latency~2",
// "checkout^4", "pay*") ask for what every word gets anyway; left on, their
// digits would be searched as a word of their own.
void strip_marks(std::string& word) {
  for (;;) {
    std::size_t end = word.size();
    while (end > 0 && (std::isdigit(static_cast<unsigned char>(word[end - 1])) || word[end - 1] == '.')) --end;
    if (end > 0 && (word[end - 1] == '~' || word[end - 1] == '^')) {
      word.resize(end - 1);
    } else if (!word.empty() && (word.back() == '*' || word.back() == '?')) {
      word.pop_back();
    } else {
      return;
    }
  }
}

bool is_operator_word(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "AND" || upper == "OR" || upper == "NOT";
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A word as a literal term of the engine's language: every ASCII character
// that is not a letter or digit escaped, so none of them is an operator,
// a field name, a range, a phrase or a wildcard.
std::string literal(std::string_view word) {
  std::string out;
  out.reserve(word.size() * 2);
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !std::isalnum(byte)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::istringstream in(with_ascii_blanks(std::string(query)));
  std::vector<std::string> words;
  bool only_operators = true;
  for (std::string word; in >> word;) {
    strip_marks(word);
    if (!has_word_character(word)) continue;
    only_operators = only_operators && is_operator_word(word);
    words.push_back(std::move(word));
  }
  // AND, OR and NOT between words are how people and models write "and";
  // alone they are the words searched for.
  if (!only_operators) std::erase_if(words, [](const std::string& word) { return is_operator_word(word); });
  return words;
}

Result<std::string> build_query_text(const SearchRequest& request) {
  std::vector<std::string> parts;
  for (const auto& [name, values] : {std::pair{"doc_types", &request.doc_types}, std::pair{"platforms", &request.platforms}}) {
    if (values->size() > kMaxFilterValues) {
      return Failure{fmt::format("Too many {} to filter by: {} (at most {})", name, values->size(), kMaxFilterValues)};
    }
  }
  if (request.query && !asks_for_everything(*request.query)) {
    if (character_count(*request.query) > kMaxQueryLength) {
      return Failure{fmt::format("Query is too long (at most {} characters)", kMaxQueryLength)};
    }
    const std::vector<std::string> words = query_words(*request.query);
    if (words.size() > kMaxQueryTerms) {
      return Failure{fmt::format("Query has too many terms (at most {})", kMaxQueryTerms)};
    }
    if (words.empty()) {
      return Failure{"Query has no word to search for: give at least one word of letters or digits, or no query"};
    }
    std::vector<std::string> terms;
    for (const auto& word : words) {
      // An operator word left alone is the word itself, in the lower case
      // the parser takes as a word.
      std::string term = literal(is_operator_word(word) ? lower_ascii(word) : word);
      if (word.size() >= 3) term += "~1";
      terms.push_back(std::move(term));
      // "key:value" is also its value alone: service:checkout finds the
      // service named checkout as well as queries that say service:checkout.
      const auto colon = word.find(':');
      if (colon != std::string::npos && colon > 0 && has_word_character(word.substr(colon + 1)) &&
          has_word_character(word.substr(0, colon))) {
        const std::string value = word.substr(colon + 1);
        terms.push_back(literal(value) + (value.size() >= 3 ? "~1" : ""));
      }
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

OrderedJson search_resources(IndexStore& store, const SearchRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const int limit = static_cast<int>(std::clamp<long long>(request.limit, 1, 100));
  auto elapsed = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto failed = [&](const std::string& error, bool timed) {
    worker_log().error("Search error: " + error);
    return OrderedJson{{"total", 0}, {"limit", limit}, {"limited", false}, {"results", OrderedJson::array()},
                {"took_ms", timed ? elapsed() : 0}, {"error", error}};
  };
  try {
    auto searcher = store.searcher();
    if (!searcher) return failed(searcher.error(), true);
    if (!*searcher) return failed("Index not found. Run indexing first.", false);
    auto text = build_query_text(request);
    if (!text) return failed(text.error(), true);
    auto hits = (*searcher)->search(*text, limit, shown_fields());
    if (!hits) return failed(hits.error(), true);
    OrderedJson results = OrderedJson::array();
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
    return OrderedJson{{"total", kept}, {"limit", limit}, {"limited", kept >= static_cast<std::size_t>(limit)},
                {"results", results}, {"took_ms", elapsed()}};
  } catch (const std::exception& error) {
    return failed(error.what(), true);
  }
}

}  // namespace morvane::worker::search
