// Keeps every model request of an investigation run within the model's
// context: older tool results become short placeholders, very large ones
// evenly spaced samples, and the full outputs wait in a per-investigation
// store that get_previous_tool_data reads back and that is put back into the
// conversation before it is saved (a long output that the investigation store
// holds waits there, as a reference read back when asked for).
//
// A run's life with the store: hold a ToolDataRun from the run's start until
// after its save; compact the conversation before every model request;
// reconstruct it before every save; then call the run's cleanup() (or let it
// go out of scope). The store entry of an investigation lives until the last
// run using it has cleaned up.
//
// Thread: every function may be called from several request threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/json_encoding.h"

namespace morvane::worker::context_compaction {

inline constexpr std::size_t kToolDataTokenLimit = 25000;
inline constexpr std::size_t kLinesPerSample = 5;

//! Engine steps one get_previous_tool_data search may spend over all the
//! lines it reads (about a second of one core); a search that spends them
//! stops and answers the matches found so far with a `search_stopped` note.
inline constexpr std::uint64_t kSearchStepBudget = 100'000'000;

//! The tool whose results are never stored, only shortened once older.
inline constexpr std::string_view kPreviousToolDataTool = "get_previous_tool_data";

//! The request form of `messages` (an OpenAI-style conversation): tool
//! results before the last user message become short placeholders (the full
//! outputs are stored), outputs over the token budget become evenly spaced
//! samples. Creates the investigation's store entry. The given messages are
//! never changed; the result is a new list.
OrderedJson compact_messages_for_context(const OrderedJson& messages, std::string_view investigation_id);

//! The save form of `messages`: every tool message whose stored record holds
//! a different (fuller) content is replaced by that record, which carries
//! `tool_name` and `data` as well.
OrderedJson reconstruct_messages_for_db(const OrderedJson& messages, std::string_view investigation_id);

//! reconstruct_messages_for_db's list, or nothing when it would be the given
//! list unchanged: a save of a conversation that holds large outputs then
//! writes it as it is, without copying it first.
std::optional<OrderedJson> restored_messages_for_db(const OrderedJson& messages, std::string_view investigation_id);

//! Keeps each long output of `messages` (a text of kLargeMessageBytes or
//! more) whose tool call id is one of `stored_ids` as a reference in the
//! investigation's store entry, read back by `reader_of(id)`, unless the id
//! has a record already: outputs that the investigation store holds (a
//! stored conversation's) are then neither copied nor stored again when
//! compaction makes them placeholders.
void keep_long_outputs_as_references(const OrderedJson& messages, std::string_view investigation_id,
                                     const std::set<std::string>& stored_ids,
                                     const std::function<OutputReader(const std::string&)>& reader_of);

//! Counts one more run using the investigation's store entry.
void acquire_tool_data_store(std::string_view investigation_id);

//! Ends one run's use of the investigation's store entry (when it acquired
//! one) and removes the entry once no run uses it any more.
void cleanup_tool_data_store(std::string_view investigation_id);

//! One run's use of the store entry of its investigation, from the run's
//! start to after its save. cleanup() (or the destructor, whichever comes
//! first) ends the use exactly once. Use this or the acquire/cleanup pair
//! above for one run, not both.
class ToolDataRun {
 public:
  explicit ToolDataRun(std::string investigation_id);
  ~ToolDataRun();
  ToolDataRun(const ToolDataRun&) = delete;
  ToolDataRun& operator=(const ToolDataRun&) = delete;

  void cleanup();
  const std::string& investigation_id() const { return investigation_id_; }

 private:
  std::string investigation_id_;
  bool held_ = true;
};

//! The arguments of one get_previous_tool_data read, already checked and
//! defaulted by the tool executor.
struct ToolDataQuery {
  std::optional<std::string> pattern;
  bool case_sensitive = false;
  bool invert_match = false;
  std::size_t limit = 100;
  std::optional<long long> start_line;
  std::optional<long long> end_line;
};

//! Reads a stored tool output of `investigation_id`: whole (view mode, sampled
//! above the token budget), a line range, or the lines matching `pattern` with
//! context. Failures are answers with an `error` member (and `hint`,
//! `available_tool_call_ids`), never exceptions.
OrderedJson get_tool_data_with_grep(std::string_view investigation_id, std::string_view tool_call_id,
                                    const ToolDataQuery& query);

}  // namespace morvane::worker::context_compaction
