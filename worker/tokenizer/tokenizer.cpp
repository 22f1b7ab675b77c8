#include "worker/tokenizer/tokenizer.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "worker/logging.h"
#include "worker/tokenizer/byte_pair.h"
#include "worker/tokenizer/pre_tokenizer.h"

// The cl100k_base ranks file, embedded at build time (see worker/CMakeLists.txt).
extern "C" const char morvane_cl100k_ranks[];
extern "C" const char morvane_cl100k_ranks_end[];

namespace morvane::worker {
namespace {

using tokenizer_detail::CharClasses;
using tokenizer_detail::RankTable;

// The ids of the longer pieces one thread met lately. Logs, tables and prose
// in every script repeat their words, and a long piece that is no token
// costs a merge search per byte pair (a run of CJK characters is one piece).
class PieceCache {
 public:
  const std::vector<uint32_t>* find(std::string_view piece) const {
    const auto found = ids_.find(piece);
    return found == ids_.end() ? nullptr : &found->second;
  }
  void add(std::string_view piece, const uint32_t* ids, size_t count) {
    if (ids_.size() >= kMaxPieces) ids_.clear();
    ids_.emplace(std::string(piece), std::vector<uint32_t>(ids, ids + count));
  }

 private:
  static constexpr size_t kMaxPieces = 16384;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> ids_;
};

class Encoder {
 public:
  Encoder()
      : ranks_(RankTable::parse(std::string_view(morvane_cl100k_ranks, morvane_cl100k_ranks_end - morvane_cl100k_ranks))) {}

  std::vector<uint32_t> encode(std::string_view text) const {
    std::vector<uint32_t> ids;
    ids.reserve(text.size() / 3 + 1);
    each_piece(text, [&](std::string_view piece) { encode_piece(piece, ids); });
    return ids;
  }

  // The length of encode(text) without keeping the ids. A long text is
  // counted in stretches at once.
  size_t count(std::string_view text) const {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t parts = std::min({kMaxParts, cores, text.size() / kMinPartBytes});
    return parts >= 2 ? count_in_parts(text, parts) : count_serially(text);
  }

  // count() in `parts` stretches, each on a thread of its own.
  //
  // A piece ends where the pattern, matched from the piece's start, ends:
  // the text before the start plays no part. So the walk of a stretch from
  // a guessed start agrees with the true walk from the first piece end that
  // both reach. Each stretch notes its first piece ends with the tokens up
  // to each; the walk of the stretch before goes on past its own end until
  // it meets one of them, and the tokens before that meeting point are
  // taken off the next stretch's count. A walk that misses every noted end
  // (a piece longer than a stretch, say) makes the whole text count again
  // in one walk.
  size_t count_in_parts(std::string_view text, size_t parts) const {
    std::string repaired;
    if (!is_valid_utf8(text)) {
      repaired = to_valid_utf8(text);
      text = repaired;
    }
    parts = std::max<size_t>(1, std::min(parts, text.size()));
    std::vector<size_t> starts(parts + 1, text.size());
    for (size_t part = 0; part < parts; ++part) {
      size_t start = text.size() * part / parts;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      starts[part] = start;
    }

    struct Stretch {
      std::vector<std::pair<size_t, size_t>> first_ends;  // a piece end, the tokens up to it
      std::promise<void> noted;                           // first_ends is complete
      std::shared_future<void> noted_future;
      size_t tokens = 0;  // from the stretch's start to `met`
      size_t met = 0;     // where the walk met the next stretch's walk, or the text's end
      bool lost = false;
      std::exception_ptr failure;
    };
    std::vector<Stretch> stretches(parts);
    for (Stretch& stretch : stretches) stretch.noted_future = stretch.noted.get_future().share();

    auto walk = [&](size_t part) {
      Stretch& stretch = stretches[part];
      bool noted = false;
      auto note = [&] {
        if (noted) return;
        noted = true;
        stretch.noted.set_value();
      };
      try {
        std::vector<uint32_t> ids;
        size_t offset = starts[part];
        bool waited = false;
        while (offset < text.size()) {
          const size_t end = tokenizer_detail::piece_end(classes_, text, offset);
          ids.clear();
          encode_piece(text.substr(offset, end - offset), ids);
          stretch.tokens += ids.size();
          offset = end;
          if (!noted) {
            stretch.first_ends.emplace_back(offset, stretch.tokens);
            if (stretch.first_ends.size() == kNotedEnds) note();
          }
          if (part + 1 == parts || offset < starts[part + 1]) continue;
          const Stretch& next = stretches[part + 1];
          if (!waited) {
            next.noted_future.wait();
            waited = true;
          }
          const auto found = std::lower_bound(next.first_ends.begin(), next.first_ends.end(),
                                              std::pair<size_t, size_t>(offset, 0));
          if (found != next.first_ends.end() && found->first == offset) break;
          if (found == next.first_ends.end()) {
            stretch.lost = true;
            break;
          }
        }
        stretch.met = offset;
      } catch (...) {
        stretch.failure = std::current_exception();
      }
      note();
    };

    std::vector<std::thread> threads;
    threads.reserve(parts - 1);
    for (size_t part = 1; part < parts; ++part) {
      try {
        threads.emplace_back(walk, part);
      } catch (const std::system_error&) {
        // No thread to be had: the stretches left say they are lost.
        for (size_t unstarted = part; unstarted < parts; ++unstarted) {
          stretches[unstarted].lost = true;
          stretches[unstarted].noted.set_value();
        }
        break;
      }
    }
    walk(0);
    for (std::thread& thread : threads) thread.join();

    size_t total = 0;
    for (size_t part = 0; part < parts; ++part) {
      const Stretch& stretch = stretches[part];
      if (stretch.failure) std::rethrow_exception(stretch.failure);
      if (stretch.lost) return count_serially(text);
      total += stretch.tokens;
      if (part == 0) continue;
      // The tokens of this stretch's walk before the meeting point were
      // counted by the stretch before.
      const size_t met = stretches[part - 1].met;
      const auto found = std::lower_bound(stretch.first_ends.begin(), stretch.first_ends.end(),
                                          std::pair<size_t, size_t>(met, 0));
      if (found == stretch.first_ends.end() || found->first != met || met >= starts[part + 1]) {
        return count_serially(text);
      }
      total -= found->second;
    }
    return total;
  }

 private:
  // Appends the ids of one piece; those of longer pieces come from the
  // thread's cache when they were met lately.
  void encode_piece(std::string_view piece, std::vector<uint32_t>& ids) const {
    if (piece.size() < kCachedFromBytes || piece.size() > kCachedUpToBytes) {
      tokenizer_detail::byte_pair_encode(ranks_, piece, ids);
      return;
    }
    thread_local PieceCache cache;
    if (const std::vector<uint32_t>* known = cache.find(piece)) {
      ids.insert(ids.end(), known->begin(), known->end());
      return;
    }
    const size_t before = ids.size();
    tokenizer_detail::byte_pair_encode(ranks_, piece, ids);
    cache.add(piece, ids.data() + before, ids.size() - before);
  }

  size_t count_serially(std::string_view text) const {
    size_t count = 0;
    std::vector<uint32_t> ids;
    each_piece(text, [&](std::string_view piece) {
      ids.clear();
      encode_piece(piece, ids);
      count += ids.size();
    });
    return count;
  }

  // Calls `use` with each piece of `text`, ill-formed UTF-8 repaired first.
  template <class Use>
  void each_piece(std::string_view text, Use&& use) const {
    std::string repaired;
    if (!is_valid_utf8(text)) {
      repaired = to_valid_utf8(text);
      text = repaired;
    }
    for (size_t offset = 0; offset < text.size();) {
      const size_t end = tokenizer_detail::piece_end(classes_, text, offset);
      use(text.substr(offset, end - offset));
      offset = end;
    }
  }

  // Pieces of these lengths are cached: shorter ones merge about as fast as
  // they are found, longer ones seldom recur.
  static constexpr size_t kCachedFromBytes = 8;
  static constexpr size_t kCachedUpToBytes = 256;
  // Texts shorter than two stretches are counted in one walk.
  static constexpr size_t kMinPartBytes = 256 * 1024;
  static constexpr size_t kMaxParts = 4;
  // Piece ends a stretch notes for the walk before it to meet.
  static constexpr size_t kNotedEnds = 256;

  RankTable ranks_;
  CharClasses classes_;
};

// The encoder, built on first use; null when it could not be built (the
// cause is logged once).
const Encoder* shared_encoder() {
  static const std::unique_ptr<Encoder> encoder = []() -> std::unique_ptr<Encoder> {
    try {
      return std::make_unique<Encoder>();
    } catch (const std::exception& error) {
      worker_log().warning(std::string("⚠️ cl100k_base tokenizer unavailable, counting characters / 4 instead: ") + error.what());
      return nullptr;
    }
  }();
  return encoder.get();
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

size_t count_tokens_in_parts(std::string_view text, size_t parts) {
  const Encoder* encoder = shared_encoder();
  if (encoder == nullptr) throw std::runtime_error("the cl100k_base tokenizer is unavailable");
  return encoder->count_in_parts(text, parts);
}

std::vector<uint32_t> encode_cl100k(std::string_view text) {
  const Encoder* encoder = shared_encoder();
  if (encoder == nullptr) throw std::runtime_error("the cl100k_base tokenizer is unavailable");
  return encoder->encode(text);
}

size_t count_tokens(std::string_view text, std::string_view model) {
  if (text.empty()) return 0;
  if (const Encoder* encoder = shared_encoder()) {
    try {
      return encoder->count(text);
    } catch (const std::exception& error) {
      worker_log().warning(std::string("⚠️ Token counting failed, counting characters / 4 instead: ") + error.what());
    }
  }
  return character_count(text) / 4;
}

}  // namespace morvane::worker
