#include "worker/search/indexer.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "worker/investigation_db/sqlite.h"
#include "worker/logging.h"
#include "worker/search/constants.h"
#include "worker/search/transforms.h"

namespace morvane::worker::search {

namespace fs = std::filesystem;

namespace {

// The same busy wait as the worker's other connections to assets.db.
constexpr int kBusyTimeoutMs = 5000;

OrderedJson column_value(const sqlite::Statement& statement, int column) {
  switch (statement.column_type(column)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return statement.integer(column);
    case SQLITE_FLOAT: return statement.real(column);
    default: {
      // A text that is not UTF-8 ("\xff" from a vendor) is repaired, not
      // refused: its metadata still parses and its names are still found.
      std::string text = statement.text(column);
      if (!is_valid_utf8(text)) text = to_valid_utf8(text);
      return text;
    }
  }
}

std::string field_of(const EngineDocument& document, std::string_view name) {
  for (const auto& [key, value] : document) {
    if (key == name && !value.empty()) return value;
  }
  return "unknown";
}

void parse_metadata(OrderedJson& row) {
  OrderedJson& metadata = row["metadata"];
  OrderedJson parsed = metadata.is_string() ? parse_json_or_discarded<OrderedJson>(metadata.get_ref<const std::string&>()) : OrderedJson();
  metadata = parsed.is_object() ? std::move(parsed) : OrderedJson::object();
}

// Rows as read, `metadata` still text.
Result<void> read_rows(const fs::path& db_path, std::optional<std::int64_t> connector_type, bool active_only,
                       const std::function<void(OrderedJson&&)>& take) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    worker_log().warning("Assets database not found at " + db_path.string());
    return {};
  }
  try {
    sqlite::Connection connection(db_path, kBusyTimeoutMs);
    std::string sql = "SELECT * FROM connector_assets WHERE 1=1";
    if (active_only) sql += " AND is_active = 1";
    if (connector_type) sql += " AND connector_type = ?";
    sql += " ORDER BY updated_at DESC";
    auto statement = connection.prepare(sql);
    if (connector_type) statement.bind(1, *connector_type);
    std::vector<std::string> names;
    for (int column = 0; column < statement.column_count(); ++column) names.push_back(statement.column_name(column));
    while (statement.step()) {
      OrderedJson row = OrderedJson::object();
      for (int column = 0; column < statement.column_count(); ++column) {
        row[names[static_cast<std::size_t>(column)]] = column_value(statement, column);
      }
      take(std::move(row));
    }
    return {};
  } catch (const sqlite::SqliteError& error) {
    worker_log().error(std::string("SQLite error fetching assets: ") + error.what());
    return Failure{error.what()};
  }
}

// Documents counted per platform and type, the keys in the order of the
// rows that first gave them, whichever thread counted them.
struct Tally {
  using Counts = std::map<std::string, std::pair<std::uint64_t, std::int64_t>>;  // key -> (first row, count)
  Counts by_platform, by_doc_type;
  std::int64_t assets = 0, documents = 0, errors = 0;

  static void count(Counts& counts, const std::string& key, std::uint64_t row) {
    auto [found, added] = counts.try_emplace(key, row, 0);
    found->second.first = std::min(found->second.first, row);
    ++found->second.second;
  }
  void merge(const Tally& other) {
    for (const auto& [key, entry] : other.by_platform) {
      auto [found, added] = by_platform.try_emplace(key, entry.first, 0);
      found->second.first = std::min(found->second.first, entry.first);
      found->second.second += entry.second;
    }
    for (const auto& [key, entry] : other.by_doc_type) {
      auto [found, added] = by_doc_type.try_emplace(key, entry.first, 0);
      found->second.first = std::min(found->second.first, entry.first);
      found->second.second += entry.second;
    }
    assets += other.assets;
    documents += other.documents;
    errors += other.errors;
  }
  static OrderedJson ordered(const Counts& counts) {
    std::vector<std::pair<std::uint64_t, std::string>> keys;
    for (const auto& [key, entry] : counts) keys.emplace_back(entry.first, key);
    std::sort(keys.begin(), keys.end());
    OrderedJson out = OrderedJson::object();
    for (const auto& [row, key] : keys) out[key] = counts.at(key).second;
    return out;
  }
};

using DocumentTaker = std::function<void(EngineDocument&&)>;

// One row into its documents, counted.
void transform_row(OrderedJson& row, std::uint64_t sequence, Tally& tally, const DocumentTaker& take) {
  ++tally.assets;
  parse_metadata(row);
  try {
    for (auto& document : transform_asset(row)) {
      Tally::count(tally.by_platform, field_of(document, "platform"), sequence);
      Tally::count(tally.by_doc_type, field_of(document, "doc_type"), sequence);
      ++tally.documents;
      take(std::move(document));
    }
  } catch (const std::exception& error) {
    worker_log().error("Error transforming asset " + row.value("id", OrderedJson()).dump() + ": " + error.what());
    ++tally.errors;
  }
}

// Rows, and the documents made of them, handed between threads in batches
// (one wake-up of a waiting thread per batch, not per row), each batch
// numbered in reading order.
using RowBatch = std::vector<std::pair<std::uint64_t, OrderedJson>>;
using DocumentBatch = std::vector<EngineDocument>;

// Rows to a batch; row batches a full queue holds; document batches made
// ahead of the one the writer waits for, at most. Some 1,000 rows in all.
constexpr std::size_t kRowsPerBatch = 32;
constexpr std::size_t kQueuedBatches = 16;
constexpr std::uint64_t kBatchesAhead = 16;

// Row batches from the reading thread to the transforming ones; a full queue
// holds the reader back, so memory stays bounded.
class RowQueue {
 public:
  explicit RowQueue(std::size_t capacity) : capacity_(capacity) {}
  //! False when stopped: nothing more is taken.
  bool push(std::uint64_t number, RowBatch&& batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return batches_.size() < capacity_ || stopped_; });
    if (stopped_) return false;
    batches_.emplace_back(number, std::move(batch));
    ready_.notify_one();
    return true;
  }
  bool pop(std::uint64_t& number, RowBatch& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || closed_ || stopped_; });
    if (batches_.empty() || stopped_) return false;
    number = batches_.front().first;
    out = std::move(batches_.front().second);
    batches_.pop_front();
    room_.notify_one();
    return true;
  }
  //! No more rows will come.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  //! Drop everything: a thread failed.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<std::uint64_t, RowBatch>> batches_;
  bool closed_ = false, stopped_ = false;
};

// Document batches from the transforming threads to the writing one, taken
// in batch order whichever thread made them first: the index holds its
// documents in the order of the rows, however many threads made them. A
// batch more than kBatchesAhead past the one the writer waits for is held
// back, so memory stays bounded; the awaited one never is.
class DocumentQueue {
 public:
  explicit DocumentQueue(unsigned makers) : makers_(makers) {}
  void push(std::uint64_t number, DocumentBatch&& batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return number < next_ + kBatchesAhead || stopped_; });
    if (stopped_) return;
    made_.emplace(number, std::move(batch));
    if (number == next_) ready_.notify_one();
  }
  //! The next batch in order; false once every maker is done and every
  //! batch taken, or when stopped.
  bool pop(DocumentBatch& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return made_.contains(next_) || makers_ == 0 || stopped_; });
    auto found = made_.find(next_);
    if (found == made_.end() || stopped_) return false;
    out = std::move(found->second);
    made_.erase(found);
    ++next_;
    room_.notify_all();
    return true;
  }
  //! One maker has made all it will.
  void done() {
    std::lock_guard lock(mutex_);
    --makers_;
    ready_.notify_one();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  unsigned makers_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::map<std::uint64_t, DocumentBatch> made_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
};

// The threads that turn rows into documents, beside the one writing them
// (the engine's writer takes documents from one thread at a time best: its
// locks cost more than a second thread gains) and the one reading rows
// (a fifth of the work of transforming them; it waits on a full queue the
// rest of the time): the processors this process may run on, less the
// writer's, at most four.
unsigned transforming_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<unsigned>(std::clamp(available - 1, 1, 4));
}

using RowReader = std::function<Result<void>(const std::function<void(OrderedJson&&)>&)>;

// With no threads, reads, transforms and hands on each row on this thread.
// Otherwise reads the rows on a thread of their own, transforms them on
// `threads` others, and hands the documents to `take` on this thread, in
// the order of the rows.
Result<void> transform_rows(const RowReader& read, unsigned threads, Tally& tally, const DocumentTaker& take) {
  if (threads == 0) {
    std::uint64_t sequence = 0;
    return read([&](OrderedJson&& row) { transform_row(row, sequence++, tally, take); });
  }
  RowQueue rows(kQueuedBatches);
  DocumentQueue documents(threads);
  std::vector<Tally> tallies(threads);
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  auto fail = [&](const std::string& error) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = error;
    }
    rows.stop();
    documents.stop();
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      try {
        std::uint64_t number = 0;
        RowBatch batch;
        while (rows.pop(number, batch)) {
          DocumentBatch made;
          for (auto& [sequence, row] : batch) {
            transform_row(row, sequence, tallies[t], [&made](EngineDocument&& document) {
              made.push_back(std::move(document));
            });
          }
          documents.push(number, std::move(made));
        }
      } catch (const std::exception& error) {
        fail(error.what());
      }
      documents.done();
    });
  }
  // Thrown through the reading of rows to end it once the run has failed.
  struct Stopped {};
  Result<void> read_outcome;
  std::thread reader([&] {
    try {
      std::uint64_t sequence = 0, number = 0;
      RowBatch batch;
      read_outcome = read([&](OrderedJson&& row) {
        batch.emplace_back(sequence++, std::move(row));
        if (batch.size() == kRowsPerBatch) {
          if (!rows.push(number++, std::move(batch))) throw Stopped{};
          batch = RowBatch();
        }
      });
      if (!batch.empty()) rows.push(number, std::move(batch));
    } catch (const Stopped&) {
      // The failure that stopped the run is already noted.
    } catch (const std::exception& error) {
      fail(error.what());
    }
    rows.close();
  });
  try {
    DocumentBatch batch;
    while (documents.pop(batch)) {
      for (auto& document : batch) take(std::move(document));
    }
  } catch (const std::exception& error) {
    fail(error.what());
  }
  reader.join();
  for (auto& thread : pool) thread.join();
  for (const auto& each : tallies) tally.merge(each);
  if (failure) return Failure{*failure};
  return read_outcome;
}

}  // namespace

Result<void> for_each_connector_asset(const fs::path& db_path, std::optional<std::int64_t> connector_type,
                                      bool active_only, const std::function<void(OrderedJson&&)>& take) {
  return read_rows(db_path, connector_type, active_only, [&take](OrderedJson&& row) {
    parse_metadata(row);
    take(std::move(row));
  });
}

Result<std::vector<OrderedJson>> fetch_connector_assets(const fs::path& db_path, std::optional<std::int64_t> connector_type,
                                                 bool active_only) {
  std::vector<OrderedJson> rows;
  auto read = for_each_connector_asset(db_path, connector_type, active_only,
                                       [&rows](OrderedJson&& row) { rows.push_back(std::move(row)); });
  if (!read) return Failure{read.error()};
  return rows;
}

OrderedJson index_connector_assets(IndexStore& store, const fs::path& db_path,
                            const std::optional<std::vector<std::int64_t>>& connector_types, bool clear_existing) {
  auto run = store.lock_runs();
  worker_log().info("Starting connector assets indexing...");
  OrderedJson stats = {{"total_assets", 0}, {"total_documents", 0}, {"indexed", 0}, {"errors", 0},
                {"skipped", 0},      {"by_platform", OrderedJson::object()},       {"by_doc_type", OrderedJson::object()}};
  auto fail = [&stats](const std::string& error) {
    worker_log().error("Error during indexing: " + error);
    stats["error"] = error;
    return stats;
  };
  Tally tally;
  // Rows are read, transformed and handed on as they come, so a run holds
  // a few hundred assets at once however many there are. A run that cannot
  // read them all changes nothing.
  const RowReader read = [&](const std::function<void(OrderedJson&&)>& take) -> Result<void> {
    if (!connector_types) return read_rows(db_path, std::nullopt, true, take);
    for (auto type : *connector_types) {
      if (auto outcome = read_rows(db_path, type, true, take); !outcome) return outcome;
    }
    return {};
  };
  auto settle = [&] {
    stats["total_assets"] = tally.assets;
    stats["total_documents"] = tally.documents;
    stats["errors"] = tally.errors;
    stats["by_platform"] = Tally::ordered(tally.by_platform);
    stats["by_doc_type"] = Tally::ordered(tally.by_doc_type);
  };

  if (clear_existing) {
    worker_log().info("Clearing existing index...");
    auto written = store.rebuild(
        [&](DocumentSink& sink) {
          return transform_rows(read, transforming_threads(), tally,
                                [&sink](EngineDocument&& document) { sink.add(document); });
        },
        [&] {
          settle();
          worker_log().info(fmt::format("Fetched {} assets from SQLite", tally.assets));
          if (tally.documents > 0) worker_log().info(fmt::format("Indexed {} documents...", tally.documents));
          return OrderedJson{{"by_platform", stats["by_platform"]}, {"by_doc_type", stats["by_doc_type"]},
                      {"total_documents", 0}};
        });
    settle();
    if (!written) return fail(written.error());
    stats["indexed"] = written->added;
    stats["skipped"] = written->failures.size();
    store.update_metadata({{"total_documents", written->added}});
  } else {
    std::vector<EngineDocument> made;
    auto read_outcome =
        transform_rows(read, 0, tally, [&made](EngineDocument&& document) { made.push_back(std::move(document)); });
    settle();
    if (!read_outcome) return fail(read_outcome.error());
    worker_log().info(fmt::format("Fetched {} assets from SQLite", tally.assets));
    if (tally.assets == 0) {
      worker_log().info("No assets to index");
      return stats;
    }
    if (!made.empty()) worker_log().info(fmt::format("Indexing {} documents...", made.size()));
    auto written = store.index_documents(made);
    if (!written) return fail(written.error());
    stats["indexed"] = written->added;
    stats["skipped"] = written->failures.size();
    store.update_metadata({{"by_platform", stats["by_platform"]},
                           {"by_doc_type", stats["by_doc_type"]},
                           {"total_documents", written->added}});
  }
  worker_log().info(fmt::format("Indexing complete: {} indexed, {} errors", stats["indexed"].dump(),
                                stats["errors"].dump()));
  worker_log().info("By platform: " + json_text(stats["by_platform"]));
  worker_log().info("By doc_type: " + json_text(stats["by_doc_type"]));
  return stats;
}

bool indexing_succeeded(const OrderedJson& stats) {
  const auto none = [&](const char* key) {
    const auto found = stats.find(key);
    return found == stats.end() || *found == 0;
  };
  return none("errors") && none("skipped") && !stats.contains("error");
}

Result<OrderedJson> get_connector_asset_counts(const fs::path& db_path) {
  std::error_code ec;
  OrderedJson counts = OrderedJson::object();
  if (!fs::exists(db_path, ec)) {
    worker_log().warning("Assets database not found at " + db_path.string());
    return counts;
  }
  try {
    sqlite::Connection connection(db_path, kBusyTimeoutMs);
    auto statement = connection.prepare(
        "SELECT connector_type, COUNT(*) FROM connector_assets WHERE is_active = 1 GROUP BY connector_type");
    while (statement.step()) {
      const std::string platform(get_platform_for_connector(statement.integer(0)));
      counts[platform] = counts.value(platform, std::int64_t{0}) + statement.integer(1);
    }
    return counts;
  } catch (const sqlite::SqliteError& error) {
    worker_log().error(std::string("SQLite error getting counts: ") + error.what());
    return Failure{error.what()};
  }
}

}  // namespace morvane::worker::search
