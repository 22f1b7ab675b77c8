#include "worker/investigation_agent/large_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/investigation_agent/run_state.h"
#include "worker/logging.h"

namespace morvane::worker::investigation_agent {
namespace {

// The content of a tool message when it is a text of at least
// kLargeMessageBytes, else null.
const std::string* large_output_of(const OrderedJson& message) {
  if (!message.is_object() || member_text(message, "role") != "tool") return nullptr;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return nullptr;
  const std::string& text = content->get_ref<const std::string&>();
  // The bound is inclusive: a text exactly kLargeMessageBytes long counts as large.
  return text.size() >= kLargeMessageBytes ? &text : nullptr;
}

// Whether a stored record's content is the text `content`.
bool holds_content(const OrderedJson& record, const std::string& content) {
  if (!record.is_object()) return false;
  const auto stored = record.find("content");
  return stored != record.end() && stored->is_string() && stored->get_ref<const std::string&>() == content;
}

class LargeOutputsLoan final : public ConversationLoan {
 public:
  LargeOutputsLoan(OrderedJson& conversation, std::string_view investigation_id)
      : conversation_(conversation), investigation_id_(investigation_id) {
    if (!conversation.is_array()) return;
    std::vector<std::string> stored_ids;
    for (std::size_t index = 0; index < conversation.size(); ++index) {
      const std::string* content = large_output_of(conversation[index]);
      if (content == nullptr) continue;
      // Every large output is listed, even one with no id or no matching record; its record stays
      // null, so the destructor never rebuilds a record from it.
      Output output{index, member_text(conversation[index], "tool_call_id"), OrderedJson()};
      // An id answered twice is set aside once, for its first answer.
      if (!output.id.empty() && std::find(stored_ids.begin(), stored_ids.end(), output.id) == stored_ids.end()) {
        // A reference holds no copy to set aside.
        const auto record = context_compaction::peek_tool_record(investigation_id, output.id).held;
        // A record is set aside only when its content equals this message's text, so nothing is
        // put back from a conversation that differs from the store.
        if (record && holds_content(*record, *content)) {
          // The record's other members, and its content's place among them.
          output.record = OrderedJson::object();
          for (auto item = record->begin(); item != record->end(); ++item) {
            // Content is kept as null so this copy holds no second large text; OrderedJson keeps
            // key order, so the rebuilt record has content back at its old place.
            output.record[item.key()] = item.key() == "content" ? OrderedJson() : *item;
          }
          stored_ids.push_back(output.id);
        }
      }
      outputs_.push_back(std::move(output));
    }
    // The destructor works from the ids this call answers with, not from stored_ids.
    set_aside_ = context_compaction::set_aside_tool_records(investigation_id, stored_ids);
  }

  ~LargeOutputsLoan() override {
    if (set_aside_.empty()) return;
    std::vector<std::pair<std::string, context_compaction::StoredRecord>> records;
    for (const std::string& id : set_aside_) {
      context_compaction::StoredRecord record;
      try {
        for (const Output& output : outputs_) {
          if (output.id != id || output.record.is_null()) continue;
          const OrderedJson& content = conversation_[output.index]["content"];
          // A content that is gone or empty leaves the record empty, but it is still handed back
          // with its id.
          if (!content.is_string() || content.get_ref<const std::string&>().empty()) break;
          OrderedJson rebuilt = output.record;
          rebuilt["content"] = content;
          record = std::make_shared<const OrderedJson>(std::move(rebuilt));
          break;
        }
      } catch (const std::exception& error) {
        worker_log().error(fmt::format("❌ [Context Compaction] Tool output {} could not be kept again: {}", id,
                                       error.what()));
      }
      records.emplace_back(id, std::move(record));
    }
    context_compaction::put_back_tool_records(investigation_id_, std::move(records));
  }

  // The text refers to the large outputs, kept apart in the store: the
  // conversation keeps them while it is written.
  void let_go(const std::string&) override {}
  void take_back() override {}

 private:
  struct Output {
    std::size_t index;
    std::string id;
    // The stored record's members, its content null, when the store holds
    // the same content.
    OrderedJson record;
  };

  OrderedJson& conversation_;
  std::string investigation_id_;
  std::vector<Output> outputs_;
  std::vector<std::string> set_aside_;
};

}  // namespace

std::unique_ptr<ConversationLoan> lend_large_outputs(OrderedJson& conversation, std::string_view investigation_id) {
  return std::make_unique<LargeOutputsLoan>(conversation, investigation_id);
}

OutputsLentToRequest::OutputsLentToRequest(OrderedJson& conversation) : conversation_(conversation) {
  if (!conversation.is_array()) return;
  // Tells this object's stand-ins from any other's.
  static std::atomic<std::uint64_t> last_loan{0};
  // Numbers start at 1 and are drawn atomically, so objects made on different threads never share
  // a loan number.
  const std::uint64_t loan = ++last_loan;
  for (std::size_t index = 0; index < conversation.size(); ++index) {
    OrderedJson& message = conversation[index];
    std::string id = member_text(message, "tool_call_id");
    // Only messages with a tool call id lend their output, since lend_to matches a request message
    // by that id.
    if (id.empty() || large_output_of(message) == nullptr) continue;
    // The leading '\0' lets lend_to skip ordinary texts with a one-byte check. For example, index
    // 4 under loan 7 gives "\0[output 4 of loan 7 lent to a model request]".
    std::string stand_in = fmt::format("{}[output {} of loan {} lent to a model request]", '\0', index, loan);
    lent_.push_back(Lent{index, std::move(id), stand_in, std::move(message["content"]), std::nullopt});
    message["content"] = std::move(stand_in);
  }
}

void OutputsLentToRequest::lend_to(OrderedJson& request) {
  if (lent_.empty() || !request.is_array()) return;
  request_ = &request;
  for (std::size_t position = 0; position < request.size(); ++position) {
    OrderedJson& message = request[position];
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    const std::string& text = content->get_ref<const std::string&>();
    if (text.empty() || text.front() != '\0') continue;
    for (Lent& lent : lent_) {
      if (lent.position || text != lent.stand_in || member_text(message, "tool_call_id") != lent.id) continue;
      std::swap(*content, lent.content);
      lent.position = position;
      break;
    }
  }
}

OutputsLentToRequest::~OutputsLentToRequest() {
  for (Lent& lent : lent_) {
    // An output placed by lend_to is taken from the request at its recorded position, so the
    // request must still exist unchanged; any other output never left lent.content.
    conversation_[lent.index]["content"] =
        lent.position ? std::move((*request_)[*lent.position]["content"]) : std::move(lent.content);
  }
}

}  // namespace morvane::worker::investigation_agent
