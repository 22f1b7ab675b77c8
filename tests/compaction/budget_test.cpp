// The token budget holds for every text that stands for a large tool output:
// the sample in a request and every get_previous_tool_data answer, whatever
// the shape of the output (one huge line, many lines, dense characters).
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/compaction/conversation.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace budget_test {
namespace {

using namespace morvane::testing;

// A fixed pseudo-random sequence, so that every run sees the same outputs.
class Sequence {
 public:
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_ = 12345;
};

std::string base64_text(std::size_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Sequence sequence;
  std::string text(bytes, 'A');
  for (char& c : text) c = alphabet[sequence.next() % 64];
  return text;
}

// Minified JSON records with quotes and non-ASCII text: one line.
std::string minified_records(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t number = 0; text.size() < bytes; ++number) {
    if (number > 0) text += ',';
    text += fmt::format(R"({{"id":{},"pod":"checkout-7f9-{}","note":"café ☕ retry {}","tags":["a","b"]}})", number,
                        number % 97, number % 13);
  }
  return text + "]";
}

// A command tool's result, as the command tools write it.
std::string command_result(const std::string& stdout_text) {
  return encode_line(OrderedJson{{"success", true},
                          {"exit_code", 0},
                          {"stdout", stdout_text},
                          {"stderr", ""},
                          {"command", "cat dump"}});
}

// A log whose every 50th line is a very long one.
std::string log_with_long_lines(std::size_t bytes) {
  std::string text;
  Sequence sequence;
  for (std::size_t number = 1; text.size() < bytes; ++number) {
    if (number > 1) text += '\n';
    text += fmt::format("2026-12-13T10:00:{:02}Z WARN über-service req={:06} ", number % 60, number);
    if (number % 50 == 0) text += base64_text(6000 + sequence.next() % 4000);
  }
  return text;
}

// The numbers of the numbered lines in a text ("   12 | ..." or ">>>    12 | ...").
std::vector<std::size_t> line_numbers(const std::string& text) {
  static const std::regex numbered(R"((?:^|\n)(?:>>> |    )?\s*(\d+) \| )");
  std::vector<std::size_t> numbers;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), numbered); match != std::sregex_iterator(); ++match) {
    numbers.push_back(std::stoul((*match)[1].str()));
  }
  return numbers;
}

// Tokens of an answer as the model receives it: with the tool's success flag.
std::size_t sent_tokens(const OrderedJson& answer) {
  OrderedJson sent{{"success", true}};
  for (auto item = answer.begin(); item != answer.end(); ++item) sent[item.key()] = *item;
  return count_tokens(encode_line(sent));
}

class BudgetTest : public ::testing::Test {
 protected:
  void TearDown() override { cleanup_tool_data_store(investigation_); }

  std::string investigation_ = std::string("budget-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(BudgetTest, EveryShapeOfLargeOutputStaysWithinTheBudget) {
  struct Case {
    std::string name;
    std::string content;
    std::string pattern;  // matches many lines
  };
  const std::vector<Case> cases = {
      {"one stdout line of minified JSON", command_result(minified_records(800'000)), "checkout"},
      {"one stdout line of base64", command_result(base64_text(800'000)), "[A-Z]"},
      {"stdout of a log with long lines", command_result(log_with_long_lines(800'000)), "WARN"},
      {"plain text, one line of base64", base64_text(800'000), "[0-9]"},
      {"plain log with long lines", log_with_long_lines(800'000), "req="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "call_big";
    OrderedJson conversation = OrderedJson::array({user("look"), assistant_calls({{id, "bash_execute_command"}}), tool(id, c.content)});

    // The current question's request carries the sample.
    const OrderedJson request = compact_messages_for_context(conversation, investigation_);
    const std::string sample = request.at(2).at("content");
    EXPECT_EQ(sample.rfind("[LARGE OUTPUT - ", 0), 0u) << sample.substr(0, 200);
    EXPECT_NE(sample.find("**Output exceeds 25k tokens.**"), std::string::npos);
    EXPECT_LE(count_tokens(sample), kToolDataTokenLimit);
    const std::vector<std::size_t> sampled = line_numbers(sample);
    EXPECT_GE(sampled.size(), 10u);
    EXPECT_EQ(std::set<std::size_t>(sampled.begin(), sampled.end()).size(), sampled.size()) << "a line shown twice";

    // Every read of the stored output fits as well.
    ToolDataQuery view;
    ToolDataQuery range;
    range.start_line = 1;
    ToolDataQuery grep;
    grep.pattern = c.pattern;
    grep.limit = 500;
    for (const ToolDataQuery& query : {view, range, grep}) {
      const OrderedJson answer = get_tool_data_with_grep(investigation_, id, query);
      ASSERT_FALSE(answer.contains("error")) << answer.dump().substr(0, 300);
      EXPECT_LE(sent_tokens(answer), kToolDataTokenLimit);
      const std::string data = answer.contains("data") ? answer.at("data").get<std::string>()
                                                       : answer.at("matches_with_context").dump();
      EXPECT_GT(data.size(), 1000u) << "an answer should still show something";
    }
    const OrderedJson ranged = get_tool_data_with_grep(investigation_, id, range);
    EXPECT_EQ(ranged.at("hint").get<std::string>().rfind("⚠️ OUTPUT TRUNCATED: Result exceeded 25000 token limit.", 0),
              0u);
    const OrderedJson viewed = get_tool_data_with_grep(investigation_, id, view);
    EXPECT_EQ(viewed.at("sampled"), true);
    EXPECT_EQ(viewed.at("hint").get<std::string>().rfind("Large output (", 0), 0u);
    cleanup_tool_data_store(investigation_);
  }
}

}  // namespace
}  // namespace budget_test
}  // namespace morvane::worker::context_compaction
