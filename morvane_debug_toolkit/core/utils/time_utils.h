// Time helpers of the connectors toolkit: the current time, GitHub's
// timestamp form and the bucket length of a time series over a window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::toolkit {

inline constexpr int64_t MAX_BUCKETS = 350;
inline constexpr int64_t MIN_BUCKET_SECONDS = 60;
inline constexpr std::array<int64_t, 11> STANDARD_BUCKET_SIZES_SECONDS = {
    60, 120, 300, 600, 900, 1800, 3600, 10800, 21600, 43200, 86400};
//! (window at least, smallest bucket), searched top to bottom.
inline constexpr std::array<std::pair<int64_t, int64_t>, 8> INTERVAL_THRESHOLDS_SECONDS = {{
    {2592001, 43200},
    {604801, 21600},
    {86401, 10800},
    {43201, 3600},
    {21601, 1800},
    {3601, 300},
    {1801, 120},
    {1201, 60},
}};

//! Now, in epoch milliseconds.
int64_t current_milli_time();

//! Epoch seconds as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string format_to_github_timestamp(int64_t timestamp);

//! The bucket length in seconds for a window of `total_seconds`: at most
//! about MAX_BUCKETS buckets, never below the window's floor, rounded up to a
//! standard size (86400 at most).
int64_t calculate_timeseries_bucket_size(int64_t total_seconds);

//! How an ISO 8601 time without a zone is read.
enum class IsoNoZone { utc, local };

//! An ISO 8601 date or date and time ("2024-05-01", "2024-05-01T10:00",
//! "2024-05-01 10:00:00.5Z", "2024-05-01T10:00:00+02:00") as epoch seconds;
//! nothing, with `cause` set, when the text is no such time.
std::optional<int64_t> parse_iso8601(std::string_view text, IsoNoZone no_zone, std::string& cause);

//! Epoch seconds in UTC with a strftime `pattern`.
std::string format_utc(int64_t epoch_seconds, const char* pattern);
//! Epoch seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(uint64_t epoch_seconds);

}  // namespace morvane::toolkit
