#include "core/utils/time_utils.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace morvane::toolkit {

int64_t current_milli_time() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_to_github_timestamp(int64_t timestamp) {
  const std::time_t seconds = static_cast<std::time_t>(timestamp);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

int64_t calculate_timeseries_bucket_size(int64_t total_seconds) {
  if (total_seconds <= 0) return MIN_BUCKET_SECONDS;
  const int64_t ideal = total_seconds / MAX_BUCKETS + (total_seconds % MAX_BUCKETS != 0 ? 1 : 0);
  int64_t floor = MIN_BUCKET_SECONDS;
  for (const auto& [window, smallest] : INTERVAL_THRESHOLDS_SECONDS) {
    if (total_seconds >= window) {
      floor = smallest;
      break;
    }
  }
  const int64_t wanted = std::max({MIN_BUCKET_SECONDS, ideal, floor});
  for (const int64_t size : STANDARD_BUCKET_SIZES_SECONDS) {
    if (size >= wanted) return size;
  }
  return STANDARD_BUCKET_SIZES_SECONDS.back();
}

}  // namespace morvane::toolkit
