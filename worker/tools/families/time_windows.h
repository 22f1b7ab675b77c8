// The four ways the connector families' tools turn the model's start, end and
// duration into a time window, on a clock that tests can fix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "core/protos/base.pb.h"

namespace morvane::worker::tools {

//! The JSON these pieces speak: the toolkit's, named in full so that the
//! worker's ordered JSON type, visible in this namespace, never takes its place.
using FamilyJson = ::morvane::Json;

using core::protos::TimeRange;

//! Now in whole epoch seconds (UTC). Tests replace it; an empty function
//! restores the system clock. Not for use while tools run on other threads.
int64_t now_epoch_seconds();

inline constexpr int64_t kSecondsPerHour = 3600;

//! The last `seconds` up to now.
TimeRange last_seconds_window(int64_t seconds);
void set_clock_for_testing(std::function<int64_t()> clock);

//! SigNoz, Sentry, AWS, Azure, Elasticsearch, Google Cloud: the lower-cased
//! text must be digits and one of s, m, h, d, whole; else throws
//! "Invalid duration format: TEXT". Durations beyond 10 years are invalid too.
TimeRange duration_to_window(std::string_view duration);

//! Elasticsearch and the clouds: a duration back from now (as
//! duration_to_window) when `duration` is a non-empty text, else `start_time`
//! and `end_time` as ISO 8601 ("Z" or no zone = UTC) when both are given, else
//! nothing. Throws "Invalid time format: TEXT", or when start is not before end.
std::optional<TimeRange> duration_or_iso_window(const FamilyJson& args);

//! Datadog: start and end (integer, digit text = epoch seconds, or ISO 8601,
//! "Z" or no zone = UTC) when both are given, else the duration (integer
//! seconds, digits, or digits and s/m/h/d); nothing when neither is given.
//! Throws "Invalid time format: TEXT" or "Invalid duration format: TEXT".
std::optional<TimeRange> datadog_window(const FamilyJson& start_time, const FamilyJson& end_time,
                                        const FamilyJson& duration);

//! Grafana: end = end_time (epoch seconds, fractions cut, or ISO text; no
//! zone = local time) or now; start = start_time, else end minus the duration
//! (digits with s, m, h or d, or bare digits = seconds), else end minus 3600.
//! A duration that does not parse counts as 3600. Never throws.
TimeRange grafana_time_range(const FamilyJson& start_time, const FamilyJson& end_time, const FamilyJson& duration);

//! GitHub: `^(\d+)([hdwm])$` (hours, days, weeks, minutes) after lower-casing
//! gives now minus the duration; else start_time (and, with it, end_time) as
//! ISO text; default the last hour. Never throws.
TimeRange github_time_range(const FamilyJson& start_time, const FamilyJson& end_time, const FamilyJson& duration);

}  // namespace morvane::worker::tools
