#include "worker/context_compaction/tool_data_store.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "worker/context_compaction/context_compaction.h"
#include "worker/logging.h"

namespace morvane::worker::context_compaction {
namespace {

struct Entry {
  std::vector<std::string> order;
  std::unordered_map<std::string, StoredRecord> records;

  void put(const std::string& tool_call_id, StoredRecord record) {
    auto [position, inserted] = records.try_emplace(tool_call_id, nullptr);
    if (inserted) order.push_back(tool_call_id);
    position->second = std::move(record);
  }
};

struct Store {
  std::mutex mutex;
  // std::less<> so that lookups take string views without a copy.
  std::map<std::string, Entry, std::less<>> entries;
  // Runs that acquired the investigation and have not cleaned up yet.
  std::map<std::string, std::size_t, std::less<>> users;
};

Store& store() {
  static Store instance;
  return instance;
}

Entry& entry_locked(Store& shared, std::string_view investigation_id) {
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) position = shared.entries.emplace(std::string(investigation_id), Entry{}).first;
  return position->second;
}

}  // namespace

void ensure_tool_data_entry(std::string_view investigation_id) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  entry_locked(shared, investigation_id);
}

bool has_tool_data_entry(std::string_view investigation_id) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  return shared.entries.find(investigation_id) != shared.entries.end();
}

void store_tool_record(std::string_view investigation_id, const std::string& tool_call_id, StoredRecord record) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  entry_locked(shared, investigation_id).put(tool_call_id, std::move(record));
}

void store_tool_record_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                 const std::function<StoredRecord()>& make) {
  if (find_tool_record(investigation_id, tool_call_id)) return;
  StoredRecord record = make();
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  Entry& entry = entry_locked(shared, investigation_id);
  // Another run of the investigation may have stored it meanwhile.
  if (entry.records.find(tool_call_id) == entry.records.end()) entry.put(tool_call_id, std::move(record));
}

StoredRecord find_tool_record(std::string_view investigation_id, const std::string& tool_call_id) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) return nullptr;
  auto record = position->second.records.find(tool_call_id);
  return record == position->second.records.end() ? nullptr : record->second;
}

ToolRecordLookup look_up_tool_record(std::string_view investigation_id, const std::string& tool_call_id,
                                     std::size_t listed) {
  ToolRecordLookup lookup;
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) return lookup;
  const Entry& entry = position->second;
  lookup.has_entry = true;
  lookup.record_count = entry.order.size();
  if (auto record = entry.records.find(tool_call_id); record != entry.records.end()) {
    lookup.record = record->second;
    return lookup;
  }
  for (std::size_t index = 0; index < entry.order.size() && index < listed; ++index) {
    const std::string& id = entry.order[index];
    const OrderedJson& record = *entry.records.at(id);
    std::string name = "unknown";
    if (auto tool_name = record.find("tool_name"); tool_name != record.end() && tool_name->is_string()) {
      name = tool_name->get<std::string>();
    }
    lookup.first_ids.emplace_back(id, std::move(name));
  }
  return lookup;
}

void acquire_tool_data_store(std::string_view investigation_id) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  auto position = shared.users.find(investigation_id);
  if (position == shared.users.end()) position = shared.users.emplace(std::string(investigation_id), 0).first;
  ++position->second;
}

void cleanup_tool_data_store(std::string_view investigation_id) {
  Store& shared = store();
  std::size_t still_using = 0;
  bool removed = false;
  {
    std::lock_guard lock(shared.mutex);
    if (auto users = shared.users.find(investigation_id); users != shared.users.end()) {
      if (--users->second == 0) {
        shared.users.erase(users);
      } else {
        still_using = users->second;
      }
    }
    if (still_using == 0) {
      if (auto entry = shared.entries.find(investigation_id); entry != shared.entries.end()) {
        shared.entries.erase(entry);
        removed = true;
      }
    }
  }
  const std::string id(investigation_id);
  if (removed) {
    worker_log().info("🧹 [Context Cleanup] Cleaned up tool data store for investigation: " + id);
  } else if (still_using > 0) {
    worker_log().info("🧹 [Context Cleanup] Kept tool data store for investigation " + id + ": " +
                      std::to_string(still_using) + " run(s) still use it");
  }
}

ToolDataRun::ToolDataRun(std::string investigation_id) : investigation_id_(std::move(investigation_id)) {
  acquire_tool_data_store(investigation_id_);
}

ToolDataRun::~ToolDataRun() { cleanup(); }

void ToolDataRun::cleanup() {
  if (!held_) return;
  held_ = false;
  cleanup_tool_data_store(investigation_id_);
}

}  // namespace morvane::worker::context_compaction
