// A long tool result: its stream event carries a bounded head, and the whole
// result comes back through get_tool_output, from the worker's own store
// while it runs or from the saved conversation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/investigation_agent/conversation.h"
#include "worker/investigation_agent/large_outputs.h"
#include "worker/investigation_agent/stream_events.h"
#include "worker/investigation_agent/tool_output_method.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"

namespace morvane::worker::investigation_agent {
namespace tool_output_test {
namespace {

namespace fs = std::filesystem;
using testing::BridgeProcess;

//! A successful result whose indented text is about `bytes` long, with
//! characters of two and four bytes so that a cut could split one.
OrderedJson long_result(size_t bytes) {
  OrderedJson rows = OrderedJson::array();
  for (size_t written = 0; written < bytes; written += 40) rows.push_back("ré 💥 " + std::to_string(written));
  return {{"success", true}, {"data", {{"rows", rows}}}};
}

TEST(ToolOutputEvent, ALongResultSendsItsHeadTheSizeAndANote) {
  const OrderedJson result = long_result(3 * 1024 * 1024);
  const std::string whole = tool_output_chunk_text(result);
  const OrderedJson event = tool_output_chunk("call_9", "grafana.promql_query", result, "inv-1");
  const std::string head = event.at("chunk");
  EXPECT_LT(event.dump().size(), 2 * kToolOutputHeadBytes);
  EXPECT_EQ(whole.rfind(head, 0), 0u);
  EXPECT_NO_THROW((void)OrderedJson(head).dump()) << "the head is whole characters";
  EXPECT_EQ(event.at("truncated"), true);
  EXPECT_EQ(event.at("size"), whole.size());
  EXPECT_EQ(event.at("investigation_id"), "inv-1");
  EXPECT_NE(event.at("note").get<std::string>().find("Open the tool call to load it whole."), std::string::npos);

  // At the bound the result is sent whole, as before.
  const OrderedJson small = {{"success", true}, {"data", std::string(1000, 'x')}};
  const OrderedJson whole_event = tool_output_chunk("call_1", "t", small, "inv-1");
  EXPECT_EQ(whole_event.at("chunk"), tool_output_chunk_text(small));
  EXPECT_FALSE(whole_event.contains("truncated"));
}

class ToolOutputMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    db_ = std::make_unique<InvestigationDB>(data_dir() / "assets.db", worker_log());
  }
  void TearDown() override {
    worker_.reset();
    if (db_) db_->close();
  }
  fs::path data_dir() const { return root_.path() / "xdg" / "com.morvane.morvane"; }

  OrderedJson call(const OrderedJson& params) {
    if (!worker_) {
      worker_ = std::make_unique<BridgeProcess>(
          MORVANE_BRIDGE_PATH, root_.path(),
          std::map<std::string, std::optional<std::string>>{
              {"XDG_DATA_HOME", (root_.path() / "xdg").string()},
              {"MORVANE_CREDENTIALS", (root_.path() / "missing.yaml").string()}});
    }
    OrderedJson request = OrderedJson::object();
    request["id"] = ++last_id_;
    request["method"] = "get_tool_output";
    request["params"] = params;
    worker_->send(request.dump() + "\n");
    std::string seen;
    for (const auto& line : worker_->wait_for_lines(static_cast<size_t>(last_id_))) {
      OrderedJson reply = OrderedJson::parse(line);
      if (reply.value("id", OrderedJson()) == OrderedJson(last_id_)) return reply;
      seen += line.substr(0, 300) + "\n";
    }
    ADD_FAILURE() << "no reply to " << request.dump() << "; lines:\n" << seen;
    return OrderedJson::object();
  }

  morvane::testing::TempDir root_{"morvane-tool-output"};
  std::unique_ptr<InvestigationDB> db_;
  std::unique_ptr<BridgeProcess> worker_;
  int last_id_ = 0;
};

TEST_F(ToolOutputMethod, TheWholeResultComesFromTheSavedConversation) {
  const OrderedJson result = long_result(400 * 1024);
  NewTurn turn;
  turn.user_message = "why is checkout slow?";
  const std::string id = db_->create_investigation(turn).first;
  const OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why is checkout slow?"}},
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls", OrderedJson::array({{{"id", "call_7"}, {"type", "function"},
                                     {"function", {{"name", "grafana_promql_query"}, {"arguments", "{}"}}}}})}},
       // An earlier answer to the same call: the last one is the result.
       {{"role", "tool"}, {"tool_call_id", "call_7"}, {"content", R"({"success": false})"}},
       {{"role", "tool"}, {"tool_call_id", "call_text"}, {"content", "plain text, not JSON"}},
       {{"role", "tool"}, {"tool_call_id", "call_7"}, {"content", encode_line_lossy(result)}},
       {{"role", "assistant"}, {"content", "done"}}});
  ASSERT_TRUE(db_->save_investigation_conversation(id, conversation, OrderedJson::object()));

  const OrderedJson reply = call({{"investigation_id", id}, {"tool_call_id", "call_7"}});
  ASSERT_EQ(reply.value("ok", OrderedJson()), true) << reply.dump().substr(0, 500);
  EXPECT_EQ(reply["result"]["tool_call_id"], "call_7");
  EXPECT_EQ(reply["result"]["result"], result);
  EXPECT_EQ(call({{"investigation_id", id}, {"tool_call_id", "call_text"}})["result"]["result"], "plain text, not JSON");

  const OrderedJson missing = call({{"investigation_id", id}, {"tool_call_id", "call_8"}});
  EXPECT_EQ(missing.value("ok", OrderedJson()), false);
  EXPECT_EQ(missing.value("error", OrderedJson()), "No output found for tool call: call_8");
  const OrderedJson without = call({{"investigation_id", id}});
  EXPECT_EQ(without.value("error", OrderedJson()), "Missing 'tool_call_id' parameter");
}

TEST(ToolOutputStore, ACutResultIsKeptForTheRunThatStreamedIt) {
  const OrderedJson result = long_result(300 * 1024);
  keep_whole_tool_output("inv-kept", "call_3", "grafana.promql_query", encode_line_lossy(result));
  const auto record = context_compaction::find_tool_record("inv-kept", "call_3");
  ASSERT_TRUE(record);
  // The text alone is kept: the result is not held a second time as a value.
  EXPECT_FALSE(record->contains("data"));
  EXPECT_EQ(parse_json_bounded<OrderedJson>(record->at("content").get<std::string>()), result);
  EXPECT_EQ(record->at("tool_name"), "grafana.promql_query");
}

// A tool message answering `id` with `content`.
OrderedJson tool_message(const std::string& id, const std::string& content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

//! An assistant message calling each of `ids`.
OrderedJson calling(const std::vector<std::string>& ids) {
  OrderedJson calls = OrderedJson::array();
  for (const std::string& id : ids) {
    calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "fetch_logs"}, {"arguments", "{}"}}}});
  }
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}

//! A tool output of at least kLargeMessageBytes: a result's text with
//! quotes, backslashes and characters of two and four bytes, then a line of
//! plain text with control characters.
std::string large_output(const std::string& tag) {
  std::string text = encode_line_lossy(long_result(2 * kLargeMessageBytes));
  text.insert(1, "\"" + tag + "\": \"a \\\"quoted\\\" \\\\ é 🚀\", ");
  return text + "\n\x01\x1f\t tail";
}

class LargeOutputsLoanTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<InvestigationDB>(root_.path() / "assets.db", worker_log()); }
  void TearDown() override { db_->close(); }

  morvane::testing::TempDir root_{"morvane-large-outputs"};
  std::unique_ptr<InvestigationDB> db_;
};

// While a checkpoint writes the conversation, its large tool outputs are
// kept apart from its text (only one that is not UTF-8 is written in it,
// replaced), and the store's equal records are set aside (a reader waits
// for them); afterwards the conversation, the store and the stored
// conversation are as they were, byte for byte, and so are the conversation
// and the store after a write that failed.
TEST_F(LargeOutputsLoanTest, AWriteHoldsLargeOutputsInItsTextAloneAndGivesThemBack) {
  const std::string investigation = "inv-loan";
  context_compaction::ToolDataRun run(investigation);
  const std::string big = large_output("big");
  const std::string odd = large_output("odd") + "\xff";
  const std::string changed = large_output("changed");
  OrderedJson conversation = OrderedJson::array(
      {{{"role", "user"}, {"content", "why?"}}, calling({"call_big", "call_odd", "call_changed", "call_small"}),
       tool_message("call_big", big), tool_message("call_odd", odd), tool_message("call_changed", changed),
       tool_message("call_small", "small"), {{"role", "user"}, {"content", big}},
       // The same call answered twice: its record is set aside once.
       tool_message("call_big", big)});
  keep_whole_tool_output(investigation, "call_big", "fetch_logs", big);
  keep_whole_tool_output(investigation, "call_odd", "fetch_logs", odd);
  keep_whole_tool_output(investigation, "call_changed", "fetch_logs", large_output("earlier"));
  const auto changed_record = context_compaction::find_tool_record(investigation, "call_changed");
  const OrderedJson before = conversation;
  NewTurn turn;
  turn.user_message = "why?";
  const int64_t record_id = db_->get_investigation(db_->create_investigation(turn).first)["id"].get<int64_t>();

  // Looks at the conversation once its text is made and let go of.
  std::thread reader;
  context_compaction::StoredRecord read_meanwhile;
  std::string written;
  class Observed : public ConversationLoan {
   public:
    Observed(std::unique_ptr<ConversationLoan> loan, const std::function<void()>& look, std::string& written)
        : loan_(std::move(loan)), look_(look), written_(written) {}
    void let_go(const std::string& text) override {
      written_ = text;
      loan_->let_go(text);
      look_();
    }
    void take_back() override { loan_->take_back(); }

   private:
    std::unique_ptr<ConversationLoan> loan_;
    std::function<void()> look_;
    std::string& written_;
  };
  const auto look = [&] {
    EXPECT_EQ(conversation, before);
    EXPECT_EQ(written.find("\\\"big\\\""), std::string::npos);
    EXPECT_EQ(written.find("\\\"changed\\\""), std::string::npos);
    EXPECT_NE(written.find("\\\"odd\\\""), std::string::npos);
    reader = std::thread([&] { read_meanwhile = context_compaction::find_tool_record(investigation, "call_big"); });
  };
  db_->checkpoint_run(record_id, conversation, [&] {
    return std::make_unique<Observed>(lend_large_outputs(conversation, investigation), look, written);
  });
  reader.join();

  EXPECT_EQ(conversation, before);
  ASSERT_NE(read_meanwhile, nullptr);
  EXPECT_EQ(read_meanwhile->at("content"), big);
  for (const auto& [id, content] : {std::pair<std::string, std::string>{"call_big", big}, {"call_odd", odd}}) {
    const auto record = context_compaction::find_tool_record(investigation, id);
    ASSERT_NE(record, nullptr) << id;
    EXPECT_EQ(*record, (OrderedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", content},
                                    {"tool_name", "fetch_logs"}}));
  }
  EXPECT_EQ(context_compaction::find_tool_record(investigation, "call_changed"), changed_record);
  // A write that fails after the outputs were let go still gives them back.
  EXPECT_THROW(write_lending(db_->connection(), investigation, conversation,
                             [&] { return lend_large_outputs(conversation, investigation); },
                             [&](const std::string&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_EQ(conversation, before);
  EXPECT_EQ(context_compaction::find_tool_record(investigation, "call_big")->at("content"), big);

  sqlite::Connection raw(root_.path() / "assets.db", 10'000);
  auto row = raw.prepare("SELECT full_conversation FROM explorer_chats WHERE id = ?");
  row.bind(1, record_id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(stored_json_text(db_->read_conversation(row.text_view(0))), stored_json_text(before));
}

// A long output kept with its turn is a reference in the store of tool
// outputs, read back from the database when asked for: get_previous_tool_data
// and compaction answer exactly as with the store's own copy, while the run's
// turn holds it, after a checkpoint moved it into the conversation, and in a
// next question (whose compaction stores no copy of it); once the text is
// gone, the id is told as unknown, never another text.
TEST_F(LargeOutputsLoanTest, ALongOutputKeptWithItsTurnIsReadBackWhereItLies) {
  const std::string by_copy = "inv-copied";
  const std::string big = encode_line_lossy(long_result(3 * kLargeMessageBytes / 2));
  ASSERT_GE(big.size(), kLargeMessageBytes);
  NewTurn turn;
  turn.user_message = "why?";
  const std::string investigation = db_->create_investigation(turn).first;
  const int64_t record_id = db_->get_investigation(investigation)["id"].get<int64_t>();
  context_compaction::ToolDataRun run(investigation);
  context_compaction::ToolDataRun copied_run(by_copy);
  OrderedJson conversation =
      OrderedJson::array({{{"role", "user"}, {"content", "why?"}}, calling({"call_big"}),
                          tool_message("call_big", big)});
  db_->checkpoint_run(record_id, OrderedJson::array({conversation[0]}));
  db_->start_tool_call(record_id, "call_big", "fetch_logs");
  db_->store_tool_output(record_id, "call_big", big);
  const auto reader = [&](const std::string& id) {
    return [this, record_id, investigation, id] { return db_->kept_tool_output(record_id, investigation, id); };
  };
  context_compaction::store_tool_reference_if_absent(investigation, "call_big", "fetch_logs", big, reader("call_big"));
  keep_whole_tool_output(by_copy, "call_big", "fetch_logs", big);

  const auto answers_as_a_copy = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto kept = context_compaction::peek_tool_record(investigation, "call_big");
    EXPECT_TRUE(kept.referenced);
    EXPECT_EQ(kept.held, nullptr) << "the store holds a copy";
    const auto record = context_compaction::find_tool_record(investigation, "call_big");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(*record, *context_compaction::find_tool_record(by_copy, "call_big"));
    EXPECT_EQ(context_compaction::get_tool_data_with_grep(investigation, "call_big", {}),
              context_compaction::get_tool_data_with_grep(by_copy, "call_big", {}));
    OrderedJson next = conversation;
    next.push_back({{"role", "user"}, {"content", "and then?"}});
    EXPECT_EQ(context_compaction::compact_messages_for_context(next, investigation),
              context_compaction::compact_messages_for_context(next, by_copy));
    EXPECT_EQ(context_compaction::restored_messages_for_db(next, investigation), std::nullopt);
    EXPECT_TRUE(context_compaction::peek_tool_record(investigation, "call_big").referenced);
  };
  answers_as_a_copy("kept with the turn");
  context_compaction::ToolDataQuery search;
  search.pattern = "💥 40";
  search.limit = 3;
  EXPECT_EQ(context_compaction::get_tool_data_with_grep(investigation, "call_big", search),
            context_compaction::get_tool_data_with_grep(by_copy, "call_big", search));
  db_->checkpoint_run(record_id, conversation);
  answers_as_a_copy("in the conversation");

  // A next question: the stored conversation's long results become
  // references before its first compaction.
  run.cleanup();
  copied_run.cleanup();
  context_compaction::ToolDataRun next_run(investigation);
  context_compaction::ToolDataRun next_copied_run(by_copy);
  keep_whole_tool_output(by_copy, "call_big", "fetch_logs", big);
  context_compaction::keep_long_outputs_as_references(conversation, investigation, {"call_big"}, reader);
  answers_as_a_copy("next question");

  // The placeholder of an output whose text is gone is restored from nothing.
  ASSERT_TRUE(db_->delete_investigation(investigation).success);
  EXPECT_EQ(context_compaction::find_tool_record(investigation, "call_big"), nullptr);
  const OrderedJson unknown = context_compaction::get_tool_data_with_grep(investigation, "call_big", {});
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump().substr(0, 300);
}


// The request of a model call made from lent outputs, cleaned first or not,
// compacts to what it did when they were copied into it, and the
// conversation gets them back: those the cleaning dropped too, and a large
// output without a call id, which is not lent, stays where it was.
TEST(OutputsLentToRequestTest, TheRequestCompactsAsWhenTheOutputsWereCopied) {
  const std::string investigation = "inv-lent-request";
  context_compaction::ToolDataRun run(investigation);
  const OrderedJson before = OrderedJson::array(
      {{{"role", "system"}, {"content", "kept out of the request"}}, {{"role", "user"}, {"content", "why?"}},
       calling({"call_1", "call_2"}), tool_message("call_1", large_output("one")), tool_message("call_2", "small"),
       tool_message("call_orphan", large_output("orphan")), {{"role", "tool"}, {"content", large_output("no id")}},
       calling({"call_3"}), tool_message("call_3", large_output("three"))});
  const SystemTexts system{"prompt", std::string("tools")};
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned ? "cleaned first" : "as built");
    auto request_of = [&](const OrderedJson& conversation) {
      OrderedJson request = build_model_messages(system, conversation);
      return cleaned ? validate_and_clean_messages(std::move(request)) : request;
    };
    const OrderedJson expected =
        context_compaction::compact_messages_for_context(request_of(before), investigation);

    OrderedJson conversation = before;
    OrderedJson compacted;
    {
      OrderedJson request;
      OutputsLentToRequest lent(conversation);
      for (const std::size_t index : {3, 5, 8}) {
        EXPECT_LT(conversation[index]["content"].get_ref<const std::string&>().size(), 100u) << index;
      }
      for (const std::size_t index : {4, 6}) EXPECT_EQ(conversation[index], before[index]) << index;
      request = request_of(conversation);
      lent.lend_to(request);
      EXPECT_EQ(request, request_of(before));
      compacted = context_compaction::compact_messages_for_context(request, investigation);
    }
    EXPECT_EQ(compacted, expected);
    EXPECT_EQ(conversation, before);
  }
}

}  // namespace
}  // namespace tool_output_test
}  // namespace morvane::worker::investigation_agent
