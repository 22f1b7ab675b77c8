// The texts that stand in for tool outputs in a model request.
//
// Thread: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "worker/context_compaction/line_sampling.h"

namespace morvane::worker::context_compaction {

//! Whether a content was already replaced: it contains "[Data compacted]" or
//! "[LARGE OUTPUT".
bool is_placeholder(std::string_view content);

//! The short text standing for an older tool output of `tool_name`; `large`
//! picks the variant for outputs over the token budget.
std::string short_placeholder(std::string_view tool_name, std::string_view tool_call_id, bool large);

//! The short text standing for an older get_previous_tool_data result, made
//! from the call's arguments text: it names the source tool call id when the
//! arguments have one, else repeats the arguments.
std::string seen_placeholder(std::string_view tool_name, std::string_view arguments);

//! The sampled text standing for a large output of `lines` and
//! `token_count` tokens.
std::string sampled_output_text(const LineSource& lines, std::size_t token_count, std::string_view tool_call_id);

}  // namespace morvane::worker::context_compaction
