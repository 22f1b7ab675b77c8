// The pieces of the error tracker's answers that its executors reshape: the
// body of an issue with its latest event, an event's body, stack-trace lines,
// and the project list's columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit::sentry {

//! The 13-key body of an issue; `latest` is the first element of the issue's
//! hashes (its `latestEvent` holds the event), or nothing when it has none.
Json issue_info_body(const Json& issue, const std::optional<Json>& latest);

//! The body of one event, `url` pointing at its issue under `web_base`.
Json event_info_body(const Json& event, const std::string& web_base);

//! One line per frame of the first exception's first value ("file:line in
//! function"), joined by newlines; nothing without frames.
std::optional<std::string> stack_trace_lines(const Json& event);

//! A value as a column's text: texts as they are, null as "", others as JSON.
std::string column_text(const Json& value);

//! A key as a column name: words split on "_", each with an upper-case first
//! letter and the rest lower-case ("dateCreated" gives "Datecreated").
std::string column_name(std::string_view key);

}  // namespace morvane::toolkit::sentry
