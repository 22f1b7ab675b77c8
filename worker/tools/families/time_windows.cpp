/*
 * Turns the model's start, end and duration values into TimeRange windows in epoch seconds, with
 * separate parsing rules for each family. Small parsers (parse_digits, amount_with_unit,
 * seconds_of_number, parse_iso) feed the public window builders, and all of those read the time
 * from now_epoch_seconds. That clock is one process-wide std::function that set_clock_for_testing
 * replaces without a lock, so it must be set before tools run. Most windows go through
 * clamped_window, which raises negative bounds to zero before the unsigned cast.
 */
#include "worker/tools/families/time_windows.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <algorithm>
#include <string>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/time_utils.h"
#include "worker/logging.h"
#include "worker/tools/families/family_adapter.h"

namespace morvane::worker::tools {

namespace {

// No window reaches further back than this; a longer duration is refused.
constexpr int64_t kMaxDurationSeconds = int64_t{3653} * 86400;

std::function<int64_t()>& clock_override() {
  // A function-local static, built on first use; it stays empty, meaning the system clock, until a
  // test sets it.
  static std::function<int64_t()> clock;
  return clock;
}

bool all_digits(std::string_view text) {
  // Empty text is not digits, and signs, spaces and dots are rejected.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<int64_t> parse_digits(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  int64_t value = 0;
  // from_chars reports overflow, so "99999999999999999999" gives nothing rather than a wrapped
  // value.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return std::nullopt;
  }
}

// Digits followed by one unit letter, as seconds within the bound.
std::optional<int64_t> amount_with_unit(std::string_view text, const std::function<std::optional<int64_t>(char)>& unit) {
  if (text.size() < 2) return std::nullopt;
  auto amount = parse_digits(text.substr(0, text.size() - 1));
  auto scale = unit(text.back());
  // Dividing before multiplying keeps the product from overflowing: "3653d" gives 315619200
  // seconds, while "3654d" fails since 3654 exceeds 315619200 / 86400 = 3653. The unit letter is
  // matched as given, so callers lower-case first.
  if (!amount || !scale || *amount > kMaxDurationSeconds / *scale) return std::nullopt;
  const int64_t seconds = *amount * *scale;
  if (seconds > kMaxDurationSeconds) return std::nullopt;
  return seconds;
}

std::optional<int64_t> bounded_seconds(std::optional<int64_t> seconds) {
  // Rejects negative values and anything over ten years; a missing value stays missing.
  if (!seconds || *seconds < 0 || *seconds > kMaxDurationSeconds) return std::nullopt;
  return seconds;
}

TimeRange clamped_window(int64_t start, int64_t end) {
  // Bounds below zero become 0; a start after the end passes through unchanged.
  TimeRange range;
  range.set_time_geq(static_cast<uint64_t>(std::max<int64_t>(start, 0)));
  range.set_time_lt(static_cast<uint64_t>(std::max<int64_t>(end, 0)));
  return range;
}

bool given(const FamilyJson& value) {
  // Null and "" are not given; 0, false and an empty array count as given.
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

// Strings come without quotes and other values as JSON text, so 12.5 reads "12.5" in error
// messages.
std::string value_text(const FamilyJson& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A whole number of seconds from a JSON number, fractions cut.
std::optional<int64_t> seconds_of_number(const FamilyJson& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    // An unsigned value above int64's maximum gives nothing.
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Truncates toward zero, so -1.7 gives -1; magnitudes above 9e15 are refused, which keeps them
    // within the range where doubles hold whole numbers exactly. Negative results are returned,
    // and callers check the sign.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || std::fabs(number) > 9e15) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

using NoZone = toolkit::IsoNoZone;

std::optional<int64_t> parse_iso(std::string_view text, NoZone no_zone, std::string& cause) {
  return toolkit::parse_iso8601(text, no_zone, cause);
}

std::optional<int64_t> parse_iso(std::string_view text, NoZone no_zone) {
  std::string cause;
  return parse_iso(text, no_zone, cause);
}

// Datadog's start or end: a whole number, digits, or ISO text (no zone = UTC).
int64_t datadog_time(const FamilyJson& value) {
  const std::string text = value_text(value);
  std::string cause = "not a time";
  if (value.is_number()) {
    // Fractions are cut before the sign check, so 1700000000.9 gives 1700000000 while -3 is
    // refused.
    if (auto seconds = seconds_of_number(value); seconds && *seconds >= 0) return *seconds;
    cause = "not a whole number of epoch seconds";
  } else if (value.is_string()) {
    const std::string_view trimmed = trim(text);
    if (all_digits(trimmed)) {
      if (auto seconds = parse_digits(trimmed)) return *seconds;
      cause = "number out of range";
    } else if (auto seconds = parse_iso(trimmed, NoZone::utc, cause)) {
      return *seconds;
    }
  }
  // The log carries the parser's cause; the thrown message carries only the raw text.
  worker_log().error("Error parsing time string '" + text + "': " + cause);
  throw toolkit::ToolkitError("Invalid time format: " + text);
}

// Grafana's start or end: a number (fractions cut), digits, or ISO text (no
// zone = local time). Nothing when it does not parse.
std::optional<int64_t> grafana_time(const FamilyJson& value) {
  // Negative numbers pass here and are clamped later; an unparseable value gives nothing, so the
  // caller falls back.
  if (value.is_number()) return seconds_of_number(value);
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  if (all_digits(text)) return parse_digits(text);
  return parse_iso(text, NoZone::local);
}

int64_t grafana_duration(const FamilyJson& duration) {
  constexpr int64_t kDefault = 3600;
  if (duration.is_number()) return bounded_seconds(seconds_of_number(duration)).value_or(kDefault);
  if (!duration.is_string()) return kDefault;
  // Neither trimmed nor lower-cased, so "1H" and " 5m" fall back to 3600, as do a negative number
  // and a non-string value.
  const std::string_view text = duration.get_ref<const std::string&>();
  if (text.empty()) return kDefault;
  if (all_digits(text)) return bounded_seconds(parse_digits(text)).value_or(kDefault);
  return amount_with_unit(text, unit_seconds).value_or(kDefault);
}

std::optional<int64_t> github_unit_seconds(char unit) {
  switch (unit) {
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    // No 's': "30s" does not match and the GitHub window falls back to start_time or the last
    // hour.
    case 'w': return 7 * 86400;
    default: return std::nullopt;
  }
}

}  // namespace

int64_t now_epoch_seconds() {
  // The override is checked on every call, so setting it to an empty function restores the system
  // clock at once.
  if (const auto& clock = clock_override()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_clock_for_testing(std::function<int64_t()> clock) { clock_override() = std::move(clock); }

TimeRange last_seconds_window(int64_t seconds) {
  const int64_t now = now_epoch_seconds();
  TimeRange range;
  // Unlike the other windows this is not clamped, so `seconds` must be between zero and now.
  range.set_time_geq(static_cast<uint64_t>(now - seconds));
  range.set_time_lt(static_cast<uint64_t>(now));
  return range;
}

TimeRange duration_to_window(std::string_view duration) {
  // Lower-cased but not trimmed: "2H" gives a 7200-second window, while " 2h" or bare "30" throws
  // with the text as given.
  auto seconds = amount_with_unit(ascii_lower(duration), unit_seconds);
  if (!seconds) throw toolkit::ToolkitError("Invalid duration format: " + std::string(duration));
  const int64_t now = now_epoch_seconds();
  return clamped_window(now - *seconds, now);
}

std::optional<TimeRange> datadog_window(const FamilyJson& start_time, const FamilyJson& end_time,
                                        const FamilyJson& duration) {
  // Start and end are used only when both are given; with one alone the duration decides.
  if (given(start_time) && given(end_time)) return clamped_window(datadog_time(start_time), datadog_time(end_time));
  if (!given(duration)) return std::nullopt;
  std::optional<int64_t> seconds;
  if (duration.is_number()) {
    seconds = bounded_seconds(seconds_of_number(duration));
    // A float duration must be whole: 90.0 gives 90 seconds while 90.5 throws; a boolean duration
    // is given but neither number nor text, so it throws too.
    if (seconds && duration.is_number_float() && duration.get<double>() != std::trunc(duration.get<double>())) {
      seconds.reset();
    }
  } else if (duration.is_string()) {
    const std::string text = ascii_lower(trim(duration.get_ref<const std::string&>()));
    // Text is trimmed and lower-cased; bare digits are seconds, so " 15M " gives 900.
    seconds = all_digits(text) ? bounded_seconds(parse_digits(text)) : amount_with_unit(text, unit_seconds);
  }
  if (!seconds) throw toolkit::ToolkitError("Invalid duration format: " + value_text(duration));
  const int64_t now = now_epoch_seconds();
  return clamped_window(now - *seconds, now);
}

TimeRange grafana_time_range(const FamilyJson& start_time, const FamilyJson& end_time, const FamilyJson& duration) {
  // The end is settled first so the fallback start counts back from it: end 1000 and duration
  // "10m" give start 400. An unparseable end or start falls back silently.
  std::optional<int64_t> end = given(end_time) ? grafana_time(end_time) : std::nullopt;
  const int64_t end_seconds = end.value_or(now_epoch_seconds());
  std::optional<int64_t> start = given(start_time) ? grafana_time(start_time) : std::nullopt;
  if (!start) start = end_seconds - grafana_duration(duration);
  return clamped_window(*start, end_seconds);
}

TimeRange github_time_range(const FamilyJson& start_time, const FamilyJson& end_time, const FamilyJson& duration) {
  const int64_t now = now_epoch_seconds();
  // A matching duration wins, and start_time and end_time are ignored: "2w" gives the last 1209600
  // seconds.
  if (duration.is_string()) {
    if (auto seconds = amount_with_unit(ascii_lower(duration.get_ref<const std::string&>()), github_unit_seconds)) {
      return clamped_window(now - *seconds, now);
    }
  }
  int64_t start = now - 3600;
  int64_t end = now;
  // end_time is read only when start_time parses; a start that does not parse leaves the last
  // hour.
  if (given(start_time) && start_time.is_string()) {
    if (auto parsed = parse_iso(start_time.get_ref<const std::string&>(), NoZone::utc)) {
      start = *parsed;
      if (given(end_time) && end_time.is_string()) {
        if (auto parsed_end = parse_iso(end_time.get_ref<const std::string&>(), NoZone::utc)) end = *parsed_end;
      }
    }
  }
  return clamped_window(start, end);
}

std::optional<TimeRange> duration_or_iso_window(const FamilyJson& args) {
  // A duration text wins even when it is invalid, and then throws; a number is written out first,
  // so duration 30 becomes "30" and is refused.
  if (auto duration = text_arg(args, "duration")) return duration_to_window(*duration);
  auto start = text_arg(args, "start_time");
  auto end = text_arg(args, "end_time");
  // Only one of the two times gives no window rather than an error.
  if (!start || !end) return std::nullopt;
  auto read = [](const std::string& text) {
    std::string cause;
    auto seconds = toolkit::parse_iso8601(text, toolkit::IsoNoZone::utc, cause);
    // Times before the epoch are refused before the unsigned cast.
    if (!seconds || *seconds < 0) throw toolkit::ToolkitError("Invalid time format: " + text);
    return static_cast<uint64_t>(*seconds);
  };
  TimeRange range;
  range.set_time_geq(read(*start));
  range.set_time_lt(read(*end));
  // Equal times fail too: the window must be non-empty.
  if (range.time_geq() >= range.time_lt()) throw toolkit::ToolkitError("start_time must be before end_time");
  return range;
}

}  // namespace morvane::worker::tools
