// White space: the C locale's blanks for commands and messages, Unicode's for
// the worker's output lines.
#include "common/text.h"

#include <gtest/gtest.h>

namespace text_test {
namespace {

using morvane::Blanks;

TEST(Trim, EachKindOfBlanksTakesItsOwnSet) {
  struct Case {
    std::string_view text;
    Blanks blanks;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\v\f\r\nls -la \n", Blanks::ascii, "ls -la"},
      {"\xC2\xA0x\xE2\x80\x83", Blanks::ascii, "\xC2\xA0x\xE2\x80\x83"},  // no-break and em space stay
      {"\xC2\xA0x\xE2\x80\x83", Blanks::unicode, "x"},
      {" \xE3\x80\x80{\"id\":1}\r", Blanks::unicode, "{\"id\":1}"},
      {"\xE2\x80\x8B", Blanks::unicode, "\xE2\x80\x8B"},  // zero width space is not white space
      {"", Blanks::ascii, ""},
      {" \t", Blanks::ascii, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(morvane::trim(c.text, c.blanks), c.trimmed) << c.text;
  EXPECT_TRUE(morvane::is_blank("\n\t "));
  EXPECT_FALSE(morvane::is_blank("\xC2\xA0"));
  EXPECT_TRUE(morvane::is_blank("\xC2\xA0", Blanks::unicode));
}

}  // namespace
}  // namespace text_test
