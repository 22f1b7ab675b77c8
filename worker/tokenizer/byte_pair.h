// Byte-pair encoding over a table of merge ranks. Private to the tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::worker::tokenizer_detail {

//! Token bytes to rank. The rank of a token is also its id, and a lower rank
//! merges first.
class RankTable {
 public:
  //! Parses a ranks file: one "<base64 bytes> <rank>" per line. Throws
  //! std::runtime_error on a malformed line or when a single byte is missing.
  static RankTable parse(std::string_view file);

  //! The rank of `bytes`, or -1 when they are no token.
  int64_t rank(std::string_view bytes) const {
    auto found = ranks_.find(bytes);
    return found == ranks_.end() ? -1 : static_cast<int64_t>(found->second);
  }
  size_t size() const { return ranks_.size(); }

 private:
  std::string bytes_;  // every token's bytes, back to back; the keys view into it
  std::unordered_map<std::string_view, uint32_t> ranks_;
};

//! Appends the ids of `piece` to `out`: starting from single bytes, the
//! adjacent pair of lowest rank (the leftmost among equals) is merged until no
//! pair is a token. O(n log n) in the piece's length.
void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out);

}  // namespace morvane::worker::tokenizer_detail
