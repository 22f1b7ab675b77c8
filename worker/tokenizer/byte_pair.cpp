#include "worker/tokenizer/byte_pair.h"

#include <array>
#include <charconv>
#include <functional>
#include <queue>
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
  struct Entry { size_t offset, length; uint32_t rank; };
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
        !append_base64(line.substr(0, space), table.bytes_) || table.bytes_.size() == offset)
      throw std::runtime_error("malformed ranks line " + std::to_string(line_number));
    entries.push_back({offset, table.bytes_.size() - offset, rank});
  }
  // Views are taken only now: bytes_ no longer moves.
  table.ranks_.reserve(entries.size());
  for (const Entry& entry : entries)
    table.ranks_.emplace(std::string_view(table.bytes_).substr(entry.offset, entry.length), entry.rank);
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    if (table.rank(std::string_view(&c, 1)) < 0) throw std::runtime_error("ranks lack the byte " + std::to_string(byte));
  }
  return table;
}

void byte_pair_encode(const RankTable& ranks, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  if (int64_t whole = ranks.rank(piece); whole >= 0) {
    out.push_back(static_cast<uint32_t>(whole));
    return;
  }
  // Parts form a list over byte offsets: a live part starting at `start`
  // covers [start, end[start]); prev links back to the live part before it.
  const size_t size = piece.size();
  std::vector<uint32_t> end(size), prev(size);
  std::vector<uint8_t> alive(size, 1);
  for (size_t index = 0; index < size; ++index) {
    end[index] = static_cast<uint32_t>(index + 1);
    prev[index] = static_cast<uint32_t>(index == 0 ? 0 : index - 1);
  }
  // A candidate merge of the parts at `left` and `right`, valid while both
  // still end where they did when it was queued.
  struct Candidate {
    uint32_t rank, left, right, left_end, right_end;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  auto consider = [&](uint32_t left) {
    uint32_t right = end[left];
    if (right >= size) return;
    int64_t rank = ranks.rank(piece.substr(left, end[right] - left));
    if (rank >= 0) queue.push({static_cast<uint32_t>(rank), left, right, end[left], end[right]});
  };
  for (uint32_t index = 0; index + 1 < size; ++index) consider(index);
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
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
