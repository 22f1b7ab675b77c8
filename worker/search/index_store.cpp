/*
 * Keeps one on-disk index directory and the searcher over it. Reads go through searcher(), which
 * first clears leftovers of killed rebuilds once, then opens the index under open_mutex_ and
 * publishes the searcher through an atomic pointer, so later calls skip the lock. Writes take
 * write_mutex_ for threads, then the flock lock file for processes, and take open_mutex_ only
 * around the moments the directory or searcher_ changes. A rebuild fills a ".tmp-" sibling,
 * renames the live index to ".old-" and the fresh one into place, so a crash leaves only those
 * siblings for tidy_locked to restore or delete. Metadata is a JSON file inside the index
 * directory, merged on each update.
 */
#include "worker/search/index_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "common/data_dir.h"
#include "common/json.h"
#include "common/storage/private_file.h"
#include "common/storage/read_file.h"
#include "worker/logging.h"

namespace morvane::worker::search {

namespace fs = std::filesystem;

namespace {

// A name unique to this process and call, for the temporary directories.
std::string unique_suffix() {
  // The counter keeps names distinct within one process and the pid keeps them distinct across
  // processes, e.g. "4211-0" then "4211-1", so two rebuilds never share a temporary directory.
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// A missing file, an unreadable one and one that does not hold an object all give an empty object,
// so callers can merge into it without checks; only the last two are logged.
OrderedJson read_metadata_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return OrderedJson::object();
  auto text = storage::read_file(file);
  if (!text) {
    worker_log().warning("Could not read index metadata: " + text.error());
    return OrderedJson::object();
  }
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(*text);
  if (!parsed.is_object()) {
    worker_log().warning("Could not read index metadata: not a JSON object");
    return OrderedJson::object();
  }
  return parsed;
}

// Encoding and replace failures are logged, never returned, so a metadata problem never fails the
// index write that triggered it.
void write_metadata_file(const fs::path& file, const OrderedJson& metadata) {
  std::string text;
  try {
    text = encode_indented(metadata);
  } catch (const std::exception& error) {
    worker_log().warning(std::string("Could not write index metadata: ") + error.what());
    return;
  }
  if (auto failure = storage::replace_file(file, text, {.mode = 0644})) {
    // `error` holds an errno value, turned into text by strerror.
    worker_log().warning(std::string("Could not write index metadata: ") + std::strerror(failure->error));
  }
}

// The lock file beside an index, held by whoever rebuilds or writes it
// (threads and processes alike: each holder opens the file anew).
class LockFile {
 public:
  //! Waits for the lock with `wait`, else takes it only when it is free.
  LockFile(const fs::path& index, bool wait) {
    // Without the parent directory no lock file is made and held() stays false.
    std::error_code ec;
    if (!fs::is_directory(index.parent_path(), ec)) return;
    // The lock sits beside the index, e.g. "search_index.lock", so deleting or renaming the index
    // directory leaves it in place.
    const fs::path file = index.parent_path() / (index.filename().string() + ".lock");
    // Each LockFile opens its own descriptor, and flock locks belong to the open file description,
    // so two threads of one process exclude each other just as two processes do; O_CLOEXEC keeps a
    // spawned child from inheriting and holding the lock.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int taken;
    // A wait interrupted by a signal (EINTR) is retried; with LOCK_NB a lock held elsewhere fails
    // at once, and any failure leaves held_ false.
    do {
      taken = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (taken != 0 && errno == EINTR);
    held_ = taken == 0;
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Nothing removes an entry, so a reference handed out by index_store_at stays valid for the life
// of the process.
std::map<fs::path, std::unique_ptr<IndexStore>>& stores() {
  static std::map<fs::path, std::unique_ptr<IndexStore>> all;
  return all;
}

}  // namespace

std::string utc_now_iso() {
  const auto now = std::chrono::system_clock::now();
  // The remainder of microseconds since the epoch is the fraction of the current second, e.g. 42
  // gives ".000042" after the seconds.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // gmtime_r fills this caller-owned struct instead of a shared static one, since stores are used
  // from any thread.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06d}", text, micros);
}

IndexStore::IndexStore(fs::path index_path) : path_(std::move(index_path)) {}

bool IndexStore::exists() const {
  std::error_code ec;
  return fs::is_directory(path_, ec);
}

// The lock is tried without waiting, so a rebuild in progress, which holds it, is never taken for
// leftovers; when another holder has it the flag stays false and the next use tries again. The
// flag is checked again under open_mutex_ because two threads can both pass the first check.
void IndexStore::tidy_once() {
  if (tidied_.load()) return;
  std::error_code ec;
  // With no parent directory there can be no leftovers, and the flag stays false, so the first use
  // after the directory appears still tidies.
  if (!fs::is_directory(path_.parent_path(), ec)) return;
  LockFile lock(path_, false);
  if (!lock.held()) return;
  std::lock_guard open(open_mutex_);
  if (tidied_.load()) return;
  tidy_locked();
  tidied_.store(true);
}

void IndexStore::tidy_locked() {
  // Matches siblings such as "search_index.tmp-4211-0" and "search_index.old-4211-0"; only
  // set-aside ones whose write time can be read become restore candidates.
  const std::string tmp_prefix = path_.filename().string() + ".tmp-";
  const std::string old_prefix = path_.filename().string() + ".old-";
  std::vector<fs::path> leftovers;
  std::vector<std::pair<fs::file_time_type, fs::path>> set_aside;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path_.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool is_old = name.starts_with(old_prefix);
    if (!is_old && !name.starts_with(tmp_prefix)) continue;
    leftovers.push_back(it->path());
    std::error_code time_error;
    const auto time = fs::last_write_time(it->path(), time_error);
    if (is_old && !time_error) set_aside.emplace_back(time, it->path());
  }
  // Killed between setting the index aside and renaming the new one in: the
  // newest set-aside index that opens is the last whole one.
  if (!set_aside.empty() && !exists()) {
    // Pairs compare by time first, so std::greater puts the newest set-aside directory first.
    std::sort(set_aside.begin(), set_aside.end(), std::greater<>());
    for (const auto& [time, candidate] : set_aside) {
      // A candidate that does not open is skipped and later deleted with the other leftovers.
      if (!open_searcher(candidate)) continue;
      fs::rename(candidate, path_, ec);
      if (ec) {
        worker_log().warning("Could not restore the index from " + candidate.string() + ": " + ec.message());
        break;
      }
      worker_log().info("Restored the index from " + candidate.string());
      // The restored directory is now the index itself, so it is taken off the removal list.
      std::erase(leftovers, candidate);
      // Drops any cached searcher, so the next searcher() opens the restored index.
      searcher_.store(nullptr);
      break;
    }
  }
  for (const auto& leftover : leftovers) {
    fs::remove_all(leftover, ec);
    if (ec) {
      worker_log().warning("Could not remove the leftover index directory " + leftover.string() + ": " + ec.message());
    } else {
      worker_log().info("Removed the leftover index directory " + leftover.string());
    }
  }
}

// The first load is the lock-free fast path; the second, under open_mutex_, lets only one of
// several first callers open the index. A missing index is success with a null pointer, and a
// failed open is not cached, so the next call tries again.
Result<std::shared_ptr<const Searcher>> IndexStore::searcher() {
  tidy_once();
  if (auto current = searcher_.load()) return current;
  std::lock_guard lock(open_mutex_);
  if (auto current = searcher_.load()) return current;
  if (!exists()) return std::shared_ptr<const Searcher>();
  auto opened = open_searcher(path_);
  if (!opened) {
    worker_log().error("Error loading index: " + opened.error());
    return opened.failure();
  }
  worker_log().info("Loaded existing index from " + path_.string());
  searcher_.store(*opened);
  return *opened;
}

// The caller holds open_mutex_. On failure it stores null so searches stop using a state that no
// longer matches the directory; the next searcher() call tries opening again.
Result<void> IndexStore::replace_searcher_locked() {
  auto opened = open_searcher(path_);
  if (!opened) {
    searcher_.store(nullptr);
    return opened.failure();
  }
  searcher_.store(*opened);
  return {};
}

Result<void> IndexStore::create_index(bool force) {
  tidy_once();
  // Every writer takes write_mutex_, then the lock file, then open_mutex_ in that order, so no two
  // of them can wait on each other.
  std::lock_guard write(write_mutex_);
  LockFile lock(path_, true);
  return create_locked(force);
}

// The caller holds write_mutex_ and the lock file.
Result<void> IndexStore::create_locked(bool force) {
  std::error_code ec;
  if (force && exists()) {
    worker_log().info("Force flag set, deleting existing index at " + path_.string());
    // The searcher is cleared and the directory deleted under open_mutex_, so a concurrent
    // searcher() waits and then finds no index rather than opening a half-deleted one.
    std::lock_guard open(open_mutex_);
    searcher_.store(nullptr);
    fs::remove_all(path_, ec);
    if (ec) return Failure{"Error deleting index: " + ec.message()};
  }
  fs::create_directories(path_, ec);
  if (ec) return Failure{"Error creating index: " + ec.message()};
  if (auto created = create_empty_index(path_); !created) {
    worker_log().error("Error creating index: " + created.error());
    return created;
  }
  worker_log().info("Created new index at " + path_.string());
  // Written after the engine's files, inside the new directory; a failure here is only logged.
  write_metadata_file(path_ / kMetadataFileName,
                      OrderedJson{{"created_at", utc_now_iso()}, {"schema_version", kSchemaVersion}, {"document_count", 0}});
  std::lock_guard open(open_mutex_);
  return replace_searcher_locked();
}

// No index is false rather than a failure; the searcher is cleared in both cases.
Result<bool> IndexStore::clear_index() {
  tidy_once();
  std::lock_guard write(write_mutex_);
  LockFile lock(path_, true);
  std::lock_guard open(open_mutex_);
  searcher_.store(nullptr);
  if (!exists()) return false;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    worker_log().error("Error deleting index: " + ec.message());
    return Failure{ec.message()};
  }
  worker_log().info("Deleted index at " + path_.string());
  return true;
}

Result<WriteOutcome> IndexStore::index_documents(const std::vector<EngineDocument>& documents) {
  // An empty list touches neither the disk nor any lock.
  if (documents.empty()) return WriteOutcome{};
  tidy_once();
  std::lock_guard write(write_mutex_);
  LockFile lock(path_, true);
  // Created when missing; an index that is there but cannot be opened is an
  // error, never a reason to delete it.
  if (!exists()) {
    // create_locked has already logged the engine's error, so only a fixed message is returned.
    if (auto created = create_locked(false); !created) return Failure{"Could not get or create index"};
  }
  auto written = write_documents(path_, documents, true);
  if (!written) return written;
  for (const auto& [doc_id, error] : written->failures) {
    worker_log().error("Error indexing document " + doc_id + ": " + error);
  }
  // Only added documents trigger a reopen and a metadata update; a batch of pure failures changes
  // neither.
  if (written->added > 0) {
    {
      std::lock_guard open(open_mutex_);
      // A reopen failure is only logged: the write still reports success, with searcher_ left
      // null.
      if (auto replaced = replace_searcher_locked(); !replaced) {
        worker_log().error("Error loading index: " + replaced.error());
      }
    }
    worker_log().info(fmt::format("Committed {} documents to index", written->added));
    update_metadata(OrderedJson{{"document_count", written->document_count}, {"last_updated", utc_now_iso()}});
  }
  return written;
}

// The lambdas capture by reference, which holds because rebuild runs them before it returns.
Result<WriteOutcome> IndexStore::rebuild(const std::vector<EngineDocument>& documents, const OrderedJson& indexer_metadata) {
  return rebuild(
      [&documents](DocumentSink& sink) -> Result<void> {
        for (const auto& document : documents) sink.add(document);
        return {};
      },
      [&indexer_metadata] { return indexer_metadata; });
}

Result<WriteOutcome> IndexStore::rebuild(const DocumentProducer& produce, const std::function<OrderedJson()>& indexer_metadata) {
  std::lock_guard write(write_mutex_);
  std::error_code ec;
  // The parent is made first because LockFile needs the directory to exist. A rebuild does its own
  // tidying under the lock it holds, then marks the store tidied.
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return Failure{"Could not get or create index: " + ec.message()};
  LockFile lock(path_, true);
  {
    std::lock_guard open(open_mutex_);
    tidy_locked();
  }
  tidied_.store(true);
  const std::string suffix = unique_suffix();
  const fs::path fresh = path_.parent_path() / (path_.filename().string() + ".tmp-" + suffix);
  const fs::path aside = path_.parent_path() / (path_.filename().string() + ".old-" + suffix);
  auto discard_fresh = [&] { fs::remove_all(fresh, ec); };

  fs::create_directories(fresh, ec);
  if (ec) return Failure{"Could not get or create index: " + ec.message()};
  auto written = build_index(fresh, produce);
  if (!written) {
    discard_fresh();
    return written;
  }
  for (const auto& [doc_id, error] : written->failures) {
    worker_log().error("Error indexing document " + doc_id + ": " + error);
  }
  const std::string now = utc_now_iso();
  OrderedJson metadata = {{"created_at", now},
                   {"schema_version", kSchemaVersion},
                   {"document_count", written->document_count},
                   {"last_updated", now}};
  // Called after the build, so it can report what was gathered while producing; its members
  // overwrite the defaults, e.g. its "document_count" replaces the written one.
  const OrderedJson members = indexer_metadata();
  for (const auto& [key, value] : members.items()) metadata[key] = value;
  write_metadata_file(fresh / kMetadataFileName, metadata);

  {
    // Both renames happen under open_mutex_, so searcher() never runs while no index directory is
    // in place.
    std::lock_guard open(open_mutex_);
    const bool had_index = exists();
    if (had_index) {
      fs::rename(path_, aside, ec);
      if (ec) {
        discard_fresh();
        return Failure{"Could not replace the index: " + ec.message()};
      }
    }
    fs::rename(fresh, path_, ec);
    if (ec) {
      // The rename error is copied before the restore and the cleanup reuse ec.
      const std::string error = ec.message();
      if (had_index) fs::rename(aside, path_, ec);
      discard_fresh();
      return Failure{"Could not replace the index: " + error};
    }
    if (auto replaced = replace_searcher_locked(); !replaced) {
      worker_log().error("Error loading index: " + replaced.error());
    }
  }
  // Searches still on the old searcher keep its open files.
  fs::remove_all(aside, ec);
  worker_log().info(fmt::format("Committed {} documents to index", written->added));
  return written;
}

OrderedJson IndexStore::read_metadata() const { return read_metadata_file(path_ / kMetadataFileName); }

// Without an index nothing is written, so the metadata file never creates the directory; the read,
// merge and write are not locked here, and index_documents calls it under both write locks.
void IndexStore::update_metadata(const OrderedJson& members) {
  if (!exists()) return;
  OrderedJson metadata = read_metadata();
  for (const auto& [key, value] : members.items()) metadata[key] = value;
  write_metadata_file(path_ / kMetadataFileName, metadata);
}

OrderedJson IndexStore::stats() {
  tidy_once();
  // Every key is set up front, so the answer always has all of them in this order.
  OrderedJson stats = {{"exists", exists()},
                {"index_path", path_.string()},
                {"total_documents", 0},
                {"by_platform", OrderedJson::object()},
                {"by_doc_type", OrderedJson::object()},
                {"created_at", nullptr},
                {"last_updated", nullptr},
                {"schema_version", nullptr},
                {"size_bytes", 0},
                {"size_mb", 0.0}};
  if (!stats["exists"].get<bool>()) return stats;

  const OrderedJson metadata = read_metadata();
  for (const char* key : {"created_at", "last_updated", "schema_version"}) {
    if (metadata.contains(key)) stats[key] = metadata[key];
  }
  for (const char* key : {"by_platform", "by_doc_type"}) {
    if (metadata.contains(key) && metadata[key].is_object()) stats[key] = metadata[key];
  }
  if (metadata.contains("total_documents") && metadata["total_documents"].is_number_integer()) {
    stats["total_documents"] = metadata["total_documents"];
  }
  // A count of zero, whether missing or real, falls back to the searcher's count; with no index
  // the searcher is null and the count stays 0.
  if (stats["total_documents"] == 0) {
    auto current = searcher();
    if (current && *current) {
      const auto count = (*current)->document_count();
      worker_log().info(fmt::format("Got document count from index: {}", count));
      stats["total_documents"] = count;
    } else if (!current) {
      worker_log().warning("Could not get document count from index: " + current.error());
    }
  }
  std::vector<std::string> platforms;
  for (const auto& [platform, count] : stats["by_platform"].items()) platforms.push_back(platform);
  worker_log().info(fmt::format("Index stats: {} documents, platforms: {}", stats["total_documents"].dump(),
                                describe_names(platforms)));

  std::error_code ec;
  std::uintmax_t size = 0;
  // Sums the sizes of regular files at any depth; the first error stops the walk, and stats are
  // returned without a size.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) size += it->file_size(ec);
    if (ec) break;
  }
  if (ec) {
    worker_log().warning("Could not calculate index size: " + ec.message());
    return stats;
  }
  stats["size_bytes"] = size;
  // Bytes become MiB rounded to two places: 1,500,000 bytes is 1.4305 MiB, times 100 rounds to
  // 143, giving 1.43.
  stats["size_mb"] = std::round(static_cast<double>(size) / 1'048'576.0 * 100.0) / 100.0;
  return stats;
}

IndexStore& index_store_at(const fs::path& index_path) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The key is the path as given, so two spellings of one directory, such as "a/b" and "a/./b",
  // get separate stores.
  auto& store = stores()[index_path];
  if (!store) store = std::make_unique<IndexStore>(index_path);
  return *store;
}

Result<fs::path> default_index_path() {
  auto dir = resolve_app_data_dir();
  if (!dir) return dir.failure();
  return *dir / kIndexDirName;
}

}  // namespace morvane::worker::search
