// Reading stored tool outputs back: whole, by line range, by search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compaction/conversation.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/line_sampling.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace tool_data_test {
namespace {

using namespace morvane::testing;

// Stores outputs the way a run does: the tool results of a first question,
// compacted when the next question comes.
class ToolDataTest : public ::testing::Test {
 protected:
  // Removes this test's entry, so stored outputs do not carry over into the next test.
  void TearDown() override { cleanup_tool_data_store(investigation_); }

  // Builds a conversation with the calls, each result in call order and then a new user message.
  // Compaction stores the results of the question that message closes.
  void store(const std::vector<std::pair<Call, std::string>>& outputs) {
    std::vector<Call> calls;
    for (const auto& output : outputs) calls.push_back(output.first);
    OrderedJson conversation = OrderedJson::array({user("first"), assistant_calls(calls)});
    for (const auto& [call, content] : outputs) conversation.push_back(tool(call.id, content));
    conversation.push_back(user("next"));
    compact_messages_for_context(conversation, investigation_);
  }

  // An empty ToolDataQuery asks for the default view: the whole output, or samples when it is
  // large.
  OrderedJson read(const std::string& id, ToolDataQuery query = {}) { return get_tool_data_with_grep(investigation_, id, query); }

  // Named after the running test, so each test reads and cleans up only its own investigation.
  std::string investigation_ = std::string("tool-data-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Only the pattern and the limit are set; other fields keep their defaults, for example
// case-insensitive with 3 context lines, as checked below.
ToolDataQuery search(std::string pattern, std::size_t limit = 100) {
  ToolDataQuery query;
  query.pattern = std::move(pattern);
  query.limit = limit;
  return query;
}

// std::nullopt leaves that end of the range open.
ToolDataQuery range(std::optional<long long> start, std::optional<long long> end) {
  ToolDataQuery query;
  query.start_line = start;
  query.end_line = end;
  return query;
}

// Tokens of an answer as the model receives it: after the tool's success flag.
std::size_t tokens_of(const OrderedJson& answer) {
  // OrderedJson keeps insertion order, so "success" comes first and the answer's own keys follow
  // in their order.
  OrderedJson sent{{"success", true}};
  for (auto item = answer.begin(); item != answer.end(); ++item) sent[item.key()] = *item;
  return count_tokens(encode_line(sent));
}

// A 10,000-line log with an ERROR every 7th line, as an executor result.
const std::string& ten_thousand_lines() {
  // Built once and reused by every test that stores the log.
  static const std::string content = tool_result(log_text(10000, 7));
  return content;
}

TEST_F(ToolDataTest, SearchFindsMatchesWithContextWithinTheLimitAndTheBudget) {
  store({{{"c_log", "fetch_logs"}, ten_thousand_lines()}});

  // "error" matches the ERROR lines because searches are case-insensitive unless asked otherwise.
  const OrderedJson answer = read("c_log", search("error"));
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer.at("tool_name"), "fetch_logs");
  EXPECT_EQ(answer.at("total_lines"), 10000);
  EXPECT_EQ(answer.at("pattern"), "error");
  EXPECT_EQ(answer.at("case_sensitive"), false);
  // match_count stops at the limit of 100 even though the log holds far more ERROR lines, and the
  // hint then adds "(capped at 100)".
  EXPECT_EQ(answer.at("match_count"), 100);
  EXPECT_EQ(answer.at("limit"), 100);
  EXPECT_EQ(answer.at("context_lines"), 3);
  const OrderedJson& blocks = answer.at("matches_with_context");
  EXPECT_EQ(answer.at("matches_shown"), blocks.size());
  EXPECT_EQ(blocks.size(), 100u);
  EXPECT_EQ(answer.at("hint"),
            "Found 100 matching lines (capped at 100), showing 100 with 3 lines of context each. Use "
            "start_line/end_line to read more context around specific line numbers.");
  EXPECT_EQ(blocks[0].at("match_line"), 7);
  const std::string first = blocks[0].at("context");
  EXPECT_EQ(first.rfind("         4 | 2026-12-13T10:00:04Z INFO", 0), 0u) << first;
  EXPECT_NE(first.find("\n>>>      7 | 2026-12-13T10:00:07Z ERROR checkout-api req=000007 status=500"), std::string::npos);
  EXPECT_NE(first.find("\n        10 | "), std::string::npos);
  EXPECT_EQ(first.find("\n        11 | "), std::string::npos);
  EXPECT_LE(tokens_of(answer), kToolDataTokenLimit);

  // A larger limit finds more; the blocks stop at the budget.
  const OrderedJson more = read("c_log", search("error", 500));
  EXPECT_EQ(more.at("match_count"), 500);
  EXPECT_EQ(more.at("matches_with_context").size(), more.at("matches_shown"));
  const auto shown = more.at("matches_shown").get<std::size_t>();
  EXPECT_LT(shown, 500u);
  EXPECT_EQ(more.at("hint"), "Found 500 matching lines (capped at 500), showing " + std::to_string(shown) +
                                 " with 3 lines of context each. Use start_line/end_line to read more context around "
                                 "specific line numbers.");
  EXPECT_LE(tokens_of(more), kToolDataTokenLimit);

  // A long pattern is echoed in the answer: blocks go until it fits.
  std::string long_pattern = "ERROR";
  for (int word = 0; word < 600; ++word) long_pattern += "|never" + std::to_string(word * 7919);
  const OrderedJson trimmed = read("c_log", search(long_pattern));
  const auto kept = trimmed.at("matches_shown").get<std::size_t>();
  EXPECT_LT(kept, 100u);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(trimmed.at("matches_with_context").size(), kept);
  EXPECT_LE(tokens_of(trimmed), kToolDataTokenLimit);
  // The truncation note goes in front of the ordinary hint, which still reports the uncut numbers
  // ("showing 100").
  EXPECT_EQ(trimmed.at("hint"), "Output truncated to " + std::to_string(kept) +
                                    " matches to stay under 25000 token limit. Found 100 matching lines (capped at "
                                    "100), showing 100 with 3 lines of context each. Use start_line/end_line to read "
                                    "more context around specific line numbers.");
  // Rebuilds the answer with the next block added and the note updated, to show that one more
  // block would exceed the budget. `kept` is therefore the largest count that fits.
  OrderedJson one_more = trimmed;
  one_more["matches_with_context"].push_back(answer.at("matches_with_context")[kept]);
  one_more["matches_shown"] = kept + 1;
  one_more["hint"] = "Output truncated to " + std::to_string(kept + 1) + trimmed.at("hint").get<std::string>().substr(
                                                                           ("Output truncated to " + std::to_string(kept)).size());
  EXPECT_GT(tokens_of(one_more), kToolDataTokenLimit);

  ToolDataQuery exact = search("error");
  exact.case_sensitive = true;
  // The log writes ERROR in capitals, so a case-sensitive "error" finds nothing. The hint then
  // omits "(capped at ...)".
  EXPECT_EQ(read("c_log", exact).at("match_count"), 0);
  EXPECT_EQ(read("c_log", exact).at("hint"),
            "Found 0 matching lines, showing 0 with 3 lines of context each. Use start_line/end_line to read more "
            "context around specific line numbers.");
  ToolDataQuery inverted = search("ERROR|INFO");
  inverted.invert_match = true;
  // Zero inverted matches means every log line contains ERROR or INFO.
  EXPECT_EQ(read("c_log", inverted).at("match_count"), 0);
}

TEST_F(ToolDataTest, NearbyMatchesDoNotRepeatLinesAlreadyShown) {
  store({{{"c1", "run_command"}, "a\nb\nhit 3\nc\nhit 5\nd\ne\nf\ng\nh\ni\nhit 12"}});
  const OrderedJson answer = read("c1", search("HIT"));
  EXPECT_EQ(answer.at("match_count"), 3);
  EXPECT_EQ(answer.at("matches_with_context"),
            OrderedJson::parse(R"([
              {"match_line": 3, "context": "         1 | a\n         2 | b\n>>>      3 | hit 3\n         4 | c\n         5 | hit 5\n         6 | d"},
              {"match_line": 5, "context": "         7 | e\n         8 | f"},
              {"match_line": 12, "context": "         9 | g\n        10 | h\n        11 | i\n>>>     12 | hit 12"}
            ])"));
  EXPECT_EQ(answer.at("hint"),
            "Found 3 matching lines, showing 3 with 3 lines of context each. Use start_line/end_line to read more "
            "context around specific line numbers.");
}

TEST_F(ToolDataTest, BadOrRunawayPatternsAnswerAnError) {
  // (Longer lines are read as several, each short enough to search.)
  store({{{"c1", "run_command"}, "ok\n" + std::string(kMaxLineBytes - 1, 'a') + "b\nlast"}});

  const OrderedJson invalid = read("c1", search("(unclosed"));
  EXPECT_EQ(invalid.at("error").get<std::string>().rfind("Invalid regex pattern: ", 0), 0u);
  EXPECT_GT(invalid.at("error").get<std::string>().size(), std::string("Invalid regex pattern: ").size());
  EXPECT_EQ(invalid.at("hint"), "Check your regex syntax. For literal matches, escape special characters.");
  // An invalid pattern answers only the error and the hint, with no counts.
  EXPECT_EQ(invalid.size(), 2u);

  // Nested repetition on a long run that cannot match: stopped by the
  // matcher's limits instead of running for ever, told in the answer.
  const OrderedJson runaway = read("c1", search("(a+)+$"));
  ASSERT_FALSE(runaway.contains("error")) << runaway.dump().substr(0, 300);
  const std::string stopped = runaway.at("search_stopped");
  EXPECT_EQ(stopped.rfind("search stopped: line 2 of 3 alone needs more work", 0), 0u) << stopped;
  // The stop leads the answer: its counts are not the whole output's.
  EXPECT_EQ(runaway.begin().key(), "search_stopped");
  EXPECT_EQ(runaway.at("hint").get<std::string>().rfind(stopped, 0), 0u);
  EXPECT_EQ(runaway.at("match_count"), 0);

  // Settings that would lift the limits or the engine's optimisations are
  // refused before anything is searched.
  const OrderedJson unlimited = read("c1", search("(*NO_START_OPT)(*LIMIT_MATCH=4000000000)(a+)+$"));
  EXPECT_EQ(unlimited.at("error"),
            "Invalid regex pattern: the pattern setting (*NO_START_OPT) is not allowed: it would change the search's "
            "limits or optimisations");
}

TEST_F(ToolDataTest, ACostlyPatternOverALongOutputSpendsOneBudgetAndKeepsWhatItFound) {
  // Every long line costs the pattern some hundred thousand steps, below
  // what one line may take; over 20,000 lines that would be billions. The
  // call's one budget ends it, and the matches found first are answered.
  std::string text = "aab first\naab second\naab third";
  // Adds 20,000 lines of 24 a's then "c b". (a|aa)+b fails on each of them after many steps, while
  // the first 3 lines match early.
  for (int line = 0; line < 20000; ++line) text += "\n" + std::string(24, 'a') + "c b";
  store({{{"c_costly", "run_command"}, text}});

  const OrderedJson answer = read("c_costly", search("(a|aa)+b"));
  ASSERT_TRUE(answer.contains("search_stopped")) << answer.dump().substr(0, 300);
  const std::string stopped = answer.at("search_stopped");
  EXPECT_EQ(stopped.rfind("search stopped: the pattern spent this call's budget of 100000000 steps at line ", 0), 0u)
      << stopped;
  // The total of 20003 is the 3 matching lines plus the 20,000 costly ones.
  EXPECT_NE(stopped.find(" of 20003; the 3 matching lines found before it are kept."), std::string::npos) << stopped;
  EXPECT_EQ(answer.at("match_count"), 3);
  ASSERT_EQ(answer.at("matches_with_context").size(), 3u);
  EXPECT_EQ(answer.at("matches_with_context")[2].at("match_line"), 3);
  EXPECT_EQ(answer.at("hint").get<std::string>().rfind(stopped, 0), 0u);

  // A cheap pattern reads every line of the same output within the budget.
  const OrderedJson plain = read("c_costly", search("c b$", 500));
  EXPECT_FALSE(plain.contains("search_stopped"));
  EXPECT_EQ(plain.at("match_count"), 500);
}

TEST_F(ToolDataTest, RangeReadsAreClampedToTheLines) {
  std::string lines;
  for (int number = 1; number <= 20; ++number) lines += (number > 1 ? "\nrow " : "row ") + std::to_string(number);
  store({{{"c1", "run_command"}, lines}});

  struct Case {
    std::optional<long long> start, end;
    std::string showing;
    std::size_t count;
  };
  // Starts below 1 clamp to 1 and ends past 20 clamp to 20; an open end means the edge.
  // showing_lines is "first-(first + count − 1)", so an empty range shows an end one less than its
  // start. For example, 30-40 clamps to a start of 21 and gives "21-20", and 5-2 gives "5-4".
  const std::vector<Case> cases = {
      {0, 3, "1-3", 3},  {1, 3, "1-3", 3},        {18, 500, "18-20", 3},     {std::nullopt, 2, "1-2", 2},
      {19, std::nullopt, "19-20", 2}, {0, 0, "1-20", 20}, {30, 40, "21-20", 0}, {-4, -2, "1-0", 0},
      {5, 2, "5-4", 0},
  };
  for (const Case& c : cases) {
    const OrderedJson answer = read("c1", range(c.start, c.end));
    EXPECT_EQ(answer.at("showing_lines"), c.showing) << c.showing;
    EXPECT_EQ(answer.at("line_count"), c.count) << c.showing;
    EXPECT_EQ(answer.at("total_lines"), 20);
  }
  const OrderedJson head = read("c1", range(0, 2));
  // A range answer has these keys in this order. Its line numbers use six columns, where search
  // context uses ten.
  EXPECT_EQ(head, (OrderedJson{{"tool_name", "run_command"},
                        {"tool_call_id", "c1"},
                        {"total_lines", 20},
                        {"showing_lines", "1-2"},
                        {"line_count", 2},
                        {"data", "     1 | row 1\n     2 | row 2"},
                        {"hint",
                         "Showing lines 1-2 of 20. Use pattern='...' to search, or adjust start_line/end_line for "
                         "different range."}}));
  // A range wins over a pattern.
  ToolDataQuery both = range(20, 20);
  both.pattern = "row";
  EXPECT_EQ(read("c1", both).at("data"), "    20 | row 20");
}

// The largest number of leading lines whose answer, with the note of the
// cut, fits: found by adding the lines one at a time.
std::size_t lines_that_fit_one_by_one(OrderedJson answer, const ContentLines& lines, std::size_t first, std::size_t requested) {
  std::string data;
  const std::string range = std::to_string(first + 1) + "-" + std::to_string(first + requested);
  for (std::size_t count = 1; count <= requested; ++count) {
    if (count > 1) data += '\n';
    // numbered_line takes a 1-based number, while `lines` is indexed from 0.
    data += numbered_line(first + count, lines[first + count - 1]);
    const std::string shown = std::to_string(first + 1) + "-" + std::to_string(first + count);
    answer["showing_lines"] = shown;
    answer["line_count"] = count;
    answer["data"] = data;
    answer["hint"] = "⚠️ OUTPUT TRUNCATED: Result exceeded 25000 token limit. Showing lines " + shown +
                     " of requested " + range + ". Use pattern='...' to search, or adjust start_line/end_line for "
                     "different range.";
    if (tokens_of(answer) > kToolDataTokenLimit) return count - 1;
  }
  return requested;
}

TEST_F(ToolDataTest, ARangeOverTheBudgetKeepsTheLongestPrefixThatFits) {
  // Lines of very different sizes, so that an off-by-one shows.
  std::string text;
  for (int number = 1; number <= 400; ++number) {
    if (number > 1) text += '\n';
    text += "entry " + std::to_string(number) + " ";
    // The word count (number × 37) mod 180 jumps between 0 and 179, so neighbouring lines differ
    // widely in size.
    for (int word = 0; word < (number * 37) % 180; ++word) text += "w" + std::to_string(word * number % 1000) + " ";
  }
  store({{{"c1", "run_command"}, text}});
  const ContentLines lines(text);

  // Tries the full range and one starting inside the output, so the offset from `first` is
  // exercised.
  for (const auto& [start, end] : std::vector<std::pair<long long, long long>>{{1, 400}, {57, 390}}) {
    const OrderedJson answer = read("c1", range(start, end));
    const auto first = static_cast<std::size_t>(start - 1);
    const auto requested = static_cast<std::size_t>(end - start + 1);
    // Gives the keys their order; the helper overwrites showing_lines, line_count, data and hint
    // in place.
    const OrderedJson measured{{"tool_name", "run_command"},
                        {"tool_call_id", "c1"},
                        {"total_lines", 400},
                        {"showing_lines", std::to_string(start) + "-" + std::to_string(end)},
                        {"line_count", requested},
                        {"data", ""},
                        {"hint", "Showing lines " + std::to_string(start) + "-" + std::to_string(end) +
                                     " of 400. Use pattern='...' to search, or adjust start_line/end_line for "
                                     "different range."}};
    const std::size_t kept = lines_that_fit_one_by_one(measured, lines, first, requested);
    // Both bounds are preconditions: the range really is cut, and still keeps at least one line.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, requested);
    const std::string shown = std::to_string(start) + "-" + std::to_string(start + static_cast<long long>(kept) - 1);
    EXPECT_EQ(answer.at("line_count"), kept);
    EXPECT_EQ(answer.at("showing_lines"), shown);
    EXPECT_LE(tokens_of(answer), kToolDataTokenLimit);
    EXPECT_EQ(answer.at("hint"), "⚠️ OUTPUT TRUNCATED: Result exceeded 25000 token limit. Showing lines " + shown +
                                     " of requested " + std::to_string(start) + "-" + std::to_string(end) +
                                     ". Use pattern='...' to search, or adjust start_line/end_line for different range.");
    const std::string data = answer.at("data");
    // The data starts with the first requested line and contains the last kept one, numbered by
    // its place in the whole output.
    EXPECT_EQ(data.rfind(numbered_line(start, lines[first]), 0), 0u);
    EXPECT_NE(data.find(numbered_line(first + kept, lines[first + kept - 1])), std::string::npos);
  }
}

TEST_F(ToolDataTest, ViewReturnsSmallOutputsWholeAndLargeOnesSampled) {
  store({{{"c_small", "fetch_pods"}, R"({"success": true, "data": {"pods": ["a", "b"]}})"},
         {{"c_text", "run_command"}, R"({"success": true, "data": "plain\ntext"})"},
         {{"c_list", "run_command"}, R"([1, 2])"},
         {{"c_log", "fetch_logs"}, ten_thousand_lines()}});

  // For an executor result of the form {"success": true, "data": …}, only the data is stored,
  // indented two spaces per level. Here that is 6 lines, and token_count counts that indented
  // text.
  EXPECT_EQ(read("c_small"), (OrderedJson{{"tool_name", "fetch_pods"},
                                   {"tool_call_id", "c_small"},
                                   {"total_lines", 6},
                                   {"token_count", count_tokens("{\n  \"pods\": [\n    \"a\",\n    \"b\"\n  ]\n}")},
                                   {"data", "{\n  \"pods\": [\n    \"a\",\n    \"b\"\n  ]\n}"}}));
  // String data is shown as it is, not quoted.
  EXPECT_EQ(read("c_text").at("data"), "plain\ntext");
  // A top-level value that is not such an object is indented whole.
  EXPECT_EQ(read("c_list").at("data"), "[\n  1,\n  2\n]");

  const OrderedJson sampled = read("c_log");
  const std::size_t tokens = count_tokens(log_text(10000, 7));
  EXPECT_EQ(sampled.at("total_lines"), 10000);
  EXPECT_EQ(sampled.at("token_count"), tokens);
  EXPECT_EQ(sampled.at("sampled"), true);
  // 10,000 lines give 10 samples of 5 lines, and the data is exactly sample_lines over the log
  // text taken out of the executor result.
  EXPECT_EQ(sampled.at("num_samples"), 10);
  EXPECT_EQ(sampled.at("lines_per_sample"), 5);
  EXPECT_EQ(sampled.at("data"), sample_lines(ContentLines(log_text(10000, 7)), 10));
  EXPECT_EQ(sampled.at("hint"), "Large output (10000 lines, " + std::to_string(tokens) +
                                    " tokens). Showing 10 evenly-spaced samples of 5 lines each. Use pattern='...' to "
                                    "search, or start_line/end_line to read specific ranges.");
}

TEST_F(ToolDataTest, UnknownIdsListTheFirstFiveStoredOnes) {
  // Without any stored entry, the error names the investigation rather than the id.
  EXPECT_EQ(read("c1"), (OrderedJson{{"error", "No data found for investigation_id: " + investigation_},
                              {"hint", "No tool results have been stored for this investigation yet."}}));

  std::vector<std::pair<Call, std::string>> outputs;
  for (int index = 1; index <= 7; ++index) {
    outputs.push_back({{"c" + std::to_string(index), "tool_" + std::to_string(index)}, "output"});
  }
  store(outputs);
  // With 7 results stored, the first five are listed in stored order with their tool names, and
  // the other two are counted.
  EXPECT_EQ(read("c99"),
            (OrderedJson{{"error", "Invalid tool_call_id: 'c99'"},
                  {"available_tool_call_ids",
                   "\n  - c1 (tool_1)\n  - c2 (tool_2)\n  - c3 (tool_3)\n  - c4 (tool_4)\n  - c5 (tool_5)\n  ... and 2 more"},
                  {"hint",
                   "Copy the exact tool_call_id from the [Data compacted] message. The ID you provided does not "
                   "exist."}}));
}

}  // namespace
}  // namespace tool_data_test
}  // namespace morvane::worker::context_compaction
