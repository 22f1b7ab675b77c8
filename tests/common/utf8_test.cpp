// UTF-8 checks and repair against a plain byte-by-byte reference, on the
// forms that are easy to get wrong and on long texts where the word-at-a-time
// paths and the repair's blocks come into play.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace utf8_test {
namespace {

using morvane::is_valid_utf8;
using morvane::to_valid_utf8;

// The well-formed byte ranges of each sequence shape, as the Unicode
// standard's table of well-formed UTF-8 lists them.
struct Shape {
  unsigned char ranges[4][2];
  size_t length;
};
constexpr Shape kShapes[] = {
    {{{0x00, 0x7F}}, 1},
    {{{0xC2, 0xDF}, {0x80, 0xBF}}, 2},
    {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}, 3},
    {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
    {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
};

// Repairs one byte position at a time: a well-formed sequence is kept, else
// the longest prefix that some shape allows becomes one U+FFFD.
std::string plain_repair(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t longest = 0;  // the longest prefix that a shape allows
    bool whole = false;
    for (const Shape& shape : kShapes) {
      size_t matched = 0;
      while (matched < shape.length && at + matched < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at + matched]);
        if (byte < shape.ranges[matched][0] || byte > shape.ranges[matched][1]) break;
        ++matched;
      }
      if (matched == shape.length) whole = true;
      longest = std::max(longest, matched);
    }
    if (whole) {
      out.append(text.substr(at, longest));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += std::max<size_t>(longest, 1);
  }
  return out;
}

TEST(Utf8Repair, AwkwardFormsAgreeWithThePlainRepair) {
  struct Case {
    const char* name;
    std::string text;
    std::string repaired;  // empty: compare with the plain repair only
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII", "plain text, 16+ bytes of it", "plain text, 16+ bytes of it"},
      {"every length at its limits", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", ""},
      {"overlong two bytes", "a\xC0\xAF" "b", "a" + replacement + replacement + "b"},
      {"overlong C1", "\xC1\xBF", replacement + replacement},
      {"overlong three bytes", "\xE0\x80\xAF", replacement + replacement + replacement},
      {"overlong four bytes", "\xF0\x80\x80\xAF", replacement + replacement + replacement + replacement},
      {"surrogates", "\xED\xA0\x80x\xED\xBF\xBF", replacement + replacement + replacement + "x" + replacement +
                                                   replacement + replacement},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"F5 and above", "\xF5\x80\xF8\x88\x80\x80\x80\xFF\xFE", ""},
      {"lone continuation bytes", "\x80\xBF" "abc", replacement + replacement + "abc"},
      {"truncated two at the end", "ok\xC3", "ok" + replacement},
      {"truncated three at the end", "ok\xE2\x82", "ok" + replacement},
      {"truncated four at the end", "ok\xF0\x9F\x98", "ok" + replacement},
      {"truncated then ASCII", "\xF0\x9F\x98" "a\xE2\x82" "b", replacement + "a" + replacement + "b"},
      {"truncated then a new lead", "\xE2\x82\xE2\x82\xAC", replacement + "\xE2\x82\xAC"},
      {"mixed", "caf\xC3\xA9 \xFF 日本 \xED\xA0\x80 😀 \xF0\x9F\x98 end", ""},
      {"ill-formed after a long ASCII run", std::string(37, 'x') + "\x80" + std::string(9, 'y') + "\xC3", ""},
  };
  for (const Case& c : cases) {
    const std::string expected = plain_repair(c.text);
    if (!c.repaired.empty() || c.text.empty()) {
      EXPECT_EQ(expected, c.repaired) << c.name << " (the reference)";
    }
    EXPECT_EQ(to_valid_utf8(c.text), expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.text), expected == c.text) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text))) << c.name;
  }
}

// Long texts of ASCII runs, well-formed characters and ill-formed bytes in
// random order, some longer than the repair's blocks, so that ill-formed and
// truncated sequences fall on every offset within a word and across blocks.
TEST(Utf8Repair, LongMixedTextsAgreeWithThePlainRepair) {
  const std::vector<std::string> parts = {
      "a", "0123456789abcdefghij", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xFF", "\x80",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80", "\n",
  };
  std::mt19937 random(20261215);
  for (const size_t length : {size_t{1}, size_t{7}, size_t{15}, size_t{100}, size_t{70000}, size_t{200000}}) {
    for (int round = 0; round < 6; ++round) {
      std::string text;
      while (text.size() < length) text += parts[random() % parts.size()];
      // A few texts that stay well-formed for most of their length.
      if (round == 5) text = std::string(length, 'z') + "\xE2\x82";
      const std::string expected = plain_repair(text);
      ASSERT_EQ(to_valid_utf8(text), expected) << "length " << length << ", round " << round;
      EXPECT_EQ(is_valid_utf8(text), expected == text);
    }
  }
  // A block (64 KiB) that is ill-formed all through and ends on the start
  // of a long ASCII run or of a four-byte character: the output outgrows
  // the input most there.
  for (const std::string& tail : {std::string(100000, 'a'), std::string("\xF0\x9F\x98\x80") + "end"}) {
    for (const size_t before : {size_t{65534}, size_t{65535}, size_t{65536}}) {
      const std::string text = std::string(before, '\xFF') + tail;
      ASSERT_EQ(to_valid_utf8(text), plain_repair(text)) << before << " ill-formed bytes first";
    }
  }
  // Random bytes of every value.
  std::string noise(300000, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  EXPECT_EQ(to_valid_utf8(noise), plain_repair(noise));
}

// Long runs of well-formed characters of every length, checked many bytes
// at a time: sequences across every offset of a block and one ill-formed
// form at every offset, the ones a wider check could let through most (a
// second byte out of its lead's range, a byte that never occurs, a
// sequence cut short or run long).
TEST(Utf8Repair, OneIllFormedFormAtEveryOffsetOfWellFormedText) {
  const std::vector<std::string> characters = {
      "a", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE6\x97\xA5", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xE4\xB8\x80"};
  const std::vector<std::string> ill_formed = {
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xC0\x80", "\xC1\xBF",
      "\xF5\x80\x80\x80", "\xFF", "\x80", "\xE6\x97", "\xF0\x9F\x98", "\xC3", "\xE6\x97\xA5\xA5",
      "\xC3\xA9\x80"};
  std::mt19937 random(20261216);
  auto well_formed = [&](size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += characters[random() % characters.size()];
    return text;
  };
  for (size_t offset = 0; offset < 200; ++offset) {
    // Well-formed: a run starting at every offset of a block.
    const std::string text = std::string(offset, 'x') + well_formed(300);
    ASSERT_TRUE(is_valid_utf8(text)) << "offset " << offset;
    ASSERT_EQ(to_valid_utf8(text), text) << "offset " << offset;
    for (const std::string& bad : ill_formed) {
      const std::string broken = well_formed(offset) + bad + well_formed(150);
      const std::string expected = plain_repair(broken);
      ASSERT_NE(expected, broken);
      ASSERT_FALSE(is_valid_utf8(broken)) << "offset " << offset << ", " << bad.size() << " bytes";
      ASSERT_EQ(to_valid_utf8(broken), expected) << "offset " << offset;
    }
    // Cut at the very end.
    const std::string cut = well_formed(offset + 64) + "\xF0\x9F\x98";
    ASSERT_FALSE(is_valid_utf8(cut));
    ASSERT_EQ(to_valid_utf8(cut), plain_repair(cut));
  }
}

TEST(Utf8SequenceLength, GivesTheMaximalPrefixOfAnIllFormedSequence) {
  struct Case {
    std::string_view text;
    size_t length, maximal;
  };
  const Case cases[] = {
      {"a", 1, 1},           {"\xC3\xA9", 2, 2},         {"\xE2\x82\xAC", 3, 3}, {"\xF0\x9F\x98\x80", 4, 4},
      {"\xE2\x82", 0, 2},    {"\xF0\x9F\x98" "a", 0, 3}, {"\xE0\x80", 0, 1},     {"\xF4\x90", 0, 1},
      {"\x80", 0, 1},        {"\xFF", 0, 1},             {"\xC3" "a", 0, 1},
  };
  for (const Case& c : cases) {
    size_t maximal = 0;
    EXPECT_EQ(morvane::utf8_sequence_length(c.text, maximal), c.length) << c.text;
    EXPECT_EQ(maximal, c.maximal) << c.text;
  }
}

}  // namespace
}  // namespace utf8_test
