// The process-wide store of full tool outputs, one entry per investigation,
// each entry a map from tool call id to the stored tool message
// {role, tool_call_id, content, tool_name, data} in the order of first store.
//
// Thread: every function takes the store's one lock for the few pointer
// operations it needs; records are immutable once stored and shared, so a
// reader keeps using a record after another thread replaced or removed it.
// A record set aside (set_aside_tool_records) is waited for by its readers
// until it is put back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::context_compaction {

using StoredRecord = std::shared_ptr<const OrderedJson>;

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

//! The record of `tool_call_id`, or null.
StoredRecord find_tool_record(std::string_view investigation_id, const std::string& tool_call_id);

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
