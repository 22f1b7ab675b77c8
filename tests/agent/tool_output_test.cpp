// A long tool result: its stream event carries a bounded head, and the whole
// result comes back through get_tool_output, from the worker's own store
// while it runs or from the saved conversation.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "worker/context_compaction/tool_data_store.h"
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

}  // namespace
}  // namespace tool_output_test
}  // namespace morvane::worker::investigation_agent
