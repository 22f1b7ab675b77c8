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
  // The set of boundaries, at most half full.
  std::vector<uint64_t> keys;
  for (const Entry& entry : entries) table.note_boundaries(std::string_view(table.bytes_).substr(entry.offset, entry.length), keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  size_t boundary_slots = 16;
  while (boundary_slots < keys.size() * 2) boundary_slots *= 2;
  table.boundaries_.assign(boundary_slots, kNoBoundary);
  table.boundary_mask_ = boundary_slots - 1;
  table.boundary_filter_.assign((size_t{1} << kBoundaryFilterBits) / 64, 0);
  for (uint64_t key : keys) {
    size_t slot = boundary_hash(key) & table.boundary_mask_;
    while (table.boundaries_[slot] != kNoBoundary) slot = (slot + 1) & table.boundary_mask_;
    table.boundaries_[slot] = key;
    const uint64_t bit = boundary_hash(key) >> (64 - kBoundaryFilterBits);
    table.boundary_filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    const int64_t rank = table.rank(std::string_view(&c, 1));
    if (rank < 0) throw std::runtime_error("ranks lack the byte " + std::to_string(byte));
    table.byte_ranks_[static_cast<size_t>(byte)] = static_cast<uint32_t>(rank);
  }
  return table;
}

// A token that can stand in text that splits into characters is a tail
// (the continuation bytes that end a character), whole characters, then a
// head (the start of a character), each part optional. Appends the keys of
// the boundaries between its parts to `keys` and marks their characters;
// tokens of another shape match no such text, and add nothing.
void RankTable::note_boundaries(std::string_view token, std::vector<uint64_t>& keys) {
  auto add_mark = [&](uint32_t code, Mark mark) {
    const uint64_t bit = mark_bit(code) + (mark == kWholeBeforeHead ? 1 : 0);
    marks_[bit / 64] |= uint64_t{1} << (bit % 64);
  };
  const auto* data = reinterpret_cast<const unsigned char*>(token.data());
  size_t at = 0;
  uint32_t tail = 0;
  while (at < token.size() && is_continuation(data[at])) {
    if (at == 3) return;
    tail |= uint32_t{data[at]} << (8 * at);
    ++at;
  }
  Character left;
  bool whole_before = false;
  while (at < token.size()) {
    Character right;
    if (!read_character(token, at, right)) {
      // A head, when the rest are continuation bytes too few for the first.
      const unsigned size = character_size(data[at]);
      if (size == 0 || token.size() - at >= size) return;
      uint32_t head = 0;
      for (size_t index = at; index < token.size(); ++index) {
        if (index > at && !is_continuation(data[index])) return;
        head |= uint32_t{data[index]} << (8 * (index - at));
      }
      if (whole_before) {
        keys.push_back(uint64_t{left.code} | uint64_t{head} << 21 | uint64_t{2} << 56);
        add_mark(left.code, kWholeBeforeHead);
      } else if (at > 0) {
        keys.push_back(uint64_t{tail} | uint64_t{head} << 24 | uint64_t{3} << 56);
        heads_after_tails_[data[at] / 64] |= uint64_t{1} << (data[at] % 64);
      }
      return;
    }
    if (whole_before) {
      if ((left.bytes | right.bytes) < 0x80) ascii_pairs_[left.code * 2 + right.code / 64] |= uint64_t{1} << (right.code % 64);
      else keys.push_back(pair_key(left.code, right.code));
    } else if (at > 0) {
      keys.push_back(uint64_t{tail} | uint64_t{right.code} << 24 | uint64_t{1} << 56);
      add_mark(right.code, kWholeAfterTail);
    }
    left = right;
    whole_before = true;
    at += right.size;
  }
}

bool RankTable::may_span_partly(const Character& left, const Character& right) const {
  // The tails of `left` (its last 1 to size - 1 bytes) and the heads of
  // `right` (its first 1 to size - 1 bytes).
  auto tail = [&](uint32_t size) { return left.bytes >> (8 * (left.size - size)); };
  auto head = [&](uint32_t size) { return right.bytes & ((uint32_t{1} << (8 * size)) - 1); };
  for (uint32_t tail_size = 1; tail_size < left.size; ++tail_size) {
    if (holds_boundary(uint64_t{tail(tail_size)} | uint64_t{right.code} << 24 | uint64_t{1} << 56)) return true;
    for (uint32_t head_size = 1; head_size < right.size; ++head_size)
      if (holds_boundary(uint64_t{tail(tail_size)} | uint64_t{head(head_size)} << 24 | uint64_t{3} << 56)) return true;
  }
  for (uint32_t head_size = 1; head_size < right.size; ++head_size)
    if (holds_boundary(uint64_t{left.code} | uint64_t{head(head_size)} << 21 | uint64_t{2} << 56)) return true;
  return false;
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

void merge_through_queue(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out);

void merge(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.size() <= kInPlaceBytes) merge_in_place(ranks, piece, out);
  else merge_through_queue(ranks, piece, out);
}

// Pieces from this long are cut where no token spans two characters, and
// the stretches between merged one by one: a run of CJK characters is one
// long piece, whose merge costs about the square of its length, and most
// of its tokens are one or two characters.
constexpr size_t kCutFromBytes = 12;

// The ids of a stretch of a piece: one id when it is a token (every token
// of cl100k_base merges to itself from its bytes, so this is the merge's
// outcome too), else the merge's.
void merge_stretch(const RankTable& ranks, std::string_view stretch, std::vector<uint32_t>& out) {
  if (int64_t whole = ranks.rank(stretch); whole >= 0) out.push_back(static_cast<uint32_t>(whole));
  else merge(ranks, stretch, out);
}

// The ids of the short stretches one thread merged lately, by their bytes:
// text in a script of many characters comes back to the same characters
// and words again and again, and an entry here is read from a core's cache
// where the rank table's slots are not.
class StretchIds {
 public:
  static constexpr size_t kMaxBytes = 16;

  // Appends the ids of `stretch`, of at most kMaxBytes bytes.
  void append(const RankTable& ranks, std::string_view stretch, std::vector<uint32_t>& out) {
    if (serial_ != ranks.serial()) {
      entries_.assign(kEntries, Entry{});
      serial_ = ranks.serial();
    }
    const uint64_t low = RankTable::head_of(stretch.substr(0, 8));
    const uint64_t high = stretch.size() > 8 ? RankTable::head_of(stretch.substr(8)) : 0;
    uint64_t hash = (low ^ (high * 0xC2B2AE3D27D4EB4FULL) ^ stretch.size()) * 0x9E3779B97F4A7C15ULL;
    Entry& entry = entries_[(hash ^ (hash >> 29)) >> (64 - kEntryBits)];
    if (entry.size == stretch.size() && entry.low == low && entry.high == high) {
      // One by one: a call to copy a few ids costs more than they do.
      for (uint32_t index = 0; index < entry.count; ++index) out.push_back(entry.ids[index]);
      return;
    }
    const size_t before = out.size();
    merge_stretch(ranks, stretch, out);
    const size_t count = out.size() - before;
    if (count > kMaxIds) return;
    entry.low = low;
    entry.high = high;
    entry.size = static_cast<uint8_t>(stretch.size());
    entry.count = static_cast<uint8_t>(count);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), entry.ids);
  }

 private:
  // 64 kB of entries.
  static constexpr unsigned kEntryBits = 11;
  static constexpr size_t kEntries = size_t{1} << kEntryBits;
  static constexpr size_t kMaxIds = 3;
  struct Entry {
    uint64_t low = 0, high = 0;  // the bytes, zero-padded
    uint8_t size = 0;            // 0: an empty entry
    uint8_t count = 0;
    uint32_t ids[kMaxIds] = {};
  };
  std::vector<Entry> entries_;
  uint64_t serial_ = 0;
};

// The thread's StretchIds.
StretchIds& stretch_ids() {
  thread_local StretchIds known;
  return known;
}

// Whether some byte of `piece` (of at most 16 bytes) is beyond ASCII.
bool piece_beyond_ascii(std::string_view piece) {
  const uint64_t low = RankTable::head_of(piece.substr(0, 8));
  const uint64_t high = piece.size() > 8 ? RankTable::head_of(piece.substr(8)) : 0;
  return ((low | high) & 0x8080808080808080ULL) != 0;
}

// Appends the ids of `piece` merged in stretches between the boundaries of
// characters no token spans; false, with `out` as it was, when there is no
// such boundary or the piece does not split into characters.
bool merge_in_stretches(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out, StretchIds& known) {
  auto append = [&](std::string_view stretch) {
    if (stretch.size() <= StretchIds::kMaxBytes) known.append(ranks, stretch, out);
    else merge_stretch(ranks, stretch, out);
  };
  const size_t before = out.size();
  RankTable::Character left;
  if (!RankTable::read_character(piece, 0, left)) return false;
  ranks.mark(left);
  size_t start = 0;
  for (size_t at = left.size; at < piece.size(); at += left.size) {
    RankTable::Character right;
    if (!RankTable::read_character(piece, at, right)) {
      out.resize(before);
      return false;
    }
    ranks.mark(right);
    if (!ranks.may_span(left, right)) {
      append(piece.substr(start, at - start));
      start = at;
    }
    left = right;
  }
  if (start == 0) return false;
  append(piece.substr(start));
  return true;
}

}  // namespace

void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  // Few long pieces are a token: their look-up is mostly told apart by the
  // table's bit filter, without a read of its slots (seldom in a cache).
  if (int64_t whole = piece.size() >= kCutFromBytes ? ranks.rank_if_any(piece) : ranks.rank(piece); whole >= 0) {
    out.push_back(static_cast<uint32_t>(whole));
    return;
  }
  if (piece.size() >= kCutFromBytes) {
    if (!merge_in_stretches(ranks, piece, out, stretch_ids())) merge(ranks, piece, out);
    return;
  }
  // A short piece beyond ASCII (a word of a few CJK characters, say) costs
  // several merges of bytes and is met again and again.
  if (piece.size() > 1 && piece_beyond_ascii(piece)) {
    stretch_ids().append(ranks, piece, out);
    return;
  }
  merge(ranks, piece, out);
}

namespace {

void merge_through_queue(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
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

}  // namespace

}  // namespace morvane::worker::tokenizer_detail
