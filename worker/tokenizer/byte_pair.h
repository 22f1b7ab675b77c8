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

 private:
  static constexpr size_t kMaxTokenBytes = 0xFFFF;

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

  // The first eight bytes (fewer zero-padded) as a little-endian number,
  // read without a call to memcpy for the short lengths.
  static uint64_t head_of(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size >= 8) return load<uint64_t>(data);
    if (size >= 4) return uint64_t{load<uint32_t>(data)} | (uint64_t{load<uint32_t>(data + size - 4)} << (8 * (size - 4)));
    return uint64_t{data[0]} | (uint64_t{data[size / 2]} << (8 * (size / 2))) | (uint64_t{data[size - 1]} << (8 * (size - 1)));
  }
  static_assert(std::endian::native == std::endian::little, "head_of reads bytes as a little-endian number");
  template <class Word>
  static Word load(const unsigned char* data) {
    Word word;
    std::memcpy(&word, data, sizeof word);
    return word;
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
//! pair is a token. A piece that is a token itself is one id at once; short
//! pieces are merged in place, long ones with a queue of candidate merges,
//! O(n log n) in the piece's length.
void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out);

//! The cl100k_base ranks the encoder uses, or null when they could not be
//! read (defined with the encoder).
const RankTable* cl100k_ranks();

}  // namespace morvane::worker::tokenizer_detail
