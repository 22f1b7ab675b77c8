// Lines of a tool output and their evenly spaced samples.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/line_sampling.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace sampling_test {
namespace {

ContentLines numbered_words(std::size_t count) {
  std::string text;
  // The feed goes before every line but the first, because a trailing feed would add an empty last
  // line (see the "first\nsecond\n" case below).
  for (std::size_t number = 1; number <= count; ++number) text += (number > 1 ? "\nline " : "line ") + std::to_string(number);
  return ContentLines(text);
}

// Copies every line by index into plain strings, so that a whole reading can be compared at once
// with EXPECT_EQ.
std::vector<std::string> all_lines(const ContentLines& lines) {
  std::vector<std::string> out;
  for (std::size_t index = 0; index < lines.size(); ++index) out.emplace_back(lines[index]);
  return out;
}

// Each pair sits on one side of a step: 3 samples below 100 lines, 5 from 100, 7 from 500 and 10
// from 1000 on, with no further growth even at 250,000.
TEST(LineSamplingTest, SampleCountGrowsWithTheLineCount) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1, 3}, {99, 3}, {100, 5}, {499, 5}, {500, 7}, {999, 7}, {1000, 10}, {250000, 10}};
  for (const auto& [lines, samples] : cases) EXPECT_EQ(sample_count_for(lines), samples) << lines << " lines";
}

// The expected starts run from 0 to lines minus the 5-line block, and match floor(i × (lines − 5)
// / (samples − 1)). For 2000 lines that is 1995 / 9 = 221.67 per step, giving 221, 443, 665, 886
// and so on. For 6 lines, 0.5 floors to a second 0, which is dropped.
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
  // Whole vectors are compared, so order, duplicates dropped and the count of starts are all
  // checked.
  for (const Case& c : cases) EXPECT_EQ(sample_starts(c.lines, c.samples), c.starts) << c.lines << " lines, " << c.samples;
}

// Lines are shown with their 1-based number right-aligned in six columns, then " | ". With 20
// lines and 3 samples, the starts 0, 7 and 15 give blocks 1-5, 8-12 and 16-20. Each gap becomes a
// marker, set off by blank lines, with its count and range: 6-7 is 2 lines and 13-15 is 3.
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

  // Overlapping blocks go on where the previous one ended: no line twice.
  EXPECT_EQ(sample_lines(numbered_words(9), 3),
            "     1 | line 1\n     2 | line 2\n     3 | line 3\n     4 | line 4\n     5 | line 5\n"
            "     6 | line 6\n     7 | line 7\n     8 | line 8\n     9 | line 9");
  EXPECT_EQ(sample_lines(numbered_words(6), 3),
            "     1 | line 1\n     2 | line 2\n     3 | line 3\n     4 | line 4\n     5 | line 5\n     6 | line 6");

  // A single line is one block with no marker, whatever the requested sample count.
  EXPECT_EQ(sample_lines(ContentLines("only"), 3), "     1 | only");
}

TEST(LineSamplingTest, JsonContentIsReadAsIndentedJsonAndOtherTextAsItIs) {
  EXPECT_EQ(all_lines(split_content_lines(R"({"a":[1,2],"b":"café","c":{}})")),
            (std::vector<std::string>{"{", R"(  "a": [)", "    1,", "    2", "  ],", R"(  "b": "caf\u00e9",)",
                                      R"(  "c": {})", "}"}));
  // A bare number is valid JSON but prints as one line.
  EXPECT_EQ(all_lines(split_content_lines("42")), std::vector<std::string>{"42"});
  // Other text is split at each line feed, so a trailing feed yields an empty last line.
  EXPECT_EQ(all_lines(split_content_lines("first\nsecond\n")), (std::vector<std::string>{"first", "second", ""}));
  // A leading brace alone does not make text JSON: when parsing fails, the text is split as it is.
  EXPECT_EQ(all_lines(split_content_lines("{not json\n}")), (std::vector<std::string>{"{not json", "}"}));
  // Empty text still yields one empty line, never zero lines.
  EXPECT_EQ(all_lines(split_content_lines("")), std::vector<std::string>{""});
}

TEST(LineSamplingTest, LongLinesAreBrokenIntoBoundedLinesWithoutLosingText) {
  auto repeat = [](const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index) text += unit;
    return text;
  };
  std::string rows;
  // Inside a C++ string, "\\n" is a backslash followed by n. The 200 rows therefore form one
  // physical line, breakable only at these escaped feeds.
  for (int number = 1; number <= 200; ++number) rows += (number > 1 ? "\\nrow " : "row ") + std::to_string(number);
  std::string minified = "{";
  // 400 key-value pairs with no blanks, so commas are the only break points this line offers.
  for (int number = 0; number < 400; ++number) minified += "\"k" + std::to_string(number) + "\":" + std::to_string(number) + ",";
  minified += "\"end\":true}";

  struct Case {
    std::string name;
    std::string line;
    // Each piece but the last ends with this text; empty: each is as long as allowed.
    std::string piece_end;
  };
  // Each case pairs a line longer than kMaxLineBytes with the text its pieces should end on, or
  // with an empty text where no break point exists and pieces are cut at the size limit.
  const std::vector<Case> cases = {
      // A command's output in a JSON string: broken at its escaped line feeds.
      {"escaped line feeds", "  \"stdout\": \"" + rows + "\",", "\\n"},
      // An escaped backslash before n is no line feed; blanks are preferred.
      {"escaped backslash", repeat("a\\\\nb ", 600), " "},
      {"minified JSON", minified, ","},
      {"base64", repeat("QUJD", 1500), ""},
      {"multi-byte characters", repeat("\u00e9\u20ac", 800), ""},
  };
  for (const Case& c : cases) {
    // This precondition makes sure the line really is over the limit; otherwise nothing would be
    // broken and the checks below would pass trivially.
    ASSERT_GT(c.line.size(), kMaxLineBytes) << c.name;
    // Short lines around the long one show that breaking stays inside that line and leaves its
    // neighbours whole.
    const auto lines = all_lines(ContentLines("before\n" + c.line + "\nafter"));
    // More than 3 lines means the long line became at least two pieces.
    ASSERT_GT(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines.front(), "before") << c.name;
    EXPECT_EQ(lines.back(), "after") << c.name;
    std::string joined;
    // Indexes from 1 to size − 2 are the pieces of the long line, between "before" and "after".
    for (std::size_t index = 1; index + 1 < lines.size(); ++index) {
      const std::string& piece = lines[index];
      joined += piece;
      EXPECT_LE(piece.size(), kMaxLineBytes) << c.name;
      EXPECT_FALSE(piece.empty()) << c.name;
      // valid_utf8 returns well-formed text unchanged, so any difference means a cut landed inside
      // a multi-byte character.
      EXPECT_EQ(valid_utf8(piece), piece) << c.name << ": a character was split";
      // The last piece holds whatever remains, so it may be short and need not end on a break
      // point.
      if (index + 2 == lines.size()) continue;
      if (c.piece_end.empty()) {
        // Without break points, each piece is at least kMaxLineBytes − 3 bytes. A cut may step
        // back at most 3 bytes, since a UTF-8 character is at most 4 bytes long.
        EXPECT_GT(piece.size() + 4, kMaxLineBytes) << c.name;
      } else {
        // The min keeps substr in range when a piece is shorter than its expected ending.
        EXPECT_EQ(piece.substr(piece.size() - std::min(piece.size(), c.piece_end.size())), c.piece_end) << c.name;
      }
    }
    // Joining the pieces gives back the line byte for byte, so breaking adds and drops nothing.
    EXPECT_EQ(joined, c.line) << c.name;
  }
  // Escaped feeds alone do not cause a break; a line within the limit stays whole.
  EXPECT_EQ(all_lines(ContentLines("before\n" + std::string("  \"stdout\": \"row 1\\nrow 2\""))),
            (std::vector<std::string>{"before", "  \"stdout\": \"row 1\\nrow 2\""}))
      << "a short line stays whole";
  // The second piece is exactly "row 2\n". An over-long line is therefore broken at every escaped
  // feed, not packed up to the limit.
  EXPECT_EQ(all_lines(ContentLines("  \"stdout\": \"" + rows + "\",")).at(1), "row 2\\n");
}

TEST(LineSamplingTest, SampledLinesKeepOnlyTheShownLinesAndSampleAsTheWholeLinesDo) {
  // A JSON string's long line is broken like any other reading of it.
  const std::string long_json_line = "  \"stdout\": \"" + std::string(3 * kMaxLineBytes, 'x') + "\\nrow\"";
  struct Case {
    const char* name;
    std::string text;
  };
  std::string many;
  // Each event ends with a feed, so this text has 200,001 lines, the last one empty.
  for (int number = 1; number <= 200000; ++number) many += "event " + std::to_string(number) + "\n";
  const Case cases[] = {
      {"one line", "only"},
      {"empty", ""},
      {"fewer lines than a sample", "a\nb\nc"},
      {"99 lines", std::string(numbered_words(99).text())},
      {"long lines", "head\n" + long_json_line + "\n" + std::string(5 * kMaxLineBytes, 'y') + "\ntail"},
      {"200,000 lines", many},
  };
  for (const Case& c : cases) {
    const ContentLines whole(c.text);
    const SampledLines sampled(c.text);
    EXPECT_EQ(sampled.size(), whole.size()) << c.name;
    EXPECT_EQ(sampled.samples(), sample_count_for(whole.size())) << c.name;
    // However long the text, only the sampled blocks are kept, at most samples × kLinesPerSample
    // lines.
    EXPECT_LE(sampled.held(), sampled.samples() * kLinesPerSample) << c.name;
    EXPECT_EQ(sample_lines(sampled, sampled.samples()), sample_lines(whole, sample_count_for(whole.size()))) << c.name;
    // Handed over in pieces cut anywhere (inside lines, at their feeds),
    // the text is sampled the same: held whole and read once, given up
    // half-way, or never held and read twice.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kMaxLineBytes + 3, std::size_t{1} << 20}) {
      // hold_up_to is tried as 0, half the text and all of it.
      for (const std::size_t hold_up_to : {std::size_t{0}, c.text.size() / 2, c.text.size()}) {
        if (piece == 1 && hold_up_to > 0 && c.text.size() > 100'000) continue;  // as the others, only slower
        int reads = 0;
        // The callback feeds the text to `take` in pieces, and `reads` counts how many times the
        // text is fed.
        const SampledLines from_pieces(
            [&](const std::function<void(std::string_view)>& take) {
              ++reads;
              for (std::size_t at = 0; at < c.text.size(); at += piece) take(std::string_view(c.text).substr(at, piece));
            },
            hold_up_to);
        const std::string trace = std::string(c.name) + ", pieces of " + std::to_string(piece) + ", held up to " +
                                  std::to_string(hold_up_to);
        EXPECT_EQ(sample_lines(from_pieces, from_pieces.samples()), sample_lines(sampled, sampled.samples())) << trace;
        EXPECT_EQ(from_pieces.size(), whole.size()) << trace;
        EXPECT_LE(from_pieces.held(), from_pieces.samples() * kLinesPerSample) << trace;
        // Only a positive hold_up_to that covers the whole text is read once. Zero, or a limit the
        // text exceeds, costs a second read. Empty text has size 0, so it expects 2 reads.
        EXPECT_EQ(reads, hold_up_to > 0 && hold_up_to >= c.text.size() ? 1 : 2) << trace;
      }
    }
  }
}

TEST(LineSamplingTest, IllFormedUtf8IsReplacedNotThrown) {
  // Each ill-formed sequence becomes the replacement character U+FFFD (bytes EF BF BD). Here a
  // lone 0xFF becomes one U+FFFD.
  EXPECT_EQ(valid_utf8("ok \xff end"), "ok \xEF\xBF\xBD end");
  // A multi-byte sequence cut off at the end of the text becomes a single replacement.
  EXPECT_EQ(valid_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");
  // Well-formed multi-byte text passes through unchanged.
  EXPECT_EQ(valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // A JSON-looking text with a broken string is read as plain text.
  EXPECT_EQ(all_lines(split_content_lines("{\"a\": \"\xC3\"}\nnext")),
            (std::vector<std::string>{"{\"a\": \"\xEF\xBF\xBD\"}", "next"}));
}

TEST(LineSamplingTest, LinesOverTheLineBudgetAreCutAtACharacter) {
  // A line within the default budget comes back as it is, with no note.
  EXPECT_EQ(cut_long_line("short line"), "short line");

  std::string words;
  while (words.size() < 60000) words += "the checkout service answered slowly ";
  // Each chunk is é, a number and a blank, which gives more tokens per character than ordinary
  // words do.
  std::string dense;  // more tokens than characters / 3
  while (dense.size() < 60000) dense += "é" + std::to_string(dense.size()) + " ";

  struct Case {
    std::string name;
    const std::string& line;
    std::size_t max_tokens;
    // 0 here means the expected character count is not fixed; the bounds further down are checked
    // instead.
    std::size_t characters;  // kept, when known
  };
  const std::vector<Case> cases = {
      {"ordinary words keep 15000 characters", words, kMaxLineTokens, 15000},
      {"dense text keeps fewer", dense, kMaxLineTokens, 0},
      {"a smaller cut", dense, 100, 0},
  };
  for (const Case& c : cases) {
    const std::size_t tokens = count_tokens(c.line);
    ASSERT_GT(tokens, c.max_tokens) << c.name;
    const std::string cut = cut_long_line(c.line, c.max_tokens);
    const std::string note = "...[TRUNCATED: line was " + std::to_string(tokens) + " tokens, truncated to ~" +
                             std::to_string(c.max_tokens) + " tokens]";
    // The note records the line's full token count and the budget, and must follow the kept text.
    ASSERT_GT(cut.size(), note.size()) << c.name;
    EXPECT_EQ(cut.substr(cut.size() - note.size()), note) << c.name;
    const std::string kept = cut.substr(0, cut.size() - note.size());
    // The kept part must be an exact prefix of the original line.
    EXPECT_EQ(c.line.compare(0, kept.size(), kept), 0) << c.name;
    EXPECT_EQ(valid_utf8(kept), kept) << c.name << ": a character was split";
    EXPECT_LE(count_tokens(kept), c.max_tokens) << c.name;
    std::size_t characters = 0;
    // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
    for (char ch : kept) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (c.characters != 0) {
      EXPECT_EQ(characters, c.characters) << c.name;
    } else {
      // Dense text keeps fewer than 3 characters per budget token, but more than three quarters of
      // the budget in tokens, so the cut is not far short.
      EXPECT_LT(characters, 3 * c.max_tokens) << c.name;
      EXPECT_GT(count_tokens(kept), c.max_tokens * 3 / 4) << c.name << ": cut far more than needed";
    }
  }
}

// Builds 2000 long lines: "row N " followed by 440 copies of é, each line well over what 8000
// tokens allow ten 5-line samples.
TEST(LineSamplingTest, FittedSamplesCutTheirLinesButKeepEverySample) {
  std::string text;
  for (int number = 1; number <= 2000; ++number) {
    if (number > 1) text += '\n';
    text += "row " + std::to_string(number) + " ";
    for (int character = 0; character < 440; ++character) text += "é";
  }
  const ContentLines lines(text);
  const std::string whole = sample_lines(lines, 10);
  ASSERT_GT(count_tokens(whole), 8000u);
  // The callback says whether a candidate sample text is acceptable. Here that means at most 8000
  // tokens.
  const std::string fitted =
      fitted_sample_lines(lines, 10, [](const std::string& sample) { return count_tokens(sample) <= 8000; });
  EXPECT_LE(count_tokens(fitted), 8000u);
  // The lower bound of 6000 catches cutting far more than needed to fit.
  EXPECT_GT(count_tokens(fitted), 6000u) << "cut far more than needed";
  std::size_t cut = 0;
  for (std::size_t at = fitted.find("...[TRUNCATED: line was "); at != std::string::npos;
       at = fitted.find("...[TRUNCATED: line was ", at + 1)) {
    ++cut;
  }
  // 10 samples of 5 lines each give 50 lines, and every one of them is cut.
  EXPECT_EQ(cut, 50u);
  for (const char* shown : {"     1 | row 1 ", "\n     5 | row 5 ", "\n  2000 | row 2000 ", "lines hidden, lines 6-221"}) {
    EXPECT_NE(fitted.find(shown), std::string::npos) << shown;
  }
  // What fits already is left as it is.
  EXPECT_EQ(fitted_sample_lines(lines, 10, [](const std::string&) { return true; }), whole);
}

}  // namespace
}  // namespace sampling_test
}  // namespace morvane::worker::context_compaction
