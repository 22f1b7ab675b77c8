/*
 * Small time helpers: the wall clock in epoch milliseconds, UTC formatting of epoch seconds, the
 * choice of a time series' bucket length from fixed standard sizes, and a strict ISO 8601 parser.
 * The parser walks the text with one cursor, reading fixed-width digit fields through read_field
 * and single separators through a local lambda. It then checks the ranges and converts the result,
 * either by calendar arithmetic with the zone offset or through the local zone.
 */
#include "core/utils/time_utils.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <charconv>

namespace morvane::toolkit {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}


// Reads a fixed-width field of digits at `pos`; advances `pos`.
bool read_field(std::string_view text, size_t& pos, size_t width, int& out) {
  // The bounds check comes before substr, so a short text fails instead of throwing. The digit
  // check means from_chars always succeeds, and a width of at most 4 always fits an int.
  if (pos + width > text.size() || !all_digits(text.substr(pos, width))) return false;
  std::from_chars(text.data() + pos, text.data() + pos + width, out);
  pos += width;
  return true;
}

}  // namespace

int64_t current_milli_time() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_to_github_timestamp(int64_t timestamp) {
  const std::time_t seconds = static_cast<std::time_t>(timestamp);
  std::tm utc{};
  // A time outside what gmtime_r can break down gives an empty string rather than a timestamp.
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

int64_t calculate_timeseries_bucket_size(int64_t total_seconds) {
  if (total_seconds <= 0) return MIN_BUCKET_SECONDS;
  // Ceiling division, so no more than MAX_BUCKETS buckets are needed. Example: 86400 s gives 246
  // remainder 300, so 247.
  const int64_t ideal = total_seconds / MAX_BUCKETS + (total_seconds % MAX_BUCKETS != 0 ? 1 : 0);
  int64_t floor = MIN_BUCKET_SECONDS;
  // The thresholds run from the largest window down, so the first one the window reaches sets the
  // floor. For 86400 s, 86401 is not reached but 43201 is, so the floor is 3600.
  for (const auto& [window, smallest] : INTERVAL_THRESHOLDS_SECONDS) {
    if (total_seconds >= window) {
      floor = smallest;
      break;
    }
  }
  // For 86400 s: max(60, 247, 3600) = 3600, and the first standard size not below it is 3600.
  const int64_t wanted = std::max({MIN_BUCKET_SECONDS, ideal, floor});
  for (const int64_t size : STANDARD_BUCKET_SIZES_SECONDS) {
    if (size >= wanted) return size;
  }
  // Only reached when the wanted size is above 86400, for example a window over 350 days with a
  // large ideal. The result is then 86400, and the series can hold more than MAX_BUCKETS buckets.
  return STANDARD_BUCKET_SIZES_SECONDS.back();
}

// An ISO 8601 date or date and time ("2024-05-01", "2024-05-01T10:00",
// "2024-05-01 10:00:00.5Z", "2024-05-01T10:00:00+02:00") as epoch seconds.
std::optional<int64_t> parse_iso8601(std::string_view text, IsoNoZone no_zone, std::string& cause) {
  // The generic cause is written even on success and is only replaced by a more specific one
  // later, so callers should read it only when no value comes back.
  cause = "not an ISO 8601 date and time";
  size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  if (!read_field(text, pos, 4, year) || !expect('-') || !read_field(text, pos, 2, month) || !expect('-') ||
      !read_field(text, pos, 2, day)) {
    return std::nullopt;
  }
  // A date alone leaves hour, minute and second at zero, which means midnight.
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!read_field(text, pos, 2, hour) || !expect(':') || !read_field(text, pos, 2, minute)) return std::nullopt;
    if (expect(':')) {
      if (!read_field(text, pos, 2, second)) return std::nullopt;
      if (expect('.') || expect(',')) {
        const size_t start = pos;
        while (pos < text.size() && pos - start < 9 && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
      }
    }
  }
  std::optional<int64_t> zone_offset;
  if (pos < text.size()) {
    if (text[pos] == 'Z' || text[pos] == 'z') {
      ++pos;
      zone_offset = 0;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int zone_hours = 0;
      int zone_minutes = 0;
      if (!read_field(text, pos, 2, zone_hours)) return std::nullopt;
      // The minutes are optional, and so is the colon before them: "+02", "+0200" and "+02:00" are
      // all accepted.
      if (pos < text.size()) {
        expect(':');
        if (!read_field(text, pos, 2, zone_minutes)) return std::nullopt;
      }
      if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
      // Example: "+02:00" gives 7200. It is subtracted at the end, so 10:00 at +02:00 becomes
      // 08:00 UTC.
      zone_offset = sign * (zone_hours * 3600 + zone_minutes * 60);
    }
  }
  // Any trailing text, such as a zone that is neither Z nor a sign, rejects the whole string.
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects days such as February 30. A leap second of 60 is rejected as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    cause = "date or time out of range";
    return std::nullopt;
  }
  if (!zone_offset && no_zone == IsoNoZone::local) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) {
      cause = "no such local time";
      return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
  }
  const int64_t days = sys_days{date}.time_since_epoch().count();
  // Example: "2024-05-01T10:00:00+02:00" is 19844 days, so 19844 * 86400 + 36000 - 7200 =
  // 1714550400.
  return days * 86400 + hour * 3600 + minute * 60 + second - zone_offset.value_or(0);
}

std::string format_utc(int64_t epoch_seconds, const char* pattern) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm parts{};
  // When gmtime_r fails, or strftime produces nothing, for example on output over 63 bytes, the
  // bare number is returned instead.
  if (gmtime_r(&seconds, &parts) == nullptr) return std::to_string(epoch_seconds);
  char buffer[64];
  if (std::strftime(buffer, sizeof buffer, pattern, &parts) == 0) return std::to_string(epoch_seconds);
  return buffer;
}

std::string iso_utc(uint64_t epoch_seconds) {
  // A value above the int64_t maximum turns negative in this cast.
  return format_utc(static_cast<int64_t>(epoch_seconds), "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace morvane::toolkit
