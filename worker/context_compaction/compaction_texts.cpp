/*
 * Builds the texts that stand in for tool outputs. is_placeholder tests content for the "[Data
 * compacted]" or "[LARGE OUTPUT" markers. short_placeholder and seen_placeholder make one-line
 * notes that point the model at get_previous_tool_data. sampled_output_text wraps evenly spaced
 * line samples between a header and a footer, and cuts long lines until the whole text fits
 * kToolDataTokenLimit.
 */
#include "worker/context_compaction/compaction_texts.h"

#include <fmt/format.h>

#include "worker/context_compaction/context_compaction.h"
#include "worker/json_encoding.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {

bool is_placeholder(std::string_view content) {
  return content.find("[Data compacted]") != std::string_view::npos ||
         content.find("[LARGE OUTPUT") != std::string_view::npos;
}

std::string short_placeholder(std::string_view tool_name, std::string_view tool_call_id, bool large) {
  if (large) {
    // The large variant tells the model to search with pattern or read ranges with
    // start_line/end_line, since a whole read would be sampled.
    return fmt::format(
        "[Data compacted - {}] Output exceeds 25k tokens. Use get_previous_tool_data with pattern='...' to search, "
        "or start_line/end_line to read ranges. [ID: {}]",
        tool_name, tool_call_id);
  }
  return fmt::format(
      "[Data compacted - {}] Output ≤25k tokens. Use get_previous_tool_data to retrieve the full data. [ID: {}]",
      tool_name, tool_call_id);
}

std::string seen_placeholder(std::string_view tool_name, std::string_view arguments) {
  std::string text = fmt::format("[{} result - data already shown to agent]", tool_name);
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(arguments);
  if (parsed.is_object()) {
    auto source = parsed.find("tool_call_id");
    // A missing id, a null id or an empty string id falls through to the arguments text. A
    // non-string id, such as the number 42, is written out with encode_line_lossy.
    if (source != parsed.end() && !source->is_null() && !(source->is_string() && source->get_ref<const std::string&>().empty())) {
      const std::string id = source->is_string() ? source->get<std::string>() : encode_line_lossy(*source);
      return text + fmt::format(" SOURCE tool_call_id: '{}' (to re-fetch: get_previous_tool_data(tool_call_id='{}')).", id, id);
    }
  }
  // This is reached when the arguments are not a JSON object or name no usable id; the arguments
  // are appended exactly as given.
  return text + " Arguments: " + std::string(arguments);
}

std::string sampled_output_text(const LineSource& lines, std::size_t token_count, std::string_view tool_call_id) {
  // The sample count depends only on the line count: 250 lines give 5 samples, 1000 or more give
  // 10.
  const std::size_t samples = sample_count_for(lines.size());
  const std::string head =
      fmt::format("[LARGE OUTPUT - {} lines, {} tokens] Showing {} evenly-spaced samples:\n\n", lines.size(),
                  token_count, samples);
  const std::string tail = fmt::format(
      "\n\n**Output exceeds 25k tokens.** Use get_previous_tool_data with pattern='...' to search, or "
      "start_line/end_line to read ranges. [ID: {}]",
      tool_call_id);
  // The samples' lines are cut until the whole text is within the budget.
  const std::string body = fitted_sample_lines(lines, samples, [&](const std::string& text) {
    // Head and tail take part in every check, so the body only gets the budget left over by the
    // fixed texts.
    return count_tokens(head + text + tail) <= kToolDataTokenLimit;
  });
  return head + body + tail;
}

}  // namespace morvane::worker::context_compaction
