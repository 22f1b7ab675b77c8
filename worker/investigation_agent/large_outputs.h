// A run's large tool outputs (kLargeMessageBytes or more of text) are held
// once at a time where it can be helped: not copied into a model request's
// messages only to be sampled there, and not held by the conversation and
// the store of tool outputs while a write of the conversation stores them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/investigation_db/investigation_db.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

//! The loan of `conversation` for one write (InvestigationDB::WhileWritten):
//! each tool message whose content is a text of at least kLargeMessageBytes
//! takes part. When made, the investigation's stored record of each such
//! output, when it holds the same content, is set aside (its readers wait);
//! the conversation keeps the outputs (the stored text refers to them, kept
//! apart), and once the text is gone the set-aside records come back as
//! copies of them. The conversation must outlive the loan, and only the
//! loan may change it meanwhile.
std::unique_ptr<ConversationLoan> lend_large_outputs(OrderedJson& conversation, std::string_view investigation_id);

//! The large tool outputs of a conversation moved, for the life of this
//! object, into the model request built from it, and moved back when it
//! goes. Each tool message of the conversation with a tool call id and a
//! large output holds a short stand-in meanwhile, which the request is built
//! with (and cleaned: its messages may be reordered or dropped), and which
//! lend_to replaces by the output in the request's message of the same id.
//! Neither may change while the outputs are lent, except for readers of the
//! request.
class OutputsLentToRequest {
 public:
  //! Takes the large outputs out of `conversation`, leaving empty texts.
  explicit OutputsLentToRequest(OrderedJson& conversation);
  ~OutputsLentToRequest();
  OutputsLentToRequest(const OutputsLentToRequest&) = delete;
  OutputsLentToRequest& operator=(const OutputsLentToRequest&) = delete;

  //! Puts the outputs into `request`'s messages that hold their stand-ins.
  void lend_to(OrderedJson& request);

 private:
  OrderedJson& conversation_;
  OrderedJson* request_ = nullptr;
  // Each output: its conversation index and tool call id, its stand-in, the
  // output while the request does not hold it, and the request's message
  // that does.
  struct Lent {
    std::size_t index;
    std::string id;
    std::string stand_in;
    OrderedJson content;
    std::optional<std::size_t> position;
  };
  std::vector<Lent> lent_;
};

}  // namespace morvane::worker::investigation_agent
