// get_previous_tool_data: a stored tool output read whole, by line range or
// by regular-expression search, always within the token budget.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/regex.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/line_sampling.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace {

constexpr std::size_t kContextLines = 3;
constexpr std::size_t kMetadataReserve = 500;
constexpr std::size_t kListedIds = 5;

// Tokens of an answer as the model receives it: the tool executor sends it
// after a leading "success" member.
std::size_t answer_tokens(const OrderedJson& answer) {
  OrderedJson sent = OrderedJson::object();
  sent["success"] = true;
  for (auto item = answer.begin(); item != answer.end(); ++item) sent[item.key()] = *item;
  return count_tokens(encode_line_lossy(sent));
}

OrderedJson error_answer(std::string error, std::string hint) {
  OrderedJson answer = OrderedJson::object();
  answer["error"] = std::move(error);
  answer["hint"] = std::move(hint);
  return answer;
}

OrderedJson unknown_id_answer(const std::string& tool_call_id, const ToolRecordLookup& lookup) {
  std::string listing = "\n";
  if (lookup.first_ids.empty()) {
    listing += "  (none)";
  } else {
    for (std::size_t index = 0; index < lookup.first_ids.size(); ++index) {
      if (index > 0) listing += '\n';
      listing += fmt::format("  - {} ({})", lookup.first_ids[index].first, lookup.first_ids[index].second);
    }
    if (lookup.record_count > lookup.first_ids.size()) {
      listing += fmt::format("\n  ... and {} more", lookup.record_count - lookup.first_ids.size());
    }
  }
  OrderedJson answer = OrderedJson::object();
  answer["error"] = "Invalid tool_call_id: '" + tool_call_id + "'";
  answer["available_tool_call_ids"] = std::move(listing);
  answer["hint"] = "Copy the exact tool_call_id from the [Data compacted] message. The ID you provided does not exist.";
  return answer;
}

// The text a reader searches: the `data` member of a JSON object content
// (indented when it is not a text), any other JSON indented, else the text.
std::string searchable_content(const OrderedJson& record) {
  auto content_member = record.find("content");
  std::string content;
  if (content_member != record.end() && !content_member->is_null()) {
    content = content_member->is_string() ? content_member->get<std::string>() : encode_line_lossy(*content_member);
  }
  OrderedJson parsed;
  if (!parse_json_text(content, parsed)) return content;
  if (parsed.is_object()) {
    if (auto data = parsed.find("data"); data != parsed.end()) {
      return data->is_string() ? data->get<std::string>() : indented_json(*data, content.size());
    }
  }
  return indented_json(parsed, content.size());
}

// What every answer about one stored output starts from.
struct StoredOutput {
  std::string tool_name;
  std::string tool_call_id;
  std::string content;
  ContentLines lines;
};

OrderedJson range_answer(const StoredOutput& output, const ToolDataQuery& query) {
  const auto total = static_cast<long long>(output.lines.size());
  long long start = query.start_line && *query.start_line != 0 ? *query.start_line - 1 : 0;
  long long end = query.end_line && *query.end_line != 0 ? *query.end_line : total;
  start = std::clamp(start, 0LL, total);
  end = std::clamp(end, start, total);
  const auto first = static_cast<std::size_t>(start);
  const auto requested = static_cast<std::size_t>(end - start);

  // The numbered lines first..first + count, joined.
  auto numbered = [&](std::size_t count) {
    std::string data;
    for (std::size_t index = first; index < first + count; ++index) {
      if (index > first) data += '\n';
      data += numbered_line(index + 1, output.lines[index]);
    }
    return data;
  };

  OrderedJson answer = OrderedJson::object();
  answer["tool_name"] = output.tool_name;
  answer["tool_call_id"] = output.tool_call_id;
  answer["total_lines"] = output.lines.size();
  answer["showing_lines"] = "";
  answer["line_count"] = 0;
  answer["data"] = "";
  answer["hint"] = "";
  // The answer with the first `count` lines: the whole range, or a shorter
  // one with the note of the cut.
  auto set_lines = [&](std::size_t count) {
    const long long shown_end = start + static_cast<long long>(count);
    answer["showing_lines"] = fmt::format("{}-{}", start + 1, shown_end);
    answer["line_count"] = count;
    answer["data"] = numbered(count);
    answer["hint"] =
        count == requested
            ? fmt::format("Showing lines {}-{} of {}. Use pattern='...' to search, or adjust start_line/end_line for "
                          "different range.",
                          start + 1, end, total)
            : fmt::format("⚠️ OUTPUT TRUNCATED: Result exceeded {} token limit. Showing lines {}-{} of requested "
                          "{}-{}. Use pattern='...' to search, or adjust start_line/end_line for different range.",
                          kToolDataTokenLimit, start + 1, shown_end, start + 1, end);
  };

  // The largest number of leading lines whose answer, as it will be sent,
  // fits the budget. An answer only grows with its lines, so the count is
  // doubled until an answer does not fit and then halved, instead of adding
  // the lines one at a time. The whole range is measured only when every
  // smaller prefix fit, so reading a huge output costs about as much as the
  // budget.
  auto fits = [&](std::size_t count) {
    set_lines(count);
    return answer_tokens(answer) <= kToolDataTokenLimit;
  };
  std::size_t kept = 0;          // the most lines known to fit (none is the floor)
  std::size_t too_many = 0;      // the fewest lines known not to fit, once one is known
  for (std::size_t probe = 1;; probe *= 2) {
    const std::size_t count = std::min(probe, requested);
    if (!fits(count)) {
      too_many = count;
      break;
    }
    kept = count;
    if (count == requested) return answer;
  }
  while (kept + 1 < too_many) {
    const std::size_t middle = kept + (too_many - kept) / 2;
    if (fits(middle)) {
      kept = middle;
    } else {
      too_many = middle;
    }
  }
  set_lines(kept);
  return answer;
}

OrderedJson search_answer(const StoredOutput& output, const ToolDataQuery& query) {
  const std::string& pattern_text = *query.pattern;
  RegexOptions options;
  options.case_sensitive = query.case_sensitive;
  // The lines were repaired to valid UTF-8 before they were stored.
  const auto pattern = Regex::compile(pattern_text, options);
  if (!pattern) {
    return error_answer("Invalid regex pattern: " + pattern.error(),
                        "Check your regex syntax. For literal matches, escape special characters.");
  }

  // One budget of engine steps for the whole search: a pattern that costs
  // little less than the per-line limit on every line of a long output ends
  // with what it found so far, instead of spending minutes.
  const std::size_t total = output.lines.size();
  std::vector<std::size_t> matches;
  StepBudget budget(kSearchStepBudget);
  std::string stopped;
  for (std::size_t index = 0; index < total && matches.size() < query.limit; ++index) {
    const Regex::Match match = pattern->search(output.lines[index], budget);
    if (match.outcome == Regex::Outcome::budget_spent) {
      stopped = fmt::format("search stopped: the pattern spent this call's budget of {} steps at line {} of {}",
                            kSearchStepBudget, index + 1, total);
      break;
    }
    if (match.outcome == Regex::Outcome::limit_reached || match.outcome == Regex::Outcome::failed) {
      stopped = fmt::format("search stopped: line {} of {} alone needs more work than one line may take ({})",
                            index + 1, total, match.error);
      break;
    }
    if ((match.outcome == Regex::Outcome::found) != query.invert_match) matches.push_back(index);
  }
  if (!stopped.empty()) {
    stopped += fmt::format("; the {} matching lines found before it are kept. Simplify the pattern (avoid nested "
                           "repetition such as (a+)+ or (.*)*) or read a range with start_line/end_line.",
                           matches.size());
  }

  // One block per match with its context, lines shown by an earlier block
  // left out, while the blocks stay within the budget.
  OrderedJson blocks = OrderedJson::array();
  std::set<std::size_t> shown;
  std::size_t block_tokens = 0;
  for (std::size_t match : matches) {
    const std::size_t from = match >= kContextLines ? match - kContextLines : 0;
    const std::size_t to = std::min(total, match + kContextLines + 1);
    std::string context;
    for (std::size_t index = from; index < to; ++index) {
      if (!shown.insert(index).second) continue;
      if (!context.empty()) context += '\n';
      context += (index == match ? ">>> " : "    ") + numbered_line(index + 1, cut_long_line(output.lines[index]));
    }
    OrderedJson block = OrderedJson::object();
    block["match_line"] = match + 1;
    block["context"] = std::move(context);
    const std::size_t tokens = count_tokens(encode_line_lossy(block));
    if (block_tokens + tokens > kToolDataTokenLimit - kMetadataReserve) break;
    block_tokens += tokens;
    blocks.push_back(std::move(block));
  }

  const std::size_t count = matches.size();
  std::string hint = fmt::format("Found {} matching lines", count);
  if (count >= query.limit) hint += fmt::format(" (capped at {})", query.limit);
  if (!stopped.empty()) hint = stopped + " " + hint;
  hint += fmt::format(", showing {} with {} lines of context each. Use start_line/end_line to read more context around "
                      "specific line numbers.",
                      blocks.size(), kContextLines);

  OrderedJson answer = OrderedJson::object();
  // A stopped search leads its answer, so that neither the model nor a
  // reader of the card takes its counts for the whole output's.
  if (!stopped.empty()) answer["search_stopped"] = stopped;
  answer["tool_name"] = output.tool_name;
  answer["tool_call_id"] = output.tool_call_id;
  answer["total_lines"] = total;
  answer["total_tokens"] = count_output_tokens(output.content);
  answer["pattern"] = pattern_text;
  answer["case_sensitive"] = query.case_sensitive;
  answer["invert_match"] = query.invert_match;
  answer["match_count"] = count;
  answer["matches_shown"] = blocks.size();
  answer["limit"] = query.limit;
  answer["context_lines"] = kContextLines;
  answer["matches_with_context"] = std::move(blocks);
  answer["hint"] = hint;
  if (answer_tokens(answer) <= kToolDataTokenLimit) return answer;

  // The answer is measured with the hint it will carry.
  OrderedJson& shown_blocks = answer["matches_with_context"];
  while (!shown_blocks.empty()) {
    shown_blocks.erase(shown_blocks.size() - 1);
    answer["matches_shown"] = shown_blocks.size();
    answer["hint"] = fmt::format("Output truncated to {} matches to stay under {} token limit. {}",
                                 shown_blocks.size(), kToolDataTokenLimit, hint);
    if (answer_tokens(answer) <= kToolDataTokenLimit) break;
  }
  return answer;
}

OrderedJson view_answer(const StoredOutput& output) {
  const std::size_t tokens = count_output_tokens(output.content);
  OrderedJson answer = OrderedJson::object();
  answer["tool_name"] = output.tool_name;
  answer["tool_call_id"] = output.tool_call_id;
  answer["total_lines"] = output.lines.size();
  answer["token_count"] = tokens;
  if (tokens <= kToolDataTokenLimit) {
    // Written into the answer, quotes and other characters are escaped: the
    // whole answer must fit as well.
    OrderedJson whole = answer;
    whole["data"] = output.content;
    if (answer_tokens(whole) <= kToolDataTokenLimit) return whole;
  }
  const std::size_t samples = sample_count_for(output.lines.size());
  answer["sampled"] = true;
  answer["num_samples"] = samples;
  answer["lines_per_sample"] = kLinesPerSample;
  answer["data"] = "";
  answer["hint"] = fmt::format(
      "Large output ({} lines, {} tokens). Showing {} evenly-spaced samples of {} lines each. Use pattern='...' to "
      "search, or start_line/end_line to read specific ranges.",
      output.lines.size(), tokens, samples, kLinesPerSample);
  answer["data"] = fitted_sample_lines(output.lines, samples, [&](const std::string& text) {
    answer["data"] = text;
    return answer_tokens(answer) <= kToolDataTokenLimit;
  });
  return answer;
}

}  // namespace

OrderedJson get_tool_data_with_grep(std::string_view investigation_id, std::string_view tool_call_id,
                                    const ToolDataQuery& query) {
  const std::string id(tool_call_id);
  const ToolRecordLookup lookup = look_up_tool_record(investigation_id, id, kListedIds);
  if (!lookup.has_entry) {
    return error_answer("No data found for investigation_id: " + std::string(investigation_id),
                        "No tool results have been stored for this investigation yet.");
  }
  if (!lookup.record) return unknown_id_answer(id, lookup);

  StoredOutput output;
  const OrderedJson& record = *lookup.record;
  if (auto name = record.find("tool_name"); name != record.end() && name->is_string()) output.tool_name = name->get<std::string>();
  output.tool_call_id = id;
  output.content = valid_utf8(searchable_content(record));
  output.lines = split_content_lines(output.content);

  if (query.start_line || query.end_line) return range_answer(output, query);
  if (query.pattern) return search_answer(output, query);
  return view_answer(output);
}

}  // namespace morvane::worker::context_compaction
