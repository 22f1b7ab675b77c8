// The engine functions, each handed on to the engine's library, which is
// opened by the first of them to be called.
#include "worker/search/engine.h"

#include <cstddef>
#include <span>

#include "common/lazy_library.h"
#include "worker/search/engine_library.h"

// The engine library's bytes (an assembler .incbin).
extern "C" {
// The library image lies between these two symbols, and the span from the first to the second
// gives its bytes.
extern const unsigned char morvane_search_engine_image[];
extern const unsigned char morvane_search_engine_image_end[];
}

namespace morvane::worker::search {

namespace {

//! The library's table, or why there is none. Opened once, from any thread.
Result<const EngineFunctions*> engine() {
  // A function-local static is initialised once even when threads race, so the library is opened
  // and checked on the first call only; a failure is kept too, and later calls get the same
  // failure without retrying.
  static const Result<const EngineFunctions*> functions = []() -> Result<const EngineFunctions*> {
    // Static as well, so the library stays loaded for the rest of the process and the table's
    // function pointers stay valid.
    static LazyLibrary library("morvane-search-engine",
                               std::as_bytes(std::span(morvane_search_engine_image, morvane_search_engine_image_end)));
    // Null when the symbol is missing or the library could not be loaded; an empty error text gets
    // a fixed reason.
    const auto get = library.function<const EngineFunctions* (*)()>(kEngineFunctionsSymbol);
    if (get == nullptr) {
      const std::string cause = library.error();
      return Failure{"The index engine is not available: " +
                     (cause.empty() ? std::string("its library lacks its functions") : cause)};
    }
    const EngineFunctions* table = get();
    // The table states its own size, and a size unlike this build's means the table has another
    // layout, so it is refused rather than called through wrong offsets.
    if (table == nullptr || table->size != sizeof(EngineFunctions)) {
      return Failure{"The index engine is not available: its library is of another build"};
    }
    return table;
  }();
  return functions;
}

}  // namespace

Result<std::shared_ptr<const Searcher>> open_searcher(const std::filesystem::path& dir) {
  // Each call passes the engine's failure on as its own result, or forwards to the table's
  // function.
  auto functions = engine();
  if (!functions) return functions.failure();
  return (*functions)->open_searcher(dir);
}

Result<void> create_empty_index(const std::filesystem::path& dir) {
  auto functions = engine();
  if (!functions) return functions.failure();
  return (*functions)->create_empty_index(dir);
}

Result<WriteOutcome> write_documents(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents,
                                     bool replace_by_doc_id) {
  auto functions = engine();
  if (!functions) return functions.failure();
  return (*functions)->write_documents(dir, documents, replace_by_doc_id);
}

Result<WriteOutcome> build_index(const std::filesystem::path& dir, const DocumentProducer& produce) {
  auto functions = engine();
  if (!functions) return functions.failure();
  return (*functions)->build_index(dir, produce);
}

Result<WriteOutcome> build_index(const std::filesystem::path& dir, const std::vector<EngineDocument>& documents) {
  // Adds the documents in order from the calling thread; the lambda captures them by reference,
  // which is enough because build_index runs the producer before it returns.
  return build_index(dir, [&documents](DocumentSink& sink) -> Result<void> {
    for (const auto& document : documents) sink.add(document);
    return {};
  });
}

}  // namespace morvane::worker::search
