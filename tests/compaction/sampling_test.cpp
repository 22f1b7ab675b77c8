// Lines of a tool output and their evenly spaced samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/context_compaction/line_sampling.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace {

ContentLines numbered_words(std::size_t count) {
  std::string text;
  for (std::size_t number = 1; number <= count; ++number) text += (number > 1 ? "\nline " : "line ") + std::to_string(number);
  return ContentLines(text);
}

std::vector<std::string> all_lines(const ContentLines& lines) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < lines.size(); ++index) out.emplace_back(lines[index]);
  return out;
}

TEST(LineSamplingTest, SampleCountGrowsWithTheLineCount) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1, 3}, {99, 3}, {100, 5}, {499, 5}, {500, 7}, {999, 7}, {1000, 10}, {250000, 10}};
  for (const auto& [lines, samples] : cases) EXPECT_EQ(sample_count_for(lines), samples) << lines << " lines";
}

TEST(LineSamplingTest, StartsAreEvenlySpacedWithinTheLinesAndNeverRepeat) {
  struct Case {
    std::size_t lines, samples;
    std::vector<std::size_t> starts;
  };
  const std::vector<Case> cases = {
      {2000, 10, {0, 221, 443, 665, 886, 1108, 1330, 1551, 1773, 1995}},
      {20, 3, {0, 7, 15}},
      {12, 3, {0, 3, 7}},  // blocks overlap
      {6, 3, {0, 1}},      // 0.5 rounds down to the first start again
      {3, 3, {0}},         // fewer lines than one block
      {1, 3, {0}},
      {500, 1, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_starts(c.lines, c.samples), c.starts) << c.lines << " lines, " << c.samples;
}

TEST(LineSamplingTest, SamplesShowNumberedBlocksAndTheHiddenLinesBetweenThem) {
  EXPECT_EQ(sample_lines(numbered_words(20), 3),
            "     1 | line 1\n     2 | line 2\n     3 | line 3\n     4 | line 4\n     5 | line 5\n"
            "\n... (2 lines hidden, lines 6-7) ...\n\n"
            "     8 | line 8\n     9 | line 9\n    10 | line 10\n    11 | line 11\n    12 | line 12\n"
            "\n... (3 lines hidden, lines 13-15) ...\n\n"
            "    16 | line 16\n    17 | line 17\n    18 | line 18\n    19 | line 19\n    20 | line 20");

  // Lines left after the last block get a closing marker.
  EXPECT_EQ(sample_lines(numbered_words(8), 1),
            "     1 | line 1\n     2 | line 2\n     3 | line 3\n     4 | line 4\n     5 | line 5\n"
            "\n... (3 lines hidden, lines 6-8) ...");

  // An overlapping block is printed whole again, without a marker.
  EXPECT_EQ(sample_lines(numbered_words(9), 3),
            "     1 | line 1\n     2 | line 2\n     3 | line 3\n     4 | line 4\n     5 | line 5\n"
            "     3 | line 3\n     4 | line 4\n     5 | line 5\n     6 | line 6\n     7 | line 7\n"
            "     5 | line 5\n     6 | line 6\n     7 | line 7\n     8 | line 8\n     9 | line 9");

  EXPECT_EQ(sample_lines(ContentLines("only"), 3), "     1 | only");
}

TEST(LineSamplingTest, JsonContentIsReadAsIndentedJsonAndOtherTextAsItIs) {
  EXPECT_EQ(all_lines(split_content_lines(R"({"a":[1,2],"b":"café","c":{}})")),
            (std::vector<std::string>{"{", R"(  "a": [)", "    1,", "    2", "  ],", R"(  "b": "caf\u00e9",)",
                                      R"(  "c": {})", "}"}));
  EXPECT_EQ(all_lines(split_content_lines("42")), std::vector<std::string>{"42"});
  EXPECT_EQ(all_lines(split_content_lines("first\nsecond\n")), (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(all_lines(split_content_lines("{not json\n}")), (std::vector<std::string>{"{not json", "}"}));
  EXPECT_EQ(all_lines(split_content_lines("")), std::vector<std::string>{""});
}

TEST(LineSamplingTest, IllFormedUtf8IsReplacedNotThrown) {
  EXPECT_EQ(valid_utf8("ok \xff end"), "ok \xEF\xBF\xBD end");
  EXPECT_EQ(valid_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // A JSON-looking text with a broken string is read as plain text.
  EXPECT_EQ(all_lines(split_content_lines("{\"a\": \"\xC3\"}\nnext")),
            (std::vector<std::string>{"{\"a\": \"\xEF\xBF\xBD\"}", "next"}));
}

TEST(LineSamplingTest, LinesOverTheLineBudgetAreCutAtACharacter) {
  EXPECT_EQ(cut_long_line("short line"), "short line");

  std::string words;
  while (words.size() < 60000) words += "é" + std::to_string(words.size()) + " ";
  const std::size_t tokens = count_tokens(words);
  ASSERT_GT(tokens, kMaxLineTokens);
  const std::string cut = cut_long_line(words);
  const std::string note = "...[TRUNCATED: line was " + std::to_string(tokens) + " tokens, truncated to ~5000 tokens]";
  ASSERT_GT(cut.size(), note.size());
  EXPECT_EQ(cut.substr(cut.size() - note.size()), note);
  const std::string kept = cut.substr(0, cut.size() - note.size());
  EXPECT_EQ(words.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(valid_utf8(kept), kept);  // no character split
  std::size_t characters = 0;
  for (char c : kept) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_EQ(characters, 15000u);
}

}  // namespace
}  // namespace morvane::worker::context_compaction
