// Keeps every model request of an investigation run within the model's
// context: older tool results become short placeholders, very large ones
// evenly spaced samples, and the full outputs wait in a per-investigation
// store that get_previous_tool_data reads back and that is put back into the
// conversation before it is saved.
//
// Thread: every function may be called from several request threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::worker::context_compaction {

inline constexpr std::size_t kToolDataTokenLimit = 25000;
inline constexpr std::size_t kLinesPerSample = 5;

//! The arguments of one get_previous_tool_data read, already checked and
//! defaulted by the tool executor.
struct ToolDataQuery {
  std::optional<std::string> pattern;
  bool case_sensitive = false;
  bool invert_match = false;
  std::size_t limit = 100;
  std::optional<long long> start_line;
  std::optional<long long> end_line;
};

//! Reads a stored tool output of `investigation_id`: whole (view mode, sampled
//! above the token budget), a line range, or the lines matching `pattern` with
//! context. Failures are answers with an `error` member (and `hint`,
//! `available_tool_call_ids`), never exceptions.
OrderedJson get_tool_data_with_grep(std::string_view investigation_id, std::string_view tool_call_id,
                                    const ToolDataQuery& query);

}  // namespace morvane::worker::context_compaction
