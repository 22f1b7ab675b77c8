// Byte-pair encoding over a table of merge ranks. Private to the tokenizer.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::worker::tokenizer_detail {

//! Token bytes to rank. The rank of a token is also its id, and a lower rank
//! merges first.
//!
//! The ranks sit in one flat open-addressing table: a slot holds the token's
//! first eight bytes, its length, its place in the bytes of all tokens and
//! its rank, so a look-up of a short token (most are) is a hash and one or
//! two slot reads, with no node to follow and no string to compare. Tokens
//! of two bytes are read from a direct table of all byte pairs.
class RankTable {
 public:
  //! Parses a ranks file: one "<base64 bytes> <rank>" per line. Throws
  //! std::runtime_error on a malformed line or when a single byte is missing.
  static RankTable parse(std::string_view file);

  //! The rank of `bytes`, or -1 when they are no token.
  int64_t rank(std::string_view bytes) const { return find(bytes, false); }
  //! rank(), for bytes that are seldom a token (two parts of a merge): most
  //! are told apart by a bit in a core's cache, without a read of the slots.
  int64_t rank_if_any(std::string_view bytes) const { return find(bytes, true); }
  //! The rank of the single byte `byte` (every table has all 256).
  uint32_t byte_rank(unsigned char byte) const { return byte_ranks_[byte]; }
  size_t size() const { return count_; }
  //! Tells tables apart: the same for copies of a table, another for every
  //! table parsed.
  uint64_t serial() const { return serial_; }

  //! A character of text: its code point as read from its bytes (overlong
  //! forms and surrogates too), its bytes as a little-endian number, their
  //! count, and `marks` as mark() sets them.
  struct Character {
    uint32_t code = 0;
    uint32_t bytes = 0;
    uint32_t size = 0;
    uint32_t marks = 0;
  };
  //! Reads the character at `at` (< text.size()) of `text`: a first byte and
  //! as many continuation bytes as it announces, unmarked. False when they
  //! are not there (a piece of ill-formed UTF-8).
  static bool read_character(std::string_view text, size_t at, Character& out) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data()) + at;
    if (data[0] < 0x80) {
      out = Character{data[0], data[0], 1, 0};
      return true;
    }
    // Three bytes (CJK), in one read where four are there.
    if (text.size() - at >= 4) {
      const uint32_t word = load<uint32_t>(data);
      if ((word & 0xC0C0F0) == 0x8080E0) {
        out = Character{(word & 0x0F) << 12 | (word >> 2 & 0xFC0) | (word >> 16 & 0x3F), word & 0xFFFFFF, 3, 0};
        return true;
      }
    }
    const unsigned size = character_size(data[0]);
    if (size == 0 || text.size() - at < size) return false;
    static constexpr uint32_t kFirstBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t code = data[0] & kFirstBits[size];
    uint32_t bytes = data[0];
    for (unsigned index = 1; index < size; ++index) {
      if (!is_continuation(data[index])) return false;
      code = code << 6 | (data[index] & 0x3F);
      bytes |= uint32_t{data[index]} << (8 * index);
    }
    out = Character{code, bytes, size, 0};
    return true;
  }
  //! Sets the marks of `character`: whether a token may hold it whole next
  //! to a part of another character, or a part of it after one.
  void mark(Character& character) const {
    const uint64_t bit = mark_bit(character.code);
    const uint32_t first = character.bytes & 0xFF;
    character.marks = static_cast<uint32_t>((marks_[bit / 64] >> (bit % 64)) & 3) |
                      static_cast<uint32_t>((heads_after_tails_[first / 64] >> (first % 64)) & 1) << 2;
  }
  //! Whether some token holds bytes on both sides of the boundary between
  //! `left` and `right`, the character after it (both marked). When none
  //! does, no merge joins across that boundary (every part a merge makes
  //! is a token that the text holds there), so the bytes on either side
  //! merge on their own, to the same ids.
  bool may_span(const Character& left, const Character& right) const {
    if ((left.bytes | right.bytes) < 0x80) return (ascii_pairs_[left.code * 2 + right.code / 64] >> (right.code % 64)) & 1;
    const uint64_t key = pair_key(left.code, right.code);
    if (may_hold_boundary(key) && holds_boundary(key)) return true;
    if ((left.marks & kWholeBeforeHead) != 0 || (right.marks & (kWholeAfterTail | kHeadAfterTail)) != 0)
      return may_span_partly(left, right);
    return false;
  }

  //! The first eight bytes of `bytes` (not empty; fewer zero-padded) as a
  //! little-endian number, read without a call to memcpy.
  static uint64_t head_of(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size >= 8) return load<uint64_t>(data);
    if (size >= 4) return uint64_t{load<uint32_t>(data)} | (uint64_t{load<uint32_t>(data + size - 4)} << (8 * (size - 4)));
    return uint64_t{data[0]} | (uint64_t{data[size / 2]} << (8 * (size / 2))) | (uint64_t{data[size - 1]} << (8 * (size - 1)));
  }

 private:
  static constexpr size_t kMaxTokenBytes = 0xFFFF;

  static_assert(std::endian::native == std::endian::little, "head_of reads bytes as a little-endian number");
  template <class Word>
  static Word load(const unsigned char* data) {
    Word word;
    std::memcpy(&word, data, sizeof word);
    return word;
  }
  // The number of bytes of the character a byte starts: 1-4, or 0 for a
  // continuation byte and for the bytes 0xF8-0xFF.
  static unsigned character_size(unsigned char first) {
    return first < 0x80 ? 1 : first < 0xC0 ? 0 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : first < 0xF8 ? 4 : 0;
  }
  static bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

  int64_t find(std::string_view bytes, bool filtered) const {
    if (bytes.size() == 2) {
      const uint32_t rank = pair_ranks_[static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])];
      return rank == kNoRank ? int64_t{-1} : int64_t{rank};
    }
    if (bytes.empty() || bytes.size() > kMaxTokenBytes) return -1;
    const uint64_t head = head_of(bytes);
    const uint64_t hash = hash_of(bytes, head);
    if (filtered && !may_hold(hash)) return -1;
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const Slot& entry = slots_[slot];
      if (entry.length == 0) return -1;
      if (entry.head == head && entry.length == bytes.size() &&
          (bytes.size() <= 8 || std::memcmp(bytes_.data() + entry.offset, bytes.data(), bytes.size()) == 0))
        return entry.rank;
    }
  }
  static constexpr uint32_t kNoRank = UINT32_MAX;

  struct Slot {
    uint64_t head = 0;     // the first eight bytes, zero-padded
    uint32_t rank = 0;
    uint32_t offset = 0;   // into bytes_
    uint16_t length = 0;   // 0: an empty slot
  };

  // A bit per hash of every token longer than two bytes: most look-ups of a
  // merge are of no token, and the bits fit a core's cache where the slots
  // do not.
  static constexpr unsigned kFilterBits = 21;
  bool may_hold(uint64_t hash) const {
    const uint64_t bit = hash >> (64 - kFilterBits);
    return (filter_[bit / 64] >> (bit % 64)) & 1;
  }

  static uint64_t hash_of(std::string_view bytes, uint64_t head) {
    uint64_t hash = head ^ (bytes.size() * 0x9E3779B97F4A7C15ULL);
    if (bytes.size() > 8) {
      const uint64_t tail = load<uint64_t>(reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - 8);
      hash ^= tail * 0xC2B2AE3D27D4EB4FULL;
    }
    hash *= 0xBF58476D1CE4E5B9ULL;
    return hash ^ (hash >> 31);
  }

  // Which characters tokens hold side by side, and which next to a part of
  // a character at the token's start or end, as keys of one set:
  //   two whole characters      code | code << 21
  //   a tail, then a whole one  tail | code << 24 | 1 << 56
  //   a whole one, then a head  code | head << 21 | 2 << 56
  //   a tail, then a head       tail | head << 24 | 3 << 56
  // where a tail is the last 1-3 bytes of a character (continuation bytes)
  // and a head the first byte of one and up to two continuation bytes,
  // each as a little-endian number. Pairs of ASCII characters are bits of
  // a matrix instead. A bit filter answers most look-ups of no key from a
  // core's cache, and marks of the characters in the rarer keys spare the
  // boundaries between others the look-ups of those.
  enum Mark : uint32_t { kWholeAfterTail = 1, kWholeBeforeHead = 2, kHeadAfterTail = 4 };
  void note_boundaries(std::string_view token, std::vector<uint64_t>& keys);
  bool may_span_partly(const Character& left, const Character& right) const;
  bool holds_boundary(uint64_t key) const {
    for (size_t slot = boundary_hash(key) & boundary_mask_;; slot = (slot + 1) & boundary_mask_) {
      if (boundaries_[slot] == key) return true;
      if (boundaries_[slot] == kNoBoundary) return false;
    }
  }
  bool may_hold_boundary(uint64_t key) const {
    const uint64_t bit = boundary_hash(key) >> (64 - kBoundaryFilterBits);
    return (boundary_filter_[bit / 64] >> (bit % 64)) & 1;
  }
  static uint64_t pair_key(uint32_t left, uint32_t right) { return uint64_t{left} | uint64_t{right} << 21; }
  static uint64_t boundary_hash(uint64_t key) {
    key *= 0x9E3779B97F4A7C15ULL;
    return key ^ (key >> 32);
  }
  // The first of a code point's two bits of marks (kWholeAfterTail, then
  // kWholeBeforeHead).
  static uint64_t mark_bit(uint32_t code) { return (uint64_t{code} * 0x9E3779B97F4A7C15ULL) >> (64 - kMarkBits) << 1; }
  static constexpr uint64_t kNoBoundary = UINT64_MAX;
  static constexpr unsigned kBoundaryFilterBits = 16;
  static constexpr unsigned kMarkBits = 12;

  std::vector<uint64_t> boundaries_;
  size_t boundary_mask_ = 0;
  std::vector<uint64_t> boundary_filter_;
  std::array<uint64_t, 256> ascii_pairs_{};
  // The first bytes of the heads that tokens hold right after a tail.
  std::array<uint64_t, 4> heads_after_tails_{};
  std::array<uint64_t, (size_t{2} << kMarkBits) / 64> marks_{};

  std::string bytes_;  // every token's bytes, back to back
  std::vector<Slot> slots_;
  std::vector<uint64_t> filter_;
  size_t mask_ = 0;
  size_t count_ = 0;
  uint64_t serial_ = 0;
  std::array<uint32_t, 256> byte_ranks_{};
  // Every two-byte token by its bytes (the first pairs of every merge are
  // looked up here), kNoRank for the others.
  std::vector<uint32_t> pair_ranks_;
};

//! Appends the ids of `piece` to `out`: starting from single bytes, the
//! adjacent pair of lowest rank (the leftmost among equals) is merged until no
//! pair is a token. A piece that is a token itself is one id at once (every
//! token of cl100k_base merges to itself). Pieces of a dozen bytes or more
//! are cut between the characters that no token spans, and the stretches
//! between merged on their own, to the same ids; short stretches, and short
//! pieces beyond ASCII, come from a per-thread cache of their ids. Stretches
//! up to 256 bytes are merged in place, longer ones with a queue of
//! candidate merges, O(n log n) in their length.
void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out);

//! The cl100k_base ranks the encoder uses, or null when they could not be
//! read (defined with the encoder).
const RankTable* cl100k_ranks();

}  // namespace morvane::worker::tokenizer_detail
