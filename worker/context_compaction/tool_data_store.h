// The process-wide store of full tool outputs, one entry per investigation,
// each entry a map from tool call id to the stored tool message
// {role, tool_call_id, content, tool_name, data} in the order of first store.
//
// Thread: every function takes the store's one lock for the few pointer
// operations it needs; records are immutable once stored and shared, so a
// reader keeps using a record after another thread replaced or removed it.
// A record set aside (set_aside_tool_records) is waited for by its readers
// until it is put back.
//
// A long output that the investigation store holds already is kept as a
// reference (store_tool_reference): the store keeps its tool name, size and
// hash, and reads the text back whenever a reader asks for the record, so
// that the run holds the output once, in its conversation.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::context_compaction {

using StoredRecord = std::shared_ptr<const OrderedJson>;

//! Reads back the text of an output kept as a reference (from the
//! investigation store's rows); none when it is no longer there.
using OutputReader = std::function<std::optional<std::string>()>;

//! Creates an empty entry for the investigation unless it has one.
void ensure_tool_data_entry(std::string_view investigation_id);

//! Whether the investigation has an entry (possibly empty).
bool has_tool_data_entry(std::string_view investigation_id);

//! Stores `record` under `tool_call_id`, replacing any earlier record of that
//! id (which keeps its place in the order). Creates the entry when missing.
void store_tool_record(std::string_view investigation_id, const std::string& tool_call_id, StoredRecord record);

//! Stores the record `make` builds unless the id already has one. `make`
//! runs without the lock held.
void store_tool_record_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                 const std::function<StoredRecord()>& make);

//! Keeps `content`, the output of `tool_call_id`, as a reference read back by
//! `read`, unless the id has a record already: the store holds its size and
//! hash, not its text. Creates the entry when missing.
void store_tool_reference_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                    const std::string& tool_name, std::string_view content, OutputReader read);

//! The record of `tool_call_id`, or null. A reference is read back into a
//! record of its own for the caller; one whose text is no longer there, or
//! no longer the text it stood for, is null (and logged).
StoredRecord find_tool_record(std::string_view investigation_id, const std::string& tool_call_id);

//! What the store keeps for `tool_call_id`, without reading a reference
//! back: the record whose content it holds, or a reference's tool name,
//! size and hash.
struct KeptRecord {
  StoredRecord held;
  bool referenced = false;
  std::string tool_name;
  std::size_t size = 0;
  std::size_t hash = 0;

  bool exists() const { return held != nullptr || referenced; }
};
KeptRecord peek_tool_record(std::string_view investigation_id, const std::string& tool_call_id);

//! The hash a reference keeps of its text.
std::size_t output_hash(std::string_view text);

//! Takes the records of `tool_call_ids` out of the investigation's entry
//! until put_back_tool_records gives them back; meanwhile a reader or a
//! store of one of those ids waits, and a listing of the entry waits for all.
//! A record being rewritten is so never missing to a reader, nor held by the
//! store while its writer holds it elsewhere. Ids without a record are
//! skipped; answers the ids set aside.
std::vector<std::string> set_aside_tool_records(std::string_view investigation_id,
                                                const std::vector<std::string>& tool_call_ids);

//! Gives back records set aside, each to its id (a null record removes the
//! id), and wakes the readers waiting for them. Records of an entry removed
//! meanwhile are dropped.
void put_back_tool_records(std::string_view investigation_id,
                           std::vector<std::pair<std::string, StoredRecord>> records);

//! What a reader of one tool call id sees: whether the entry exists, the
//! record when there is one, else the first `listed` ids with their tool
//! names and the number of records.
struct ToolRecordLookup {
  bool has_entry = false;
  StoredRecord record;
  std::vector<std::pair<std::string, std::string>> first_ids;
  std::size_t record_count = 0;
};
ToolRecordLookup look_up_tool_record(std::string_view investigation_id, const std::string& tool_call_id,
                                     std::size_t listed);

}  // namespace morvane::worker::context_compaction
