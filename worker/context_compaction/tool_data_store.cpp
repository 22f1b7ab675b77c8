/*
 * Keeps one process-wide map from investigations to their stored tool messages behind a single
 * mutex, with a condition variable that wakes waiters when set-aside records return or an entry is
 * removed. Every reader or writer of one id first waits until that id is not set aside, so a
 * record out on loan is never seen missing or overwritten, and a listing waits until nothing in
 * the entry is aside. A referenced output keeps only a skeleton record, a size, a hash and a
 * reader; the text is read back and checked outside the lock each time it is asked for. Runs count
 * themselves in through acquire and out through cleanup, and the entry is erased once that count
 * reaches zero or when no run was ever counted.
 */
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

// An output kept by the investigation store, read back when asked for.
struct Reference {
  // Length of the text when it was referenced; read_back rejects a text of any other length.
  std::size_t size = 0;
  // output_hash of the text at reference time, compared again on each read back.
  std::size_t hash = 0;
  OutputReader read;
};

// One investigation's records. `order` lists each id once, in order of first store, and is what
// listings and record counts walk; `records` holds the same ids, and `references` holds only the
// ids stored as references.
struct Entry {
  std::vector<std::string> order;
  // A referenced id's record holds its members but its content.
  std::unordered_map<std::string, StoredRecord> records;
  std::unordered_map<std::string, std::shared_ptr<const Reference>> references;
  // Ids whose records are set aside (held null in `records` meanwhile).
  std::set<std::string, std::less<>> aside;

  // Inserts or replaces one id's record. try_emplace makes the first store of an id append it to
  // `order`, while a replacement keeps its place; the reference map is then made to match, so a
  // plain record stored over a referenced id drops its reference. For example put(a), put(b),
  // put(a) leaves order [a, b].
  void put(const std::string& tool_call_id, StoredRecord record,
           std::shared_ptr<const Reference> reference = nullptr) {
    auto [position, inserted] = records.try_emplace(tool_call_id, nullptr);
    if (inserted) order.push_back(tool_call_id);
    position->second = std::move(record);
    if (reference) {
      references[tool_call_id] = std::move(reference);
    } else {
      references.erase(tool_call_id);
    }
  }
};

// A referenced record read back whole, or null (logged) when its text is
// gone or is no longer the text it stood for.
StoredRecord read_back(std::string_view investigation_id, const std::string& tool_call_id, const StoredRecord& members,
                       const Reference& reference) {
  std::optional<std::string> text;
  // A reader that throws is logged and treated like a missing text, so callers only ever see a
  // record or null.
  try {
    text = reference.read();
  } catch (const std::exception& error) {
    worker_log().error("❌ [Context Compaction] Tool output " + tool_call_id + " could not be read back: " +
                       error.what());
    return nullptr;
  }
  // The size comparison runs before hashing; a text that differs from what was referenced in
  // either length or hash counts as changed.
  if (!text || text->size() != reference.size || output_hash(*text) != reference.hash) {
    worker_log().error("❌ [Context Compaction] Tool output " + tool_call_id + " of investigation " +
                       std::string(investigation_id) + " is no longer stored as it was made");
    return nullptr;
  }
  // The record is rebuilt member by member from the stored skeleton, so members keep their stored
  // order and only `content` takes the read text; the shared skeleton itself is left as it is.
  OrderedJson record = OrderedJson::object();
  for (auto item = members->begin(); item != members->end(); ++item) {
    record[item.key()] = item.key() == "content" ? OrderedJson(std::move(*text)) : *item;
  }
  return std::make_shared<const OrderedJson>(std::move(record));
}

struct Store {
  std::mutex mutex;
  // std::less<> so that lookups take string views without a copy.
  std::map<std::string, Entry, std::less<>> entries;
  // Runs that acquired the investigation and have not cleaned up yet.
  std::map<std::string, std::size_t, std::less<>> users;
  // Signalled when records set aside come back or an entry goes.
  std::condition_variable returned;
};

// A function-local static, so the store is built on first use and shared by every thread of the
// process.
Store& store() {
  static Store instance;
  return instance;
}

// The caller must hold `shared.mutex`. Finds the entry or creates an empty one, which is how every
// writer creates a missing entry.
Entry& entry_locked(Store& shared, std::string_view investigation_id) {
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) position = shared.entries.emplace(std::string(investigation_id), Entry{}).first;
  return position->second;
}

// Waits, holding `lock` otherwise, until the investigation's entry has no
// record set aside for `tool_call_id` (any, when it is null) or is gone.
void wait_until_put_back(std::unique_lock<std::mutex>& lock, Store& shared, std::string_view investigation_id,
                         const std::string* tool_call_id) {
  // The predicate is rechecked under the lock after each wake-up. A removed entry also ends the
  // wait, so waiters do not hang on an investigation that was cleaned up.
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

// Waits out any loan of this id first; otherwise the store would land in the null slot of a
// set-aside record and be overwritten when put_back restores it.
void store_tool_record(std::string_view investigation_id, const std::string& tool_call_id, StoredRecord record) {
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  entry_locked(shared, investigation_id).put(tool_call_id, std::move(record));
}

// std::hash is only required to agree with itself within one run of the program, which is enough
// here because references live only in this in-memory store.
std::size_t output_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

namespace {

// Waits out a loan of the id, then reports whether its key is present at all.
bool has_record(std::string_view investigation_id, const std::string& tool_call_id) {
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  auto position = shared.entries.find(investigation_id);
  return position != shared.entries.end() && position->second.records.contains(tool_call_id);
}

}  // namespace

void store_tool_record_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                 const std::function<StoredRecord()>& make) {
  // Early exit, so that `make` does not run when the id already has a record.
  if (has_record(investigation_id, tool_call_id)) return;
  // `make` runs with the lock released, so a slow builder blocks no other thread, and one that
  // throws leaves the store untouched.
  StoredRecord record = make();
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  // The lock was released while building, so both the loan wait and the presence check are done
  // again.
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  Entry& entry = entry_locked(shared, investigation_id);
  // Another run of the investigation may have stored it meanwhile.
  if (entry.records.find(tool_call_id) == entry.records.end()) entry.put(tool_call_id, std::move(record));
}

// The skeleton is built outside the lock with a null content: only the size and hash of the text
// are kept. For example, a 40000-byte output is held as a small object plus its reader.
void store_tool_reference_if_absent(std::string_view investigation_id, const std::string& tool_call_id,
                                    const std::string& tool_name, std::string_view content, OutputReader read) {
  if (has_record(investigation_id, tool_call_id)) return;
  auto reference = std::make_shared<Reference>();
  reference->size = content.size();
  reference->hash = output_hash(content);
  reference->read = std::move(read);
  OrderedJson members = OrderedJson::object();
  members["role"] = "tool";
  members["tool_call_id"] = tool_call_id;
  members["content"] = nullptr;
  members["tool_name"] = tool_name;
  auto record = std::make_shared<const OrderedJson>(std::move(members));
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  Entry& entry = entry_locked(shared, investigation_id);
  // Checked again under the lock, because another run may have stored the id since has_record; in
  // that case the prepared reference is dropped.
  if (!entry.records.contains(tool_call_id)) entry.put(tool_call_id, std::move(record), std::move(reference));
}

namespace {

// What the store holds for one id, once it is no longer set aside: its
// record (null when there is none) and, for a referenced one, its reference.
struct HeldRecord {
  StoredRecord record;
  std::shared_ptr<const Reference> reference;
};

// Copies the shared pointers under the lock so the caller can use them after it is released. An
// empty result means there is no entry or no record for the id.
HeldRecord held_record(std::string_view investigation_id, const std::string& tool_call_id) {
  HeldRecord held;
  Store& shared = store();
  std::unique_lock lock(shared.mutex);
  wait_until_put_back(lock, shared, investigation_id, &tool_call_id);
  auto position = shared.entries.find(investigation_id);
  if (position == shared.entries.end()) return held;
  const Entry& entry = position->second;
  auto found = entry.records.find(tool_call_id);
  if (found == entry.records.end()) return held;
  held.record = found->second;
  if (auto referenced = entry.references.find(tool_call_id); referenced != entry.references.end()) {
    held.reference = referenced->second;
  }
  return held;
}

}  // namespace

// For a referenced id the reader runs on the calling thread and may block; the result is a fresh
// record that is not stored back.
StoredRecord find_tool_record(std::string_view investigation_id, const std::string& tool_call_id) {
  HeldRecord held = held_record(investigation_id, tool_call_id);
  // Read back without the lock held.
  return held.reference ? read_back(investigation_id, tool_call_id, held.record, *held.reference) : held.record;
}

// Never runs a reader, so it neither blocks on the text nor logs. For a referenced id the skeleton
// is not handed out: `held` stays null, and only the name, size and hash are filled.
KeptRecord peek_tool_record(std::string_view investigation_id, const std::string& tool_call_id) {
  KeptRecord kept;
  HeldRecord held = held_record(investigation_id, tool_call_id);
  if (held.reference) {
    kept.referenced = true;
    kept.size = held.reference->size;
    kept.hash = held.reference->hash;
    // A tool_name that is missing or not a string leaves the name empty.
    if (auto name = held.record->find("tool_name"); name != held.record->end() && name->is_string()) {
      kept.tool_name = name->get<std::string>();
    }
  } else {
    kept.held = std::move(held.record);
  }
  return kept;
}

// Waits until nothing in the entry is set aside, so the count and the listing cover every record.
// When the id is found but its reference cannot be read back, the lock is taken again and the
// answer falls through to the listing, as it would for an unknown id.
ToolRecordLookup look_up_tool_record(std::string_view investigation_id, const std::string& tool_call_id,
                                     std::size_t listed) {
  ToolRecordLookup lookup;
  std::shared_ptr<const Reference> reference;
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
    if (auto referenced = entry.references.find(tool_call_id); referenced != entry.references.end()) {
      reference = referenced->second;
      // The lock is dropped for the read back, which may block; the entry can change or vanish
      // meanwhile, so it is found again below.
      lock.unlock();
      lookup.record = read_back(investigation_id, tool_call_id, lookup.record, *reference);
    }
    if (lookup.record) return lookup;
    if (!lock.owns_lock()) lock.lock();
    // A reference whose text is gone is told as an unknown id; the entry
    // may have gone meanwhile.
    wait_until_put_back(lock, shared, investigation_id, nullptr);
    position = shared.entries.find(investigation_id);
    if (position == shared.entries.end()) return ToolRecordLookup{};
  }
  const Entry& listed_entry = position->second;
  // Counted again, since records may have been removed while the lock was released.
  lookup.record_count = listed_entry.order.size();
  // At most `listed` ids, in order of first store; for example listed 3 over 5 records gives 3
  // pairs and a record_count of 5.
  for (std::size_t index = 0; index < listed_entry.order.size() && index < listed; ++index) {
    const std::string& id = listed_entry.order[index];
    // `order` and `records` always hold the same ids, so at() finds each one.
    const StoredRecord& stored = listed_entry.records.at(id);
    if (!stored) continue;  // set aside meanwhile
    const OrderedJson& record = *stored;
    std::string name = "unknown";
    if (auto tool_name = record.find("tool_name"); tool_name != record.end() && tool_name->is_string()) {
      name = tool_name->get<std::string>();
    }
    lookup.first_ids.emplace_back(id, std::move(name));
  }
  return lookup;
}

// Ids are taken one at a time, each after any other loan of it ends. The lock is released during
// those waits, so ids taken earlier by this call are already out while a later one waits. Ids with
// no record or a null one are skipped, and if the entry vanishes the loop stops and returns what
// it took.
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
      // The null slot keeps the id's key and its place in `order` while the record is away.
      record->second = nullptr;
      entry.aside.insert(id);
      set_aside.push_back(id);
    }
  }
  // The records' memory goes (unless a reader still holds one) outside the lock.
  released.clear();
  return set_aside;
}

// Only ids that are currently aside are restored; a record for any other id is ignored, so a
// repeated put back has no effect.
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
          // The returned record is stored as a plain one, and any reference the id had is dropped.
          entry.records[id] = std::move(record);
          entry.references.erase(id);
        } else {
          // A null record removes the id altogether, including its place in `order`.
          entry.records.erase(id);
          entry.references.erase(id);
          entry.order.erase(std::remove(entry.order.begin(), entry.order.end(), id), entry.order.end());
        }
      }
    }
  }
  // Notified even when nothing changed; each waiter rechecks its own predicate.
  shared.returned.notify_all();
}

// Counts runs per investigation. It creates no tool entry; the first store or
// ensure_tool_data_entry does that.
void acquire_tool_data_store(std::string_view investigation_id) {
  Store& shared = store();
  std::lock_guard lock(shared.mutex);
  auto position = shared.users.find(investigation_id);
  if (position == shared.users.end()) position = shared.users.emplace(std::string(investigation_id), 0).first;
  ++position->second;
}

// Decrements the run count and erases the entry once it reaches zero. An investigation that was
// never acquired has its entry erased at once, because still_using stays zero. For example, two
// acquires followed by one cleanup keep the entry and log that 1 run still uses it.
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
  // Notifies after the lock is released, so woken waiters can take it at once, see the entry gone
  // and return.
  if (removed) shared.returned.notify_all();
  const std::string id(investigation_id);
  if (removed) {
    worker_log().info("🧹 [Context Cleanup] Cleaned up tool data store for investigation: " + id);
  } else if (still_using > 0) {
    worker_log().info("🧹 [Context Cleanup] Kept tool data store for investigation " + id + ": " +
                      std::to_string(still_using) + " run(s) still use it");
  }
}

// The run counts as a user of the investigation's store for the whole life of the object.
ToolDataRun::ToolDataRun(std::string investigation_id) : investigation_id_(std::move(investigation_id)) {
  acquire_tool_data_store(investigation_id_);
}

ToolDataRun::~ToolDataRun() { cleanup(); }

// `held_` gates the release, so the count drops at most once per object, whether cleanup is called
// directly or from the destructor.
void ToolDataRun::cleanup() {
  if (!held_) return;
  held_ = false;
  cleanup_tool_data_store(investigation_id_);
}

}  // namespace morvane::worker::context_compaction
