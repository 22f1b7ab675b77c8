#include "worker/context_compaction/tool_data_store.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "worker/context_compaction/context_compaction.h"
#include "worker/logging.h"

namespace morvane::worker::context_compaction {
namespace {

struct Entry {
  std::vector<std::string> order;
  std::unordered_map<std::string, StoredRecord> records;
  // Ids whose records are set aside (held null in `records` meanwhile).
  std::set<std::string, std::less<>> aside;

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
  // Signalled when records set aside come back or an entry goes.
  std::condition_variable returned;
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

// Waits, holding `lock` otherwise, until the investigation's entry has no
// record set aside for `tool_call_id` (any, when it is null) or is gone.
void wait_until_put_back(std::unique_lock<std::mutex>& lock, Store& shared, std::string_view investigation_id,
                         const std::string* tool_call_id) {
  shared.returned.wait(lock, [&] {
    const auto position = shared.entries.find(investigation_id);
    if (position == shared.entries.end()) return true;
    const auto& aside = position->second.aside;
    return tool_call_id ? !aside.contains(*tool_call_id) : aside.empty();
  });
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
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  entry_locked(shared, investigation_id).put(tool_call_id, std::move(record));
}

void store_tool_record_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                 const std::function<StoredRecord()>& make) {
  if (find_tool_record(investigation_id, tool_call_id)) return;
  StoredRecord record = make();
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  Entry& entry = entry_locked(shared, investigation_id);
  // Another run of the investigation may have stored it meanwhile.
  if (entry.records.find(tool_call_id) == entry.records.end()) entry.put(tool_call_id, std::move(record));
}

StoredRecord find_tool_record(std::string_view investigation_id, const std::string& tool_call_id) {
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) return nullptr;
  auto record = position->second.records.find(tool_call_id);
  return record == position->second.records.end() ? nullptr : record->second;
}

ToolRecordLookup look_up_tool_record(std::string_view investigation_id, const std::string& tool_call_id,
                                     std::size_t listed) {
  ToolRecordLookup lookup;
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, nullptr);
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

std::vector<std::string> set_aside_tool_records(std::string_view investigation_id,
                                                const std::vector<std::string>& tool_call_ids) {
  std::vector<std::string> set_aside;
  std::vector<StoredRecord> released;
  Store& shared = store();
  {
    std::unique_lock lock(shared.mutex);
    for (const std::string& id : tool_call_ids) {
      // Another writer's loan of the same id is waited for.
      wait_until_put_back(lock, shared, investigation_id, &id);
      const auto position = shared.entries.find(investigation_id);
      if (position == shared.entries.end()) break;
      Entry& entry = position->second;
      auto record = entry.records.find(id);
      if (record == entry.records.end() || !record->second) continue;
      released.push_back(std::move(record->second));
      record->second = nullptr;
      entry.aside.insert(id);
      set_aside.push_back(id);
    }
  }
  // The records' memory goes (unless a reader still holds one) outside the lock.
  released.clear();
  return set_aside;
}

void put_back_tool_records(std::string_view investigation_id,
                           std::vector<std::pair<std::string, StoredRecord>> records) {
  Store& shared = store();
  {
    std::lock_guard lock(shared.mutex);
    const auto position = shared.entries.find(investigation_id);
    if (position != shared.entries.end()) {
      Entry& entry = position->second;
      for (auto& [id, record] : records) {
        const auto aside = entry.aside.find(id);
        if (aside == entry.aside.end()) continue;
        entry.aside.erase(aside);
        if (record) {
          entry.records[id] = std::move(record);
        } else {
          entry.records.erase(id);
          entry.order.erase(std::remove(entry.order.begin(), entry.order.end(), id), entry.order.end());
        }
      }
    }
  }
  shared.returned.notify_all();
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
  if (removed) shared.returned.notify_all();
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
