/*
 * Reshapes the error tracker's issue and event JSON into flat bodies and display text. Every field
 * is read through a lookup that gives a shared null for a missing key or a non-object, so odd or
 * partial input yields null fields instead of failing. issue_info_body merges an issue with its
 * optional latest-event record. event_info_body flattens one event and links it to its issue.
 * stack_trace_lines and the column helpers turn values into text.
 */
#include "families/sentry/event_shapes.h"

#include <cctype>

#include "common/text.h"

namespace morvane::toolkit::sentry {

namespace {

// The function-local static null lets lookups chain without checks, as in member(member(issue,
// "project"), "slug").
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Returns by value, and a key that is present but holds JSON null also gives the fallback:
// "count": null yields "0".
Json member_or(const Json& object, std::string_view key, Json fallback) {
  const Json& value = member(object, key);
  return value.is_null() ? fallback : value;
}

//! The entries of `event` of type `type`.
Json entries_of(const Json& event, std::string_view type) {
  // Matching entries are copied in their original order; an event without an entries array gives
  // an empty array.
  Json found = Json::array();
  const Json& entries = member(event, "entries");
  if (!entries.is_array()) return found;
  for (const auto& entry : entries) {
    if (member(entry, "type") == type) found.push_back(entry);
  }
  return found;
}

}  // namespace

Json issue_info_body(const Json& issue, const std::optional<Json>& latest) {
  // users_impacted is the length of seenBy, or 0 when seenBy is missing or not an array.
  const Json& seen_by = member(issue, "seenBy");
  Json body = {
      {"first_seen", member(issue, "firstSeen")},
      {"last_seen", member(issue, "lastSeen")},
      {"users_impacted", seen_by.is_array() ? seen_by.size() : 0},
      {"project_slug", member(member(issue, "project"), "slug")},
      {"isUnhandled", member_or(issue, "isUnhandled", false)},
  };
  // Without a latest event the body keeps the same keys plus message: zero counts, an empty stack
  // trace, a null url, and additional_data taken from the issue itself.
  if (!latest) {
    body["exception_counts"] = 0;
    body["count_exception_entries"] = 0;
    body["stack_trace"] = Json::object();
    body["culprit"] = member(issue, "culprit");
    body["tags"] = member(issue, "tags");
    body["url"] = nullptr;
    body["additional_data"] = {
        {"issue_type", member(issue, "issueType")},
        {"issue_category", member(issue, "issueCategory")},
        {"priority", member(issue, "priority")},
        {"status", member(issue, "status")},
        {"count", member_or(issue, "count", "0")},
        {"user_count", member_or(issue, "userCount", 0)},
        {"title", member(issue, "title")},
        {"metadata", member(issue, "metadata")},
        {"permalink", member(issue, "permalink")},
    };
    body["message"] = "No events found for the specified issue, but issue details are available.";
    return body;
  }
  const Json& event = member(*latest, "latestEvent");
  const Json exceptions = entries_of(event, "exception");
  const Json requests = entries_of(event, "request");
  // Only the first exception entry's values are counted; two exception entries, the first with
  // three values, give exception_counts 3 and count_exception_entries 2.
  const Json& first_values = exceptions.empty() ? Json() : member(member(exceptions[0], "data"), "values");
  body["exception_counts"] = first_values.is_array() ? first_values.size() : 0;
  body["count_exception_entries"] = exceptions.size();
  // stack_trace holds the event's metadata, not frames, and only when an exception entry exists.
  body["stack_trace"] = exceptions.empty() ? Json::object() : member(event, "metadata");
  body["culprit"] = member(event, "culprit");
  body["tags"] = member(event, "tags");
  const Json& request_data = requests.empty() ? Json() : member(requests[0], "data");
  body["url"] = member(request_data, "url");
  Json additional = Json::object();
  // Only keys that are present and non-null are copied, so additional_data may be an empty object.
  for (const char* key : {"contexts", "packages", "extra", "user", "sdk", "breadcrumbs"}) {
    const Json& value = member(event, key);
    if (!value.is_null()) additional[key] = value;
  }
  // http_request is built from the first request entry alone.
  if (!requests.empty()) {
    additional["http_request"] = {
        {"url", member(request_data, "url")},
        {"method", member(request_data, "method")},
        {"query_string", member(request_data, "query")},
        {"headers", member(request_data, "headers")},
        {"data", member(request_data, "data")},
    };
  }
  body["additional_data"] = std::move(additional);
  return body;
}

Json event_info_body(const Json& event, const std::string& web_base) {
  // groupID stands in for a missing issueID; with both missing, url is null. A numeric id 42 gives
  // web_base + "/issues/42/", since column_text dumps numbers.
  Json issue_id = member(event, "issueID");
  if (issue_id.is_null()) issue_id = member(event, "groupID");
  Json entries = Json::array();
  if (const Json& all = member(event, "entries"); all.is_array()) {
    // Each entry is cut down to its type and data.
    for (const auto& entry : all) entries.push_back({{"type", member(entry, "type")}, {"data", member(entry, "data")}});
  }
  return {
      {"event_id", member(event, "eventID")},
      {"issue_id", issue_id},
      {"project", member(member(event, "project"), "slug")},
      {"timestamp", member(event, "dateCreated")},
      {"message", member(event, "message")},
      {"title", member(event, "title")},
      {"tags", member(event, "tags")},
      {"contexts", member(event, "contexts")},
      {"entries", std::move(entries)},
      {"metadata", member(event, "metadata")},
      {"user", member(event, "user")},
      {"sdk", member(event, "sdk")},
      {"url", issue_id.is_null() ? Json(nullptr) : Json(web_base + "/issues/" + column_text(issue_id) + "/")},
  };
}

std::optional<std::string> stack_trace_lines(const Json& event) {
  const Json exceptions = entries_of(event, "exception");
  if (exceptions.empty()) return std::nullopt;
  const Json& values = member(member(exceptions[0], "data"), "values");
  // Only the first value of the first exception entry is read; each missing part becomes nothing.
  if (!values.is_array() || values.empty()) return std::nullopt;
  const Json& frames = member(member(values[0], "stacktrace"), "frames");
  if (!frames.is_array() || frames.empty()) return std::nullopt;
  std::string lines;
  for (const auto& frame : frames) {
    // The newline goes before every frame but the first, so there is no trailing newline.
    if (!lines.empty()) lines += '\n';
    const Json& file = member(frame, "filename");
    const Json& line = member(frame, "lineNo");
    const Json& function = member(frame, "function");
    // Missing parts are filled in: {"filename":"a.py","lineNo":10} gives "a.py:10 in Unknown".
    lines += (file.is_null() ? "Unknown" : column_text(file)) + ":" + (line.is_null() ? "?" : column_text(line)) +
             " in " + (function.is_null() ? "Unknown" : column_text(function));
  }
  return lines;
}

std::string column_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Non-string values come out as JSON text: 5 gives "5" and true gives "true".
  return value.dump();
}

std::string column_name(std::string_view key) {
  std::string name;
  bool word_start = true;
  for (const char c : key) {
    // Each underscore becomes a space and starts a new word: "first_seen" gives "First Seen", and
    // "_a" gives " A".
    if (c == '_') {
      name += ' ';
      word_start = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // char values.
    const auto byte = static_cast<unsigned char>(c);
    name += static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    word_start = false;
  }
  return name;
}

}  // namespace morvane::toolkit::sentry
