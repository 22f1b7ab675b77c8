// Answers read without a server: JSON depth, and how long a 429 or 503 asks
// the client to wait.
#include <gtest/gtest.h>

#include <string>

#include "common/http/client.h"

namespace morvane::http {
namespace answer_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HttpJson, NestingPastTheLimitIsRefusedBeforeParsing) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')));
  for (const auto& text : {nested(kMaxJsonDepth + 1, '[', ']'), nested(1'000'000, '[', ']'),
                           std::string(1'000'000, '[')}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("deeper than 512"), std::string::npos) << value.error();
  }
  // Brackets inside strings, escaped quotes included, do not count.
  const std::string in_string = "{\"a\":\"\\\"" + std::string(2000, '[') + "\"}";
  ASSERT_TRUE(parse_json(in_string));
  EXPECT_EQ(parse_json(in_string)->at("a").get<std::string>().size(), 2001u);
}

TEST(HttpJson, InvalidTextFailsWithoutQuotingIt) {
  auto value = parse_json("{\"key\": \"sk-secret-value\", oops}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().find("sk-secret"), std::string::npos) << value.error();
}

TEST(HttpRetryWait, HeadersDecideTheWaitWithinBounds) {
  // A fixed "now": Tue, 14 Nov 2023 22:13:20 GMT.
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    const char* what;
    Headers headers;
    int retry_index;
    milliseconds expected;
  };
  const Case cases[] = {
      {"Retry-After seconds", {{"Retry-After", "7"}}, 0, seconds(7)},
      {"Retry-After fraction", {{"retry-after", " 1.5 "}}, 0, milliseconds(1500)},
      {"Retry-After date", {{"Retry-After", "Tue, 14 Nov 2023 22:13:50 GMT"}}, 0, seconds(30)},
      {"Retry-After date past", {{"Retry-After", "Tue, 14 Nov 2023 22:00:00 GMT"}}, 0, seconds(0)},
      {"Retry-After huge", {{"Retry-After", "99999999999999999999999999"}}, 0, seconds(60)},
      {"Retry-After negative falls back", {{"Retry-After", "-5"}}, 0, seconds(1)},
      {"Retry-After garbage falls back", {{"Retry-After", "soon"}}, 1, seconds(2)},
      {"Retry-After wins over reset", {{"X-RateLimit-Reset", "30"}, {"Retry-After", "2"}}, 0, seconds(2)},
      {"garbage Retry-After, then reset", {{"Retry-After", "later"}, {"RateLimit-Reset", "3"}}, 0, seconds(3)},
      {"reset seconds", {{"X-RateLimit-Reset", "12"}}, 0, seconds(12)},
      {"reset epoch seconds", {{"X-RateLimit-Reset", "1700000020"}}, 0, seconds(20)},
      {"reset epoch milliseconds", {{"X-RateLimit-Reset", "1700000004500"}}, 0, milliseconds(4500)},
      {"reset epoch past", {{"RateLimit-Reset", "1699999000"}}, 0, seconds(0)},
      {"reset epoch far future", {{"X-RateLimit-Reset", "1800000000"}}, 0, seconds(60)},
      {"reset huge", {{"X-RateLimit-Reset", "184467440737095516150000"}}, 0, seconds(60)},
      {"reset garbage falls back", {{"X-RateLimit-Reset", "0x10"}}, 2, seconds(4)},
      {"reset empty falls back", {{"RateLimit-Reset", ""}}, 0, seconds(1)},
      {"no header", {}, 0, seconds(1)},
      {"no header, later retry", {}, 2, seconds(4)},
      {"no header, absurd index", {}, 1000, seconds(32)},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_wait(c.headers, c.retry_index, now), c.expected) << c.what;
}

}  // namespace
}  // namespace answer_test
}  // namespace morvane::http
