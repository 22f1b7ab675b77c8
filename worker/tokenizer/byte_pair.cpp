#include "worker/tokenizer/byte_pair.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <stdexcept>

namespace morvane::worker::tokenizer_detail {
namespace {

constexpr std::array<int8_t, 256> base64_values() {
  std::array<int8_t, 256> values{};
  for (auto& value : values) value = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t index = 0; index < alphabet.size(); ++index) values[static_cast<unsigned char>(alphabet[index])] = static_cast<int8_t>(index);
  return values;
}

// Appends the bytes of standard base64 `text` (with optional '=' padding).
bool append_base64(std::string_view text, std::string& out) {
  static constexpr auto values = base64_values();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int8_t value = values[static_cast<unsigned char>(c)];
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return true;
}

}  // namespace

RankTable RankTable::parse(std::string_view file) {
  RankTable table;
  static std::atomic<uint64_t> parsed{0};
  table.serial_ = ++parsed;
  struct Entry { uint32_t offset, length, rank; };
  std::vector<Entry> entries;
  size_t line_number = 0;
  while (!file.empty()) {
    ++line_number;
    size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    uint32_t rank = 0;
    std::string_view number = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    auto [next, error] = std::from_chars(number.data(), number.data() + number.size(), rank);
    size_t offset = table.bytes_.size();
    if (number.empty() || error != std::errc{} || next != number.data() + number.size() ||
        !append_base64(line.substr(0, space), table.bytes_) || table.bytes_.size() == offset ||
        table.bytes_.size() - offset > kMaxTokenBytes || table.bytes_.size() > UINT32_MAX)
      throw std::runtime_error("malformed ranks line " + std::to_string(line_number));
    entries.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(table.bytes_.size() - offset), rank});
  }
  // At most half the slots in use keeps probe runs short.
  size_t capacity = 16;
  while (capacity < entries.size() * 2) capacity *= 2;
  table.slots_.assign(capacity, Slot{});
  table.mask_ = capacity - 1;
  table.pair_ranks_.assign(size_t{1} << 16, kNoRank);
  table.filter_.assign((size_t{1} << kFilterBits) / 64, 0);
  for (const Entry& entry : entries) {
    const std::string_view bytes = std::string_view(table.bytes_).substr(entry.offset, entry.length);
    if (bytes.size() == 2) {
      uint32_t& pair = table.pair_ranks_[static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])];
      if (pair == kNoRank) {
        pair = entry.rank;
        ++table.count_;
      }
      continue;
    }
    const uint64_t head = head_of(bytes);
    const uint64_t hash = hash_of(bytes, head);
    const uint64_t bit = hash >> (64 - kFilterBits);
    table.filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    size_t slot = hash & table.mask_;
    bool known = false;
    for (; table.slots_[slot].length != 0; slot = (slot + 1) & table.mask_) {
      const Slot& taken = table.slots_[slot];
      if (taken.length == entry.length && taken.head == head &&
          std::string_view(table.bytes_).substr(taken.offset, taken.length) == bytes) {
        known = true;  // the first line of a token wins
        break;
      }
    }
    if (known) continue;
    table.slots_[slot] = Slot{head, entry.rank, entry.offset, static_cast<uint16_t>(entry.length)};
    ++table.count_;
  }
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    const int64_t rank = table.rank(std::string_view(&c, 1));
    if (rank < 0) throw std::runtime_error("ranks lack the byte " + std::to_string(byte));
    table.byte_ranks_[static_cast<size_t>(byte)] = static_cast<uint32_t>(rank);
  }
  return table;
}

namespace {

// Pieces up to this long are merged in place: a scan for the lowest pair
// over a few parts beats a queue's allocations and bookkeeping.
constexpr size_t kInPlaceBytes = 256;
constexpr uint32_t kNoRank = UINT32_MAX;

// The ranks of the pairs of tokens one thread merged lately, by the pair's
// ids: a merge meets the same pairs again and again (the bytes of one
// character, two common characters), and an entry here is read from a
// core's cache, with no hash of bytes and no read of the rank table.
class PairRanks {
 public:
  // The rank of tokens `left` and `right` joined, whose bytes are `joined`;
  // kNoRank when that is no token.
  uint32_t rank(const RankTable& ranks, uint32_t left, uint32_t right, std::string_view joined) {
    const uint64_t key = uint64_t{left} << 32 | right;
    if (serial_ != ranks.serial() || key == kEmpty) {
      if (key == kEmpty) return look_up(ranks, joined);
      entries_.assign(kEntries, Entry{});
      serial_ = ranks.serial();
    }
    uint64_t hash = key * 0x9E3779B97F4A7C15ULL;
    Entry& entry = entries_[(hash ^ (hash >> 29)) >> (64 - kEntryBits)];
    if (entry.key != key) entry = Entry{key, look_up(ranks, joined)};
    return entry.rank;
  }

 private:
  static constexpr unsigned kEntryBits = 14;
  static constexpr size_t kEntries = size_t{1} << kEntryBits;
  static constexpr uint64_t kEmpty = UINT64_MAX;
  struct Entry {
    uint64_t key = kEmpty;
    uint32_t rank = kNoRank;
  };
  static uint32_t look_up(const RankTable& ranks, std::string_view joined) {
    const int64_t rank = ranks.rank_if_any(joined);
    return rank < 0 ? kNoRank : static_cast<uint32_t>(rank);
  }
  std::vector<Entry> entries_;
  uint64_t serial_ = 0;
};

// The lowest of `count` ranks. The scan is most of a merge's work on a
// piece of some tens of bytes; cores with AVX2 do it eight ranks at a time.
uint32_t lowest_rank_plain(const uint32_t* ranks, size_t count) {
  uint32_t lowest = kNoRank;
  for (size_t index = 0; index < count; ++index) lowest = std::min(lowest, ranks[index]);
  return lowest;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint32_t lowest_rank_avx2(const uint32_t* ranks, size_t count) {
  uint32_t lowest = kNoRank;
  for (size_t index = 0; index < count; ++index) lowest = std::min(lowest, ranks[index]);
  return lowest;
}

// Whether the processor has AVX2 and the system saves its registers. Asked
// on the first merge, not at every start: the compiler's own dispatch
// probes the processor at start-up, which in a virtual machine costs more
// than the rest of a start's initialisers together.
bool has_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & kOsXsave) == 0 || (ecx & kAvx) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned kXmmAndYmmState = 0x6;
  if ((xcr0_low & kXmmAndYmmState) != kXmmAndYmmState) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}
#endif

uint32_t lowest_rank(const uint32_t* ranks, size_t count) {
#if defined(__x86_64__)
  static const auto scan = has_avx2() ? &lowest_rank_avx2 : &lowest_rank_plain;
  return scan(ranks, count);
#else
  return lowest_rank_plain(ranks, count);
#endif
}

void merge_in_place(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
  const size_t size = piece.size();
  // Parts are known by the byte they start at: a live part at i covers
  // [i, end[i]), is the token id[i], and prev[i] is the live part before it.
  // pair[i] is the rank of the live part at i merged with the next one, and
  // kNoRank for the last part, for parts that are no token together and for
  // the starts that are no part any more. A merge rewrites a few entries in
  // place and moves nothing.
  std::array<uint32_t, kInPlaceBytes> end;
  std::array<uint32_t, kInPlaceBytes> prev;
  std::array<uint32_t, kInPlaceBytes> id;
  std::array<uint32_t, kInPlaceBytes> pair;
  for (size_t index = 0; index < size; ++index) {
    end[index] = static_cast<uint32_t>(index + 1);
    prev[index] = static_cast<uint32_t>(index - 1);
    id[index] = ranks.byte_rank(static_cast<unsigned char>(piece[index]));
  }
  for (size_t index = 0; index + 1 < size; ++index) {
    const int64_t rank = ranks.rank(piece.substr(index, 2));
    pair[index] = rank < 0 ? kNoRank : static_cast<uint32_t>(rank);
  }
  pair[size - 1] = kNoRank;
  thread_local PairRanks pairs;
  auto pair_rank = [&](uint32_t left) {
    const uint32_t right = end[left];
    if (right >= size) return kNoRank;
    return pairs.rank(ranks, id[left], id[right], piece.substr(left, end[right] - left));
  };
  // The last live part; no pair from it on is a token.
  size_t last = size - 1;
  for (;;) {
    // The lowest rank, then the first pair that has it.
    const uint32_t best_rank = lowest_rank(pair.data(), last);
    if (best_rank == kNoRank) break;
    size_t best = 0;
    while (pair[best] != best_rank) ++best;
    const uint32_t left = static_cast<uint32_t>(best);
    const uint32_t right = end[left];
    id[left] = best_rank;
    end[left] = end[right];
    pair[right] = kNoRank;
    if (end[left] < size) prev[end[left]] = left;
    else last = left;
    pair[left] = pair_rank(left);
    if (left > 0) pair[prev[left]] = pair_rank(prev[left]);
  }
  for (size_t start = 0; start < size; start = end[start]) out.push_back(id[start]);
}

}  // namespace

void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  if (int64_t whole = ranks.rank(piece); whole >= 0) {
    out.push_back(static_cast<uint32_t>(whole));
    return;
  }
  if (piece.size() <= kInPlaceBytes) {
    merge_in_place(ranks, piece, out);
    return;
  }
  // Parts form a list over byte offsets: a live part starting at `start`
  // covers [start, end[start]); prev links back to the live part before it.
  // The buffers are the thread's own, kept from piece to piece.
  struct Candidate {
    uint32_t rank, left, right, left_end, right_end;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  struct Scratch {
    std::vector<uint32_t> end, prev;
    std::vector<uint8_t> alive;
    std::vector<Candidate> queue;
  };
  thread_local Scratch scratch;
  const size_t size = piece.size();
  std::vector<uint32_t>& end = scratch.end;
  std::vector<uint32_t>& prev = scratch.prev;
  std::vector<uint8_t>& alive = scratch.alive;
  std::vector<Candidate>& queue = scratch.queue;
  end.resize(size);
  prev.resize(size);
  alive.assign(size, 1);
  queue.clear();
  for (size_t index = 0; index < size; ++index) {
    end[index] = static_cast<uint32_t>(index + 1);
    prev[index] = static_cast<uint32_t>(index == 0 ? 0 : index - 1);
  }
  // A candidate merge of the parts at `left` and `right`, valid while both
  // still end where they did when it was queued; the queue is a min-heap.
  const auto later = std::greater<Candidate>();
  auto consider = [&](uint32_t left) {
    uint32_t right = end[left];
    if (right >= size) return;
    int64_t rank = ranks.rank_if_any(piece.substr(left, end[right] - left));
    if (rank < 0) return;
    queue.push_back({static_cast<uint32_t>(rank), left, right, end[left], end[right]});
    std::push_heap(queue.begin(), queue.end(), later);
  };
  for (uint32_t index = 0; index + 1 < size; ++index) consider(index);
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), later);
    const Candidate top = queue.back();
    queue.pop_back();
    if (!alive[top.left] || !alive[top.right] || end[top.left] != top.left_end || end[top.right] != top.right_end) continue;
    end[top.left] = end[top.right];
    alive[top.right] = 0;
    if (end[top.left] < size) prev[end[top.left]] = top.left;
    if (top.left > 0) consider(prev[top.left]);
    consider(top.left);
  }
  for (uint32_t start = 0; start < size; start = end[start])
    out.push_back(static_cast<uint32_t>(ranks.rank(piece.substr(start, end[start] - start))));
}

}  // namespace morvane::worker::tokenizer_detail
