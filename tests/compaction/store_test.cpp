// The life of an investigation's stored tool outputs across runs and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A record set aside while its output is written elsewhere is waited for by
// its readers and comes back as put back; other ids read as ever, a null put
// back removes the id, and an entry that goes meanwhile releases its readers.
TEST(ToolDataStoreTest, ARecordSetAsideIsWaitedForUntilItIsPutBack) {
  const std::string investigation = "store-aside";
  ToolDataRun run(investigation);
  auto record = [](const std::string& id, const std::string& content) {
    return std::make_shared<const OrderedJson>(
        OrderedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", content}, {"tool_name", "fetch"}});
  };
  store_tool_record(investigation, "kept", record("kept", "before"));
  store_tool_record(investigation, "other", record("other", "other output"));
  EXPECT_EQ(set_aside_tool_records(investigation, {"kept", "missing"}), std::vector<std::string>{"kept"});
  EXPECT_EQ(find_tool_record(investigation, "other")->at("content"), "other output");

  // The reader runs before the put back (and waits) or after it: either way
  // it sees the record put back, never a missing one.
  StoredRecord seen;
  std::thread reader([&] { seen = find_tool_record(investigation, "kept"); });
  put_back_tool_records(investigation, {{"kept", record("kept", "after")}});
  reader.join();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->at("content"), "after");
  EXPECT_EQ(read(investigation, "missing").at("available_tool_call_ids"),
            "\n  - kept (fetch)\n  - other (fetch)");

  set_aside_tool_records(investigation, {"kept"});
  put_back_tool_records(investigation, {{"kept", nullptr}});
  EXPECT_EQ(find_tool_record(investigation, "kept"), nullptr);
  EXPECT_EQ(read(investigation, "missing").at("available_tool_call_ids"), "\n  - other (fetch)");

  set_aside_tool_records(investigation, {"other"});
  StoredRecord after_cleanup = record("x", "x");
  std::thread late_reader([&] { after_cleanup = find_tool_record(investigation, "other"); });
  run.cleanup();
  late_reader.join();
  EXPECT_EQ(after_cleanup, nullptr);
  put_back_tool_records(investigation, {{"other", record("other", "other output")}});
  EXPECT_FALSE(has_tool_data_entry(investigation));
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
