#include "worker/tokenizer/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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
//
// Pieces are found by a hash in a table of slots, their bytes and ids kept
// in two arenas, without an allocation per piece. The memory is bounded
// (about 4.5 MB a thread): when the most slots there are are half taken or an
// arena is full, everything is dropped at once and filled anew, so a text of
// pieces that never recur costs a look-up and a copy per piece, no more.
class PieceCache {
 public:
  //! The ids of `piece`, or null when they are not kept.
  const uint32_t* find(std::string_view piece, uint64_t hash, size_t& count) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot& entry = slots_[slot];
      if (entry.bytes == 0) return nullptr;
      if (entry.hash == static_cast<uint32_t>(hash >> 32) && entry.bytes == piece.size() &&
          std::memcmp(bytes_.data() + entry.bytes_at, piece.data(), piece.size()) == 0) {
        count = entry.ids;
        return ids_.data() + entry.ids_at;
      }
    }
  }

  //! Keeps the ids of `piece`, a piece find() did not know.
  void add(std::string_view piece, uint64_t hash, const uint32_t* ids, size_t count) {
    if (piece.empty() || piece.size() > kMaxPieceBytes || count > kMaxPieceBytes) return;
    if (taken_ >= slots_.size() / 2) {
      if (slots_.size() < kMaxSlots) {
        grow();
      } else {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        taken_ = 0;
      }
    }
    if (bytes_.size() + piece.size() > kArenaBytes || ids_.size() + count > kArenaIds) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      taken_ = 0;
    }
    if (taken_ == 0) {
      bytes_.clear();
      ids_.clear();
    }
    place(Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(ids_.size()),
               static_cast<uint16_t>(piece.size()), static_cast<uint16_t>(count)},
          hash);
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    ids_.insert(ids_.end(), ids, ids + count);
  }

  //! A hash of a piece of at least eight bytes.
  static uint64_t hash_of(std::string_view piece) {
    const auto* data = reinterpret_cast<const unsigned char*>(piece.data());
    const size_t size = piece.size();
    auto word_at = [&](size_t at) {
      uint64_t word;
      std::memcpy(&word, data + at, sizeof word);
      return word;
    };
    uint64_t hash = size * 0x9E3779B97F4A7C15ULL;
    // Whole words, then the last eight bytes (overlapping the words before).
    for (size_t at = 0; at + 8 <= size; at += 8) hash = (hash ^ word_at(at)) * 0xBF58476D1CE4E5B9ULL;
    hash ^= word_at(size - 8);
    // Every bit of the words reaches the low bits that pick a slot.
    hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
    hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
    return hash ^ (hash >> 31);
  }

  static constexpr size_t kMaxPieceBytes = 0xFFFF;

 private:
  // The slots start few, so that a text of few distinct pieces keeps them
  // in a core's cache, and double up to kMaxSlots.
  static constexpr size_t kFirstSlots = size_t{1} << 10;
  static constexpr size_t kMaxSlots = size_t{1} << 15;
  static constexpr size_t kArenaBytes = size_t{2} << 20;
  static constexpr size_t kArenaIds = size_t{512} << 10;
  struct Slot {
    uint32_t hash = 0;  // the high half of the piece's hash; the low half picks the slot
    uint32_t bytes_at = 0;
    uint32_t ids_at = 0;
    uint16_t bytes = 0;  // 0: an empty slot
    uint16_t ids = 0;
  };

  void place(const Slot& entry, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    while (slots_[slot].bytes != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
    ++taken_;
  }
  void grow() {
    std::vector<Slot> old(std::max(kFirstSlots, slots_.size() * 2));
    old.swap(slots_);
    taken_ = 0;
    for (const Slot& entry : old) {
      if (entry.bytes == 0) continue;
      const std::string_view piece(bytes_.data() + entry.bytes_at, entry.bytes);
      place(entry, hash_of(piece));
    }
  }

  std::vector<Slot> slots_;
  std::vector<char> bytes_;
  std::vector<uint32_t> ids_;
  size_t taken_ = 0;
};

class Encoder {
 public:
  Encoder()
      : ranks_(RankTable::parse(std::string_view(morvane_cl100k_ranks, morvane_cl100k_ranks_end - morvane_cl100k_ranks))) {}

  const RankTable& ranks() const { return ranks_; }

  std::vector<uint32_t> encode(std::string_view text) const {
    std::vector<uint32_t> ids;
    // Prose, code and CJK give fewer than a token per two bytes; emoji and
    // ill-formed text more, and move their ids once or twice. A reserve of
    // a token per byte costs more than that on long texts: the allocator
    // maps fresh pages for it.
    ids.reserve(text.size() / 2 + 1);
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
    const uint64_t hash = PieceCache::hash_of(piece);
    size_t count = 0;
    if (const uint32_t* known = cache.find(piece, hash, count)) {
      // A few ids one by one: a call to copy them costs more than they do.
      if (count <= 4) {
        for (size_t index = 0; index < count; ++index) ids.push_back(known[index]);
      } else {
        ids.insert(ids.end(), known, known + count);
      }
      return;
    }
    const size_t before = ids.size();
    tokenizer_detail::byte_pair_encode(ranks_, piece, ids);
    cache.add(piece, hash, ids.data() + before, ids.size() - before);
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

const tokenizer_detail::RankTable* tokenizer_detail::cl100k_ranks() {
  const Encoder* encoder = shared_encoder();
  return encoder == nullptr ? nullptr : &encoder->ranks();
}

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
