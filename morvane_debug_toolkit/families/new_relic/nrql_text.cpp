/*
 * Rewrites NRQL from users or vendors so it runs over a task's window, and reads NRQL replies into
 * labelled series or a bar-chart table. The prepare functions append or replace the TIMESERIES,
 * SINCE, UNTIL and COMPARE WITH clauses with case-insensitive patterns kept in a per-thread cache,
 * then squeeze each run of blanks to one space. The readers walk an AnswerItems with for_each and
 * take each row or facet where it is. A point's time comes from beginTimeSeconds, and its value
 * comes from an alias, a facet function or a numeric member. custom_series and apm_series keep two
 * readings as they go and choose between them only after the last row.
 */
#include "families/new_relic/nrql_text.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_map>

#include "common/regex.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::newrelic {

namespace {

//! The compiled pattern of a fixed text, compiled once per thread.
const Regex& pattern(const char* text) {
  // Keyed by pattern text. There is one map per thread, so no lock is taken. A returned reference
  // stays valid because std::map never moves its nodes when another pattern is inserted.
  static thread_local std::map<std::string, Regex> cache;
  if (const auto found = cache.find(text); found != cache.end()) return found->second;
  RegexOptions options;
  // Every NRQL pattern here ignores case, so "since", "Since" and "SINCE" all match.
  options.case_sensitive = false;
  auto compiled = Regex::compile(text, options);
  // A pattern that fails to compile is never cached, so each later call with it compiles again and
  // throws again.
  if (!compiled) throw ToolkitError(std::string("NRQL pattern: ") + compiled.error());
  return cache.emplace(text, std::move(*compiled)).first->second;
}

std::string replaced(const char* regex, const std::string& text, const std::string& by) {
  // Every match is replaced by `by`. A failure of the engine throws instead of handing back the
  // text unchanged.
  auto result = pattern(regex).replace_all(text, by);
  if (!result) throw ToolkitError("NRQL could not be rewritten: " + result.error());
  return std::move(*result);
}

bool contains_ci(const std::string& text, std::string_view what) {
  // Only the text is lowercased, so `what` must already be in lower case to be found.
  return ascii_lower(text).find(what) != std::string::npos;
}

// Nothing is written until the first non-blank, and a space is written only before a following
// character, so blanks at both ends vanish: "  a \n b  " becomes "a b".
std::string collapse_blanks(const std::string& text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

//! The window in milliseconds, the last hour when it is empty.
std::pair<int64_t, int64_t> window_ms(int64_t start, int64_t end, const std::string& warning) {
  // start and end are epoch seconds. Equal or reversed bounds fall back to the hour before now,
  // already in milliseconds: start 100 and end 100 give {now - 3600000, now}.
  if (end - start <= 0) {
    log_warning(warning);
    const int64_t now_ms = current_milli_time();
    return {now_ms - 3'600'000, now_ms};
  }
  // Seconds become milliseconds: start 60 and end 120 give {60000, 120000}.
  return {start * 1000, end * 1000};
}

// Matches exactly the clause prepare_metric_nrql appends, so offset_nrql can find it and swap it.
constexpr const char* kSinceSecondsAgo = R"(SINCE\s+\d+\s+SECONDS\s+AGO)";
// Also takes a "LIMIT MAX" just before it and a trailing "MAX", "AUTO" or "<n> <unit>", so the
// TIMESERIES clause the caller appends is the only one left.
constexpr const char* kTimeseriesClause = R"((?:\bLIMIT\s+MAX\s+)?\bTIMESERIES(?:\s+MAX|\s+AUTO|\s+\d+\s+\w+)?)";

std::string strip_widget_clauses(std::string text, const char* since, const char* until) {
  // Each pass trims the ends, so the clause appended afterwards is joined by one space. The SINCE
  // pattern stops before UNTIL, which leaves UNTIL for the next pass.
  text = std::string(trim(replaced(since, text, "")));
  text = std::string(trim(replaced(until, text, "")));
  text = std::string(trim(replaced(kTimeseriesClause, text, "")));
  return text;
}

// Booleans never count as numbers here, so true and false never become points of 1 and 0.
bool is_number(const Json& value) { return value.is_number() && !value.is_boolean(); }

double number(const Json& value) { return value.get<double>(); }

// A numeric begin time of 12.5 seconds gives 12500. A row without a numeric beginTimeSeconds is
// placed at time 0.
int64_t row_time_ms(const Json& row) {
  const Json begin = row.value("beginTimeSeconds", Json());
  return is_number(begin) ? static_cast<int64_t>(number(begin) * 1000) : 0;
}

Series labelled(std::vector<std::pair<std::string, std::string>> labels, std::optional<std::string> unit) {
  Series series;
  series.labels = std::move(labels);
  series.unit = std::move(unit);
  return series;
}

//! The first key of `row` not in `skipped`; empty when none.
std::string first_key(const Json& row, std::initializer_list<std::string_view> skipped) {
  // Only objects have keys. "First" follows the order in which row.items() yields the members.
  if (!row.is_object()) return {};
  for (const auto& [key, value] : row.items()) {
    bool skip = false;
    for (const auto name : skipped) skip = skip || key == name;
    if (!skip) return key;
  }
  return {};
}

}  // namespace

// Example: "SELECT count(*) FROM X" with a window of 3600 becomes "SELECT count(*) FROM X
// TIMESERIES AUTO SINCE 3600 SECONDS AGO".
std::string prepare_metric_nrql(const std::string& expression, int64_t window_seconds) {
  std::string text(trim(expression));
  // This is a substring test on the lowercased text, so the word "timeseries" anywhere in it
  // counts as the clause being present.
  if (!contains_ci(text, "timeseries")) {
    log_warning("Invalid NRQL expression. TIMESERIES is missing in the NRQL expression");
    text += " TIMESERIES AUTO";
  }
  // The check needs single spaces between the three words, while the rewrite accepts any blanks
  // between them.
  if (contains_ci(text, "limit max timeseries")) text = replaced(R"(limit\s+max\s+timeseries)", text, "TIMESERIES 5 MINUTE");
  if (!contains_ci(text, "since")) text += " SINCE " + std::to_string(window_seconds) + " SECONDS AGO";
  return text;
}

// Example: "... SINCE 3600 SECONDS AGO" with start 60 and end 120 becomes "... SINCE 60000 UNTIL
// 120000". Every occurrence is replaced, and blanks are left as they are on this path.
std::string offset_nrql(const std::string& prepared, int64_t start, int64_t end) {
  const std::string window = "SINCE " + std::to_string(start * 1000) + " UNTIL " + std::to_string(end * 1000);
  if (pattern(kSinceSecondsAgo).search(prepared).outcome == Regex::Outcome::found) {
    return replaced(kSinceSecondsAgo, prepared, window);
  }
  // The user's own SINCE (and UNTIL) would put every offset on the same
  // window: they give way to the shifted one.
  std::string text(trim(replaced(R"((?s)\bSINCE\s+(.*?)(?=\b(?:UNTIL|COMPARE|LIMIT|TIMESERIES|FACET|$)))", prepared, "")));
  // The lookahead stops each clause at the next keyword, so COMPARE, LIMIT, TIMESERIES and FACET
  // clauses after it stay in place.
  text = std::string(trim(replaced(R"((?s)\bUNTIL\s+(.*?)(?=\b(?:COMPARE|LIMIT|TIMESERIES|FACET|$)))", text, "")));
  // The new window goes last, and collapse_blanks removes the gaps left where clauses were cut
  // out.
  return collapse_blanks(text + " " + window);
}

std::string prepare_widget_nrql(const std::string& expression, int64_t start, int64_t end) {
  const auto [start_ms, end_ms] = window_ms(
      start, end, "Invalid time range provided (start >= end). Defaulting to last 1 hour. Original NRQL: " + expression);
  // The bucket size comes from the window's length in seconds, after any fallback to the last
  // hour.
  const int64_t bucket = calculate_timeseries_bucket_size((end_ms - start_ms) / 1000);
  std::string text = expression;
  std::string compare;
  // The COMPARE WITH clause runs up to the next LIMIT, TIMESERIES or FACET, or to the end. It is
  // cut out before SINCE and UNTIL are stripped, then put back after the new window.
  const Regex& compare_with = pattern(R"((?s)(\bCOMPARE\s+WITH\s+(.*?)(?=\b(?:LIMIT|TIMESERIES|FACET|$))))");
  const auto found = compare_with.search(text);
  if (found.outcome == Regex::Outcome::found) {
    // The clause keeps a leading space so it joins the appended text.
    compare = " " + std::string(trim(text.substr(found.begin, found.end - found.begin)));
    text.erase(found.begin, found.end - found.begin);
  }
  // The SINCE pattern here also stops at COMPARE. The COMPARE WITH clause is already gone, so only
  // the window clauses and TIMESERIES are removed.
  text = strip_widget_clauses(text, R"((?s)\bSINCE\s+(.*?)(?=\b(?:UNTIL|COMPARE|LIMIT|TIMESERIES|FACET|$)))",
                              R"((?s)\bUNTIL\s+(.*?)(?=\b(?:COMPARE|LIMIT|TIMESERIES|FACET|$)))");
  // The final order is the query, then SINCE, UNTIL, COMPARE WITH and TIMESERIES. Start 60 and end
  // 120 append " SINCE 60000 UNTIL 120000 TIMESERIES <bucket> SECONDS".
  text += " SINCE " + std::to_string(start_ms) + " UNTIL " + std::to_string(end_ms) + compare + " TIMESERIES " +
          std::to_string(bucket) + " SECONDS";
  return collapse_blanks(text);
}

// `what` appears only in the warning. COMPARE is not a stop word in these patterns, so a COMPARE
// WITH that follows SINCE or UNTIL is removed along with it.
std::string prepare_summary_nrql(const std::string& expression, int64_t start, int64_t end, bool timeseries,
                                 const std::string& what) {
  const auto [start_ms, end_ms] = window_ms(start, end, "Invalid time range provided for " + what +
                                                            "'. Defaulting to last 1 hour. Original NRQL: " +
                                                            expression);
  const int64_t bucket = calculate_timeseries_bucket_size((end_ms - start_ms) / 1000);
  std::string text = strip_widget_clauses(expression, R"((?s)\bSINCE\s+(.*?)(?=\b(?:UNTIL|LIMIT|TIMESERIES|FACET|$)))",
                                          R"((?s)\bUNTIL\s+(.*?)(?=\b(?:LIMIT|TIMESERIES|FACET|$)))");
  text += " SINCE " + std::to_string(start_ms) + " UNTIL " + std::to_string(end_ms);
  // Without TIMESERIES the query answers with totals over the whole window.
  if (timeseries) text += " TIMESERIES " + std::to_string(bucket) + " SECONDS";
  return collapse_blanks(text);
}

// Both forms are searched without regard to case, and the earlier match wins: "SELECT count(*) AS
// 'Errors'" gives "Errors", and "... as dur" gives "dur".
std::string result_alias(const std::string& expression) {
  const auto quoted = pattern(R"(AS\s+'(.*?)')").search(expression);
  const auto bare = pattern(R"(AS\s+(\w+))").search(expression);
  const bool has_quoted = quoted.outcome == Regex::Outcome::found && quoted.has_group;
  const bool has_bare = bare.outcome == Regex::Outcome::found && bare.has_group;
  if (has_quoted && (!has_bare || quoted.begin <= bare.begin)) {
    return expression.substr(quoted.group_begin, quoted.group_end - quoted.group_begin);
  }
  if (has_bare) return expression.substr(bare.group_begin, bare.group_end - bare.group_begin);
  // An expression with no alias gives "result".
  return "result";
}

// Example: ["GET", 200] gives "GET | 200", where parts that are not strings are dumped as JSON. A
// missing facet arrives as null and gives `fallback`, and any other value is dumped.
std::string facet_text(const Json& facet, const std::string& fallback) {
  if (facet.is_string()) return facet.get<std::string>();
  if (facet.is_array()) {
    std::string joined;
    for (const auto& part : facet) {
      joined += (joined.empty() ? "" : " | ") + (part.is_string() ? part.get<std::string>() : part.dump());
    }
    return joined;
  }
  if (facet.is_null()) return fallback;
  return facet.dump();
}

namespace {

//! `object`'s member `key` where it stands, null when there is none: a page
//! of rows is read where it is, never copied.
const Json& nrql_member_in(const Json& object, const char* key) {
  // The static null lets a missing member be returned by reference, the same way a found one is.
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

}  // namespace

// The result is always exactly one series, labelled offset 0 with `unit`. Rows without a numeric
// value under `alias` add no point.
std::vector<Series> golden_series(AnswerItems& rows, const std::string& alias, const std::string& unit) {
  Series series = labelled({{"offset_seconds", "0"}}, unit);
  rows.for_each([&](Json& row) {
    if (!row.is_object()) return;
    const Json value = row.value(alias, Json());
    if (is_number(value)) series.datapoints.emplace_back(row_time_ms(row), number(value));
  });
  return {series};
}

namespace {

//! The series of one facet of NRDB's own answer.
Series facet_series(const Json& facet, const std::string& function) {
  // A facet whose name is missing is labelled "unknown". Each time slice adds one point, even when
  // no value is found for it.
  Series series =
      labelled({{"offset_seconds", "0"}, {"facet", facet_text(facet.value("name", Json()), "unknown")}}, std::nullopt);
  for (const auto& entry : nrql_member_in(facet, "timeSeries")) {
    if (!entry.is_object()) continue;
    double value = 0;
    const Json results = entry.value("results", Json::array());
    if (results.is_array() && !results.empty() && results[0].is_object()) {
      const Json& first = results[0];
      if (!function.empty() && is_number(first.value(function, Json()))) value = number(first[function]);
      // A value that is still 0 is replaced by the first member of results[0] when that member is
      // numeric. This covers a missing function, a non-numeric function and a function that really
      // reads 0.
      if (value == 0 && !first.empty() && is_number(first.begin().value())) value = number(first.begin().value());
    }
    series.datapoints.emplace_back(row_time_ms(entry), value);
  }
  return series;
}

}  // namespace

std::vector<Series> custom_series(AnswerItems& items, bool facets, const Json& nrql, bool always_group) {
  std::vector<Series> all;
  if (facets) {
    // The function name is read from
    // rawResponse.metadata.contents.timeSeries.contents[0].function. It stays empty when that path
    // is absent or not a string.
    const Json& raw = nrql_member_in(nrql, "rawResponse");
    std::string function;
    const Json contents = raw.is_object() ? raw.value("/metadata/contents/timeSeries/contents"_json_pointer, Json())
                                          : Json();
    if (contents.is_array() && !contents.empty() && contents[0].is_object() && contents[0].contains("function") &&
        contents[0]["function"].is_string()) {
      function = contents[0]["function"];
    }
    items.for_each([&](Json& facet) {
      if (facet.is_object()) all.push_back(facet_series(facet, function));
    });
    return all;
  }
  // A reply without a list gives no series.
  if (!items.has_list()) return all;
  // Whether the rows are grouped by facet shows only once every row is
  // read: both readings are kept as the rows go, as points alone.
  bool faceted = always_group;
  bool first = true;
  std::string key;
  Series plain = labelled({{"offset_seconds", "0"}}, std::nullopt);
  std::optional<Json> not_object;
  struct Group {
    std::string key;
    Series series;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  items.for_each([&](Json& row) {
    faceted = faceted || (row.is_object() && row.contains("facet"));
    if (first) {
      // The key of the first row, skipping its times, is the one read from every row in the plain
      // reading.
      key = first_key(row, {"beginTimeSeconds", "endTimeSeconds"});
      first = false;
    }
    if (!row.is_object()) {
      if (!not_object) not_object = row;
      return;
    }
    if (!key.empty()) {
      const Json value = row.value(key, Json());
      // A missing or non-numeric value reads as 0.
      plain.datapoints.emplace_back(row_time_ms(row), is_number(value) ? number(value) : 0);
    }
    const std::string name = facet_text(row.value("facet", Json()), "unknown");
    // There is one group per facet text, in the order each was first seen. Rows without a facet
    // fall into "unknown". A group's value key comes from its first row, skipping the facet, the
    // times and segmentName.
    const auto [found, added] = group_of.try_emplace(name, groups.size());
    if (added) {
      groups.push_back({first_key(row, {"facet", "beginTimeSeconds", "endTimeSeconds", "segmentName"}),
                        labelled({{"offset_seconds", "0"}, {"facet", name}}, std::nullopt)});
    }
    Group& group = groups[found->second];
    // A group whose first row had no other member collects no points and is left out of the
    // result.
    if (group.key.empty()) return;
    const Json value = row.value(group.key, Json());
    group.series.datapoints.emplace_back(row_time_ms(row), is_number(value) ? number(value) : 0);
  });
  // When no row has a facet and always_group is false, the result is the single plain series. It
  // is empty when there were no rows or the first row had no value key.
  if (!faceted) {
    if (first || key.empty()) return all;
    // A row that is no object fails as reading its time always did.
    if (not_object) (void)row_time_ms(*not_object);
    all.push_back(std::move(plain));
    return all;
  }
  for (auto& group : groups) {
    if (!group.key.empty()) all.push_back(std::move(group.series));
  }
  return all;
}

namespace {

// Looks in this order: the named statistics in results[0]; then the named members of the row, or a
// member object's "score"; then any numeric member except the times, facet, inspectedCount and
// results. {"count":5,"result":2} gives 2, and {"average":{"score":3}} gives 3.
std::optional<double> apm_row_value(const Json& row) {
  static constexpr std::string_view kNames[] = {"result", "score", "count", "average", "sum", "min", "max", "median"};
  const Json results = row.value("results", Json());
  if (results.is_array() && !results.empty() && results[0].is_object()) {
    for (const auto name : kNames) {
      const Json value = results[0].value(std::string(name), Json());
      if (is_number(value)) return number(value);
    }
  }
  for (const auto name : kNames) {
    const Json value = row.value(std::string(name), Json());
    if (is_number(value)) return number(value);
    if (value.is_object() && is_number(value.value("score", Json()))) return number(value["score"]);
  }
  for (const auto& [key, value] : row.items()) {
    if (key == "beginTimeSeconds" || key == "endTimeSeconds" || key == "facet" || key == "inspectedCount" ||
        key == "results") {
      continue;
    }
    if (is_number(value)) return number(value);
  }
  return std::nullopt;
}

//! The first number of a row read as the database view reads it: its first
//! numeric member but its times and facet.
std::optional<double> database_row_value(const Json& row) {
  // Takes the first numeric member in the order row.items() yields them.
  for (const auto& [key, value] : row.items()) {
    if (key == "beginTimeSeconds" || key == "endTimeSeconds" || key == "facet") continue;
    if (is_number(value)) return number(value);
  }
  return std::nullopt;
}

//! Series by name in the order their names first came, each with the
//! labels it was begun with.
class NamedSeries {
 public:
  // begin is called only for a name not seen before, so later labels are ignored. A reference may
  // be invalidated when a later call adds a name and series_ grows.
  Series& at(const std::string& name, const std::function<Series()>& begin) {
    const auto [found, added] = index_.try_emplace(name, series_.size());
    if (added) series_.push_back(begin());
    return series_[found->second];
  }
  //! The series that hold a point, in order.
  std::vector<Series> take() {
    // Series without points are dropped. Both containers are emptied, so the object can be used
    // again.
    std::vector<Series> kept;
    for (auto& one : series_) {
      if (!one.datapoints.empty()) kept.push_back(std::move(one));
    }
    series_.clear();
    index_.clear();
    return kept;
  }

 private:
  std::vector<Series> series_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The unit is an empty string, not absent.
Series apm_labelled(const std::string& metric_name, const std::optional<std::string>& facet) {
  std::vector<std::pair<std::string, std::string>> labels = {{"apm_metric_name", metric_name}, {"offset_seconds", "0"}};
  if (facet) labels.emplace_back("facet", *facet);
  return labelled(std::move(labels), std::string());
}

}  // namespace

std::vector<Series> apm_series(AnswerItems& items, bool facets, const std::string& metric_name) {
  if (!items.has_list()) {
    log_warning("No 'results' or 'facets' found in response for APM metric '" + metric_name + "'");
    return {};
  }
  // A warning is logged once for every row that yields no value.
  const auto no_value = [&metric_name] {
    log_warning("No value found in a row of APM metric '" + metric_name + "'");
  };
  std::vector<Series> all;
  // The database view's reading of the same points, kept beside as points
  // alone: the series when the view's own reading finds no value.
  NamedSeries database;
  if (facets) {
    // NRDB's facets, each a series of its time slices; the database view
    // reads a slice's first number as it reads a row's.
    items.for_each([&](Json& facet) {
      if (!facet.is_object()) return;
      // A facet with a null name is named "default". Its main series then carries no facet label,
      // but its database reading is always labelled.
      const std::string name = facet_text(facet.value("name", Json()), "default");
      Series series = apm_labelled(metric_name, name != "default" ? std::optional<std::string>(name) : std::nullopt);
      Series& fallback = database.at(name, [&] { return apm_labelled(metric_name, name); });
      const auto read = [&](const Json& row) {
        if (!row.is_object()) return;
        const auto value = apm_row_value(row);
        if (value) {
          series.datapoints.emplace_back(row_time_ms(row), *value);
        } else {
          no_value();
        }
        const Json& slice = nrql_member_in(row, "results");
        // The database reading takes results[0] when the slice has results, else the row itself.
        // When results[0] is not an object, it falls back to the row.
        const Json& first = slice.is_array() && !slice.empty() ? slice[0] : row;
        if (const auto number = database_row_value(first.is_object() ? first : row)) {
          fallback.datapoints.emplace_back(row_time_ms(row), *number);
        }
      };
      // Each time slice of a facet is read. A facet without slices but with its own
      // beginTimeSeconds is read as a single row. Any other facet yields nothing.
      const Json& slices = nrql_member_in(facet, "timeSeries");
      if (slices.is_array()) {
        for (const auto& row : slices) read(row);
      } else if (facet.contains("beginTimeSeconds")) {
        read(facet);
      }
      if (!series.datapoints.empty()) all.push_back(std::move(series));
    });
    // The database reading is used only when no facet produced a point from the view's own
    // reading.
    return all.empty() ? database.take() : all;
  }
  // The rows: grouped by facet when the first names one, else one series.
  bool first = true;
  bool faceted = false;
  NamedSeries groups;
  items.for_each([&](Json& row) {
    if (first) {
      // Only the first row decides the grouping: when it has no facet, every row goes into
      // "default".
      faceted = row.is_object() && row.contains("facet");
      first = false;
    }
    if (!row.is_object()) return;
    const bool has_facet = row.contains("facet");
    const std::string name = facet_text(row.value("facet", Json()), "default");
    // The database reading groups by each row's own facet, whatever the first row held.
    if (const auto number = database_row_value(row)) {
      database.at(name, [&] {
        return apm_labelled(metric_name, has_facet ? std::optional<std::string>(name) : std::nullopt);
      }).datapoints.emplace_back(row_time_ms(row), *number);
    }
    const std::string group = faceted ? name : std::string("default");
    Series& series = groups.at(group, [&] {
      return apm_labelled(metric_name, faceted && group != "default" ? std::optional<std::string>(group) : std::nullopt);
    });
    const auto value = apm_row_value(row);
    if (!value) {
      no_value();
      return;
    }
    series.datapoints.emplace_back(row_time_ms(row), *value);
  });
  // take drops groups without points. An empty result switches to the database reading.
  all = groups.take();
  return all.empty() ? database.take() : all;
}

// Each object row gives at most one table row: its facet, and its first numeric member other than
// the facet, printed with two decimals (12.5 becomes "12.50"). Limit 20 and offset 0 are fixed.
TableSpec bar_chart_table(AnswerItems& rows, const std::string& title, TableRowsText& out) {
  TableSpec table;
  table.raw_query = "New Relic Database Query: " + title;
  table.limit = 20;
  table.offset = 0;
  // A title containing "time", in any case, heads the value column "Duration (ms)".
  const std::string value_name = contains_ci(title, "time") ? "Duration (ms)" : "Value";
  rows.for_each([&](Json& row) {
    if (!row.is_object()) return;
    for (const auto& [key, value] : row.items()) {
      if (key == "facet" || !is_number(value)) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", number(value));
      out.add(Row{{"Database Operation", facet_text(row.value("facet", Json()), "Unknown"), std::nullopt},
                  {value_name, text, std::nullopt}});
      break;
    }
  });
  // total_count is the count of `out` after these rows are added.
  table.total_count = out.count();
  return table;
}

}  // namespace morvane::toolkit::newrelic
