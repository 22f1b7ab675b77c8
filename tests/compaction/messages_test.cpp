// Compaction of a conversation for a model request and its reconstruction
// before the save.
#include <gtest/gtest.h>

#include <string>

#include "tests/compaction/conversation.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace messages_test {
namespace {

using namespace morvane::testing;

// Each test uses its own investigation and drops its store entry at the end.
class CompactionTest : public ::testing::Test {
 protected:
  void TearDown() override { cleanup_tool_data_store(investigation_); }

  std::string investigation_ = std::string("compaction-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// A log of 2000 lines and about 40,000 tokens.
const std::string& big_log() {
  static const std::string text = log_text(2000, 7);
  return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t position = text.find(part); position != std::string::npos; position = text.find(part, position + 1)) ++count;
  return count;
}

std::string content_of(const OrderedJson& message) { return message.at("content").get<std::string>(); }

TEST_F(CompactionTest, ALargeOutputOfTheCurrentQuestionIsSampledAndSavedWhole) {
  ASSERT_GT(count_tokens(big_log()), kToolDataTokenLimit);
  const OrderedJson conversation = OrderedJson::array({system_message("You investigate."), user("why is checkout slow?"),
                                         assistant_calls({{"call_logs", "fetch_logs", R"({"service":"checkout"})"}}),
                                         tool("call_logs", big_log())});
  const OrderedJson before = conversation;

  const OrderedJson request = compact_messages_for_context(conversation, investigation_);
  EXPECT_EQ(conversation, before);
  ASSERT_EQ(request.size(), 4u);
  const std::string sampled = content_of(request[3]);
  const std::string head = "[LARGE OUTPUT - 2000 lines, " + std::to_string(count_tokens(big_log())) +
                           " tokens] Showing 10 evenly-spaced samples:\n\n";
  EXPECT_EQ(sampled.substr(0, head.size()), head);
  const std::string tail =
      "\n\n**Output exceeds 25k tokens.** Use get_previous_tool_data with pattern='...' to search, or "
      "start_line/end_line to read ranges. [ID: call_logs]";
  EXPECT_EQ(sampled.substr(sampled.size() - tail.size()), tail);
  EXPECT_EQ(count_of(sampled, " | 2026-12-13T"), 50u);  // 10 samples of 5 lines
  EXPECT_EQ(count_of(sampled, " lines hidden, lines "), 9u);
  EXPECT_NE(sampled.find("\n     5 | "), std::string::npos);
  EXPECT_NE(sampled.find("\n... (216 lines hidden, lines 6-221) ...\n\n   222 | "), std::string::npos);
  EXPECT_NE(sampled.find("\n  2000 | "), std::string::npos);
  EXPECT_LT(count_tokens(sampled), 2000u);
  EXPECT_EQ(request[3].at("tool_call_id"), "call_logs");

  // The conversation as saved keeps the full output.
  EXPECT_EQ(reconstruct_messages_for_db(conversation, investigation_), conversation);
  // A request list given back is restored from the store.
  const OrderedJson restored = reconstruct_messages_for_db(request, investigation_);
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(restored[3], (OrderedJson{{"role", "tool"},
                               {"tool_call_id", "call_logs"},
                               {"content", big_log()},
                               {"tool_name", "fetch_logs"},
                               {"data", big_log()}}));
}

// A large JSON result is parsed once per compaction and shared by the stored
// record and the samples; the samples are the same whether the record is made
// in that compaction or was stored by an earlier one, and the message's other
// members keep their values and order. (Each path has its own call id, so
// neither reads the other's remembered samples.)
TEST_F(CompactionTest, SamplesOfAJsonResultDoNotDependOnWhenItsRecordWasStored) {
  auto question = [](const std::string& id, bool answered) {
    OrderedJson result_message = tool(id, tool_result(big_log()));
    result_message["name"] = "fetch_logs";
    OrderedJson messages = OrderedJson::array({user("Why?"), assistant_calls({{id, "fetch_logs"}}), result_message});
    if (answered) {
      messages.push_back(assistant("Timeouts."));
      messages.push_back(user("And now?"));
    }
    return messages;
  };

  const OrderedJson made_here = compact_messages_for_context(question("call_made", false), investigation_);
  // Stored first as an older result (a placeholder, no samples), then sampled.
  ASSERT_NE(content_of(compact_messages_for_context(question("call_stored", true), investigation_)[2])
                .find("[Data compacted - fetch_logs]"),
            std::string::npos);
  const OrderedJson stored_first = compact_messages_for_context(question("call_stored", false), investigation_);

  std::string made_text = content_of(made_here[2]);
  std::string stored_text = content_of(stored_first[2]);
  EXPECT_EQ(made_text.rfind("[LARGE OUTPUT - ", 0), 0u);
  made_text.replace(made_text.rfind("call_made"), 9, "call_x");
  stored_text.replace(stored_text.rfind("call_stored"), 11, "call_x");
  EXPECT_EQ(made_text, stored_text);

  const OrderedJson original = question("call_made", false)[2];
  ASSERT_EQ(made_here[2].size(), original.size());
  auto key = made_here[2].begin();
  for (auto member = original.begin(); member != original.end(); ++member, ++key) {
    EXPECT_EQ(key.key(), member.key());
    if (member.key() != "content") {
      EXPECT_EQ(*key, *member);
    }
  }
}

// An output of many bytes is read for samples while its tokens are
// counted; when the count stays within the budget it goes whole, as any
// output within the budget does.
TEST_F(CompactionTest, AnOutputOfManyBytesAndFewTokensStaysWhole) {
  std::string sparse;
  while (sparse.size() < 150 * 1024) sparse += "ok" + std::string(120, ' ') + "\n";
  ASSERT_LE(count_tokens(sparse), kToolDataTokenLimit);
  const OrderedJson conversation = OrderedJson::array(
      {user("q"), assistant_calls({{"call_sparse", "fetch_logs"}}), tool("call_sparse", sparse)});
  const OrderedJson request = compact_messages_for_context(conversation, investigation_);
  ASSERT_EQ(request.size(), 3u);
  EXPECT_EQ(content_of(request[2]), sparse);
}

TEST_F(CompactionTest, EqualLargeOutputsOfDifferentCallsEachNameTheirOwnId) {
  const OrderedJson conversation = OrderedJson::array({user("q"), assistant_calls({{"call_a", "fetch_logs"}, {"call_b", "fetch_logs"}}),
                                         tool("call_a", big_log()), tool("call_b", big_log())});
  for (int request = 0; request < 2; ++request) {  // the second request samples from what the first kept
    const OrderedJson compacted = compact_messages_for_context(conversation, investigation_);
    const std::string a = content_of(compacted[2]);
    const std::string b = content_of(compacted[3]);
    EXPECT_EQ(a.substr(a.size() - 12), "[ID: call_a]") << a.substr(a.size() - 40);
    EXPECT_EQ(b.substr(b.size() - 12), "[ID: call_b]") << b.substr(b.size() - 40);
    EXPECT_EQ(a.substr(0, a.size() - 12), b.substr(0, b.size() - 12));
  }
}

TEST_F(CompactionTest, ANewQuestionTurnsEveryEarlierToolResultIntoAPlaceholder) {
  const std::string small = tool_result("pod checkout-7f9 restarted 3 times");
  const OrderedJson conversation = OrderedJson::array({
      system_message("You investigate."),
      user("first question"),
      assistant_calls({{"c_small", "fetch_pods"}, {"c_big", "fetch_logs"}}),
      tool("c_small", small),
      tool("c_big", big_log()),
      assistant_calls({{"c_seen", "get_previous_tool_data", R"({"tool_call_id": "c_big", "pattern": "ERROR"})"},
                       {"c_args", "get_previous_tool_data", R"({"pattern": "x"})"}}),
      tool("c_seen", tool_result("matches")),
      tool("c_args", tool_result("matches")),
      tool("c_orphan", "[Data compacted] was never stored"),
      tool("c_old_sample", "[LARGE OUTPUT - 9 lines, 1 tokens] old"),
      assistant(""),  // an empty answer stays: a new question filters nothing
      user("second question"),
      assistant_calls({{"c_new", "fetch_logs"}}),
      tool("c_new", big_log()),
  });
  const OrderedJson before = conversation;

  const OrderedJson request = compact_messages_for_context(conversation, investigation_);
  EXPECT_EQ(conversation, before);
  ASSERT_EQ(request.size(), conversation.size());
  EXPECT_EQ(content_of(request[3]),
            "[Data compacted - fetch_pods] Output ≤25k tokens. Use get_previous_tool_data to retrieve the full data. "
            "[ID: c_small]");
  EXPECT_EQ(content_of(request[4]),
            "[Data compacted - fetch_logs] Output exceeds 25k tokens. Use get_previous_tool_data with pattern='...' to "
            "search, or start_line/end_line to read ranges. [ID: c_big]");
  EXPECT_EQ(content_of(request[6]),
            "[get_previous_tool_data result - data already shown to agent] SOURCE tool_call_id: 'c_big' (to re-fetch: "
            "get_previous_tool_data(tool_call_id='c_big')).");
  EXPECT_EQ(content_of(request[7]),
            R"([get_previous_tool_data result - data already shown to agent] Arguments: {"pattern": "x"})");
  // Contents that are placeholders already: "[Data compacted]" is small,
  // "[LARGE OUTPUT" large; neither is stored.
  EXPECT_EQ(content_of(request[8]),
            "[Data compacted - unknown] Output ≤25k tokens. Use get_previous_tool_data to retrieve the full data. "
            "[ID: c_orphan]");
  EXPECT_EQ(content_of(request[9]).rfind("[Data compacted - unknown] Output exceeds 25k tokens.", 0), 0u);
  EXPECT_EQ(request[10], conversation[10]);
  // The output of the new question is over the budget: sampled.
  EXPECT_EQ(content_of(request[13]).rfind("[LARGE OUTPUT - 2000 lines, ", 0), 0u);
  // Untouched members of a replaced message stay.
  EXPECT_EQ(request[3].at("role"), "tool");
  EXPECT_EQ(request[3].at("tool_call_id"), "c_small");

  // The placeholder's id reads the full, small output back whole.
  const OrderedJson answer = get_tool_data_with_grep(investigation_, "c_small", ToolDataQuery{});
  EXPECT_EQ(answer.at("data"), "pod checkout-7f9 restarted 3 times");
  EXPECT_EQ(answer.at("tool_name"), "fetch_pods");
  EXPECT_EQ(get_tool_data_with_grep(investigation_, "c_orphan", ToolDataQuery{}).at("error"),
            "Invalid tool_call_id: 'c_orphan'");
  EXPECT_EQ(get_tool_data_with_grep(investigation_, "c_seen", ToolDataQuery{}).at("error"),
            "Invalid tool_call_id: 'c_seen'");

  // Saving the request form puts every stored output back.
  const OrderedJson restored = reconstruct_messages_for_db(request, investigation_);
  EXPECT_EQ(restored[3].at("content"), small);
  EXPECT_EQ(restored[3].at("tool_name"), "fetch_pods");
  EXPECT_EQ(restored[3].at("data"), OrderedJson::parse(small));
  EXPECT_EQ(restored[4].at("content"), big_log());
  EXPECT_EQ(restored[6], request[6]);  // get_previous_tool_data results stay as they are
  EXPECT_EQ(restored[8], request[8]);  // nothing stored: kept (and logged)
  EXPECT_EQ(restored[13].at("content"), big_log());
}

TEST_F(CompactionTest, WithinOneQuestionOlderTurnsArePlaceholdersAndTheLastTurnStaysWhole) {
  const std::string small = tool_result("disk 91% full");
  const OrderedJson conversation = OrderedJson::array({
      user("why is the disk full?"),
      tool("c_before_any_turn", big_log()),
      assistant_calls({{"c1", "fetch_disk"}, {"c2", "fetch_logs"}, {"c3", "get_previous_tool_data", R"({"limit": 5})"}}),
      tool("c1", small),
      tool("c2", big_log()),
      tool("c3", tool_result("seen")),
      assistant("  \n"),
      assistant_calls({{"c4", "fetch_disk"}, {"c5", "fetch_logs"}}),
      tool("c4", small),
      tool("c5", big_log()),
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c6"}, {"content", nullptr}},
  });

  const OrderedJson request = compact_messages_for_context(conversation, investigation_);
  // The blank assistant answer and the tool message without content are dropped.
  ASSERT_EQ(request.size(), conversation.size() - 2);
  EXPECT_EQ(content_of(request[1]).rfind("[LARGE OUTPUT - 2000 lines", 0), 0u);  // pass one only
  EXPECT_EQ(request[2], conversation[2]);
  EXPECT_EQ(content_of(request[3]).rfind("[Data compacted - fetch_disk] Output ≤25k tokens.", 0), 0u);
  EXPECT_EQ(content_of(request[4]),
            "[Data compacted - fetch_logs] Output exceeds 25k tokens. Use get_previous_tool_data with pattern='...' to "
            "search, or start_line/end_line to read ranges. [ID: c2]");
  EXPECT_EQ(content_of(request[5]),
            R"([get_previous_tool_data result - data already shown to agent] Arguments: {"limit": 5})");
  EXPECT_EQ(request[6], conversation[7]);  // the last turn's call, kept with its null content
  EXPECT_EQ(request[7], conversation[8]);
  EXPECT_EQ(content_of(request[8]).rfind("[LARGE OUTPUT - 2000 lines", 0), 0u);

  EXPECT_EQ(get_tool_data_with_grep(investigation_, "c1", ToolDataQuery{}).at("data"), "disk 91% full");
  EXPECT_EQ(get_tool_data_with_grep(investigation_, "c5", ToolDataQuery{}).at("total_lines"), 2000);
}

TEST_F(CompactionTest, OneTurnKeepsEveryMessageAndLargeOutputsAreSampled) {
  const OrderedJson conversation = OrderedJson::array({
      user("question"),
      assistant(""),
      assistant_calls({{"c1", "fetch_logs"}, {"c2", "get_previous_tool_data", R"({"tool_call_id": "x"})"}}),
      tool("c1", big_log()),
      tool("c2", big_log()),  // answers of get_previous_tool_data are never sampled
      tool("", big_log()),    // no id: nothing to store it under
  });
  const OrderedJson request = compact_messages_for_context(conversation, investigation_);
  ASSERT_EQ(request.size(), conversation.size());
  EXPECT_EQ(request[1], conversation[1]);
  EXPECT_EQ(content_of(request[3]).rfind("[LARGE OUTPUT - 2000 lines", 0), 0u);
  EXPECT_EQ(request[4], conversation[4]);
  EXPECT_EQ(request[5], conversation[5]);
}

TEST_F(CompactionTest, AConversationWithoutToolResultsIsReturnedAsItIs) {
  const OrderedJson conversation = OrderedJson::array({user("hello"), assistant(""), assistant("hi")});
  EXPECT_EQ(compact_messages_for_context(conversation, investigation_), conversation);
  // The run's entry exists from the first compaction on.
  EXPECT_EQ(get_tool_data_with_grep(investigation_, "any", ToolDataQuery{}).at("available_tool_call_ids"), "\n  (none)");
}

TEST_F(CompactionTest, StoredPlaceholdersAreRestoredByTheIdTheyName) {
  const std::string small = tool_result("queue depth 12");
  compact_messages_for_context(OrderedJson::array({user("q1"), assistant_calls({{"c1", "fetch_queue"}}), tool("c1", small),
                                            user("q2")}),
                               investigation_);
  const OrderedJson stored = OrderedJson{{"role", "tool"},
                           {"tool_call_id", "c1"},
                           {"content", small},
                           {"tool_name", "fetch_queue"},
                           {"data", OrderedJson::parse(small)}};
  const OrderedJson saved = OrderedJson::array({
      OrderedJson{{"role", "tool"}, {"tool_call_id", nullptr}, {"content", "[Data compacted] see [ID:  c1] for it"}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", ""}, {"content", "[LARGE OUTPUT] (TOOL_CALL_ID: c1) gone"}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "[Data compacted - fetch_queue] short"}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", small}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c9"}, {"content", "[Data compacted] [ID: c9]"}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c9"}, {"content", "fresh output"}},
      OrderedJson{{"role", "user"}, {"content", "[Data compacted] [ID: c1]"}},
  });
  const OrderedJson restored = reconstruct_messages_for_db(saved, investigation_);
  ASSERT_EQ(restored.size(), saved.size());
  EXPECT_EQ(restored[0], stored);
  EXPECT_EQ(restored[1], stored);
  EXPECT_EQ(restored[2], stored);
  EXPECT_EQ(restored[3], saved[3]);  // same content: kept as it is
  EXPECT_EQ(restored[4], saved[4]);  // nothing stored for c9: kept
  EXPECT_EQ(restored[5], saved[5]);
  EXPECT_EQ(restored[6], saved[6]);  // not a tool message

  cleanup_tool_data_store(investigation_);
  EXPECT_EQ(reconstruct_messages_for_db(saved, investigation_), saved);  // no entry: as it is
}

TEST_F(CompactionTest, IllFormedTextInAnOutputDoesNotThrow) {
  std::string broken = big_log();
  broken.insert(100, "\xff\xfe");
  broken += "\ntail \xC3";
  const OrderedJson conversation =
      OrderedJson::array({user("q"), assistant_calls({{"c1", "fetch_logs"}}), tool("c1", broken), user("next")});
  OrderedJson request;
  ASSERT_NO_THROW(request = compact_messages_for_context(conversation, investigation_));
  ToolDataQuery query;
  query.pattern = "tail";
  const OrderedJson answer = get_tool_data_with_grep(investigation_, "c1", query);
  EXPECT_EQ(answer.at("match_count"), 1);
  EXPECT_NO_THROW(encode_line(answer));
  EXPECT_NO_THROW(encode_line(compact_messages_for_context(
      OrderedJson::array({user("q"), assistant_calls({{"c2", "fetch_logs"}}), tool("c2", broken)}), investigation_)));
}

}  // namespace
}  // namespace messages_test
}  // namespace morvane::worker::context_compaction
