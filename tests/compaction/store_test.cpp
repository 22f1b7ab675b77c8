// The life of an investigation's stored tool outputs across runs and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "tests/compaction/conversation.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/tool_data_store.h"

namespace morvane::worker::context_compaction {
namespace store_test {
namespace {

using namespace morvane::testing;

// A finished first question whose one tool result gets stored.
OrderedJson answered_question(const std::string& id, const std::string& output) {
  return OrderedJson::array({user("first"), assistant_calls({{id, "fetch_metrics"}}), tool(id, tool_result(output)),
                      assistant("cpu is fine"), user("next")});
}

OrderedJson read(const std::string& investigation, const std::string& id) {
  return get_tool_data_with_grep(investigation, id, ToolDataQuery{});
}

TEST(ToolDataStoreTest, TheEntryLivesUntilTheLastRunOfTheInvestigationCleansUp) {
  const std::string investigation = "store-two-runs";
  {
    ToolDataRun first(investigation);
    ToolDataRun second(investigation);
    compact_messages_for_context(answered_question("c1", "cpu 12%"), investigation);
    compact_messages_for_context(answered_question("c2", "cpu 14%"), investigation);

    first.cleanup();
    EXPECT_TRUE(has_tool_data_entry(investigation));
    EXPECT_EQ(read(investigation, "c1").at("data"), "cpu 12%");
    first.cleanup();  // once only
    EXPECT_TRUE(has_tool_data_entry(investigation));

    second.cleanup();
    EXPECT_FALSE(has_tool_data_entry(investigation));
    EXPECT_EQ(read(investigation, "c1").at("error"), "No data found for investigation_id: store-two-runs");
  }
  EXPECT_FALSE(has_tool_data_entry(investigation));

  // A run that ends without cleaning up (a failure) still lets go.
  {
    ToolDataRun failed(investigation);
    compact_messages_for_context(answered_question("c1", "cpu 12%"), investigation);
  }
  EXPECT_FALSE(has_tool_data_entry(investigation));

  // The acquire/cleanup pair counts the same way.
  acquire_tool_data_store(investigation);
  acquire_tool_data_store(investigation);
  compact_messages_for_context(answered_question("c1", "cpu 12%"), investigation);
  cleanup_tool_data_store(investigation);
  EXPECT_TRUE(has_tool_data_entry(investigation));
  cleanup_tool_data_store(investigation);
  EXPECT_FALSE(has_tool_data_entry(investigation));

  // Compaction outside any run still creates the entry; cleanup removes it.
  compact_messages_for_context(answered_question("c1", "cpu 12%"), investigation);
  EXPECT_TRUE(has_tool_data_entry(investigation));
  cleanup_tool_data_store(investigation);
  EXPECT_FALSE(has_tool_data_entry(investigation));
  cleanup_tool_data_store(investigation);  // nothing left: no effect
}

TEST(ToolDataStoreTest, ALaterStoreOfAnIdReplacesTheRecordInPlace) {
  const std::string investigation = "store-replace";
  ToolDataRun run(investigation);
  compact_messages_for_context(answered_question("c1", "old"), investigation);
  compact_messages_for_context(answered_question("c2", "other"), investigation);
  compact_messages_for_context(answered_question("c1", "new"), investigation);
  EXPECT_EQ(read(investigation, "c1").at("data"), "new");
  EXPECT_EQ(read(investigation, "missing").at("available_tool_call_ids"),
            "\n  - c1 (fetch_metrics)\n  - c2 (fetch_metrics)");
}

// While a conversation's text is written, a large output the store holds
// equal is let go of the conversation, stays readable from the store, and
// comes back as it was; anything else stays where it is.
TEST(ToolDataStoreTest, ALargeOutputTheStoreHoldsIsLentAndComesBackWhole) {
  const std::string investigation = "store-lend";
  ToolDataRun run(investigation);
  const std::string large = tool_result(std::string(kLargeMessageBytes, 'x'));
  const std::string other = tool_result(std::string(kLargeMessageBytes, 'y'));
  const std::string small = tool_result("cpu 12%");
  auto stored = [&](const std::string& id, const std::string& content) {
    store_tool_record(investigation, id,
                      std::make_shared<const OrderedJson>(OrderedJson{
                          {"role", "tool"}, {"tool_call_id", id}, {"content", content}, {"tool_name", "fetch"}}));
  };
  stored("equal", large);
  stored("changed", other);
  stored("small", small);
  OrderedJson conversation = OrderedJson::array(
      {user("why?"), assistant_calls({{"equal", "fetch"}, {"changed", "fetch"}, {"small", "fetch"}, {"none", "fetch"}}),
       tool("equal", large), tool("changed", large), tool("small", small), tool("none", large), user(large)});
  const OrderedJson before = conversation;
  {
    const auto lent = lend_stored_contents(conversation, investigation);
    EXPECT_EQ(conversation[2]["content"], "");
    const StoredRecord record = find_tool_record(investigation, "equal");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->at("content"), large);
    for (const std::size_t kept : {3, 4, 5, 6}) EXPECT_EQ(conversation[kept], before[kept]) << kept;
  }
  EXPECT_EQ(conversation, before);
  // An investigation without a store lends nothing.
  EXPECT_NE(lend_stored_contents(conversation, "store-lend-none"), nullptr);
  EXPECT_EQ(conversation, before);
}

TEST(ToolDataStoreTest, ManyRunsCompactReadAndCleanUpAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  const std::string shared = "store-hammer-shared";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string own = "store-hammer-" + std::to_string(thread) + "-" + std::to_string(round);
        const std::string output = "value " + std::to_string(thread * 1000 + round);
        const std::string id = "c" + std::to_string(thread) + "_" + std::to_string(round);
        const OrderedJson conversation = answered_question(id, output);
        {
          ToolDataRun run(own);
          ToolDataRun shared_run(shared);
          const OrderedJson request = compact_messages_for_context(conversation, own);
          compact_messages_for_context(conversation, shared);
          if (read(own, id).value("data", "") != output) ++failures;
          if (read(shared, id).value("data", "") != output) ++failures;  // held by this run
          if (reconstruct_messages_for_db(request, own)[2].value("content", "") != tool_result(output)) ++failures;
          run.cleanup();
          if (has_tool_data_entry(own)) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(has_tool_data_entry(shared));
}

}  // namespace
}  // namespace store_test
}  // namespace morvane::worker::context_compaction
